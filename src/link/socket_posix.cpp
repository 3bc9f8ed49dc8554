// The socket layer on Linux: non-blocking BSD sockets and ppoll, the
// reader's cancel eventfd in every wait, and host names looked up by the C
// library's resolver in the background (getaddrinfo_a), so that the lookup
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
#include <cstdio>
#include <cstring>

#include "link/socket.h"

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

// A connection to one address, within the deadline.
Connect ConnectOne(const addrinfo& address, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return Connect::kFailed;
  // Frames are small and each waits for its answer: no coalescing delay.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Socket candidate{fd, 0};
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      close(fd);
      return Connect::kFailed;
    }
    const Ready ready = Await(candidate, true, deadline_ns, cancel);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != Ready::kReady || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return ready == Ready::kCancelled ? Connect::kCancelled : Connect::kFailed;
    }
  }
  *out = candidate;
  return Connect::kConnected;
}

// A lookup in the background needs its request record until the resolver
// is done with it, which may be after the open that asked has given up: the
// records live here, not in the reader. One given up is taken back by the
// next lookup that finds it finished.
constexpr std::size_t kLookupSlots = 8;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::int64_t kLookupPollNs = 20'000'000;  // how often a lookup looks for a cancel

struct Lookup {
  gaicb request;
  addrinfo hints;
  char host[kMaxHostBytes + 1];
  char service[8];
  bool busy;
  bool given_up;
};

Lookup lookups[kLookupSlots];
pthread_mutex_t lookups_lock = PTHREAD_MUTEX_INITIALIZER;

// Forgets a finished lookup's results and frees its record (under the lock).
void Release(Lookup& lookup) {
  if (lookup.request.ar_result != nullptr) freeaddrinfo(lookup.request.ar_result);
  lookup = Lookup{};
}

Lookup* TakeLookup() {
  pthread_mutex_lock(&lookups_lock);
  Lookup* taken = nullptr;
  for (Lookup& lookup : lookups) {
    if (lookup.busy && lookup.given_up && gai_error(&lookup.request) != EAI_INPROGRESS) Release(lookup);
    if (!lookup.busy && taken == nullptr) {
      lookup.busy = true;
      taken = &lookup;
    }
  }
  pthread_mutex_unlock(&lookups_lock);
  return taken;
}

void GiveBack(Lookup& lookup, bool finished) {
  pthread_mutex_lock(&lookups_lock);
  if (finished || gai_cancel(&lookup.request) != EAI_NOTCANCELED) {
    Release(lookup);
  } else {
    lookup.given_up = true;
  }
  pthread_mutex_unlock(&lookups_lock);
}

// Looks up a name until the deadline or a cancel; the addresses stay in the
// record until it is given back.
Connect LookUp(Lookup& lookup, std::int64_t deadline_ns, sync::Cancel* cancel) {
  gaicb* list[1] = {&lookup.request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return Connect::kFailed;
  for (;;) {
    const int state = gai_error(&lookup.request);
    if (state == 0) return Connect::kConnected;
    if (state != EAI_INPROGRESS) return Connect::kFailed;
    if (cancel != nullptr && cancel->Requested()) return Connect::kCancelled;
    std::int64_t wait_ns = deadline_ns - NowNs();
    if (wait_ns <= 0) return Connect::kFailed;
    if (wait_ns > kLookupPollNs) wait_ns = kLookupPollNs;
    const timespec wait{0, static_cast<long>(wait_ns)};
    const gaicb* waited[1] = {&lookup.request};
    gai_suspend(waited, 1, &wait);
  }
}

Connect ConnectAny(const addrinfo* found, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out) {
  Connect outcome = Connect::kFailed;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (NowNs() >= deadline_ns) break;
    outcome = ConnectOne(*address, deadline_ns, cancel, out);
    if (outcome != Connect::kFailed) break;
  }
  return outcome;
}

}  // namespace

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

Connect ConnectTo(const char* host, std::uint16_t port, std::int64_t deadline_ns, sync::Cancel* cancel,
                  Socket* out) {
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address given as numbers needs no lookup at all.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int numeric = getaddrinfo(host, service, &hints, &found);
  if (numeric == 0) {
    const Connect outcome = ConnectAny(found, deadline_ns, cancel, out);
    freeaddrinfo(found);
    return outcome;
  }
  if (numeric != EAI_NONAME || std::strlen(host) > kMaxHostBytes) return Connect::kFailed;
  Lookup* lookup = TakeLookup();
  if (lookup == nullptr) return Connect::kFailed;  // too many lookups given up and still running
  std::memcpy(lookup->host, host, std::strlen(host) + 1);
  std::memcpy(lookup->service, service, sizeof service);
  lookup->hints = hints;
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host;
  lookup->request.ar_service = lookup->service;
  lookup->request.ar_request = &lookup->hints;
  Connect outcome = LookUp(*lookup, deadline_ns, cancel);
  const bool finished = outcome == Connect::kConnected;
  if (finished) outcome = ConnectAny(lookup->request.ar_result, deadline_ns, cancel, out);
  GiveBack(*lookup, finished || gai_error(&lookup->request) != EAI_INPROGRESS);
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
