// SPDX-License-Identifier: Apache-2.0
// tavor32.hpp — the C++ face of tavor32, header-only, over the reader-handle
// functions of tavor32.h.
//
//   auto opened = tavor32::Reader::open("/dev/ttyUSB0");
//   if (!opened) return report(opened.error());          // a std::error_code
//   tavor32::Reader reader = *std::move(opened);
//   if (auto page = reader.page_read(3)) use(*page);     // std::array<std::uint8_t, 4>
//
// - tavor32::Reader owns one reader: move-only, closed by its destructor.
// - Commands take fixed-size inputs as std::span<const std::uint8_t, N> (a
//   std::array or a C array of the right size converts by itself, a wrong
//   size does not compile) and variable ones as std::span<const std::uint8_t>.
// - Every command returns a Result<T> (Status for Result<void>): the output
//   on success, or the library's result code. Nothing here throws, and the
//   header builds with exceptions off; Result::value() throws
//   std::system_error on failure only where exceptions are on.
// - tavor32::errc and tavor32::error_category() make the codes
//   std::error_codes; they compare equal to the std::errc conditions they
//   mean (timed_out, operation_canceled, invalid_argument, ...).
// - After errc::open_failed, last_open_failure() tells why: the reason, the
//   system's own error and the library's sentence.
//
// Threads: any method may run on any thread, and calls on one Reader from
// several threads are serialised by the library, in the order they come.
// cancel() ends the call in progress from another thread. Close, move or
// destroy a Reader only when no other thread can start a call on it; a call
// already in progress is cancelled and waited for. A command on a Reader from
// inside one of its own callbacks (progress, trace) gives errc::reentered at
// once; close() there closes the reader as the call returns.
#ifndef TAVOR32_HPP
#define TAVOR32_HPP

#include <tavor32.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavor32 {

inline constexpr std::uint32_t kReaderBaud = 2400;     // the tag reader
inline constexpr std::uint32_t kMagstripeBaud = 9600;  // the magnetic-stripe module

// The failures of the reader-handle face.
enum class errc : std::int16_t {
  no_answer = TAVOR32_ERR_NO_ANSWER,
  no_reply = TAVOR32_ERR_NO_REPLY,
  exhausted = TAVOR32_ERR_EXHAUSTED,
  wrong_type = TAVOR32_ERR_TYPE,
  mismatch = TAVOR32_ERR_MISMATCH,
  not_open = TAVOR32_ERR_NOT_OPEN,
  out_of_range = TAVOR32_ERR_RANGE,
  bad_mode = TAVOR32_ERR_MODE,
  open_failed = TAVOR32_ERR_OPEN,
  comm_failure = TAVOR32_ERR_COMM,
  cancelled = TAVOR32_ERR_CANCELLED,
  refused = TAVOR32_ERR_REFUSED,
  gone = TAVOR32_ERR_GONE,
  reentered = TAVOR32_ERR_REENTERED,
};

namespace detail {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavor32"; }

  std::string message(int code) const override {
    // Beyond 16 bits no value is a result: the library's text for unknown ones.
    if (code < INT16_MIN || code > INT16_MAX) return tavor32_strerror(INT16_MIN);
    return tavor32_strerror(static_cast<std::int16_t>(code));
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<errc>(code)) {
      case errc::no_answer:
      case errc::no_reply:
        return std::errc::timed_out;
      case errc::out_of_range:
      case errc::bad_mode:
        return std::errc::invalid_argument;
      case errc::cancelled:
        return std::errc::operation_canceled;
      case errc::gone:
        return std::errc::no_such_device;
      case errc::comm_failure:
        return std::errc::io_error;
      case errc::reentered:
        return std::errc::resource_deadlock_would_occur;
      default:
        return {code, *this};
    }
  }
};

}  // namespace detail

// The category of tavor32's result codes: name "tavor32", messages from
// tavor32_strerror.
inline const std::error_category& error_category() noexcept {
  static const detail::Category category;
  return category;
}

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), error_category()};
}

}  // namespace tavor32

template <>
struct std::is_error_code_enum<tavor32::errc> : std::true_type {};

