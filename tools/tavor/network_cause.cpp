#include "network_cause.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavor::network {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Scheme {
  const char* prefix;
  bool telnet;
};
constexpr Scheme kSchemes[] = {{"rfc2217://", true}, {"socket://", false}};

// The library's own limits for the connection; the lookup gets as long.
constexpr auto kLookupLimit = std::chrono::seconds(3);
constexpr auto kConnectLimit = std::chrono::seconds(3);
// A server that refuses a client says so and closes at once (ser2net: "Port
// already in use"); one that keeps the connection this long has taken it.
constexpr auto kListenTime = milliseconds(500);
constexpr std::size_t kMaxHeardBytes = 512;
constexpr std::size_t kMaxShownText = 80;
constexpr unsigned kHighestPort = 65535;

constexpr unsigned char kIac = 255;
constexpr unsigned char kSb = 250;
constexpr unsigned char kSe = 240;
constexpr unsigned char kWill = 251;  // WILL, WONT, DO and DONT take an option byte

struct Address {
  bool telnet = false;
  std::string host;
  std::string port;
};

bool IsHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' || c == ':' ||
         c == '%';
}

std::optional<Address> Parse(const std::string& text) {
  for (const Scheme& scheme : kSchemes) {
    const std::size_t length = std::strlen(scheme.prefix);
    if (text.size() < length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == scheme.prefix[i];
    }
    if (!same) continue;
    Address address;
    address.telnet = scheme.telnet;
    std::string rest = text.substr(length);
    std::size_t colon = 0;
    if (!rest.empty() && rest[0] == '[') {
      const std::size_t end = rest.find(']');
      if (end == std::string::npos) return std::nullopt;
      address.host = rest.substr(1, end - 1);
      colon = end + 1;
    } else {
      colon = rest.find(':');
      if (colon == std::string::npos) return std::nullopt;
      address.host = rest.substr(0, colon);
    }
    if (address.host.empty() || colon >= rest.size() || rest[colon] != ':') return std::nullopt;
    for (const char c : address.host) {
      if (!IsHostCharacter(c)) return std::nullopt;
    }
    address.port = rest.substr(colon + 1);
    if (address.port.empty() || address.port.size() > 5 || address.port[0] == '0') return std::nullopt;
    for (const char c : address.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (std::stoul(address.port) > kHighestPort) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

// getaddrinfo on a thread of its own, waited for kLookupLimit: a resolver
// that hangs leaves its thread behind, which frees the result when it ends.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  int error = 0;
  addrinfo* result = nullptr;
};

// The addresses of `address`, or nothing with `why` set.
addrinfo* Resolve(const Address& address, std::string& why) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = address.host, port = address.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      if (result != nullptr) freeaddrinfo(result);
      return;
    }
    lookup->error = error;
    lookup->result = result;
    lookup->done = true;
    lookup->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_changed.wait_for(lock, kLookupLimit, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    why = "looking up the name " + address.host + " took longer than 3 s";
    return nullptr;
  }
  if (lookup->error != 0) {
    why = "the name " + address.host + " does not resolve: " + gai_strerror(lookup->error);
    return nullptr;
  }
  return lookup->result;
}

// A connected socket, or -1 with `why` set.
int ConnectTo(const Address& address, std::string& why) {
  addrinfo* addresses = Resolve(address, why);
  if (addresses == nullptr) return -1;
  const std::string where = address.host + " port " + address.port;
  const auto deadline = Clock::now() + kConnectLimit;
  int error = ETIMEDOUT;
  int connected = -1;
  for (const addrinfo* entry = addresses; entry != nullptr && connected < 0; entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    error = errno;
    if (error == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd waiting{fd, POLLOUT, 0};
      error = ETIMEDOUT;
      if (left > 0 && poll(&waiting, 1, int(left)) == 1) {
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0) connected = fd;
      }
    }
    if (connected < 0) close(fd);
  }
  freeaddrinfo(addresses);
  if (connected >= 0) return connected;
  if (error == ECONNREFUSED) {
    why = "nothing listens on " + where + ": the connection was refused (is the serial server running, and is the "
          "port right?)";
  } else if (error == ETIMEDOUT) {
    why = where + " did not take the connection within 3 s (the wrong host, or a firewall?)";
  } else {
    why = "cannot reach " + where + ": " + std::strerror(error);
  }
  return -1;
}

// What the server sends within kListenTime; `closed` tells whether it closed
// the connection meanwhile.
std::string Listen(int fd, bool& closed) {
  std::string heard;
  closed = false;
  const auto deadline = Clock::now() + kListenTime;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return heard;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, int(left)) <= 0) return heard;
    char chunk[256];
    const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
      closed = true;
      return heard;
    }
    heard.append(chunk, std::size_t(count));
    if (heard.size() >= kMaxHeardBytes) return heard;
  }
}

// The first line of what a server said, as printable text: Telnet commands
// left out, anything but printable ASCII dropped, cut to a short length.
std::string FirstLine(const std::string& heard, bool telnet) {
  std::string text;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const auto byte = static_cast<unsigned char>(heard[i]);
    if (telnet && byte == kIac && i + 1 < heard.size()) {
      const auto verb = static_cast<unsigned char>(heard[++i]);
      if (verb >= kWill && verb != kIac) {
        ++i;
      } else if (verb == kSb) {
        while (i + 1 < heard.size() &&
               !(static_cast<unsigned char>(heard[i]) == kIac && static_cast<unsigned char>(heard[i + 1]) == kSe)) {
          ++i;
        }
        ++i;
      }
      continue;
    }
    if ((byte == '\r' || byte == '\n') && !text.empty()) break;
    if (byte >= 0x20 && byte < 0x7F) text += char(byte);
    if (text.size() == kMaxShownText) break;
  }
  return text;
}

}  // namespace

bool IsNetworkPort(const std::string& port) {
  std::string lower;
  for (const char c : port.substr(0, 10)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (const Scheme& scheme : kSchemes) {
    if (lower.rfind(scheme.prefix, 0) == 0) return true;
  }
  return false;
}

std::string OpenFailureCause(const std::string& port) {
  const std::optional<Address> address = Parse(port);
  if (!address) {
    return "'" + port + "' is not rfc2217://HOST:PORT or socket://HOST:PORT (HOST a name, an IPv4 address or "
           "[IPv6], PORT 1 to 65535, nothing after it; see docs/network.md)";
  }
  std::string why;
  const int fd = ConnectTo(*address, why);
  if (fd < 0) return why;
  bool closed = false;
  const std::string heard = Listen(fd, closed);
  close(fd);
  if (closed) {
    const std::string line = FirstLine(heard, address->telnet);
    return "the server closed the connection at once" + (line.empty() ? "" : ", saying \"" + line + "\"") +
           ": another client holds the reader (ser2net lets one in at a time), or the server could not open its "
           "device";
  }
  if (address->telnet) {
    return "the server takes connections but did not agree the Telnet COM-PORT option and the line settings within "
           "3 s: is it an RFC 2217 port (ser2net: telnet(rfc2217)), or was it busy at the time?";
  }
  return "the server takes connections now: it was busy at the time, or closed the connection during the open";
}

}  // namespace tavor::network
