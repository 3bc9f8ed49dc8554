// SPDX-License-Identifier: Apache-2.0
// The device model served on a TCP port by one background thread, over
// Telnet with the COM-PORT option.
//
// The thread waits on the listening socket, the client's connection and a
// waker. What the client sends is taken apart as Telnet: data bytes go to the
// device model against a clock of the incoming line (10 bit times a byte at
// the speed the client set), option requests and COM-PORT commands are
// answered at once, in the order they came. A reply starts where the
// request's last byte would have ended on the line, plus the processing
// delay, and its bytes go out each at the end of its own 10 bit times on an
// absolute schedule, as on a real line behind a serial server; every 0xFF
// goes doubled. A request that begins while a reply is still going out cuts
// that reply short, as on the pty.
//
// Portable C++ over tcp.h, so the same file serves on Windows.
#include "network_host.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "telnet_protocol.h"
#include "tcp.h"

namespace tavor32::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr std::size_t kReadChunk = 4096;
// As on the pty: a partial request is forgotten after the line has been idle
// for 20 byte times, and never sooner than this.
constexpr int kIdleGapBytes = 20;
constexpr auto kMinimumIdleGap = std::chrono::milliseconds(100);
constexpr std::uint16_t kHighestPort = 65535;

// COM-PORT commands the client may send besides the line settings and the
// purge (telnet.h names those), and what the host answers to the queries
// among them.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kSetLineStateMask = 10;
constexpr std::uint8_t kSetModemStateMask = 11;
constexpr std::uint8_t kPurgeToDevice = 2;
constexpr std::uint8_t kPurgeBoth = 3;
constexpr std::uint8_t kQuery = 0;
constexpr std::string_view kSignatureText = "tavor-sim";
// SET-CONTROL queries and their answers: flow control none, break off, DTR
// on, RTS on, inbound flow control none.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 5> kControlQueries{
    {{0, 1}, {4, 6}, {7, 8}, {10, 11}, {13, 14}}};
// Longest sub-negotiation kept whole; longer ones are read and ignored.
constexpr std::size_t kMaxSubnegotiation = 64;

const std::array<std::uint8_t, 3> kOptionsServed{telnet::kOptionBinary, telnet::kOptionSuppressGoAhead,
                                                  telnet::kOptionComPort};
// Options this host turns on for its own side when asked (DO): not COM-PORT,
// which only a client takes.
const std::array<std::uint8_t, 2> kOwnOptions{telnet::kOptionBinary, telnet::kOptionSuppressGoAhead};

template <std::size_t N>
bool Among(const std::array<std::uint8_t, N>& options, std::uint8_t option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

nanoseconds ByteTime(std::uint32_t baud) {
  return nanoseconds(static_cast<std::int64_t>(kBitsPerByte) * 1'000'000'000 / std::max<std::uint32_t>(baud, 1));
}

void AppendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    out.push_back(byte);
    if (byte == telnet::kIac) out.push_back(telnet::kIac);
  }
}

std::uint32_t BigEndian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

// A reply on its way out.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = 0;     // bytes that go out: all, or up to a hang-up
  bool hang_up = false;      // the connection closes after `limit` bytes
  std::size_t sent = 0;
  Clock::time_point start;   // paced: byte i goes out at start + (i + 1) byte times
  nanoseconds byte_time{0};  // zero: everything at `start`
};

// Where the Telnet receiver stands in the client's stream.
enum class Phase { kData, kCommand, kOption, kSub, kSubCommand };

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    address.host = std::string(text.substr(0, colon));
    rest = text.substr(colon);
  }
  if (rest.size() < 2 || rest[0] != ':' || rest.size() > 6) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > kHighestPort) return std::nullopt;
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

struct NetworkHost::Impl {
  Impl(const ListenAddress& where, SimulatorOptions opts)
      : options(std::move(opts)), address(where), model(options.processing_delay) {}

