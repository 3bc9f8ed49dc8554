// SPDX-License-Identifier: Apache-2.0
// The tools' socket layer on Linux: BSD sockets, poll (POLLRDHUP for a
// hang-up) and an eventfd as the waker.
#include "sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavor::sockets {

namespace {

// Keeps the raw errno beside the sorted failure, so Text() can still give the exact message for
// codes that end up as kOther.
Error Failed(int code) {
  Error error;
  error.code = code;
  switch (code) {
    case EAGAIN:  // EWOULDBLOCK on Linux
    case EINPROGRESS:
      error.failure = Failure::kWouldBlock;
      break;
    case ECONNREFUSED:
      error.failure = Failure::kRefused;
      break;
    case ETIMEDOUT:
      error.failure = Failure::kTimedOut;
      break;
    case EADDRINUSE:
      error.failure = Failure::kAddressInUse;
      break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      error.failure = Failure::kNoResources;
      break;
    default:
      error.failure = Failure::kOther;
  }
  return error;
}

// The numeric flags make getnameinfo format the address without asking a name server, so Accept
// never waits on a resolver here. A failure gives the default Endpoint: ip "" and port -1.
Endpoint Numbers(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return {host, std::atoi(service)};
}

const sockaddr* Raw(const Address& address) { return reinterpret_cast<const sockaddr*>(address.bytes.data()); }

// Restarts a poll that a signal interrupted, so callers see only a ready count, 0 for a timeout,
// or -1 for another error.
int Poll(pollfd* entries, std::size_t count, int timeout_ms) {
  for (;;) {
    const int ready = poll(entries, count, timeout_ms);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

std::string Error::Text() const { return std::strerror(code); }

std::vector<Address> Lookup(const std::string& host, const std::string& port, bool passive, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A service name such as "http" fails here instead of being looked up. The null host passed
  // below for "" means the wildcard address with AI_PASSIVE and loopback without it.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); error != 0) {
    // getaddrinfo returns codes of its own, not errno values, so Error::Text() could not describe
    // them.
    why = gai_strerror(error);
    return {};
  }
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Copies the address bytes, since freeaddrinfo below releases the whole list they come from.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
    addresses.push_back({entry->ai_family, std::vector<std::uint8_t>(bytes, bytes + entry->ai_addrlen)});
  }
  freeaddrinfo(found);
  return addresses;
}

Endpoint LocalEndpoint(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // For a socket bound to port 0 this reports the port the kernel chose.
  if (getsockname(int(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return Numbers(address, length);
}

Endpoint PeerEndpoint(Socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(int(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return Numbers(address, length);
}

Socket Listen(const Address& address, int backlog, Error& error) {
  const int sock = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    error = Failed(errno);
    return kNoSocket;
  }
  // SO_REUSEADDR lets a restart bind while the last run's connections
  // linger; unlike SO_REUSEPORT it never lets a second socket listen here.
  const int yes = 1;
  const int no = 0;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (address.family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (bind(sock, Raw(address), socklen_t(address.bytes.size())) != 0 || listen(sock, backlog) != 0) {
    // Read errno before close, which may overwrite it.
    error = Failed(errno);
    close(sock);
    return kNoSocket;
  }
  return sock;
}

Socket Accept(Socket listener, Endpoint& peer, Error& error) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // On Linux an accepted socket does not take over the listener's non-blocking mode, so both
    // flags are asked for again.
    const int sock = accept4(int(listener), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
      // A connection reset before it was taken is none.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      error = Failed(errno);
      return kNoSocket;
    }
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer = Numbers(address, length);
    return sock;
  }
}

Socket Connect(const Address& address, std::chrono::milliseconds limit, Error& error) {
  const int sock = socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    error = Failed(errno);
    return kNoSocket;
  }
  if (connect(sock, Raw(address), socklen_t(address.bytes.size())) == 0) return sock;
  int code = errno;
  if (code == EINPROGRESS) {
    pollfd waiting{sock, POLLOUT, 0};
    // Stands if the poll below runs out of time. Otherwise SO_ERROR overwrites it with the
    // outcome: 0 for a connection, or for example ECONNREFUSED, which becomes kRefused.
    code = ETIMEDOUT;
    if (Poll(&waiting, 1, int(limit.count())) == 1) {
      socklen_t size = sizeof code;
      getsockopt(sock, SOL_SOCKET, SO_ERROR, &code, &size);
      if (code == 0) return sock;
    }
  }
  close(sock);
  error = Failed(code);
  return kNoSocket;
}

// `room` must be above 0: recv with no room also returns 0, which callers read as the end of the
// stream. `error` is written only when -1 is returned.
long Receive(Socket socket, char* into, std::size_t room, Error& error) {
  for (;;) {
    const ssize_t count = recv(int(socket), into, room, MSG_DONTWAIT);
    if (count >= 0) return long(count);
    if (errno == EINTR) continue;
    error = Failed(errno);
    return -1;
  }
}

// May take only part of the bytes: if 4096 of 10000 are taken, it returns 4096 and the caller
// sends the rest later.
long Send(Socket socket, const char* bytes, std::size_t count, Error& error) {
  for (;;) {
    const ssize_t sent = send(int(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return long(sent);
    if (errno == EINTR) continue;
    error = Failed(errno);
    return -1;
  }
}

void Close(Socket socket) {
  if (socket == kNoSocket) return;
  // Ends the connection even if another descriptor still refers to it, which close alone would not
  // do.
  shutdown(int(socket), SHUT_RDWR);
  close(int(socket));
}

bool Wait(std::span<Watch> watches, int timeout_ms) {
  std::vector<pollfd> entries;
  entries.reserve(watches.size());
  for (const Watch& watch : watches) {
    // POLLRDHUP without POLLIN: the next request of a kept connection is no
    // hang-up; an end of stream is.
    const short events = short((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0) |
                               (watch.hang_up ? POLLRDHUP : 0));
    // poll skips a negative descriptor and leaves its revents at 0. Keeping the entry holds
    // entries[i] and watches[i] in step for the loop below.
    entries.push_back({watch.socket == kNoSocket ? -1 : int(watch.socket), events, 0});
  }
  const int ready = Poll(entries.data(), entries.size(), timeout_ms);
  bool any = false;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const short seen = entries[i].revents;
    // poll reports errors and hang-ups even when not asked, so a plain watch counts any bit. A
    // hang-up watch that also has `read` set can wake on POLLIN alone and is then not ready, so
    // Wait may return false before the timeout.
    watches[i].ready = watches[i].hang_up ? (seen & (POLLRDHUP | POLLHUP | POLLERR)) != 0 : seen != 0;
    any = any || watches[i].ready;
  }
  return ready > 0 && any;
}

bool HungUp(Socket socket) {
  Watch watch{.socket = socket, .hang_up = true};
  return socket != kNoSocket && Wait(std::span(&watch, 1), 0);
}

// One eventfd serves as both ends, so the destructor closes only read_end_. If eventfd fails, both
// ends are -1, the same as kNoSocket, which Wait does not watch.
Waker::Waker() : read_end_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { write_end_ = read_end_; }

Waker::~Waker() {
  if (read_end_ >= 0) close(int(read_end_));
}

// Adds 1 to the eventfd's counter, so wakes add up: three before a Drain leave it at 3, and the
// socket stays readable.
void Waker::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(int(write_end_), &one, sizeof one);
}

// One read takes the whole count and resets it to 0, however many wakes came before. With none
// pending it returns at once, as the eventfd is non-blocking.
void Waker::Drain() const {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = read(int(read_end_), &count, sizeof count);
}

}  // namespace tavor::sockets
