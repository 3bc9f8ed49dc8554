// SPDX-License-Identifier: Apache-2.0
// The C++ header tavor32.hpp against the simulator: every command's output
// and effect on the device, the result codes as std::error_codes, ownership
// of the reader, and cancel from another thread.
#include <tavor32.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

using tavor32::errc;
using tavor32::Reader;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The reader owns its port and closes it when destroyed. A copy would leave two owners for one
// port, so the type can only be moved.
static_assert(!std::is_copy_constructible_v<Reader> && !std::is_copy_assignable_v<Reader>);
// Moves that cannot throw let a port change hands with one owner before and one after, and no
// failure in between.
static_assert(std::is_nothrow_move_constructible_v<Reader> && std::is_nothrow_move_assignable_v<Reader>);
// This trait is what turns a plain errc into a std::error_code without a cast. The comparisons of
// error() with an errc throughout this file rely on it.
static_assert(std::is_error_code_enum_v<errc>);
// A fixed-size input takes an array of its size only.
static_assert(std::is_invocable_v<decltype(&Reader::page_write), Reader&, std::uint8_t, const tavor32::Page&>);
static_assert(!std::is_invocable_v<decltype(&Reader::page_write), Reader&, std::uint8_t, const std::array<std::uint8_t, 3>&>);

constexpr std::uint8_t kStatusNoTag = tavor32::sim::kStatusNoTag;
// Because 7 is odd, 256 neighbouring bytes all differ: 3, 10, 17 and so on, wrapping from 255 at
// index 36 to 6 at index 37. A byte that is dropped, doubled or moved by a few places therefore
// breaks the comparison with the image that was read.
const tavor32::CardImage kImage = [] {
  tavor32::CardImage image{};
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}();

// Copies an array, span or other range into a vector, so that outputs of different types can be
// compared with one expected type.
template <typename Range>
Bytes ToBytes(const Range& range) {
  return Bytes(std::begin(range), std::end(range));
}

// Gives the simulated device known contents before a test opens a reader. Tests open through the
// binding's own Reader::open, by way of Open(), and not through the C library's single open port.
class CppBindingTest : public UnpacedSimFixture {
 protected:
  void SetUp() override {
    UnpacedSimFixture::SetUp();
    // The expected values in the command table depend on these. Page 2 is what PageRead and
    // DataRead return, and its second half is what a partial DataWrite must leave alone. The
    // password is the one PasswordCheck sends.
    sim().Edit([](DeviceState& state) {
      state.at88.pages[2] = {0xAA, 0xBB, 0xCC, 0xDD};
      state.at88.password = {0x10, 0x20, 0x30, 0x40};
      // The address joins the two arguments of eeprom_read, high byte first: 0x03 and 0x04 select
      // 0x0304, just as EepromWrite's 0x01 and 0x02 select 0x0102.
      state.eeprom[0x0304] = 0x77;
      state.blocks[2] = {0xB0, 0xB1, 0xB2, 0xB3};
      state.card_image.assign(kImage.begin(), kImage.end());
      state.mag_data = {'C', 'A', 'R', 'D'};
    });
  }

  Reader Open(std::uint32_t baud = tavor32::kReaderBaud) {
    auto opened = Reader::open(sim().Path(), baud);
    EXPECT_TRUE(opened) << opened.error().message();
    // A Reader cannot be copied, so it has to be moved out of the result that holds it.
    return *std::move(opened);
  }
};

// Each command: its output (empty for none) and what the device holds after.
struct CommandCase {
  // Names the generated test and also picks the line speed: a name that begins with "Mag" opens
  // the port at the magstripe rate.
  std::string name;
  // Runs the command and brings its output into the common byte form, so that commands with
  // different result types fit one table.
  std::function<tavor32::Result<Bytes>(Reader&)> call;
  Bytes output;
  // Judges a snapshot of the device taken after the call. A null function skips that check, as the
  // plain reads do.
  std::function<bool(const DeviceState&)> effect;
};

// The output of a command as bytes, or its failure.
template <typename T>
tavor32::Result<Bytes> Out(const tavor32::Result<T>& result) {
  if (!result) return tavor32::Result<Bytes>::failure(result.code());
  // A single byte has no begin and end, so it becomes a vector of one. The choice is made at
  // compile time because the ToBytes branch would not compile for a plain integer.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return Bytes{*result};
  } else {
    return ToBytes(*result);
  }
}