  void Serve();
  void Accept();
  void ReadClient(Clock::time_point now);
  void TakeStream(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void TakeData(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void Negotiate(std::uint8_t request, std::uint8_t option);
  void Subnegotiation();
  void ComPort(std::uint8_t command, std::span<const std::uint8_t> value);
  void Answer(std::uint8_t command, std::span<const std::uint8_t> value);
  void Schedule(const Transmission& reply, Clock::time_point arrived, Clock::time_point line_end);
  void WriteDue(Clock::time_point now);
  void Flush();
  void Drop();

  SimulatorOptions options;
  ListenAddress address;
  tcp::Library library;
  tcp::Handle listener = tcp::kNoHandle;
  std::uint16_t port = 0;
  tcp::Waker waker;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  DeviceModel model;
  std::vector<RecordedRequest> requests;
  std::vector<std::uint8_t> received;
  std::optional<Clock::time_point> last_reply_byte;
  LineSettings line;
  bool stopping = false;
  bool hang_up_asked = false;

  // Host thread only.
  tcp::Handle client = tcp::kNoHandle;
  std::vector<std::uint8_t> to_client;  // Telnet bytes waiting for the socket
  bool close_when_sent = false;         // the device vanishes once to_client is out
  std::deque<Outgoing> outgoing;
  Clock::time_point line_free{};  // when the incoming line has carried every byte read
  Phase phase = Phase::kData;
  std::uint8_t verb = 0;
  std::vector<std::uint8_t> sub;
  bool sub_overflow = false;
  std::array<bool, 256> own_side{};     // options on for the host's side (WILL)
  std::array<bool, 256> client_side{};  // options on for the client's side (DO)
  std::thread thread;
};

void NetworkHost::Impl::Serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (hang_up_asked) {
        hang_up_asked = false;
        Drop();
        changed.notify_all();
      }
    }
    WriteDue(Clock::now());
    Flush();

    std::optional<nanoseconds> timeout;
    if (!outgoing.empty() && client != tcp::kNoHandle) {
      const Outgoing& next = outgoing.front();
      const Clock::time_point due = next.start + next.byte_time * static_cast<std::int64_t>(next.sent + 1);
      timeout = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(due - Clock::now()));
    }
    std::array<tcp::Watch, 3> watches{{{waker.Watched()}, {listener}, {client, !to_client.empty()}}};
    tcp::Wait(watches, timeout);
    if (watches[0].readable) waker.Drain();
    if (watches[2].readable) ReadClient(Clock::now());
    if (watches[1].readable) Accept();
  }
}

void NetworkHost::Impl::Accept() {
  const tcp::Handle connection = tcp::Accept(listener);
  if (connection == tcp::kNoHandle) return;
  // A client that closes and connects again at once (a program that closes
  // the tag reader's port and opens the magnetic module's) has its close
  // ahead of the new connection: it is seen before the new one is judged.
  if (client != tcp::kNoHandle) ReadClient(Clock::now());
  if (client != tcp::kNoHandle) {
    // Best effort: a client that does not read this still sees the close.
    static constexpr std::string_view kBusy = "tavor-sim: the reader is in use by another client\r\n";
    std::size_t moved = 0;
    tcp::Send(connection, std::span(reinterpret_cast<const std::uint8_t*>(kBusy.data()), kBusy.size()), &moved);
    tcp::Close(connection);
    return;
  }
  client = connection;
}

void NetworkHost::Impl::ReadClient(Clock::time_point now) {
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (;;) {
    std::size_t count = 0;
    const tcp::Io io = tcp::Receive(client, chunk, &count);
    if (io == tcp::Io::kWouldBlock) return;
    if (io == tcp::Io::kClosed) {
      std::lock_guard lock(mutex);
      Drop();
      return;
    }
    TakeStream(std::span(chunk.data(), count), now);
  }
}