namespace tavor32 {

namespace detail {

[[noreturn]] inline void Fail(std::int16_t code) {
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
  throw std::system_error(make_error_code(static_cast<errc>(code)));
#else
  (void)code;
  std::abort();
#endif
}

}  // namespace detail

// The outcome of a command: its output T on success, else the result code.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)  // NOLINT: success converts
      : value_(std::move(value)) {}
  // A failure with the library's result `code`.
  static Result failure(std::int16_t code) noexcept {
    Result failed;
    failed.code_ = code;
    return failed;
  }

  bool ok() const noexcept { return code_ == TAVOR32_OK; }
  explicit operator bool() const noexcept { return ok(); }
  // The library's result: TAVOR32_OK or a negative tavor32_result.
  std::int16_t code() const noexcept { return code_; }
  // Empty on success.
  std::error_code error() const noexcept {
    return ok() ? std::error_code() : make_error_code(static_cast<errc>(code_));
  }

  // The output; only on success (check first).
  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T&& operator*() && noexcept { return std::move(value_); }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

  // The output, or std::system_error (std::abort without exceptions).
  T& value() & {
    if (!ok()) detail::Fail(code_);
    return value_;
  }
  const T& value() const& {
    if (!ok()) detail::Fail(code_);
    return value_;
  }
  T&& value() && {
    if (!ok()) detail::Fail(code_);
    return std::move(value_);
  }

 private:
  Result() = default;

  T value_{};
  std::int16_t code_ = TAVOR32_OK;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  explicit Result(std::int16_t code = TAVOR32_OK) noexcept : code_(code) {}
  static Result failure(std::int16_t code) noexcept { return Result(code); }

  bool ok() const noexcept { return code_ == TAVOR32_OK; }
  explicit operator bool() const noexcept { return ok(); }
  std::int16_t code() const noexcept { return code_; }
  std::error_code error() const noexcept {
    return ok() ? std::error_code() : make_error_code(static_cast<errc>(code_));
  }
  // std::system_error on failure (std::abort without exceptions).
  void value() const {
    if (!ok()) detail::Fail(code_);
  }

 private:
  std::int16_t code_;
};

using Status = Result<void>;

using Page = std::array<std::uint8_t, 4>;
using Rom = std::array<std::uint8_t, 4>;
using ReaderVersion = std::array<std::uint8_t, 5>;
using CardImage = std::array<std::uint8_t, 2048>;
using TiBlock = std::array<std::uint8_t, 10>;
using TiCrc = std::array<std::uint8_t, 2>;
using Em4100Code = std::array<std::uint8_t, 4>;
using Block = std::array<std::uint8_t, 4>;

// A TI block as read, with the transponder's type byte ('R' read-only).
struct TiRead {
  TiBlock block{};
  std::uint8_t type = 0;
};

// The data of a magnetic card: 0 to 59 bytes.
struct MagData {
  static constexpr std::size_t kCapacity = 59;
  std::array<std::uint8_t, kCapacity> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> data() const noexcept { return std::span(bytes).first(size); }
};

// Called with the bytes of the card image received so far, of 2048.
template <typename F>
concept ProgressFunction = std::invocable<F&, std::uint32_t, std::uint32_t>;

inline std::uint32_t version() noexcept { return tavor32_version(); }
inline const char* version_string() noexcept { return tavor32_version_string(); }

