// SPDX-License-Identifier: Apache-2.0
// The socket layer on Windows: Winsock 2 (ws2_32.dll, a system DLL).
//
// Each connection has an event that WSAEventSelect ties to its network
// events, so that a wait can watch it beside the reader's cancel event in one
// WaitForMultipleObjects. Winsock records a network event once and again only
// after the matching call (a receive, or a send that would block), so every
// wait first asks, without waiting, whether the socket is ready already; the
// event then only has to tell of what happens after that.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "net/addresses.h"
#include "net/socket.h"

namespace tavor32::port::net {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
constexpr long kWatchedEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

SOCKET Native(const Socket& socket) { return static_cast<SOCKET>(socket.handle); }
WSAEVENT EventOf(const Socket& socket) { return reinterpret_cast<WSAEVENT>(socket.event); }

bool ConnectionLost(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN || error == WSAENETRESET;
}

// Whether the socket can be read (or written, or has failed to connect) now,
// without waiting.
bool ReadyNow(const Socket& socket, bool for_writing) {
  fd_set wanted;
  fd_set failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(Native(socket), &wanted);
  FD_SET(Native(socket), &failed);
  timeval now{0, 0};
  const int ready = select(0, for_writing ? nullptr : &wanted, for_writing ? &wanted : nullptr, &failed, &now);
  return ready > 0;
}

void Release(Socket& socket) {
  if (socket.event != 0) WSACloseEvent(EventOf(socket));
  if (socket.handle != -1) closesocket(Native(socket));
  socket = Socket{};
  WSACleanup();
}

ConnectError KindOf(int error) {
  switch (error) {
    case WSAECONNREFUSED: return ConnectError::kRefused;
    case WSAECONNRESET:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAEADDRNOTAVAIL: return ConnectError::kUnreachable;
    case WSAETIMEDOUT: return ConnectError::kTimedOut;
    default: return ConnectError::kOther;
  }
}

// A connection that failed with the Winsock `error`.
Connect RefusedWith(int error, OpenFailure& why) { return ConnectFailed(KindOf(error), error, why); }

Connect ConnectOne(const addrinfo& address, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out,
                   OpenFailure& why) {
  // Each connection holds Winsock for as long as it is open.
  WSADATA data;
  if (const int started = WSAStartup(kWinsockVersion, &data); started != 0) return RefusedWith(started, why);
  Socket candidate;
  const SOCKET native = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (native == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    WSACleanup();
    return RefusedWith(error, why);
  }
  candidate.handle = static_cast<std::intptr_t>(native);
  const WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    const int error = WSAGetLastError();
    Release(candidate);
    return RefusedWith(error, why);
  }
  candidate.event = reinterpret_cast<std::intptr_t>(event);
  // Frames are small and each waits for its answer: no coalescing delay.
  const BOOL on = TRUE;
  setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // WSAEventSelect also makes the socket non-blocking.
  if (WSAEventSelect(native, event, kWatchedEvents) != 0) {
    const int error = WSAGetLastError();
    Release(candidate);
    return RefusedWith(error, why);
  }
  if (connect(native, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
      Release(candidate);
      return RefusedWith(error, why);
    }
    // A refused connection shows as an exception on the socket; one that
    // is writable without an error is connected.
    const Ready ready = Await(candidate, true, deadline_ns, cancel);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(native, &failed);
    timeval now{0, 0};
    int error = 0;
    int length = sizeof error;
    const bool refused = ready == Ready::kReady && select(0, nullptr, nullptr, &failed, &now) != 0;
    if (ready != Ready::kReady || refused ||
        getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0) {
      if (refused && error == 0) {
        getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error == 0) error = WSAECONNREFUSED;
      }
      Release(candidate);
      if (ready == Ready::kCancelled) return Connect::kCancelled;
      return RefusedWith(ready == Ready::kTimedOut ? WSAETIMEDOUT : error, why);
    }
  }
  *out = candidate;
  return Connect::kConnected;
}

}  // namespace

std::int64_t NowNs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  const std::int64_t ticks = counter.QuadPart;
  const std::int64_t per_second = frequency.QuadPart;
  return ticks / per_second * kNsPerSecond + ticks % per_second * kNsPerSecond / per_second;
}

