// SPDX-License-Identifier: Apache-2.0
// The network backend: a reader behind a serial device server, one TCP
// connection per reader, on every platform beside its serial backend.
//
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option: the line settings
//                        travel to the server, 0xFF data bytes are doubled on
//                        the way out and undone on the way in, and the
//                        server's own commands never reach the protocol code.
//   socket://HOST:PORT   raw TCP: every byte is data; the server sets the
//                        line itself.
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT is 1
// to 65535; nothing may follow it. The connection is made within 3 s (a
// name's lookup included) and the server agrees the options and the line
// settings within 3 s more, or the open fails.
//
// Purges and replies. Over a network the reply to a request can arrive
// before the receive is prepared: nothing like the line time of a local port
// holds it back. So the purge of a receive preparation that follows a write
// keeps what has come since the write. Every other purge (before a request)
// throws away what has arrived, and over RFC 2217 asks the server to purge
// its buffer of bytes from the device. That request travels in front of the
// next request, on the same connection, so the server has purged before the
// device can answer. Bytes the server had already sent on its way when it
// purged (the rest of an answer that a cancelled call gave up on) still come,
// ahead of the server's answer to the purge: with a server that answers
// purges (the open finds out), data bytes are dropped until that answer.
//
// A raw port has no purge on the server's side at all: bytes the device sent
// while no client was connected (a reply to a client that gave up, a flood)
// wait in the server and come first on the next connection. So the open of a
// raw port takes in and drops what the server delivers in its first moments,
// until the line has been quiet for a while; a server that closes the
// connection then (ser2net's "Port already in use") fails the open. What the
// device sends later, unasked, a raw port cannot tell from a reply.
//
// A write is done once the socket has taken its bytes.
#include <cstdint>
#include <cstring>
#include <new>

#include "port/line_time.h"
#include "port/port.h"
#include "port/read_ahead.h"
#include "net/socket.h"
#include "net/telnet.h"

