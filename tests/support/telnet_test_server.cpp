// SPDX-License-Identifier: Apache-2.0
#include "telnet_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "net/telnet.h"

namespace tavor32::test {

namespace telnet = tavor32::port::telnet;

namespace {

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a write to a departed
// client into an error return, where SIGPIPE would end the whole test process. A count of 0
// returns true without sending, so an empty answer from Agreement passes as success and the
// session goes on.
bool SendAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const Bytes& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

bool IsClientOption(std::uint8_t option) {
  return option == telnet::kOptionBinary || option == telnet::kOptionSuppressGoAhead ||
         option == telnet::kOptionComPort;
}

// A server's answer to a COM-PORT command, value escaped.
Bytes ServerAnswer(std::uint8_t command, const Bytes& value) {
  // A COM-PORT answer carries the client's command code raised by kServerAnswer. A 0xFF inside the
  // value is doubled, or the client would read it as the start of the closing IAC SE.
  Bytes out = {telnet::kIac, telnet::kSb, telnet::kOptionComPort,
               static_cast<std::uint8_t>(command + telnet::kServerAnswer)};
  for (const std::uint8_t byte : value) {
    out.push_back(byte);
    if (byte == telnet::kIac) out.push_back(telnet::kIac);
  }
  out.push_back(telnet::kIac);
  out.push_back(telnet::kSe);
  return out;
}

// Agrees to what the client asks for among its own options, once each.
class Agreement {
 public:
  // The answer to an option request, or nothing.
  Bytes Answer(std::uint8_t verb, std::uint8_t option) {
    // Options outside the client's own set get silence, not a refusal.
    if (!IsClientOption(option)) return {};
    // The flag limits the reply to the first request; answering every repeat could set two peers
    // acknowledging each other without end.
    if (verb == telnet::kWill && !remote_[option]) {
      remote_[option] = true;
      return {telnet::kIac, telnet::kDo, option};
    }
    // COM-PORT is agreed only when the client offers it with WILL; a DO for it falls through to
    // the empty answer, as do WONT, DONT and repeats.
    if (verb == telnet::kDo && option != telnet::kOptionComPort && !local_[option]) {
      local_[option] = true;
      return {telnet::kIac, telnet::kWill, option};
    }
    return {};
  }