Connect ConnectTo(const char* host, std::uint16_t port, std::int64_t deadline_ns, sync::Cancel* cancel,
                  Socket* out, OpenFailure& why) {
  WSADATA data;
  if (const int started = WSAStartup(kWinsockVersion, &data); started != 0) return RefusedWith(started, why);
  const ServiceName service(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address given as numbers needs no lookup; only a name goes to the
  // resolver, whose own time-outs bound it, and what it takes is counted
  // against the connection's deadline.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int looked_up = getaddrinfo(host, service.text, &hints, &found);
  if (looked_up != 0) {
    hints.ai_flags = AI_NUMERICSERV;
    looked_up = getaddrinfo(host, service.text, &hints, &found);
  }
  Connect outcome = Connect::kFailed;
  if (looked_up == 0) {
    why.Fail(OpenReason::kNoAnswer, OpenStage::kConnect, WSAETIMEDOUT);
    outcome = ConnectAny(found, deadline_ns, [&](const addrinfo& address) {
      return ConnectOne(address, deadline_ns, cancel, out, why);
    });
    freeaddrinfo(found);
  } else {
    why.Fail(OpenReason::kNoAddress, OpenStage::kLookup, looked_up);
  }
  WSACleanup();
  return outcome;
}

Io Send(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::size_t* moved) {
  *moved = 0;
  const int n = send(Native(socket), reinterpret_cast<const char*>(bytes), static_cast<int>(count), 0);
  if (n != SOCKET_ERROR) {
    *moved = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return Io::kWouldBlock;
  return ConnectionLost(error) ? Io::kClosed : Io::kFailed;
}

Io Receive(Socket& socket, std::uint8_t* bytes, std::size_t room, std::size_t* moved) {
  *moved = 0;
  const int n = recv(Native(socket), reinterpret_cast<char*>(bytes), static_cast<int>(room), 0);
  if (n > 0) {
    *moved = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  if (n == 0) return Io::kClosed;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return Io::kWouldBlock;
  return ConnectionLost(error) ? Io::kClosed : Io::kFailed;
}

namespace {

// Waits for `socket` (null: only the clock and the cancel event).
Ready WaitFor(Socket* socket, bool for_writing, std::int64_t deadline_ns, sync::Cancel* cancel) {
  const HANDLE cancel_event =
      cancel != nullptr ? reinterpret_cast<HANDLE>(cancel->signal.load(std::memory_order_acquire)) : nullptr;
  HANDLE events[2];
  DWORD count = 0;
  if (socket != nullptr) events[count++] = EventOf(*socket);
  const DWORD cancel_index = count;
  if (cancel_event != nullptr) events[count++] = cancel_event;
  for (;;) {
    if (cancel != nullptr && cancel->Requested()) return Ready::kCancelled;
    if (socket != nullptr && ReadyNow(*socket, for_writing)) return Ready::kReady;
    const std::int64_t left_ns = deadline_ns - NowNs();
    if (left_ns <= 0) return Ready::kTimedOut;
    const DWORD wait = static_cast<DWORD>((left_ns + kNsPerMs - 1) / kNsPerMs);
    if (count == 0) {
      Sleep(wait);
      continue;
    }
    const DWORD outcome = WaitForMultipleObjects(count, events, FALSE, wait);
    if (outcome == WAIT_TIMEOUT) continue;
    if (outcome == WAIT_OBJECT_0 + cancel_index && cancel_event != nullptr) {
      if (sync::ClearStaleCancel(*cancel)) return Ready::kCancelled;
      continue;
    }
    if (outcome == WAIT_OBJECT_0 && socket != nullptr) {
      // Clears the record and the event; what it told is asked again above.
      WSANETWORKEVENTS happened;
      WSAEnumNetworkEvents(Native(*socket), EventOf(*socket), &happened);
      continue;
    }
    return Ready::kFailed;
  }
}

}  // namespace

Ready Await(Socket& socket, bool for_writing, std::int64_t deadline_ns, sync::Cancel* cancel) {
  return WaitFor(&socket, for_writing, deadline_ns, cancel);
}

Ready Pause(std::int64_t deadline_ns, sync::Cancel* cancel) { return WaitFor(nullptr, false, deadline_ns, cancel); }

void Close(Socket& socket) {
  if (socket.handle == -1) return;
  Release(socket);
}

}  // namespace tavor32::port::net
