// SPDX-License-Identifier: Apache-2.0
// The tools' socket layer on Windows: Winsock 2 (ws2_32.dll), WSAPoll, and a
// UDP socket that sends to itself as the waker (WSAPoll watches sockets
// only). Winsock is started on first use and left running for the process.
//
// WSAPoll has no "the peer closed its side" event of its own: a connection
// whose peer hung up is readable, and a look at its next byte (MSG_PEEK) that
// finds the end of the stream tells it from one with data waiting.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "sockets.h"

#include <algorithm>
#include <climits>
#include <mutex>

namespace tavor::sockets {

namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

void Start() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    WSAStartup(kWinsockVersion, &data);
  });
}

SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket); }
Socket Wrap(SOCKET socket) { return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket); }

Error Failed(int code) {
  Error error;
  error.code = code;
  switch (code) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      error.failure = Failure::kWouldBlock;
      break;
    case WSAECONNREFUSED:
      error.failure = Failure::kRefused;
      break;
    case WSAETIMEDOUT:
      error.failure = Failure::kTimedOut;
      break;
    case WSAEADDRINUSE:
    case WSAEACCES:  // a port held under SO_EXCLUSIVEADDRUSE
      error.failure = Failure::kAddressInUse;
      break;
    case WSAEMFILE:
    case WSAENOBUFS:
      error.failure = Failure::kNoResources;
      break;
    default:
      error.failure = Failure::kOther;
  }
  return error;
}

Error LastFailure() { return Failed(WSAGetLastError()); }

// A stream socket that programs started later do not inherit, non-blocking.
SOCKET NewSocket(int family, int type, int protocol) {
  Start();
  const SOCKET made = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (made == INVALID_SOCKET) return made;
  u_long on = 1;
  if (ioctlsocket(made, FIONBIO, &on) != 0) {
    closesocket(made);
    return INVALID_SOCKET;
  }
  return made;
}

Endpoint Numbers(const sockaddr_storage& address, int length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return {host, std::atoi(service)};
}

const sockaddr* Raw(const Address& address) { return reinterpret_cast<const sockaddr*>(address.bytes.data()); }

int Count(std::size_t size) { return int(std::min<std::size_t>(size, INT_MAX)); }

// What comes next on a connection, looked at without taking it.
enum class Next { kData, kNothingYet, kEnd };  // kEnd: the end of the stream or a failure
Next Peek(SOCKET socket) {
  char next;
  const int seen = recv(socket, &next, 1, MSG_PEEK);
  if (seen > 0) return Next::kData;
  return seen < 0 && WSAGetLastError() == WSAEWOULDBLOCK ? Next::kNothingYet : Next::kEnd;
}

}  // namespace

std::string Error::Text() const {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    message.resize(std::size_t(size));
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), message.data(), size, nullptr, nullptr);
  }
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Winsock error " + std::to_string(code) : message;
}

std::vector<Address> Lookup(const std::string& host, const std::string& port, bool passive, std::string& why) {
  Start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); error != 0) {
    why = Error{Failure::kOther, error}.Text();
    return {};
  }
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
    addresses.push_back({entry->ai_family, std::vector<std::uint8_t>(bytes, bytes + entry->ai_addrlen)});
  }
  freeaddrinfo(found);
  return addresses;
}

Endpoint LocalEndpoint(Socket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return Numbers(address, length);
}

Endpoint PeerEndpoint(Socket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getpeername(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return Numbers(address, length);
}

Socket Listen(const Address& address, int backlog, Error& error) {
  const SOCKET listener = NewSocket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    error = LastFailure();
    return kNoSocket;
  }
  // Windows lets another socket bind a port in use under SO_REUSEADDR, and
  // a restart binds without it; SO_EXCLUSIVEADDRUSE keeps every other
  // socket off the address.
  const BOOL yes = TRUE;
  const DWORD no = 0;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  if (address.family == AF_INET6) {
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
  }
  if (bind(listener, Raw(address), int(address.bytes.size())) != 0 || listen(listener, backlog) != 0) {
    error = LastFailure();
    closesocket(listener);
    return kNoSocket;
  }
  return Wrap(listener);
}