// One reader on one port. Empty when default-made, moved from or closed:
// every command then gives errc::not_open.
class Reader {
 public:
  Reader() noexcept = default;
  // Takes ownership of a reader from tavor32_open.
  explicit Reader(tavor32_reader* adopted) noexcept : handle_(adopted) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Reader& operator=(Reader&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Reader() { close(); }

  // Opens `port` ("COM1" to "COM4", or a device path) at 2400 or 9600 baud,
  // exclusively. errc::open_failed, errc::out_of_range.
  static Result<Reader> open(const char* port, std::uint32_t baud = kReaderBaud) noexcept {
    tavor32_reader* opened = nullptr;
    const std::int16_t code = tavor32_open(port, baud, &opened);
    if (code != TAVOR32_OK) return Result<Reader>::failure(code);
    return Reader(opened);
  }
  // A name holding a NUL character is no port's name: errc::open_failed
  // (the C string would end there and name another port).
  static Result<Reader> open(const std::string& port, std::uint32_t baud = kReaderBaud) noexcept {
    if (port.find('\0') != std::string::npos) return Result<Reader>::failure(TAVOR32_ERR_OPEN);
    return open(port.c_str(), baud);
  }

  // Closes the port and frees the reader; a call in progress is cancelled and
  // waited for. An empty Reader stays empty.
  void close() noexcept { tavor32_close(std::exchange(handle_, nullptr)); }
  bool is_open() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  tavor32_reader* native_handle() const noexcept { return handle_; }
  // Gives up ownership: the caller closes the returned reader.
  tavor32_reader* release() noexcept { return std::exchange(handle_, nullptr); }

  // Ends the call in progress with errc::cancelled within 50 ms; with none,
  // does nothing. Takes no lock.
  Status cancel() const noexcept { return Run([](tavor32_reader* r) { return tavor32_cancel(r); }); }
  // The status byte of the last reply received, if any.
  std::optional<std::uint8_t> last_status() const noexcept {
    const std::int16_t status = handle_ != nullptr ? tavor32_last_status(handle_) : -1;
    if (status < 0) return std::nullopt;
    return static_cast<std::uint8_t>(status);
  }
  // Traffic to `fn` on the calling thread; nullptr turns it off.
  Status set_trace(tavor32_trace_fn fn, void* user) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_set_trace(r, fn, user); });
  }

  // ---- the reader ----
  Status beep(std::uint8_t parameter) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_beep(r, parameter); });
  }
  Status power_on() noexcept { return Run(tavor32_power_on); }
  Status power_off() noexcept { return Run(tavor32_power_off); }
  Status eeprom_write(std::uint8_t location1, std::uint8_t location2, std::uint8_t value) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_eeprom_write(r, location1, location2, value); });
  }
  Result<std::uint8_t> eeprom_read(std::uint8_t location1, std::uint8_t location2) noexcept {
    return Fetch<std::uint8_t>(
        [&](tavor32_reader* r, std::uint8_t& value) { return tavor32_eeprom_read(r, location1, location2, &value); });
  }
  Result<ReaderVersion> reader_version() noexcept {
    return Fetch<ReaderVersion>([](tavor32_reader* r, ReaderVersion& v) { return tavor32_reader_version(r, v.data()); });
  }

  // ---- AT88RF256-12 tags ----
  Status page_write(std::uint8_t page_number, std::span<const std::uint8_t, 4> page) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_page_write(r, page_number, page.data()); });
  }
  Result<Page> page_read(std::uint8_t page_number) noexcept {
    return Fetch<Page>([&](tavor32_reader* r, Page& page) { return tavor32_page_read(r, page_number, page.data()); });
  }
  // A run that would pass page 6 gives errc::out_of_range, nothing sent.
  Status data_write(std::uint8_t first_page, std::span<const std::uint8_t> data) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_data_write(r, first_page, data.data(), data.size()); });
  }
  // Fills all of `data`, on success only; a run past page 7 gives
  // errc::out_of_range, nothing sent.
  Status data_read(std::uint8_t first_page, std::span<std::uint8_t> data) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_data_read(r, first_page, data.data(), data.size()); });
  }
  Result<Rom> rom_read() noexcept {
    return Fetch<Rom>([](tavor32_reader* r, Rom& rom) { return tavor32_rom_read(r, rom.data()); });
  }
  Status lock_write(std::uint8_t lock) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_lock_write(r, lock); });
  }
  Status config_write(std::span<const std::uint8_t, 3> config) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_config_write(r, config.data()); });
  }
  Status password_write(std::span<const std::uint8_t, 4> password) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_password_write(r, password.data()); });
  }
  // errc::refused for a wrong password.
  Status password_check(std::span<const std::uint8_t, 4> password) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_password_check(r, password.data()); });
  }
  Status chip_disable() noexcept { return Run(tavor32_chip_disable); }

  // About 8.5 s. The image is returned by value: 2 KB.
  Result<CardImage> card_image_read() noexcept {
    return Fetch<CardImage>(
        [](tavor32_reader* r, CardImage& image) { return tavor32_card_image_read(r, image.data(), nullptr, nullptr); });
  }
  // `progress(done, total)` runs on this thread as bytes arrive, at least
  // every 128 bytes and once at the end. It must not throw.
  template <ProgressFunction F>
  Result<CardImage> card_image_read(F&& progress) noexcept {
    return Fetch<CardImage>([&](tavor32_reader* r, CardImage& image) {
      return tavor32_card_image_read(r, image.data(), &Progress<std::remove_reference_t<F>>, &progress);
    });
  }

  // ---- TI transponders ----
  // The reply's byte after the status; errc::mismatch when the echo differs.
  Result<std::uint8_t> ti_write(std::span<const std::uint8_t, 10> block) noexcept {
    return Fetch<std::uint8_t>(
        [&](tavor32_reader* r, std::uint8_t& reply) { return tavor32_ti_write(r, block.data(), &reply); });
  }
  Result<TiRead> ti_read() noexcept {
    return Fetch<TiRead>([](tavor32_reader* r, TiRead& read) { return tavor32_ti_read(r, read.block.data(), &read.type); });
  }
  // 0 to 16 bytes.
  Result<TiCrc> ti_crc(std::span<const std::uint8_t> data) noexcept {
    return Fetch<TiCrc>([&](tavor32_reader* r, TiCrc& crc) { return tavor32_ti_crc(r, data.data(), data.size(), crc.data()); });
  }
  // 1 to 255 attempts; errc::exhausted, errc::wrong_type.
  Result<TiBlock> ti_read_checked(std::uint8_t attempts) noexcept {
    return Fetch<TiBlock>(
        [&](tavor32_reader* r, TiBlock& block) { return tavor32_ti_read_checked(r, block.data(), attempts); });
  }

  // ---- EM4100 tags and blocks ----
  Result<Em4100Code> em4100_read() noexcept {
    return Fetch<Em4100Code>([](tavor32_reader* r, Em4100Code& code) { return tavor32_em4100_read(r, code.data()); });
  }
  Status block_write(std::uint8_t block, std::span<const std::uint8_t, 4> data) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_block_write(r, block, data.data()); });
  }
  Result<Block> block_read(std::uint8_t block) noexcept {
    return Fetch<Block>([&](tavor32_reader* r, Block& data) { return tavor32_block_read(r, block, data.data()); });
  }

  // ---- the magnetic-stripe module (open at kMagstripeBaud) ----
  Status mag_clear() noexcept { return Run(tavor32_mag_clear); }
  // Waits up to 5 s for a swipe: errc::no_answer when none came.
  Result<MagData> mag_read() noexcept {
    return Fetch<MagData>([](tavor32_reader* r, MagData& card) {
      return tavor32_mag_read(r, card.bytes.data(), card.bytes.size(), &card.size);
    });
  }
  // 0 to 255 bytes; errc::mismatch when the module refuses them.
  Status mag_write(std::span<const std::uint8_t> data) noexcept {
    return Run([&](tavor32_reader* r) { return tavor32_mag_write(r, data.data(), data.size()); });
  }

 private:
  template <typename Call>
  Status Run(Call&& call) const noexcept {
    if (handle_ == nullptr) return Status(TAVOR32_ERR_NOT_OPEN);
    return Status(call(handle_));
  }

  template <typename T, typename Call>
  Result<T> Fetch(Call&& call) const noexcept {
    if (handle_ == nullptr) return Result<T>::failure(TAVOR32_ERR_NOT_OPEN);
    T out{};
    const std::int16_t code = call(handle_, out);
    if (code != TAVOR32_OK) return Result<T>::failure(code);
    return Result<T>(std::move(out));
  }

  template <typename F>
  static void TAVOR32_CALL Progress(void* user, std::uint32_t done, std::uint32_t total) noexcept {
    (*static_cast<F*>(user))(done, total);
  }

  tavor32_reader* handle_ = nullptr;
};