 private:
  // Indexed directly by the option byte, so 256 entries cover every possible value without a range
  // check.
  bool remote_[256] = {};
  bool local_[256] = {};
};

// Serves one client until it leaves or the server stops. `device` (-1:
// none) is watched too and its bytes go to `on_device`.
template <typename OnEvent, typename OnDevice>
void ServeClient(int client, int stop, int device, OnEvent on_event, OnDevice on_device) {
  // Lives for the whole connection, so a Telnet sequence cut between two recv calls is still put
  // together.
  ClientStream stream;
  for (;;) {
    pollfd watched[3] = {{client, POLLIN, 0}, {stop, POLLIN, 0}, {device, POLLIN, 0}};
    // The device entry is left out of the count when there is none. No timeout is needed, because
    // the stop descriptor wakes the wait.
    if (poll(watched, device >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the client, so pending data cannot delay a shutdown. The descriptor is not
    // read here and therefore stays readable for Serve, which has to see it too.
    if (watched[1].revents != 0) return;
    // Hang-ups and errors enter here as well as data; recv then returns 0 or fails, which ends the
    // session.
    if (watched[0].revents != 0) {
      std::uint8_t chunk[4096];
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (const auto& event : stream.Feed(chunk, static_cast<std::size_t>(n))) {
        if (!on_event(event)) return;
      }
    }
    if (device >= 0 && (watched[2].revents & POLLIN)) {
      std::uint8_t chunk[4096];
      const ssize_t n = read(device, chunk, sizeof chunk);
      // A read that yields nothing is passed over; only a false from the callback ends the session
      // here.
      if (n > 0 && !on_device(chunk, static_cast<std::size_t>(n))) return;
    }
  }
}

speed_t SpeedFor(std::uint32_t baud) {
  switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    // B0 stands for a speed not in this table. The caller must test for it, since setting B0 on a
    // terminal means hanging up.
    default: return B0;
  }
}

// The Telnet commands the splitting bridge puts between data bytes, in turn.
const std::vector<Bytes>& Interjections() {
  constexpr std::uint8_t kNop = 241;
  constexpr std::uint8_t kGoAhead = 249;
  constexpr std::uint8_t kOptionEcho = 1;
  constexpr std::uint8_t kOptionTerminalType = 24;
  constexpr std::uint8_t kUnknownOption = 99;
  constexpr std::uint8_t kNotifyLineState = 106;
  constexpr std::uint8_t kNotifyModemState = 107;
  // SplittingBridge walks this list by a counter modulo its size: the first data byte follows a
  // NOP, the seventh the unknown option's sub-negotiation. The empty last entry lets the eighth
  // byte follow the seventh directly, after which the list starts again.
  static const std::vector<Bytes> commands = {
      {telnet::kIac, kNop},
      {telnet::kIac, telnet::kWill, kOptionEcho},
      {telnet::kIac, telnet::kSb, telnet::kOptionComPort, kNotifyLineState, 0x60, telnet::kIac, telnet::kSe},
      {telnet::kIac, kGoAhead},
      {telnet::kIac, telnet::kDo, kOptionTerminalType},
      {telnet::kIac, telnet::kSb, telnet::kOptionComPort, kNotifyModemState, telnet::kIac, telnet::kIac, telnet::kIac,
       telnet::kSe},
      {telnet::kIac, telnet::kSb, kUnknownOption, 1, 2, telnet::kIac, telnet::kIac, 3, telnet::kIac, telnet::kSe},
      {},
  };
  return commands;
}

}  // namespace

// A byte-by-byte state machine whose phase, verb and partial sub-negotiation outlast the call. If
// one chunk ends in IAC WILL and the next begins with the option byte, the second call returns the
// single option event.
std::vector<ClientStream::Event> ClientStream::Feed(const std::uint8_t* bytes, std::size_t count) {
  std::vector<Event> events;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (phase_) {
      case Phase::kData:
        if (byte == telnet::kIac) {
          phase_ = Phase::kCommand;
        } else {
          // One event per data byte; SplittingBridge relies on this when it writes exactly one
          // byte per event.
          events.push_back({Event::Kind::kData, 0, 0, {byte}});
        }
        break;
      case Phase::kCommand:
        if (byte == telnet::kIac) {
          // A doubled IAC is one data byte of 0xFF.
          events.push_back({Event::Kind::kData, 0, 0, {byte}});
          phase_ = Phase::kData;
        } else if (byte >= telnet::kWill && byte <= telnet::kDont) {
          // The four verbs have consecutive codes, so a range test finds them. The verb is kept
          // because its option byte may arrive in a later call.
          verb_ = byte;
          phase_ = Phase::kOption;
        } else if (byte == telnet::kSb) {
          sub_.clear();
          phase_ = Phase::kSub;
        } else {
          // Commands without an operand, such as NOP, are dropped and leave no event.
          phase_ = Phase::kData;
        }
        break;
      case Phase::kOption:
        events.push_back({Event::Kind::kOption, verb_, byte, {}});
        phase_ = Phase::kData;
        break;
      case Phase::kSub:
        if (byte == telnet::kIac) {
          phase_ = Phase::kSubIac;
        } else {
          sub_.push_back(byte);
        }
        break;
      case Phase::kSubIac:
        if (byte == telnet::kSe) {
          // The first byte is split off as the option, so a COM-PORT event's bytes begin with the
          // command code. An empty sub-negotiation has no option byte to take and yields no event.
          if (!sub_.empty()) events.push_back({Event::Kind::kSub, 0, sub_[0], Bytes(sub_.begin() + 1, sub_.end())});
          phase_ = Phase::kData;
        } else {
          // After an IAC inside a sub-negotiation, a byte other than SE is kept alone, so an
          // escaped FF FF is stored as one FF.
          sub_.push_back(byte);
          phase_ = Phase::kSub;
        }
        break;
    }
  }
  return events;
}

TestServer::TestServer(Handler handler, bool ipv6) : handler_(std::move(handler)), ipv6_(ipv6) {
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel pick a free one; getsockname reads it
  // back below.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (listener_ < 0 || bind(listener_, address, length) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, address, &length) != 0) {
    // On failure the port stays 0 and no thread runs; the destructor allows for both this and a
    // missing listener.
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, because Serve uses the descriptors set up above.
  thread_ = std::thread([this] { Serve(); });
}

TestServer::~TestServer() {
  const eventfd_t one = 1;
  // Nobody reads this value back, so one write wakes both a running handler and Serve. The join
  // comes before the closes, so the thread cannot poll a closed or reused descriptor; it waits for
  // as long as a handler ignores its stop descriptor.
  [[maybe_unused]] const ssize_t ignored = write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  close(stop_);
}

std::string TestServer::Url(const std::string& scheme) const {
  return scheme + "://" + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_);
}

