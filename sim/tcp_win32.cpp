// SPDX-License-Identifier: Apache-2.0
// The simulator's socket layer on Windows: Winsock 2 (ws2_32.dll, a system
// DLL), WSAPoll, and a UDP socket that sends to itself as the waker (WSAPoll
// watches sockets only).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "tcp.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tavor32::sim::tcp {

namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
constexpr int kBacklog = 4;
constexpr std::int64_t kNsPerMs = 1'000'000;

// Winsock's codes are Windows system errors, so system_category finds their text; generic_category
// would read them as errno values.
[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

SOCKET Native(Handle handle) { return static_cast<SOCKET>(handle); }
// Tests for INVALID_SOCKET by name, so that callers need to know only kNoHandle.
Handle Wrap(SOCKET socket) { return socket == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(socket); }

// Throws on failure, so it suits set-up only; Accept makes the same call itself because it must
// not throw.
void MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  if (ioctlsocket(socket, FIONBIO, &on) != 0) Fail(WSAGetLastError(), "ioctlsocket");
}

// Call it directly after the failed call: another Winsock call in between may replace the thread's
// last error.
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

// WSAStartup returns its error directly, as WSAGetLastError cannot be relied on before it
// succeeds. If this throws, the destructor does not run, so WSACleanup stays paired with a
// successful start.
Library::Library() {
  WSADATA data{};
  if (const int error = WSAStartup(kWinsockVersion, &data); error != 0) Fail(error, "WSAStartup");
}

// Sockets must be closed before this runs, as Winsock stops working for the process with the last
// matching WSACleanup.
Library::~Library() { WSACleanup(); }

// Needs a living Library. Takes the first resolved address that can be bound and listened on; if
// none can, the last attempt's error is thrown.
Handle Listen(const std::string& host, std::uint16_t port, std::uint16_t* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Unlike on POSIX, these codes are Winsock errors, so Fail can word them.
  if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    Fail(error, "cannot listen on " + host);
  }
  int last_error = WSAEADDRNOTAVAIL;
  SOCKET listener = INVALID_SOCKET;
  for (const addrinfo* address = found; address != nullptr && listener == INVALID_SOCKET;
       address = address->ai_next) {
    listener = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (listener == INVALID_SOCKET) {
      last_error = WSAGetLastError();
      continue;
    }
    // Windows lets another program bind a port in use under SO_REUSEADDR;
    // this port is the simulator's alone.
    const BOOL on = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (bind(listener, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 ||
        listen(listener, kBacklog) != 0) {
      // Read before closesocket, which may replace the last error.
      last_error = WSAGetLastError();
      closesocket(listener);
      listener = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (listener == INVALID_SOCKET) Fail(last_error, "cannot listen on " + host + ":" + service);
  sockaddr_storage local{};
  int length = sizeof local;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = WSAGetLastError();
    closesocket(listener);
    Fail(error, "getsockname");
  }
  // Makes Accept return at once when no connection is waiting, instead of stalling the host's
  // thread.
  MakeNonBlocking(listener);
  *bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(local).sin_port);
  return Wrap(listener);
}

// An empty queue and a failed accept both give kNoHandle.
Handle Accept(Handle listener) {
  const SOCKET connection = accept(Native(listener), nullptr, nullptr);
  if (connection == INVALID_SOCKET) return kNoHandle;
  // On the host's thread: a connection that cannot be set up is refused,
  // never thrown.
  u_long non_blocking = 1;
  if (ioctlsocket(connection, FIONBIO, &non_blocking) != 0) {
    closesocket(connection);
    return kNoHandle;
  }
  const BOOL on = TRUE;
  // Lets small replies leave at once instead of waiting for earlier bytes to be acknowledged.
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return Wrap(connection);
}

Io Send(Handle connection, std::span<const std::uint8_t> bytes, std::size_t* moved) {
  // Winsock takes the length as an int. A span of 3'221'225'472 bytes is offered as 2'147'483'647,
  // and the caller sends the rest as after any partial send.
  const int count = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  const int sent = send(Native(connection), reinterpret_cast<const char*>(bytes.data()), count, 0);
  if (sent > 0) {
    *moved = static_cast<std::size_t>(sent);
    return Io::kDone;
  }
  // WouldBlock is asked only after an error, since a result of zero sets none. An empty span
  // therefore gives kClosed, so pass at least one byte.
  return sent < 0 && WouldBlock() ? Io::kWouldBlock : Io::kClosed;
}