// ---- finding the reader ----

enum class PortKind : std::int32_t {
  other = TAVOR32_PORT_OTHER,        // Bluetooth, virtual, or a kind not known
  usb = TAVOR32_PORT_USB,            // a USB adapter or CDC-ACM device
  platform = TAVOR32_PORT_PLATFORM,  // a port of the machine itself: probe it only when the user names it
};

// One serial port of the machine, as list_ports() tells it (the fields of
// tavor32_port_info; texts in UTF-8, empty where the system does not know).
struct PortInfo {
  std::string name;  // for Reader::open and probe: /dev/serial/by-id/..., /dev/ttyUSB0, COM3
  std::string device;
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  std::string location;
  std::string driver;
  std::uint16_t vendor_id = 0;  // USB, else 0
  std::uint16_t product_id = 0;
  PortKind kind = PortKind::other;
  bool console = false;  // the system console is on it: never probe it
};

// The machine's serial ports, ordered by device node; no port is opened.
// errc::open_failed when the system's record of its ports cannot be read.
// Allocates the vector (std::bad_alloc where exceptions are on).
inline Result<std::vector<PortInfo>> list_ports() {
  std::vector<tavor32_port_info> records;
  for (;;) {
    std::size_t count = 0;
    const std::int16_t code = tavor32_list_ports(records.data(), records.size(), &count);
    if (code != TAVOR32_OK) return Result<std::vector<PortInfo>>::failure(code);
    if (count <= records.size()) {
      records.resize(count);
      break;
    }
    // Room for a port or two plugged in before the next call.
    records.resize(count + 4);
  }
  std::vector<PortInfo> ports;
  ports.reserve(records.size());
  for (const tavor32_port_info& r : records) {
    ports.push_back(PortInfo{r.name, r.device, r.description, r.manufacturer, r.product, r.serial_number, r.location,
                             r.driver, r.vendor_id, r.product_id, static_cast<PortKind>(r.kind),
                             (r.flags & TAVOR32_PORT_CONSOLE) != 0});
  }
  return ports;
}