// A status has no value to convert. Success becomes an empty vector, which matches the {} given as
// output in the table, and a failure keeps its code.
tavor32::Result<Bytes> Out(const tavor32::Status& status) {
  if (!status) return tavor32::Result<Bytes>::failure(status.code());
  return Bytes{};
}

// The helper takes the eight data bytes and supplies the CRC. As the TiCrc case shows, a block
// holds its data in the first eight bytes and the CRC in the last two.
const tavor32::TiBlock kNewTiBlock = tavor32::sim::TiBlockWithCrc({1, 2, 3, 4, 5, 6, 7, 8});
// A default state supplies the expected output for whatever SetUp leaves alone: the reader
// version, page 7, the TI block and the EM4100 code. If SetUp starts to change one of these, the
// rows that read it from here must change too.
const DeviceState kFresh;

class CppBindingCommandTest : public CppBindingTest, public ::testing::WithParamInterface<CommandCase> {};

// Runs one row of the table: the call must succeed and give the listed bytes, and then the device
// itself is examined, so a command that reports success without acting is caught.
TEST_P(CppBindingCommandTest, GivesItsOutputAndLeavesItsEffect) {
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix "Mag".
  Reader reader = Open(GetParam().name.rfind("Mag", 0) == 0 ? tavor32::kMagstripeBaud : tavor32::kReaderBaud);
  const auto output = GetParam().call(reader);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, GetParam().output);
  if (GetParam().effect) {
    // The snapshot waits, for up to 5 s, until at least one request has reached the simulator, so
    // that the state is not judged before the device has heard anything.
    sim().WaitForRequests(1, std::chrono::seconds(5));
    EXPECT_TRUE(GetParam().effect(sim().Snapshot()));
  }
}