namespace tavor32::port {

namespace {

enum class Scheme : std::uint8_t { kRfc2217, kRaw };

struct SchemeName {
  const char* prefix;
  Scheme scheme;
};
constexpr SchemeName kSchemes[] = {{"rfc2217://", Scheme::kRfc2217}, {"socket://", Scheme::kRaw}};

constexpr std::size_t kMaxPortDigits = 5;
constexpr std::uint32_t kHighestPort = 65535;

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kConnectLimitNs = 3 * kNsPerSecond;
constexpr std::int64_t kNegotiationLimitNs = 3 * kNsPerSecond;
// A server that answers purges does so at once, after the line settings.
constexpr std::int64_t kPurgeAnswerWaitNs = kNsPerSecond / 4;
// A raw open drops what comes until the server has been quiet this long:
// longer than a server takes to open its device and pass on what waited, and
// than a byte's line time at the lowest speed.
constexpr std::int64_t kRawOpenQuietNs = kNsPerSecond / 20;
// A write may take the line time of its bytes twice over, plus this much,
// before it counts as failed: a server that stops reading never hangs it.
constexpr std::int64_t kWriteSlackNs = 1 * kNsPerSecond;

constexpr std::size_t kSendChunkBytes = 256;
constexpr std::size_t kMaxDrainPulls = 64;

struct NetworkPortState {
  net::Socket socket;
  Scheme scheme;
  bool closed;              // the server closed the connection
  bool wrote_since_purge;   // a request went out after the last purge
  bool purge_server;        // ask the server to purge before the next request
  bool server_answers_purges;  // found at the open: data before a purge's answer is stale
  std::uint32_t read_timeout_ms;
  std::uint32_t baud;
  // The options and the line settings are agreed within one limit from the
  // moment the connection is made.
  std::int64_t negotiation_deadline_ns;
  telnet::Receiver receiver;
  ReadAhead data;  // data bytes taken in and not served yet
};

NetworkPortState& State(Port& port) { return StateOf<NetworkPortState>(port); }

// --- The port string ----------------------------------------------------------

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool IsIpv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "HOST:PORT" with HOST a name, an IPv4 address or "[IPv6]". Only these
// characters reach the resolver.
bool ParseAddress(const char* text, char (&host)[net::kMaxHostBytes + 1], std::uint16_t* port) {
  std::size_t length = 0;
  const char* rest = text;
  if (*rest == '[') {
    ++rest;
    bool zone = false;
    bool colon = false;
    for (; *rest != ']'; ++rest) {
      const char c = *rest;
      if (c == '\0' || length == net::kMaxHostBytes) return false;
      if (c == '%' && !zone && length != 0) {
        zone = true;
      } else if (zone ? !IsNameCharacter(c) : !IsIpv6Character(c)) {
        return false;
      }
      colon = colon || c == ':';
      host[length++] = c;
    }
    if (!colon) return false;
    ++rest;
  } else {
    for (; *rest != ':' && *rest != '\0'; ++rest) {
      if (!IsNameCharacter(*rest) || length == net::kMaxHostBytes) return false;
      host[length++] = *rest;
    }
  }
  host[length] = '\0';
  if (length == 0 || *rest != ':') return false;
  ++rest;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  if (rest[0] == '0') return false;  // no leading zeros, and no port 0
  for (; *rest >= '0' && *rest <= '9'; ++rest) {
    if (++digits > kMaxPortDigits) return false;
    value = value * 10 + static_cast<std::uint32_t>(*rest - '0');
  }
  if (digits == 0 || *rest != '\0' || value == 0 || value > kHighestPort) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// --- Moving bytes -------------------------------------------------------------

// Sends what the receiver has queued in answer to the server, as far as the
// socket takes it now; the rest goes at the next chance.
void SendAnswers(NetworkPortState& state) {
  telnet::Receiver& receiver = state.receiver;
  if (receiver.answer_count == 0 || state.closed) return;
  std::size_t moved = 0;
  if (net::Send(state.socket, receiver.answers, receiver.answer_count, &moved) == net::Io::kDone) {
    telnet::DropAnswers(receiver, moved);
  }
}

// One receive of what has arrived, its data bytes appended to the buffer.
// `gathered`: taken without a wait that woke for it (see ReadAhead).
net::Io Pull(NetworkPortState& state, bool gathered = false) {
  std::size_t room = 0;
  std::uint8_t* end = state.data.Room(&room);
  // A receive of no bytes would look like a closed connection.
  if (room == 0) return net::Io::kWouldBlock;
  std::uint8_t raw[ReadAhead::kBytes];
  std::size_t moved = 0;
  const net::Io io = net::Receive(state.socket, raw, room, &moved);
  if (io == net::Io::kClosed) state.closed = true;
  if (io != net::Io::kDone) return io;
  std::size_t data_bytes = moved;
  if (state.scheme == Scheme::kRfc2217) {
    data_bytes = telnet::Receive(state.receiver, raw, moved, end);
    SendAnswers(state);
  } else {
    std::memcpy(end, raw, moved);
  }
  // A receive that did not fill its room took all there was.
  if (gathered) {
    state.data.TookGathered(data_bytes, moved < room, net::NowNs(), state.baud);
  } else {
    state.data.Took(data_bytes, moved < room, net::NowNs());
  }
  return io;
}

enum class Step { kProgress, kTimedOut, kCancelled, kGone, kFailed };

// Waits for the socket until `deadline_ns` and takes in what came. Progress
// may be commands only, with no data byte.
Step ReceiveSome(Port& port, std::int64_t deadline_ns) {
  NetworkPortState& state = State(port);
  if (state.closed) return Step::kGone;
  switch (net::Await(state.socket, false, deadline_ns, port.cancel)) {
    case net::Ready::kReady: break;
    case net::Ready::kTimedOut: return Step::kTimedOut;
    case net::Ready::kCancelled: return Step::kCancelled;
    case net::Ready::kFailed: return Step::kFailed;
  }
  switch (Pull(state)) {
    case net::Io::kDone:
    case net::Io::kWouldBlock: return Step::kProgress;
    case net::Io::kClosed: return Step::kGone;
    case net::Io::kFailed: break;
  }
  return Step::kFailed;
}

// Takes in and throws away every data byte that has arrived, without
// waiting; a server that keeps sending is not followed beyond a bounded
// amount. Commands among the bytes are still answered.
void DrainArrived(NetworkPortState& state) {
  for (std::size_t pulls = 0; pulls < kMaxDrainPulls; ++pulls) {
    state.data.Drop();
    if (state.closed || Pull(state) != net::Io::kDone) break;
  }
  state.data.Drop();
}

Transfer SendAll(Port& port, const std::uint8_t* bytes, std::size_t count, std::int64_t deadline_ns) {
  NetworkPortState& state = State(port);
  std::size_t sent = 0;
  while (sent < count) {
    if (state.closed) return Transfer::kGone;
    std::size_t moved = 0;
    switch (net::Send(state.socket, bytes + sent, count - sent, &moved)) {
      case net::Io::kDone:
        sent += moved;
        continue;
      case net::Io::kClosed:
        state.closed = true;
        return Transfer::kGone;
      case net::Io::kFailed:
        return Transfer::kFailed;
      case net::Io::kWouldBlock:
        break;
    }
    switch (net::Await(state.socket, true, deadline_ns, port.cancel)) {
      case net::Ready::kReady: continue;
      case net::Ready::kCancelled: return Transfer::kCancelled;
      case net::Ready::kTimedOut:
      case net::Ready::kFailed: return Transfer::kFailed;
    }
  }
  return Transfer::kDone;
}

// What a server said as data during the open: the first line of printable
// text, for the reason of an open that fails (a server that refuses a client
// says why before it closes: ser2net's "Port already in use").
class Words {
 public:
  static constexpr std::size_t kMostShown = 80;

  void Hear(const ReadAhead& data) { Hear(data.Unserved(), data.UnservedCount()); }
  void Hear(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count && !ended_; ++i) {
      const std::uint8_t byte = bytes[i];
      if ((byte == '\r' || byte == '\n') && length_ != 0) ended_ = true;
      if (byte >= 0x20 && byte < 0x7F) text_[length_++] = static_cast<char>(byte);
      if (length_ == kMostShown) ended_ = true;
    }
    text_[length_] = '\0';
  }
  const char* Text() const { return text_; }

 private:
  char text_[kMostShown + 1] = {};
  std::size_t length_ = 0;
  bool ended_ = false;
};

// Data bytes that answer no request are thrown away, what the server said
// heard first when someone listens.
void DropHeard(NetworkPortState& state, Words* heard) {
  if (heard != nullptr) heard->Hear(state.data);
  state.data.Drop();
}

// Takes in the server's stream until `settled` holds (kProgress) or a step
// fails: the deadline has passed, the server has closed the connection, the
// call was cancelled. Data bytes that come meanwhile answer no request and
// are thrown away.
template <typename Settled>
Step AwaitServer(Port& port, std::int64_t deadline_ns, Settled settled, Words* heard = nullptr) {
  NetworkPortState& state = State(port);
  while (!settled()) {
    DropHeard(state, heard);
    const Step step = ReceiveSome(port, deadline_ns);
    if (step == Step::kProgress) continue;
    if (heard != nullptr) heard->Hear(state.data);
    return step;
  }
  return Step::kProgress;
}

// Drops what a raw server delivers until it has been quiet for
// kRawOpenQuietNs (kProgress); another step when it closed the connection
// meanwhile, or on a cancel. A server that never falls quiet is left to the
// frames' own hunt for their start once the negotiation limit has passed.
Step DropLeftovers(Port& port, Words* heard) {
  NetworkPortState& state = State(port);
  for (;;) {
    std::int64_t quiet_until = net::NowNs() + kRawOpenQuietNs;
    if (quiet_until > state.negotiation_deadline_ns) quiet_until = state.negotiation_deadline_ns;
    DropHeard(state, heard);
    switch (const Step step = ReceiveSome(port, quiet_until)) {
      case Step::kProgress:
        if (net::NowNs() >= state.negotiation_deadline_ns) return Step::kProgress;
        continue;
      case Step::kTimedOut: return Step::kProgress;
      case Step::kCancelled:
      case Step::kGone:
      case Step::kFailed:
        if (heard != nullptr) heard->Hear(state.data);
        return step;
    }
  }
}

// Why the open failed when the server's stream did not get to `stage`. A
// server that closed may have said why in bytes the client has not taken in
// yet (a send that failed on the closed connection came first): they are
// heard too.
void ServerFailed(NetworkPortState& state, Step step, OpenStage stage, Words& heard, OpenFailure& why) {
  switch (step) {
    case Step::kGone:
      for (std::size_t pulls = 0; pulls < kMaxDrainPulls; ++pulls) {
        DropHeard(state, &heard);
        if (Pull(state) != net::Io::kDone) break;
      }
      DropHeard(state, &heard);
      why.Fail(OpenReason::kServerClosed, stage, 0);
      why.SetDetail(heard.Text());
      return;
    case Step::kTimedOut:
      why.Fail(OpenReason::kNoAnswer, stage, 0);
      return;
    case Step::kCancelled:
      why.Fail(OpenReason::kSystem, stage, 0);
      why.SetDetail("the open was cancelled");
      return;
    case Step::kProgress:
    case Step::kFailed:
      break;
  }
  why.Fail(OpenReason::kSystem, stage, 0);
}

// --- The operations -----------------------------------------------------------

// The socket sizes its own buffers.
bool SetQueueSizes(Port&, std::uint32_t, std::uint32_t, OpenFailure&) { return true; }

void SetReadTimeout(Port& port, std::uint32_t milliseconds) { State(port).read_timeout_ms = milliseconds; }

// The settings read back are the server's answers to the settings sent.
bool LoadLineSettings(Port&, OpenFailure&) { return true; }

bool StoreLineSettings(Port& port, std::uint32_t baud, OpenFailure& why) {
  NetworkPortState& state = State(port);
  if (state.scheme == Scheme::kRaw) {
    state.baud = baud;
    return true;
  }
  telnet::Receiver& receiver = state.receiver;
  telnet::Settings& answered = receiver.settings;
  answered = telnet::Settings{};
  // A purge goes with the settings, to learn whether the server answers
  // purges; it answers it after the settings, in the order they were sent.
  std::uint8_t commands[5 * telnet::kMaxCommandBytes];
  std::size_t length = telnet::LineSettingCommands(baud, commands);
  length += telnet::ComPortCommand(telnet::kPurgeData, &telnet::kPurgeFromDevice, 1, commands + length);
  const std::int64_t deadline = state.negotiation_deadline_ns;
  const std::uint32_t purges_before = receiver.purge_answers;
  // What the server said during the negotiation, whose end it may follow at
  // once with a close (a server that refuses a client agrees the options
  // first and then says why).
  Words heard;
  heard.Hear(state.data);
  if (const Transfer sent = SendAll(port, commands, length, deadline); sent != Transfer::kDone) {
    ServerFailed(state, sent == Transfer::kGone ? Step::kGone : Step::kFailed, OpenStage::kServerSettings, heard,
                 why);
    return false;
  }
  const Step step =
      AwaitServer(port, deadline, [&] { return answered.answered == telnet::kAllSettingsAnswered; }, &heard);
  if (step != Step::kProgress) {
    ServerFailed(state, step, OpenStage::kServerSettings, heard, why);
    return false;
  }
  const bool took = answered.baud == baud && answered.data_bits == telnet::kDataBits8 &&
                    answered.parity == telnet::kParityNone && answered.stop_bits == telnet::kStopBitsOne;
  if (!took) {
    why.Fail(OpenReason::kServerRefused, OpenStage::kServerSettings, 0);
    return false;
  }
  std::int64_t purge_deadline = net::NowNs() + kPurgeAnswerWaitNs;
  if (purge_deadline > deadline) purge_deadline = deadline;
  state.server_answers_purges =
      AwaitServer(port, purge_deadline, [&] { return receiver.purge_answers != purges_before; }) == Step::kProgress;
  state.baud = baud;
  return true;
}

void Purge(Port& port) {
  NetworkPortState& state = State(port);
  state.wrote_since_purge = false;
  state.data.Forget();
  DrainArrived(state);
  state.purge_server = state.scheme == Scheme::kRfc2217;
}

void PrepareReceive(Port& port, std::uint32_t read_timeout_ms) {
  NetworkPortState& state = State(port);
  // The reply to the request just written may be in already: a receive that
  // follows a request keeps what came since it went out.
  if (state.wrote_since_purge) {
    state.wrote_since_purge = false;
  } else {
    Purge(port);
  }
  SetReadTimeout(port, read_timeout_ms);
}

Transfer Write(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  NetworkPortState& state = State(port);
  *written = 0;
  state.wrote_since_purge = true;
  const std::int64_t line_ns = LineTimeNs(count, state.baud);
  const std::int64_t deadline = net::NowNs() + kWriteSlackNs + 2 * line_ns;

  // Answers still owed to the server and the purge go first, in the same
  // send as the first data bytes where they fit.
  std::uint8_t chunk[kSendChunkBytes];
  std::size_t length = 0;
  if (state.scheme == Scheme::kRfc2217) {
    telnet::Receiver& receiver = state.receiver;
    length = receiver.answer_count;
    std::memcpy(chunk, receiver.answers, length);
    telnet::DropAnswers(receiver, length);
    if (state.purge_server) {
      length += telnet::ComPortCommand(telnet::kPurgeData, &telnet::kPurgeFromDevice, 1, chunk + length);
      state.purge_server = false;
      if (state.server_answers_purges && receiver.purges_unanswered != UINT8_MAX) ++receiver.purges_unanswered;
    }
  }
  std::size_t done = 0;
  do {
    std::size_t taken = 0;
    if (state.scheme == Scheme::kRfc2217) {
      length += telnet::Escape(bytes + done, count - done, chunk + length, sizeof chunk - length, &taken);
    } else {
      taken = count - done < sizeof chunk ? count - done : sizeof chunk;
      std::memcpy(chunk, bytes + done, taken);
      length = taken;
    }
    const Transfer outcome = SendAll(port, chunk, length, deadline);
    if (outcome != Transfer::kDone) return outcome;
    done += taken;
    *written = done;
    length = 0;
  } while (done < count);
  return Transfer::kDone;
}

CharWait AwaitCharacter(Port& port, std::uint32_t milliseconds) {
  NetworkPortState& state = State(port);
  const std::int64_t deadline = net::NowNs() + static_cast<std::int64_t>(milliseconds) * kNsPerMs;
  while (!state.data.Holds()) {
    switch (ReceiveSome(port, deadline)) {
      case Step::kProgress: continue;
      case Step::kTimedOut: return CharWait::kTimedOut;
      case Step::kCancelled: return CharWait::kCancelled;
      case Step::kGone: return CharWait::kGone;
      case Step::kFailed: return CharWait::kFailed;
    }
  }
  return CharWait::kArrived;
}

// Within a run of bytes that the line delivers back to back, sleeps until
// all but the run's last byte should be in (see RunGatheredAtNs), and takes
// them at once: a wake-up per run instead of one per byte or segment. Bytes
// that may be there already are taken without a sleep; the run's last byte,
// and any byte that comes later than the line's time, are waited for as
// usual.
void GatherRun(Port& port, std::int64_t deadline_ns) {
  NetworkPortState& state = State(port);
  if (state.closed) return;
  if (state.data.MayHaveMore(net::NowNs(), state.baud) && Pull(state, true) == net::Io::kDone &&
      state.data.Holds()) {
    return;
  }
  std::int64_t rest_due = state.data.GatherAtNs(state.baud);
  if (rest_due > deadline_ns) rest_due = deadline_ns;
  if (rest_due <= net::NowNs()) return;
  // A cancel ends the sleep early; the wait that follows tells.
  if (net::Pause(rest_due, port.cancel) != net::Ready::kTimedOut) return;
  while (!state.closed && Pull(state, true) == net::Io::kDone) {
  }
}

ByteRead Serve(NetworkPortState& state, std::uint8_t* out) {
  *out = state.data.Serve();
  return ByteRead::kByte;
}

ByteRead ReadByte(Port& port, std::uint8_t* out) {
  NetworkPortState& state = State(port);
  if (state.data.Holds()) return Serve(state, out);
  const std::int64_t deadline = net::NowNs() + static_cast<std::int64_t>(state.read_timeout_ms) * kNsPerMs;
  if (state.data.WorthGathering()) GatherRun(port, deadline);
  while (!state.data.Holds()) {
    switch (ReceiveSome(port, deadline)) {
      case Step::kProgress: continue;
      case Step::kTimedOut: return ByteRead::kNoByte;
      case Step::kCancelled: return ByteRead::kCancelled;
      case Step::kGone: return ByteRead::kGone;
      case Step::kFailed: return ByteRead::kFailed;
    }
  }
  return Serve(state, out);
}

void ExpectRun(Port& port, std::size_t count) { State(port).data.Expect(count); }

void ClearError(Port&) {}

void Close(Port& port) {
  NetworkPortState& state = State(port);
  net::Close(state.socket);
  state.~NetworkPortState();
}

constexpr Backend kNetworkBackend = {
    .set_queue_sizes = SetQueueSizes,
    .load_line_settings = LoadLineSettings,
    .store_line_settings = StoreLineSettings,
    .purge_for_request = Purge,
    .write = Write,
    .prepare_receive = PrepareReceive,
    .set_read_timeout = SetReadTimeout,
    .await_character = AwaitCharacter,
    .read_byte = ReadByte,
    .expect_run = ExpectRun,
    .clear_error = ClearError,
    .close = Close,
};

// Connects and, over RFC 2217, agrees the options; the port is the
// network's from here on, or closed again.
bool Connect(Port& port, Scheme scheme, const char* host, std::uint16_t tcp_port, OpenFailure& why) {
  why.Trying(host, tcp_port);
  net::Socket socket;
  switch (net::ConnectTo(host, tcp_port, net::NowNs() + kConnectLimitNs, port.cancel, &socket, why)) {
    case net::Connect::kConnected:
      break;
    case net::Connect::kCancelled:
      why.Fail(OpenReason::kSystem, OpenStage::kConnect, 0);
      why.SetDetail("the open was cancelled");
      return false;
    case net::Connect::kFailed:
      return false;
  }
  NetworkPortState* state = new (port.state) NetworkPortState{};
  state->socket = socket;
  state->scheme = scheme;
  state->negotiation_deadline_ns = net::NowNs() + kNegotiationLimitNs;
  telnet::Reset(state->receiver);
  port.backend = &kNetworkBackend;
  port.handle = static_cast<Handle>(socket.handle) + 1;
  Words heard;
  Step step = Step::kProgress;
  OpenStage stage = OpenStage::kQuiet;
  if (scheme == Scheme::kRaw) {
    step = DropLeftovers(port, &heard);
  } else {
    telnet::AskForOptions(state->receiver);
    SendAnswers(*state);
    const telnet::Receiver& receiver = state->receiver;
    stage = OpenStage::kNegotiation;
    step = AwaitServer(
        port, state->negotiation_deadline_ns,
        [&] { return telnet::NegotiationState(receiver) != telnet::Negotiation::kPending; }, &heard);
  }
  if (step == Step::kProgress && scheme == Scheme::kRfc2217 &&
      telnet::NegotiationState(state->receiver) == telnet::Negotiation::kRefused) {
    why.Fail(OpenReason::kServerRefused, stage, 0);
    why.SetDetail("refused the COM-PORT or BINARY option");
  } else if (step != Step::kProgress) {
    ServerFailed(*state, step, stage, heard, why);
  } else {
    return true;
  }
  Close(port);
  port.backend = nullptr;
  port.handle = kNoPort;
  return false;
}

}  // namespace

bool OpenNetworkPort(Port& port, const char* name, bool* opened, OpenFailure& why) {
  for (const SchemeName& known : kSchemes) {
    if (!StartsWithIgnoringCase(name, known.prefix)) continue;
    char host[net::kMaxHostBytes + 1];
    std::uint16_t tcp_port = 0;
    if (!ParseAddress(name + std::strlen(known.prefix), host, &tcp_port)) {
      why.Set(OpenReason::kName, OpenStage::kAddress, 0, name);
      *opened = false;
      return true;
    }
    *opened = Connect(port, known.scheme, host, tcp_port, why);
    return true;
  }
  return false;
}

}  // namespace tavor32::port