// Data bytes are handed on in runs; a command or a sub-negotiation first
// hands on the run before it, so that a purge acts after the bytes that came
// ahead of it.
void NetworkHost::Impl::TakeStream(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  std::vector<std::uint8_t> data;
  const auto hand_on = [&] {
    if (!data.empty()) TakeData(data, now);
    data.clear();
  };
  for (const std::uint8_t byte : bytes) {
    switch (phase) {
      case Phase::kData:
        if (byte == telnet::kIac) {
          phase = Phase::kCommand;
        } else {
          data.push_back(byte);
        }
        break;
      case Phase::kCommand:
        phase = Phase::kData;
        if (byte == telnet::kIac) {
          data.push_back(byte);
        } else if (byte == telnet::kWill || byte == telnet::kWont || byte == telnet::kDo || byte == telnet::kDont) {
          verb = byte;
          phase = Phase::kOption;
        } else if (byte == telnet::kSb) {
          sub.clear();
          sub_overflow = false;
          phase = Phase::kSub;
        }
        // Other commands (NOP, GA, a stray SE, ...) mean nothing for a line.
        break;
      case Phase::kOption:
        hand_on();
        Negotiate(verb, byte);
        phase = Phase::kData;
        break;
      case Phase::kSub:
        if (byte == telnet::kIac) {
          phase = Phase::kSubCommand;
        } else if (sub.size() < kMaxSubnegotiation) {
          sub.push_back(byte);
        } else {
          sub_overflow = true;
        }
        break;
      case Phase::kSubCommand:
        if (byte == telnet::kSe) {
          hand_on();
          Subnegotiation();
          phase = Phase::kData;
        } else if (byte == telnet::kIac) {
          if (sub.size() < kMaxSubnegotiation) sub.push_back(byte);
          phase = Phase::kSub;
        } else {
          // A command inside an unfinished sub-negotiation ends it unread.
          phase = Phase::kCommand;
          std::array<std::uint8_t, 1> again{byte};
          hand_on();
          TakeStream(again, now);
        }
        break;
    }
  }
  hand_on();
}

void NetworkHost::Impl::TakeData(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (options.on_traffic) options.on_traffic(false, bytes);
  // The client speaks while the device answers: it has given up on the
  // answer, and the device stops it. A device about to vanish still does.
  if (!outgoing.empty() && !outgoing.front().hang_up) outgoing.clear();
  std::lock_guard lock(mutex);
  const nanoseconds byte_time = ByteTime(line.baud);
  received.insert(received.end(), bytes.begin(), bytes.end());
  if (model.InRequest() && now - line_free >= std::max<nanoseconds>(kIdleGapBytes * byte_time, kMinimumIdleGap)) {
    model.ForgetPartial();
  }
  line_free = std::max(line_free, now);
  for (const std::uint8_t& byte : bytes) {
    line_free += byte_time;
    for (HandledRequest& handled : model.Feed(std::span(&byte, 1))) {
      requests.push_back(RecordedRequest{std::move(handled.bytes), line.baud, now});
      outgoing.clear();
      if (handled.reply && !close_when_sent) Schedule(*handled.reply, now, line_free);
    }
  }
  changed.notify_all();
}

// The host never asks for options itself; it agrees to BINARY both ways,
// SUPPRESS-GO-AHEAD both ways and COM-PORT on the client's side, refuses
// everything else, and answers only a request that changes where an option
// stands, so negotiation never loops.
void NetworkHost::Impl::Negotiate(std::uint8_t request, std::uint8_t option) {
  const bool client_asks_for_own_side = request == telnet::kWill || request == telnet::kWont;
  const bool turn_on = request == telnet::kWill || request == telnet::kDo;
  bool& state = client_asks_for_own_side ? client_side[option] : own_side[option];
  const bool allowed = client_asks_for_own_side ? Among(kOptionsServed, option) : Among(kOwnOptions, option);
  const std::uint8_t agree = client_asks_for_own_side ? telnet::kDo : telnet::kWill;
  const std::uint8_t refuse = client_asks_for_own_side ? telnet::kDont : telnet::kWont;
  if (turn_on && allowed) {
    if (!state) to_client.insert(to_client.end(), {telnet::kIac, agree, option});
    state = true;
  } else if (turn_on || state) {
    to_client.insert(to_client.end(), {telnet::kIac, refuse, option});
    state = false;
  }
}