void TestServer::Serve() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the handler runs, so a connection still being served is included.
    ++accepted_;
    const int on = 1;
    // Without this, TCP could gather the single-byte sends of SplittingBridge into larger
    // segments.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Runs on this thread, so a further client waits in the listen queue. The descriptor is closed
    // here afterwards; handlers must leave it open.
    handler_(client, stop_);
    close(client);
  }
}

void SilentServer(int client, int stop) {
  ServeClient(client, stop, -1, [](const ClientStream::Event&) { return true; },
              [](const std::uint8_t*, std::size_t) { return true; });
}

TestServer::Handler AgreeingServer(bool answer_settings, std::uint32_t answered_baud) {
  return [answer_settings, answered_baud](int client, int stop) {
    Agreement agreement;
    ServeClient(
        client, stop, -1,
        [&](const ClientStream::Event& event) {
          if (event.kind == ClientStream::Event::Kind::kOption) {
            return SendAll(client, agreement.Answer(event.verb, event.option));
          }
          if (event.kind != ClientStream::Event::Kind::kSub || !answer_settings || event.bytes.empty()) return true;
          // By default the client's own value is echoed, which acknowledges the setting as asked.
          Bytes value(event.bytes.begin() + 1, event.bytes.end());
          if (event.bytes[0] == telnet::kSetBaudRate && answered_baud != 0) {
            // The speed travels as four bytes, highest first: 4800 becomes 00 00 12 C0.
            value = {static_cast<std::uint8_t>(answered_baud >> 24), static_cast<std::uint8_t>(answered_baud >> 16),
                     static_cast<std::uint8_t>(answered_baud >> 8), static_cast<std::uint8_t>(answered_baud)};
          }
          return SendAll(client, ServerAnswer(event.bytes[0], value));
        },
        [](const std::uint8_t*, std::size_t) { return true; });
  };
}

void ComPortRefusingServer(int client, int stop) {
  Agreement agreement;
  ServeClient(
      client, stop, -1,
      [&](const ClientStream::Event& event) {
        if (event.kind != ClientStream::Event::Kind::kOption) return true;
        // Caught before Agreement sees it, so each repeated offer is refused again, while the
        // other options are still agreed.
        if (event.verb == telnet::kWill && event.option == telnet::kOptionComPort) {
          return SendAll(client, Bytes{telnet::kIac, telnet::kDont, telnet::kOptionComPort});
        }
        return SendAll(client, agreement.Answer(event.verb, event.option));
      },
      [](const std::uint8_t*, std::size_t) { return true; });
}