// The row's name becomes part of the test's name through the function in the last argument, so
// names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, CppBindingCommandTest,
    ::testing::Values(
        CommandCase{"Beep", [](Reader& r) { return Out(r.beep(7)); }, {},
                    [](const DeviceState& s) { return s.beeps == 1 && s.last_beep == 7; }},
        CommandCase{"PowerOff", [](Reader& r) { return Out(r.power_off()); }, {},
                    [](const DeviceState& s) { return !s.powered; }},
        CommandCase{"PowerOn",
                    [](Reader& r) {
                      // Power is switched off first, so that finding it on afterwards proves
                      // power_on did it. If this preparing step fails, the row fails with -100.
                      if (!r.power_off()) return tavor32::Result<Bytes>::failure(-100);
                      return Out(r.power_on());
                    },
                    {}, [](const DeviceState& s) { return s.powered; }},
        CommandCase{"EepromWrite", [](Reader& r) { return Out(r.eeprom_write(0x01, 0x02, 0x5A)); }, {},
                    [](const DeviceState& s) { return s.eeprom.at(0x0102) == 0x5A; }},
        CommandCase{"EepromRead", [](Reader& r) { return Out(r.eeprom_read(0x03, 0x04)); }, {0x77}, nullptr},
        CommandCase{"ReaderVersion", [](Reader& r) { return Out(r.reader_version()); }, ToBytes(kFresh.reader_version),
                    nullptr},
        CommandCase{"PageWrite", [](Reader& r) { return Out(r.page_write(5, tavor32::Page{0x11, 0x22, 0x33, 0x44})); },
                    {},
                    [](const DeviceState& s) { return s.at88.pages[5] == tavor32::Page{0x11, 0x22, 0x33, 0x44}; }},
        CommandCase{"PageRead", [](Reader& r) { return Out(r.page_read(2)); }, {0xAA, 0xBB, 0xCC, 0xDD}, nullptr},
        CommandCase{"DataWriteKeepsTheRestOfItsLastPage",
                    [](Reader& r) { return Out(r.data_write(1, Bytes{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5})); },
                    {},
                    [](const DeviceState& s) {
                      // Six bytes starting at page 1: D0 to D3 fill that page, D4 and D5 take the
                      // first half of page 2, and CC DD from SetUp must survive in the other half.
                      return s.at88.pages[1] == tavor32::Page{0xD0, 0xD1, 0xD2, 0xD3} &&
                             s.at88.pages[2] == tavor32::Page{0xD4, 0xD5, 0xCC, 0xDD};
                    }},
        CommandCase{"DataRead",
                    [](Reader& r) {
                      // The size of the buffer decides how much is read. Nine bytes from page 1
                      // are its four zeros, the four bytes of page 2 and the first byte of page 3.
                      // The 0xEE filler would show any byte the call left unwritten.
                      Bytes data(9, 0xEE);
                      const auto status = r.data_read(1, data);
                      // The bytes went into the caller's buffer and the call returned only a
                      // status, so the two are joined here by hand.
                      return status ? tavor32::Result<Bytes>(data) : tavor32::Result<Bytes>::failure(status.code());
                    },
                    {0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0}, nullptr},
        CommandCase{"RomRead", [](Reader& r) { return Out(r.rom_read()); }, ToBytes(kFresh.at88.pages[7]), nullptr},
        CommandCase{"LockWrite", [](Reader& r) { return Out(r.lock_write(0x01)); }, {},
                    [](const DeviceState& s) { return s.at88.lock == 0x81; }},
        CommandCase{"ConfigWrite",
                    [](Reader& r) { return Out(r.config_write(std::array<std::uint8_t, 3>{1, 2, 3})); }, {},
                    [](const DeviceState& s) { return s.at88.config == std::array<std::uint8_t, 3>{1, 2, 3}; }},
        CommandCase{"PasswordWrite", [](Reader& r) { return Out(r.password_write(tavor32::Page{5, 6, 7, 8})); }, {},
                    [](const DeviceState& s) { return s.at88.password == tavor32::Page{5, 6, 7, 8}; }},
        CommandCase{"PasswordCheck",
                    [](Reader& r) { return Out(r.password_check(tavor32::Page{0x10, 0x20, 0x30, 0x40})); }, {},
                    nullptr},
        CommandCase{"ChipDisable", [](Reader& r) { return Out(r.chip_disable()); }, {},
                    [](const DeviceState& s) { return s.at88.disabled; }},
        CommandCase{"CardImage", [](Reader& r) { return Out(r.card_image_read()); }, ToBytes(kImage), nullptr},
        CommandCase{"CardImageWithProgress",
                    [](Reader& r) {
                      // Collects the byte counts reported along the way. A report with a wrong
                      // total is not recorded, so it cannot satisfy the check on the last count.
                      std::vector<std::uint32_t> done;
                      auto image = r.card_image_read([&](std::uint32_t bytes, std::uint32_t total) {
                        if (total == 2048) done.push_back(bytes);
                      });
                      // The last report must be for the full 2048 bytes. Otherwise the row fails
                      // even if the image itself is right.
                      if (done.empty() || done.back() != 2048) return tavor32::Result<Bytes>::failure(-100);
                      return Out(image);
                    },
                    ToBytes(kImage), nullptr},
        CommandCase{"TiWrite", [](Reader& r) { return Out(r.ti_write(kNewTiBlock)); }, {'R'},
                    [](const DeviceState& s) { return s.ti.block == kNewTiBlock; }},
        CommandCase{"TiRead",
                    [](Reader& r) {
                      // The result has two parts, a block and a type. They are laid end to end,
                      // with the type as the last byte, to fit the table's single output.
                      const auto read = r.ti_read();
                      if (!read) return tavor32::Result<Bytes>::failure(read.code());
                      Bytes bytes = ToBytes(read->block);
                      bytes.push_back(read->type);
                      return tavor32::Result<Bytes>(bytes);
                    },
                    [] {
                      // Built in the same order as the call's output: the default block first,
                      // then the type 'R'.
                      Bytes bytes = ToBytes(kFresh.ti.block);
                      bytes.push_back('R');
                      return bytes;
                    }(),
                    nullptr},
        CommandCase{"TiCrc", [](Reader& r) { return Out(r.ti_crc(std::span(kFresh.ti.block).first(8))); },
                    ToBytes(std::span(kFresh.ti.block).last(2)), nullptr},
        CommandCase{"TiReadChecked", [](Reader& r) { return Out(r.ti_read_checked(3)); }, ToBytes(kFresh.ti.block),
                    nullptr},
        CommandCase{"Em4100Read", [](Reader& r) { return Out(r.em4100_read()); }, ToBytes(kFresh.em4100_code),
                    nullptr},
        CommandCase{"BlockWrite", [](Reader& r) { return Out(r.block_write(6, tavor32::Block{0xC0, 0xC1, 0xC2, 0xC3})); },
                    {},
                    [](const DeviceState& s) { return s.blocks[6] == tavor32::Block{0xC0, 0xC1, 0xC2, 0xC3}; }},
        CommandCase{"BlockRead", [](Reader& r) { return Out(r.block_read(2)); }, {0xB0, 0xB1, 0xB2, 0xB3}, nullptr},
        CommandCase{"MagClear", [](Reader& r) { return Out(r.mag_clear()); }, {}, nullptr},
        CommandCase{"MagRead",
                    [](Reader& r) {
                      const auto card = r.mag_read();
                      if (!card) return tavor32::Result<Bytes>::failure(card.code());
                      return tavor32::Result<Bytes>(ToBytes(card->data()));
                    },
                    {'C', 'A', 'R', 'D'}, nullptr},
        CommandCase{"MagWrite", [](Reader& r) { return Out(r.mag_write(Bytes{'H', 'E', 'L', 'L', 'O'})); }, {},
                    [](const DeviceState& s) { return s.mag_data == Bytes{'H', 'E', 'L', 'L', 'O'}; }}),
    [](const auto& info) { return info.param.name; });

