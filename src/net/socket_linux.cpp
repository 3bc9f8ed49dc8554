// SPDX-License-Identifier: Apache-2.0
// The socket layer on Linux and other POSIX systems: non-blocking BSD
// sockets and ppoll, the reader's cancel eventfd in every wait, and host
// names looked up on a thread of their own, so that the wait for a lookup
// too ends at the connection's deadline or at a cancel.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "net/addresses.h"
#include "net/socket.h"

namespace tavor32::port::net {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

timespec Remaining(std::int64_t deadline_ns) {
  std::int64_t ns = deadline_ns - NowNs();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

int Descriptor(const Socket& socket) { return static_cast<int>(socket.handle); }

bool ConnectionLost(int error) { return error == ECONNRESET || error == EPIPE || error == ECONNABORTED; }

ConnectError KindOf(int error) {
  switch (error) {
    case ECONNREFUSED: return ConnectError::kRefused;
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL: return ConnectError::kUnreachable;
    case ETIMEDOUT: return ConnectError::kTimedOut;
    default: return ConnectError::kOther;
  }
}

// A connection that failed with `error`.
Connect RefusedWith(int error, OpenFailure& why) { return ConnectFailed(KindOf(error), error, why); }

// A connection to one address, within the deadline.
Connect ConnectOne(const addrinfo& address, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out,
                   OpenFailure& why) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return RefusedWith(errno, why);
  // Frames are small and each waits for its answer: no coalescing delay.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Socket candidate{fd, 0};
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      const int error = errno;
      close(fd);
      return RefusedWith(error, why);
    }
    const Ready ready = Await(candidate, true, deadline_ns, cancel);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != Ready::kReady || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      if (ready == Ready::kCancelled) return Connect::kCancelled;
      return RefusedWith(ready == Ready::kTimedOut ? ETIMEDOUT : error, why);
    }
  }
  *out = candidate;
  return Connect::kConnected;
}

// A lookup on its own thread needs its record until the resolver is done,
// which may be after the open that asked has given up: the records live
// here, not in the reader, and the thread of a lookup given up frees its
// record when it ends.
constexpr std::size_t kLookupSlots = 8;
constexpr std::int64_t kLookupPollNs = 20'000'000;  // how often a waiting open looks for a cancel

struct Lookup {
  char host[kMaxHostBytes + 1];
  char service[8];
  addrinfo hints;
  addrinfo* found;
  int error;
  bool busy;
  bool done;
  bool given_up;
};

Lookup lookups[kLookupSlots];
pthread_mutex_t lookups_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lookup_done = PTHREAD_COND_INITIALIZER;

// Frees a record whose lookup has ended (under the lock).
void Release(Lookup& lookup) {
  if (lookup.found != nullptr) freeaddrinfo(lookup.found);
  lookup = Lookup{};
}

void* RunLookup(void* record) {
  Lookup& lookup = *static_cast<Lookup*>(record);
  addrinfo* found = nullptr;
  const int error = getaddrinfo(lookup.host, lookup.service, &lookup.hints, &found);
  pthread_mutex_lock(&lookups_lock);
  lookup.found = found;
  lookup.error = error;
  lookup.done = true;
  if (lookup.given_up) Release(lookup);
  pthread_cond_broadcast(&lookup_done);
  pthread_mutex_unlock(&lookups_lock);
  return nullptr;
}

// Starts looking up `host` on a thread of its own; null when every record is
// held by a lookup still running, or no thread can be made.
Lookup* StartLookup(const char* host, const char* service, const addrinfo& hints) {
  pthread_mutex_lock(&lookups_lock);
  Lookup* taken = nullptr;
  for (Lookup& lookup : lookups) {
    if (!lookup.busy) {
      taken = &lookup;
      break;
    }
  }
  if (taken != nullptr) {
    *taken = Lookup{};
    std::memcpy(taken->host, host, std::strlen(host) + 1);
    std::memcpy(taken->service, service, std::strlen(service) + 1);
    taken->hints = hints;
    taken->busy = true;
  }
  pthread_mutex_unlock(&lookups_lock);
  if (taken == nullptr) return nullptr;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, RunLookup, taken);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    pthread_mutex_lock(&lookups_lock);
    Release(*taken);
    pthread_mutex_unlock(&lookups_lock);
    return nullptr;
  }
  return taken;
}

// A lookup that failed with the resolver's `error`.
Connect NoAddress(int error, OpenFailure& why) {
  why.Fail(OpenReason::kNoAddress, OpenStage::kLookup, 0);
  why.SetDetail(gai_strerror(error));
  return Connect::kFailed;
}

