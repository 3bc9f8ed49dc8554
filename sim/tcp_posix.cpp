// SPDX-License-Identifier: Apache-2.0
// The simulator's socket layer on Linux and other POSIX systems: BSD
// sockets, a socket pair as the waker, ppoll.
#include "tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tavor32::sim::tcp {

namespace {

// Finished handshakes beyond what Accept has taken wait in this queue in the kernel.
constexpr int kBacklog = 4;

// Takes the error number as an argument instead of reading errno, so that a caller can save errno
// before a clean-up call overwrites it.
[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Handle is wide enough for a Windows SOCKET; here it holds a descriptor, so narrowing it to int
// loses nothing.
int Descriptor(Handle handle) { return static_cast<int>(handle); }

}  // namespace

Library::Library() = default;
Library::~Library() = default;

// Tries the resolved addresses in order and keeps the first that can be bound and listened on.
// `bound` must not be null, and is written only on success; the port comes from getsockname,
// because port 0 lets the kernel choose.
Handle Listen(const std::string& host, std::uint16_t port, std::uint16_t* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo's codes are not errno values, so Fail would word them wrongly; the text comes from
  // gai_strerror instead.
  if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on " + host + ": " + gai_strerror(error));
  }
  int last_error = EADDRNOTAVAIL;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // A simulator stopped a moment ago leaves its port in TIME_WAIT; the
    // next one may listen there at once.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, address->ai_addr, address->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
      // Saved before close, which may change errno.
      last_error = errno;
      close(fd);
      fd = -1;
    }
  }
  // Freed before the throw below, since nothing else owns the list.
  freeaddrinfo(found);
  if (fd < 0) Fail(last_error, "cannot listen on " + host + ":" + service);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = errno;
    close(fd);
    Fail(error, "getsockname");
  }
  *bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return fd;
}

// The listener must be non-blocking, as Listen makes it, or this would stall when nobody is
// connecting. Failures other than an interruption look the same as an empty queue.
Handle Accept(Handle listener) {
  for (;;) {
    const int fd = accept4(Descriptor(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return kNoHandle;
    const int on = 1;
    // Without this, Nagle's algorithm may hold back a small reply until earlier bytes are
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
}

// May take only part of `bytes`: if 60 of 100 fit, the result is kDone with `moved` 60, and the
// caller sends the other 40 later. `moved` is written only with kDone. `bytes` must not be empty,
// because a result of zero counts as kClosed.
Io Send(Handle connection, std::span<const std::uint8_t> bytes, std::size_t* moved) {
  for (;;) {
    // With MSG_NOSIGNAL, a send to a closed connection fails with EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t sent = send(Descriptor(connection), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      *moved = static_cast<std::size_t>(sent);
      return Io::kDone;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kWouldBlock;
    return Io::kClosed;
  }
}

// A recv of zero is the peer's orderly end of stream, so `room` must hold at least one byte, or an
// open connection would be reported as kClosed.
Io Receive(Handle connection, std::span<std::uint8_t> room, std::size_t* moved) {
  for (;;) {
    const ssize_t got = recv(Descriptor(connection), room.data(), room.size(), 0);
    if (got > 0) {
      *moved = static_cast<std::size_t>(got);
      return Io::kDone;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kWouldBlock;
    return Io::kClosed;
  }
}

void Close(Handle handle) {
  if (handle != kNoHandle) close(Descriptor(handle));
}

Waker::Waker() {
  int ends[2];
  // Both ends are non-blocking: Wake cannot stall on a full buffer, and Drain's loop ends when
  // nothing is left.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) Fail(errno, "socketpair");
  read_end_ = ends[0];
  write_end_ = ends[1];
}

Waker::~Waker() {
  Close(read_end_);
  Close(write_end_);
}

// The byte stays in the pair until Drain, so a Wake that comes before the Wait still ends it.
void Waker::Wake() const {
  const std::uint8_t one = 1;
  // A full pair is awake already.
  [[maybe_unused]] const ssize_t ignored = send(Descriptor(write_end_), &one, 1, MSG_NOSIGNAL);
}

// Any number of wakes collapse into one. Drain before looking at the state the wake announces; in
// the other order, a wake arriving between the two would be swallowed.
void Waker::Drain() const {
  std::uint8_t bytes[64];
  while (recv(Descriptor(read_end_), bytes, sizeof bytes, 0) > 0) {
  }
}

void Wait(std::span<Watch> watches, std::optional<std::chrono::nanoseconds> timeout) {
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch& watch : watches) {
    const short events = static_cast<short>(POLLIN | (watch.for_writing ? POLLOUT : 0));
    // ppoll skips a negative descriptor, so unwatched entries keep their place and fds[i] always
    // belongs to watches[i].
    fds.push_back(pollfd{watch.handle == kNoHandle ? -1 : Descriptor(watch.handle), events, 0});
  }
  timespec limit{};
  if (timeout) {
    // A negative timeout becomes 0, a poll that returns at once, since ppoll rejects negative
    // times. 1'500'000'000 ns splits into 1 s and 500'000'000 ns.
    const auto ns = std::max<std::int64_t>(0, timeout->count());
    limit = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }
  if (ppoll(fds.data(), fds.size(), timeout ? &limit : nullptr, nullptr) < 0) {
    if (errno == EINTR) return;
    Fail(errno, "ppoll");
  }
  for (std::size_t i = 0; i < watches.size(); ++i) {
    // ppoll reports hang-ups and errors unasked. They count as readable so that the owner calls
    // Receive and learns of the end there.
    watches[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    watches[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
}

}  // namespace tavor32::sim::tcp