// Checks that each listed errc keeps its number and text from the C library, and then how the
// codes compare with the standard conditions.
TEST_F(CppBindingTest, ResultCodesAreErrorCodesOfTheirOwnCategory) {
  for (const errc code : {errc::no_answer, errc::no_reply, errc::exhausted, errc::wrong_type, errc::mismatch,
                          errc::not_open, errc::out_of_range, errc::bad_mode, errc::open_failed, errc::comm_failure,
                          errc::cancelled, errc::refused, errc::gone, errc::reentered}) {
    const std::error_code error = code;
    EXPECT_STREQ(error.category().name(), "tavor32");
    EXPECT_EQ(error.value(), static_cast<int>(code));
    EXPECT_EQ(error.message(), tavor32_strerror(static_cast<std::int16_t>(code)));
    // The C library answers "unknown result" for a number it has no text for, so this catches an
    // errc without a message.
    EXPECT_NE(error.message(), "unknown result");
  }
  // A std::errc is a condition, not a code, and the comparison goes through the category's
  // mapping. That is how two different codes, no_reply and no_answer, can both equal timed_out.
  EXPECT_EQ(std::error_code(errc::no_reply), std::errc::timed_out);
  EXPECT_EQ(std::error_code(errc::no_answer), std::errc::timed_out);
  EXPECT_EQ(std::error_code(errc::cancelled), std::errc::operation_canceled);
  EXPECT_EQ(std::error_code(errc::out_of_range), std::errc::invalid_argument);
  EXPECT_EQ(std::error_code(errc::gone), std::errc::no_such_device);
  EXPECT_EQ(std::error_code(errc::reentered), std::errc::resource_deadlock_would_occur);
  EXPECT_NE(std::error_code(errc::refused), std::errc::timed_out);
  // The category receives an int, but tavor32_strerror takes 16 bits. Cut to 16 bits, 1 << 20
  // would become 0, a different code, so large values must not reach it unchecked.
  EXPECT_EQ(tavor32::error_category().message(1 << 20), "unknown result");
  // One byte each for minor and patch, with major above them: 1.2.0 packs to 0x010200.
  EXPECT_EQ(tavor32::version(), std::uint32_t{TAVOR32_VERSION_MAJOR << 16 | TAVOR32_VERSION_MINOR << 8 |
                                              TAVOR32_VERSION_PATCH});
  EXPECT_STREQ(tavor32::version_string(), "1.2.0");
}