// Asks the local port `port` whether the reader is on it: opens it, sends
// the version query and nothing else, puts its settings back. The reader's
// version; errc::no_reply (nothing answered within 0.3 s) or
// errc::comm_failure (something else answered): no reader there;
// errc::refused; errc::open_failed (missing, held, not permitted, not a
// local serial port).
inline Result<ReaderVersion> probe(const char* port) noexcept {
  ReaderVersion version{};
  const std::int16_t code = tavor32_probe(port, version.data());
  if (code != TAVOR32_OK) return Result<ReaderVersion>::failure(code);
  return version;
}
inline Result<ReaderVersion> probe(const std::string& port) noexcept { return probe(port.c_str()); }

// ---- why an open failed ----

enum class OpenReason : std::int32_t {
  none = TAVOR32_OPEN_NONE,                      // no open has failed on this thread
  name = TAVOR32_OPEN_NAME,                      // the name names no port (or its TAVOR32_COMn is empty)
  missing = TAVOR32_OPEN_MISSING,                // no such device
  permission = TAVOR32_OPEN_PERMISSION,          // the system refused access
  held = TAVOR32_OPEN_HELD,                      // another program holds the port
  not_serial = TAVOR32_OPEN_NOT_SERIAL,          // it is there, but no serial port
  setup = TAVOR32_OPEN_SETUP,                    // it opened, but could not be set up
  no_address = TAVOR32_OPEN_NO_ADDRESS,          // network: the server's name did not resolve
  no_connection = TAVOR32_OPEN_NO_CONNECTION,    // network: refused or unreachable
  no_answer = TAVOR32_OPEN_NO_ANSWER,            // network: no answer in time
  server_closed = TAVOR32_OPEN_SERVER_CLOSED,    // network: the server closed the connection
  server_refused = TAVOR32_OPEN_SERVER_REFUSED,  // network: the options or line settings refused
  system = TAVOR32_OPEN_SYSTEM,                  // anything else the system refused
};

// Why the calling thread's last failed open failed, as the library tells it.
struct OpenFailure {
  OpenReason reason = OpenReason::none;
  // The system's own error: errno (std::generic_category) on POSIX, the
  // Win32 error (std::system_category) on Windows; empty when it gave none.
  // It compares equal to std::errc::permission_denied and the like.
  std::error_code system_error;
  std::string text;  // what was tried, and what went wrong
};

// After Reader::open or probe gave errc::open_failed, on the same thread:
// why (tavor32_last_open_failure). Allocates the text (std::bad_alloc where
// exceptions are on).
inline OpenFailure last_open_failure() {
  std::array<char, TAVOR32_OPEN_FAILURE_TEXT_BYTES> text{};
  std::int32_t os_error = 0;
  const std::int32_t reason = tavor32_last_open_failure(text.data(), text.size(), &os_error);
  OpenFailure failure{static_cast<OpenReason>(reason), {}, text.data()};
#if defined(_WIN32)
  if (os_error != 0) failure.system_error = std::error_code(os_error, std::system_category());
#else
  if (os_error != 0) failure.system_error = std::error_code(os_error, std::generic_category());
#endif
  return failure;
}

}  // namespace tavor32

#endif  // TAVOR32_HPP
