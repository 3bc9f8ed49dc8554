// SPDX-License-Identifier: Apache-2.0
// The tools' small socket layer: what the local web service and tavor's look
// at a serial server need of TCP, over BSD sockets or Winsock. One file per
// platform implements it (sockets_posix.cpp, sockets_win32.cpp); the build
// picks the file. Every socket made here is non-blocking, is not inherited by
// programs the process starts, and never raises SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavor::sockets {

// A descriptor or a SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Why a call failed, in the terms its callers act on.
enum class Failure {
  kNone,
  kWouldBlock,    // nothing can move now, or no connection waits
  kRefused,       // nothing listens there
  kTimedOut,      // no answer within the limit
  kAddressInUse,  // another socket holds the address
  kNoResources,   // no descriptor or buffer left for another socket
  kOther,
};
struct Error {
  Failure failure = Failure::kNone;
  int code = 0;  // the platform's own (errno, a Winsock code)
  // The platform's message for `code`.
  std::string Text() const;
};

// One socket address of a lookup.
struct Address {
  int family = 0;
  std::vector<std::uint8_t> bytes;  // the platform's socket address
};

// The stream addresses of `host` (a name or a numeric address; "" for any,
// with `passive`) and the numeric `port`; empty with `why` set (the
// resolver's message) when there are none. `passive`: for listening.
std::vector<Address> Lookup(const std::string& host, const std::string& port, bool passive, std::string& why);

// An address as numbers: "127.0.0.1" or "::1", and the port; ip "" when
// unknown.
struct Endpoint {
  std::string ip;
  int port = -1;
};
Endpoint LocalEndpoint(Socket socket);
Endpoint PeerEndpoint(Socket socket);

// Listens on `address`. The address is this socket's alone: no second socket
// may listen there (not even the same program started twice), while a
// restart may bind it as soon as the last run's connections are closed. An
// IPv6 socket takes IPv4 connections too.
Socket Listen(const Address& address, int backlog, Error& error);
// The next connection waiting on `listener`, with TCP_NODELAY set and its
// peer in `peer`; kNoSocket with kWouldBlock when none waits.
Socket Accept(Socket listener, Endpoint& peer, Error& error);
// A connection to `address`, made within `limit`.
Socket Connect(const Address& address, std::chrono::milliseconds limit, Error& error);

// What moves now: the count of bytes (> 0); 0 at the end of the stream
// (Receive); -1 with `error` set (kWouldBlock when nothing can move now).
long Receive(Socket socket, char* into, std::size_t room, Error& error);
long Send(Socket socket, const char* bytes, std::size_t count, Error& error);
// Shuts the connection both ways and closes the socket.
void Close(Socket socket);

struct Watch {
  Socket socket = kNoSocket;  // kNoSocket: not watched
  bool read = false;          // ready when readable: data, the end of the stream, a failure
  bool write = false;         // ready when writable
  // Ready when the peer has closed its side or the connection failed; data
  // that waits to be read is no hang-up (a kept connection's next request).
  bool hang_up = false;
  bool ready = false;  // out
};
// Waits until one of `watches` is ready or `timeout_ms` has passed (-1: no
// limit, 0: a look); false when none is ready.
bool Wait(std::span<Watch> watches, int timeout_ms);
// Whether the peer of `socket` has hung up, now.
bool HungUp(Socket socket);

// Ends a Wait from another thread: after Wake its socket is readable until
// Drain.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket ReadEnd() const { return read_end_; }
  void Wake() const;
  void Drain() const;

 private:
  Socket read_end_ = kNoSocket;
  Socket write_end_ = kNoSocket;
};

}  // namespace tavor::sockets