TEST_F(CppBindingTest, OpenFailuresCarryTheirCodes) {
  EXPECT_EQ(Reader::open("/nonexistent/tavor32/ttyUSB0").error(), errc::open_failed);
  EXPECT_EQ(Reader::open(std::string()).error(), errc::open_failed);
  // The path is good here, so the code shows that an unsupported rate is told apart from a port
  // that cannot be opened.
  EXPECT_EQ(Reader::open(sim().Path(), 4800).error(), errc::out_of_range);
  // A NUL would cut the name short, here to the simulator's own path.
  EXPECT_EQ(Reader::open(sim().Path() + std::string("\0.backup", 8)).error(), errc::open_failed);
  // Kept alive to the end of the test, so that the next open meets a port already in use.
  const Reader held = Open();
  EXPECT_EQ(Reader::open(sim().Path()).error(), errc::open_failed);
}

// After errc::open_failed, the library's reason with the system's own error,
// which compares equal to the std::errc it is.
TEST_F(CppBindingTest, AFailedOpenSaysWhy) {
  ASSERT_EQ(Reader::open("/nonexistent/tavor32/ttyUSB0").error(), errc::open_failed);
  // Taken before the next open fails, because that failure puts its own reason in place of this
  // one.
  const tavor32::OpenFailure missing = tavor32::last_open_failure();
  EXPECT_EQ(missing.reason, tavor32::OpenReason::missing);
  EXPECT_EQ(missing.system_error, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.text.find("/nonexistent/tavor32/ttyUSB0 does not exist"), std::string::npos) << missing.text;

  auto holder = Reader::open(sim().Path());
  ASSERT_TRUE(holder);
  ASSERT_EQ(Reader::open(sim().Path()).error(), errc::open_failed);
  const tavor32::OpenFailure held = tavor32::last_open_failure();
  EXPECT_EQ(held.reason, tavor32::OpenReason::held);
  EXPECT_EQ(held.system_error, std::errc::resource_unavailable_try_again);
  EXPECT_NE(held.text.find("held by another program"), std::string::npos) << held.text;
}

// A progress function runs while its reader is still busy with the image. Another command on that
// reader is refused, while close() is accepted and ends the running call.
TEST_F(CppBindingTest, ACommandFromTheReadersOwnProgressIsRefusedAndCloseThereClosesIt) {
  Reader reader = Open();
  std::vector<std::error_code> from_progress;
  const auto image = reader.card_image_read([&](std::uint32_t, std::uint32_t) {
    // The beep is tried on the first report only. The transfer must then carry on and deliver the
    // whole image, which shows that the refusal did not disturb it.
    if (from_progress.empty()) from_progress.push_back(reader.beep(1).error());
  });
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(from_progress, (std::vector<std::error_code>{errc::reentered}));

  // Closing from inside makes the outer call return cancelled, not a partial image, and the reader
  // is empty afterwards.
  const auto closed = reader.card_image_read([&](std::uint32_t, std::uint32_t) { reader.close(); });
  EXPECT_EQ(closed.error(), errc::cancelled);
  EXPECT_FALSE(reader.is_open());
  EXPECT_TRUE(Open().beep(1));  // the port was let go as the call returned
}

TEST_F(CppBindingTest, TheReaderOwnsItsPortUntilDestroyedOrMovedOver) {
  {
    Reader reader = Open();
    EXPECT_TRUE(reader.is_open());
    Reader moved = std::move(reader);
    EXPECT_FALSE(reader.is_open());  // NOLINT(bugprone-use-after-move): a moved-from reader is empty
    EXPECT_EQ(reader.beep(1).error(), errc::not_open);
    EXPECT_TRUE(moved.beep(1));
  }
  // Opening works here only if the end of the block above destroyed `moved` and released the port,
  // since a held port cannot be opened again.
  Reader first = Open();
  EXPECT_TRUE(first.beep(1));
  Reader second;
  second = std::move(first);  // the port moves; nothing closes it
  EXPECT_TRUE(second.beep(2));
  // The temporary has no port to hand over, so the assignment's only visible effect is to release
  // the one `second` held. The open that follows depends on it.
  second = Reader();  // moving an empty reader over it closes the port
  Reader again = Open();
  EXPECT_TRUE(again.beep(3));
}