TestServer::Handler StaleBeforePurgeAnswerServer(Bytes stale) {
  return [stale](int client, int stop) {
    Agreement agreement;
    // Collects a frame across events, since each data event brings one byte.
    Bytes request;
    const auto escaped = [](const Bytes& bytes) {
      Bytes out;
      for (const std::uint8_t byte : bytes) {
        out.push_back(byte);
        if (byte == telnet::kIac) out.push_back(telnet::kIac);
      }
      return out;
    };
    ServeClient(
        client, stop, -1,
        [&](const ClientStream::Event& event) {
          using Kind = ClientStream::Event::Kind;
          if (event.kind == Kind::kOption) return SendAll(client, agreement.Answer(event.verb, event.option));
          if (event.kind == Kind::kSub) {
            if (event.bytes.empty()) return true;
            const Bytes value(event.bytes.begin() + 1, event.bytes.end());
            // The stale bytes must go out before the acknowledgement, so that they reach the
            // client while it still waits for the purge to be confirmed.
            if (event.bytes[0] == telnet::kPurgeData && !SendAll(client, escaped(stale))) return false;
            return SendAll(client, ServerAnswer(event.bytes[0], value));
          }
          // A request frame: 'S', n, n payload bytes, the sum.
          request.insert(request.end(), event.bytes.begin(), event.bytes.end());
          // The three extra bytes are the 'S', the length and the sum: a frame with a one-byte
          // payload is complete at four.
          if (request.size() < 2 || request.size() < request[1] + 3u) return true;
          request.clear();
          return SendAll(client, Bytes{0x53, 0x01, 0x01, 0x01});
        },
        [](const std::uint8_t*, std::size_t) { return true; });
  };
}

TestServer::Handler SplittingBridge(const std::string& device, BridgeRecord* record) {
  return [device, record](int client, int stop) {
    const int pty = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty < 0) return;
    termios settings{};
    tcgetattr(pty, &settings);
    // Raw mode keeps the terminal from echoing or translating bytes, which would alter binary
    // frames.
    cfmakeraw(&settings);
    tcsetattr(pty, TCSANOW, &settings);
    Agreement agreement;
    // Kept across device reads, so the sequence of interjections does not restart with each chunk.
    std::size_t turn = 0;
    // Every byte a segment of its own.
    const auto send_split = [&](const Bytes& bytes) {
      for (const std::uint8_t byte : bytes) {
        if (!SendAll(client, &byte, 1)) return false;
      }
      return true;
    };
    const auto on_event = [&](const ClientStream::Event& event) {
      using Kind = ClientStream::Event::Kind;
      if (event.kind == Kind::kData) return write(pty, event.bytes.data(), 1) == 1;
      if (event.kind == Kind::kOption) {
        if (event.verb == telnet::kDont || event.verb == telnet::kWont) {
          // The test may read the record from its own thread while this one appends. The caller's
          // record must outlive the server.
          const std::lock_guard<std::mutex> guard(record->lock);
          record->answers.emplace_back(event.verb, event.option);
        }
        return send_split(agreement.Answer(event.verb, event.option));
      }
      if (event.option != telnet::kOptionComPort || event.bytes.empty()) return true;
      const std::uint8_t command = event.bytes[0];
      const Bytes value(event.bytes.begin() + 1, event.bytes.end());
      if (command == telnet::kSetBaudRate && value.size() == 4) {
        const std::uint32_t baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                   (std::uint32_t{value[2]} << 8) | value[3];
        // A speed outside the table leaves the line as it was; the answer below still echoes the
        // value.
        if (const speed_t speed = SpeedFor(baud); speed != B0) {
          cfsetispeed(&settings, speed);
          cfsetospeed(&settings, speed);
          tcsetattr(pty, TCSANOW, &settings);
        }
      }
      if (command == telnet::kPurgeData) {
        // Discards what the device has sent but the bridge has not read, before the purge is
        // acknowledged. This happens whatever purge value was asked for.
        tcflush(pty, TCIFLUSH);
        const std::lock_guard<std::mutex> guard(record->lock);
        record->purges.push_back(value);
      }
      return send_split(ServerAnswer(command, value));
    };
    const auto on_device = [&](const std::uint8_t* bytes, std::size_t count) {
      const auto& interjections = Interjections();
      for (std::size_t i = 0; i < count; ++i) {
        if (!send_split(interjections[turn++ % interjections.size()])) return false;
        // A 0xFF from the device is doubled for Telnet; no command is put between the two halves,
        // though each is sent separately.
        const Bytes data = bytes[i] == telnet::kIac ? Bytes{telnet::kIac, telnet::kIac} : Bytes{bytes[i]};
        if (!send_split(data)) return false;
      }
      return true;
    };
    ServeClient(client, stop, pty, on_event, on_device);
    close(pty);
  };
}

}  // namespace tavor32::test