Io Receive(Handle connection, std::span<std::uint8_t> room, std::size_t* moved) {
  const int count = static_cast<int>(std::min<std::size_t>(room.size(), INT32_MAX));
  const int got = recv(Native(connection), reinterpret_cast<char*>(room.data()), count, 0);
  if (got > 0) {
    *moved = static_cast<std::size_t>(got);
    return Io::kDone;
  }
  // Zero means that the peer ended the stream; `room` must not be empty, or the two could not be
  // told apart.
  return got < 0 && WouldBlock() ? Io::kWouldBlock : Io::kClosed;
}

void Close(Handle handle) {
  if (handle != kNoHandle) closesocket(Native(handle));
}

// Binding to port 0 on the loopback address gets a free port, getsockname fills that port into
// `self`, and connecting to it makes the socket its own peer. The order matters, as the port is
// unknown before the bind. Once connected, the socket takes datagrams only from itself.
Waker::Waker() {
  const SOCKET socket_handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket_handle == INVALID_SOCKET) Fail(WSAGetLastError(), "socket");
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(socket_handle, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(socket_handle, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(socket_handle, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    const int error = WSAGetLastError();
    closesocket(socket_handle);
    Fail(error, "the waker's socket");
  }
  MakeNonBlocking(socket_handle);
  // One socket serves as both ends, so the destructor closes it only once, through read_end_.
  read_end_ = write_end_ = Wrap(socket_handle);
}

Waker::~Waker() { Close(read_end_); }

// The result is ignored: if the buffer has no room for another datagram, those already queued keep
// the socket readable.
void Waker::Wake() const {
  const char one = 1;
  send(Native(write_end_), &one, 1, 0);
}

// Each recv takes one datagram, however large the buffer: three wakes need three reads, and a
// fourth fails and ends the loop. This relies on the socket being non-blocking.
void Waker::Drain() const {
  char bytes[64];
  while (recv(Native(read_end_), bytes, sizeof bytes, 0) > 0) {
  }
}

void Wait(std::span<Watch> watches, std::optional<std::chrono::nanoseconds> timeout) {
  // WSAPoll takes only the handles that are watched.
  std::vector<WSAPOLLFD> fds;
  // Maps a place in `fds` back to its watch: with the second of three watches unused, index is {0,
  // 2}, and fds[1] belongs to watches[2].
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    if (watches[i].handle == kNoHandle) continue;
    fds.push_back(WSAPOLLFD{Native(watches[i].handle),
                            static_cast<SHORT>(POLLRDNORM | (watches[i].for_writing ? POLLWRNORM : 0)), 0});
    index.push_back(i);
  }
  int milliseconds = -1;
  if (timeout) {
    // Rounded up: a wait never ends before its time.
    const std::int64_t ns = std::max<std::int64_t>(0, timeout->count());
    // 1'200'000 ns gives 2'199'999 / 1'000'000 = 2 ms, and 0 stays 0. The cap is applied before
    // the cast, so a very long timeout cannot turn negative, which would mean no limit.
    milliseconds = static_cast<int>(std::min<std::int64_t>((ns + kNsPerMs - 1) / kNsPerMs, INT32_MAX));
  }
  // WSAPoll fails on an empty list, so the timeout is slept through instead. With no timeout
  // either, nothing ends this sleep, so callers must give one or the other.
  if (fds.empty()) {
    Sleep(milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    return;
  }
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), milliseconds) == SOCKET_ERROR) {
    Fail(WSAGetLastError(), "WSAPoll");
  }
  for (std::size_t k = 0; k < fds.size(); ++k) {
    Watch& watch = watches[index[k]];
    // A closed, failed or invalid socket counts as readable, so that the owner's next Receive
    // reports it.
    watch.readable = (fds[k].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    watch.writable = (fds[k].revents & POLLWRNORM) != 0;
  }
}

}  // namespace tavor32::sim::tcp