TEST_F(CppBindingTest, AnEmptyReaderIsNotOpen) {
  Reader empty;
  EXPECT_EQ(empty.beep(1).error(), errc::not_open);
  EXPECT_EQ(empty.page_read(0).error(), errc::not_open);
  EXPECT_EQ(empty.mag_read().error(), errc::not_open);
  EXPECT_EQ(empty.cancel().error(), errc::not_open);
  EXPECT_FALSE(empty.last_status());
  // Closing an empty reader is allowed and does nothing. The empty request list then shows that
  // none of the calls above reached the device.
  empty.close();
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(CppBindingTest, RefusalKeepsTheStatusByte) {
  sim().Edit([](DeviceState& state) { state.at88_present = false; });
  Reader reader = Open();
  // No command has been answered yet, so there is no status byte to give.
  EXPECT_FALSE(reader.last_status());
  const auto page = reader.page_read(0);
  EXPECT_EQ(page.error(), errc::refused);
  // The code says only that the reader refused. The byte kept beside it says why, here that no tag
  // was present.
  EXPECT_EQ(reader.last_status(), kStatusNoTag);
#if defined(__cpp_exceptions)
  // value() reports a failure by throwing std::system_error with the same code, so this part is
  // compiled only where exceptions are enabled.
  try {
    (void)page.value();
    ADD_FAILURE() << "value() of a failure returned";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), errc::refused);
  }
#endif
}

TEST_F(CppBindingTest, RunsPastTheLastPageSendNothing) {
  Reader reader = Open();
  // Twelve bytes take three pages: 5, 6 and 7. Page 7 is the one rom_read returns, and a data
  // write that would reach it is refused as a whole.
  EXPECT_EQ(reader.data_write(5, Bytes(12)).error(), errc::out_of_range);
  Bytes data(12, 0xEE);
  // Reading may include page 7, but three pages from 6 would need a page 8. The buffer must keep
  // its filler, since the range is checked before anything is copied.
  EXPECT_EQ(reader.data_read(6, data).error(), errc::out_of_range);
  EXPECT_EQ(data, Bytes(12, 0xEE));
  EXPECT_EQ(reader.ti_crc(Bytes(17)).error(), errc::out_of_range);
  EXPECT_EQ(reader.mag_write(Bytes(256)).error(), errc::out_of_range);
  EXPECT_EQ(reader.ti_read_checked(0).error(), errc::out_of_range);
  // Not one of the refused calls sent even its first page: lengths are checked before the line is
  // used.
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(CppBindingTest, SilenceAndHangUp) {
  Reader reader = Open();
  // The silence is scripted for one command only, so the second beep is answered normally and
  // shows that a time-out leaves the reader usable.
  sim().Script(tavor32::sim::kAnyCommand, 1, Fault{FaultKind::kSilence, 0, {}});
  EXPECT_EQ(reader.beep(1).error(), std::errc::timed_out);
  EXPECT_TRUE(reader.beep(1));
  // Once the device has gone, the state lasts: a later, different command reports the same code.
  sim().HangUp();
  EXPECT_EQ(reader.beep(1).error(), errc::gone);
  EXPECT_EQ(reader.rom_read().error(), errc::gone);
}

TEST_F(CppBindingTest, CancelFromAnotherThreadEndsAMagneticWait) {
  Reader reader = Open(tavor32::kMagstripeBaud);
  sim().Script(tavor32::sim::kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
  // The launch policy matters: a deferred call would not start until get(), and the wait for
  // requests below would run out.
  auto waiting = std::async(std::launch::async, [&] { return reader.mag_read(); });
  // The clear sequence and the read command: the module is being waited for.
  ASSERT_TRUE(sim().WaitForRequests(2, std::chrono::seconds(5)));
  // The clock starts just before the cancel, so the time spent reaching the wait is not counted.
  const auto cancelled = Clock::now();
  EXPECT_TRUE(reader.cancel());
  const auto card = waiting.get();
  // Loose on a loaded machine; the wait itself would last 5 s.
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
  EXPECT_EQ(card.error(), errc::cancelled);
  EXPECT_EQ(card.error(), std::errc::operation_canceled);
  // The cancel ends only the wait that was in progress. The scripted silence is used up as well,
  // so this read on the same reader gets the card.
  const auto next = reader.mag_read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(ToBytes(next->data()), (Bytes{'C', 'A', 'R', 'D'}));
}

}  // namespace