void NetworkHost::Impl::Subnegotiation() {
  if (sub_overflow || sub.size() < 2 || sub[0] != telnet::kOptionComPort) return;
  ComPort(sub[1], std::span(sub).subspan(2));
}

void NetworkHost::Impl::Answer(std::uint8_t command, std::span<const std::uint8_t> value) {
  to_client.insert(to_client.end(), {telnet::kIac, telnet::kSb, telnet::kOptionComPort,
                                     static_cast<std::uint8_t>(command + telnet::kServerAnswer)});
  AppendEscaped(to_client, value);
  to_client.insert(to_client.end(), {telnet::kIac, telnet::kSe});
}

// A setting of 0 is a query: the answer is the setting as it stands. Values
// out of a setting's range are answered with the setting unchanged.
void NetworkHost::Impl::ComPort(std::uint8_t command, std::span<const std::uint8_t> value) {
  const auto one_byte = [&](std::uint8_t& setting, std::uint8_t lowest, std::uint8_t highest) {
    if (value.size() == 1 && value[0] >= lowest && value[0] <= highest) {
      std::lock_guard lock(mutex);
      setting = value[0];
    }
    const std::uint8_t now_set = setting;
    Answer(command, std::span(&now_set, 1));
  };
  switch (command) {
    case kSignature:
      if (value.empty()) {
        Answer(command, std::span(reinterpret_cast<const std::uint8_t*>(kSignatureText.data()), kSignatureText.size()));
      }
      return;
    case telnet::kSetBaudRate: {
      if (value.size() == 4 && BigEndian(value) != kQuery) {
        std::lock_guard lock(mutex);
        line.baud = BigEndian(value);
      }
      const std::uint32_t baud = line.baud;
      const std::array<std::uint8_t, 4> speed{static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                              static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
      Answer(command, speed);
      return;
    }
    case telnet::kSetDataSize:
      one_byte(line.data_bits, 5, 8);
      return;
    case telnet::kSetParity:
      one_byte(line.parity, 1, 5);
      return;
    case telnet::kSetStopSize:
      one_byte(line.stop_bits, 1, 3);
      return;
    case kSetControl: {
      // The simulated line has no modem lines or flow control to switch:
      // requests are acknowledged as they came, queries as the line stands.
      if (value.size() != 1) return;
      std::uint8_t state = value[0];
      for (const auto& [query, answer] : kControlQueries) {
        if (state == query) state = answer;
      }
      Answer(command, std::span(&state, 1));
      return;
    }
    case kSetLineStateMask:
    case kSetModemStateMask:
      if (value.size() == 1) Answer(command, value);
      return;
    case telnet::kPurgeData:
      if (value.size() != 1 || value[0] < telnet::kPurgeFromDevice || value[0] > kPurgeBoth) return;
      if (value[0] != kPurgeToDevice) outgoing.clear();
      if (value[0] != telnet::kPurgeFromDevice) {
        std::lock_guard lock(mutex);
        model.ForgetPartial();
      }
      Answer(command, value);
      return;
    default:
      // The notices and flow-control requests are the server's to send.
      return;
  }
}

void NetworkHost::Impl::Schedule(const Transmission& reply, Clock::time_point arrived, Clock::time_point line_end) {
  Outgoing out;
  out.bytes = reply.bytes;
  out.limit = std::min(out.bytes.size(), reply.hang_up_after.value_or(out.bytes.size()));
  out.hang_up = reply.hang_up_after.has_value();
  if (reply.early) {
    // Over a network a reply that comes before the client is ready is
    // kept: the client's receive takes what came after its request.
    out.start = arrived;
  } else if (!options.pacing) {
    out.start = arrived + reply.delay;
  } else {
    out.start = line_end + reply.delay;
    if (reply.paced) out.byte_time = ByteTime(line.baud);
  }
  outgoing.push_back(std::move(out));
}

void NetworkHost::Impl::WriteDue(Clock::time_point now) {
  while (!outgoing.empty() && client != tcp::kNoHandle) {
    Outgoing& out = outgoing.front();
    if (now < out.start) return;
    std::size_t due = out.limit;
    if (out.byte_time.count() != 0) {
      const auto elapsed = static_cast<std::size_t>((now - out.start) / out.byte_time);
      due = std::min(out.limit, elapsed);
    }
    if (due > out.sent) {
      const auto bytes = std::span(out.bytes).subspan(out.sent, due - out.sent);
      AppendEscaped(to_client, bytes);
      if (options.on_traffic) options.on_traffic(true, bytes);
      out.sent = due;
    }
    if (out.sent < out.limit) return;
    std::lock_guard lock(mutex);
    if (out.limit > 0) last_reply_byte = Clock::now();
    if (out.hang_up) {
      close_when_sent = true;
      outgoing.clear();
      return;
    }
    outgoing.pop_front();
  }
}

void NetworkHost::Impl::Flush() {
  while (!to_client.empty() && client != tcp::kNoHandle) {
    std::size_t moved = 0;
    const tcp::Io io = tcp::Send(client, to_client, &moved);
    if (io == tcp::Io::kWouldBlock) return;
    if (io == tcp::Io::kClosed) {
      std::lock_guard lock(mutex);
      Drop();
      return;
    }
    to_client.erase(to_client.begin(), to_client.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  if (close_when_sent && client != tcp::kNoHandle) {
    std::lock_guard lock(mutex);
    Drop();
  }
}

// The connection ends (the client left, or the device vanished): the next
// one starts afresh on a line at its first settings. With `mutex` held.
void NetworkHost::Impl::Drop() {
  tcp::Close(client);
  client = tcp::kNoHandle;
  to_client.clear();
  close_when_sent = false;
  outgoing.clear();
  model.ForgetPartial();
  line = LineSettings{};
  phase = Phase::kData;
  own_side.fill(false);
  client_side.fill(false);
}

NetworkHost::NetworkHost(const ListenAddress& address, SimulatorOptions options)
    : impl_(new Impl(address, std::move(options))) {
  try {
    if (!impl_->options.link_path.empty()) throw std::invalid_argument("a network host makes no pty link");
    impl_->listener = tcp::Listen(address.host, address.port, &impl_->port);
    impl_->thread = std::thread([impl = impl_] { impl->Serve(); });
  } catch (...) {
    tcp::Close(impl_->listener);
    delete impl_;
    throw;
  }
}

NetworkHost::~NetworkHost() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->waker.Wake();
  impl_->thread.join();
  tcp::Close(impl_->client);
  tcp::Close(impl_->listener);
  delete impl_;
}

std::uint16_t NetworkHost::Port() const { return impl_->port; }

std::string NetworkHost::Url() const {
  std::string host = impl_->address.host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "rfc2217://" + host + ":" + std::to_string(impl_->port);
}

LineSettings NetworkHost::Line() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->line;
}

void NetworkHost::Edit(const std::function<void(DeviceState&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->model.State());
}

DeviceState NetworkHost::Snapshot() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.State();
}

void NetworkHost::Script(int command, int occurrence, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.Script(command, occurrence, std::move(fault));
}

void NetworkHost::ClearScript() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.ClearScript();
}

std::vector<RecordedRequest> NetworkHost::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::uint8_t> NetworkHost::ReceivedBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void NetworkHost::ClearRecord() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->received.clear();
  impl_->last_reply_byte.reset();
}

bool NetworkHost::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::uint32_t NetworkHost::Baud() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->line.baud;
}

std::optional<std::chrono::steady_clock::time_point> NetworkHost::LastReplyByteWritten() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_reply_byte;
}

void NetworkHost::HangUp() {
  std::unique_lock lock(impl_->mutex);
  impl_->hang_up_asked = true;
  impl_->waker.Wake();
  impl_->changed.wait(lock, [&] { return !impl_->hang_up_asked; });
}

}  // namespace tavor32::sim