Socket Accept(Socket listener, Endpoint& peer, Error& error) {
  for (;;) {
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET connection = accept(Native(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (connection == INVALID_SOCKET) {
      // A connection reset before it was taken is none.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      error = LastFailure();
      return kNoSocket;
    }
    // An accepted socket has its listener's properties (non-blocking), but
    // not the listener's refusal to be inherited.
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    const BOOL on = TRUE;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    peer = Numbers(address, length);
    return Wrap(connection);
  }
}

Socket Connect(const Address& address, std::chrono::milliseconds limit, Error& error) {
  const SOCKET connection = NewSocket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (connection == INVALID_SOCKET) {
    error = LastFailure();
    return kNoSocket;
  }
  if (connect(connection, Raw(address), int(address.bytes.size())) == 0) return Wrap(connection);
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) {
    // A refused connection shows as an error event, not as writable.
    WSAPOLLFD waiting{connection, POLLWRNORM, 0};
    code = WSAETIMEDOUT;
    if (WSAPoll(&waiting, 1, int(limit.count())) == 1) {
      int size = sizeof code;
      getsockopt(connection, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
      if (code == 0) return Wrap(connection);
    }
  }
  closesocket(connection);
  error = Failed(code);
  return kNoSocket;
}

long Receive(Socket socket, char* into, std::size_t room, Error& error) {
  const int count = recv(Native(socket), into, Count(room), 0);
  if (count >= 0) return count;
  error = LastFailure();
  return -1;
}

long Send(Socket socket, const char* bytes, std::size_t count, Error& error) {
  const int sent = send(Native(socket), bytes, Count(count), 0);
  if (sent >= 0) return sent;
  error = LastFailure();
  return -1;
}

void Close(Socket socket) {
  if (socket == kNoSocket) return;
  shutdown(Native(socket), SD_BOTH);
  closesocket(Native(socket));
}

bool Wait(std::span<Watch> watches, int timeout_ms) {
  // WSAPoll takes only the sockets that are watched. A hang-up watch whose
  // connection has data waiting cannot be told from a live one until the
  // data is read: it is looked at again on each wait, and only the others
  // are waited for.
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> index;
  bool any = false;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    Watch& watch = watches[i];
    watch.ready = false;
    if (watch.socket == kNoSocket) continue;
    if (watch.hang_up) {
      const Next next = Peek(Native(watch.socket));
      if (next == Next::kEnd) watch.ready = any = true;
      if (next != Next::kNothingYet) continue;
    }
    const SHORT events = SHORT((watch.read || watch.hang_up ? POLLRDNORM : 0) | (watch.write ? POLLWRNORM : 0));
    entries.push_back({Native(watch.socket), events, 0});
    index.push_back(i);
  }
  if (any) return true;
  if (entries.empty()) {
    Sleep(timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
    return false;
  }
  if (WSAPoll(entries.data(), ULONG(entries.size()), timeout_ms) <= 0) return false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    Watch& watch = watches[index[k]];
    const SHORT seen = entries[k].revents;
    watch.ready = seen != 0 && (!watch.hang_up || Peek(entries[k].fd) == Next::kEnd);
    any = any || watch.ready;
  }
  return any;
}

bool HungUp(Socket socket) { return socket != kNoSocket && Peek(Native(socket)) == Next::kEnd; }

Waker::Waker() {
  const SOCKET made = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (made == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (bind(made, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(made, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(made, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    closesocket(made);
    return;
  }
  read_end_ = write_end_ = Wrap(made);
}

Waker::~Waker() {
  if (read_end_ != kNoSocket) closesocket(Native(read_end_));
}

void Waker::Wake() const {
  const char one = 1;
  send(Native(write_end_), &one, 1, 0);
}

void Waker::Drain() const {
  char bytes[64];
  while (recv(Native(read_end_), bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace tavor::sockets