// Waits for the lookup until the deadline or a cancel (under the lock).
Connect AwaitLookup(Lookup& lookup, std::int64_t deadline_ns, sync::Cancel* cancel, OpenFailure& why) {
  while (!lookup.done) {
    if (cancel != nullptr && cancel->Requested()) return Connect::kCancelled;
    std::int64_t wait_ns = deadline_ns - NowNs();
    if (wait_ns <= 0) {
      why.Fail(OpenReason::kNoAddress, OpenStage::kLookup, ETIMEDOUT);
      why.SetDetail("the resolver did not answer within 3 s");
      return Connect::kFailed;
    }
    if (wait_ns > kLookupPollNs) wait_ns = kLookupPollNs;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const std::int64_t at = static_cast<std::int64_t>(until.tv_nsec) + wait_ns;
    until.tv_sec += static_cast<time_t>(at / kNsPerSecond);
    until.tv_nsec = static_cast<long>(at % kNsPerSecond);
    pthread_cond_timedwait(&lookup_done, &lookups_lock, &until);
  }
  return lookup.error == 0 ? Connect::kConnected : NoAddress(lookup.error, why);
}

Connect ConnectToAny(const addrinfo* found, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out,
                     OpenFailure& why) {
  why.Fail(OpenReason::kNoAnswer, OpenStage::kConnect, ETIMEDOUT);
  return ConnectAny(found, deadline_ns,
                    [&](const addrinfo& address) { return ConnectOne(address, deadline_ns, cancel, out, why); });
}

}  // namespace

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

Connect ConnectTo(const char* host, std::uint16_t port, std::int64_t deadline_ns, sync::Cancel* cancel,
                  Socket* out, OpenFailure& why) {
  const ServiceName service(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address given as numbers needs no lookup at all.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int numeric = getaddrinfo(host, service.text, &hints, &found);
  if (numeric == 0) {
    const Connect outcome = ConnectToAny(found, deadline_ns, cancel, out, why);
    freeaddrinfo(found);
    return outcome;
  }
  if (numeric != EAI_NONAME || std::strlen(host) > kMaxHostBytes) return NoAddress(numeric, why);
  hints.ai_flags = AI_NUMERICSERV;
  Lookup* lookup = StartLookup(host, service.text, hints);
  if (lookup == nullptr) {
    why.Fail(OpenReason::kSystem, OpenStage::kLookup, EAGAIN);
    return Connect::kFailed;
  }
  pthread_mutex_lock(&lookups_lock);
  Connect outcome = AwaitLookup(*lookup, deadline_ns, cancel, why);
  if (outcome != Connect::kConnected && !lookup->done) {
    // The thread frees the record when its lookup ends.
    lookup->given_up = true;
    pthread_mutex_unlock(&lookups_lock);
    return outcome;
  }
  pthread_mutex_unlock(&lookups_lock);
  // Done: the record is this open's alone until it is released.
  if (outcome == Connect::kConnected) outcome = ConnectToAny(lookup->found, deadline_ns, cancel, out, why);
  pthread_mutex_lock(&lookups_lock);
  Release(*lookup);
  pthread_mutex_unlock(&lookups_lock);
  return outcome;
}

Io Send(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::size_t* moved) {
  *moved = 0;
  for (;;) {
    // MSG_NOSIGNAL: a connection the server closed is a result, not SIGPIPE.
    const ssize_t n = send(Descriptor(socket), bytes, count, MSG_NOSIGNAL);
    if (n >= 0) {
      *moved = static_cast<std::size_t>(n);
      return Io::kDone;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    return ConnectionLost(errno) ? Io::kClosed : Io::kFailed;
  }
}

Io Receive(Socket& socket, std::uint8_t* bytes, std::size_t room, std::size_t* moved) {
  *moved = 0;
  for (;;) {
    const ssize_t n = recv(Descriptor(socket), bytes, room, 0);
    if (n > 0) {
      *moved = static_cast<std::size_t>(n);
      return Io::kDone;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    return ConnectionLost(errno) ? Io::kClosed : Io::kFailed;
  }
}

namespace {

// Waits for `fd` (-1: only the clock and the cancel signal).
Ready PollUntil(int fd, short events, std::int64_t deadline_ns, sync::Cancel* cancel) {
  const int cancel_fd = cancel != nullptr ? static_cast<int>(cancel->signal.load(std::memory_order_acquire)) : -1;
  for (;;) {
    if (cancel != nullptr && cancel->Requested()) return Ready::kCancelled;
    pollfd entries[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const timespec remaining = Remaining(deadline_ns);
    const int ready = ppoll(entries, 2, &remaining, nullptr);
    if (ready > 0) {
      if ((entries[1].revents & POLLIN) && sync::ClearStaleCancel(*cancel)) return Ready::kCancelled;
      // An error or a hang-up is for the send or receive that follows to
      // report.
      if (entries[0].revents & (events | POLLHUP | POLLERR)) return Ready::kReady;
      if (entries[0].revents & POLLNVAL) return Ready::kFailed;
      continue;
    }
    if (ready == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kFailed;
  }
}

}  // namespace

Ready Await(Socket& socket, bool for_writing, std::int64_t deadline_ns, sync::Cancel* cancel) {
  return PollUntil(Descriptor(socket), for_writing ? POLLOUT : POLLIN, deadline_ns, cancel);
}

Ready Pause(std::int64_t deadline_ns, sync::Cancel* cancel) { return PollUntil(-1, 0, deadline_ns, cancel); }

void Close(Socket& socket) {
  if (socket.handle >= 0) close(Descriptor(socket));
  socket = Socket{};
}

}  // namespace tavor32::port::net
