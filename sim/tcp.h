// SPDX-License-Identifier: Apache-2.0
// The simulator's own small socket layer, for serving the reader on a TCP
// port (network_host.h): a listening socket, the connection it accepts, a
// waker that ends a wait from another thread, and one wait over all of them.
// One file per platform implements it (tcp_posix.cpp, tcp_win32.cpp); the
// build picks the file. Sockets are non-blocking; failures to set one up are
// thrown as std::system_error with the platform's error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavor32::sim::tcp {

// A descriptor or a SOCKET.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The platform's socket library, started for the life of the object
// (Winsock needs it; POSIX has nothing to start).
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// Listens on `host` (a name, an IPv4 or an IPv6 address, without brackets)
// and `port` (0: any free port) with a backlog of a few connections. The
// port it got goes to `bound`.
Handle Listen(const std::string& host, std::uint16_t port, std::uint16_t* bound);

// A connection waiting on `listener`, non-blocking and with TCP_NODELAY, or
// kNoHandle when none is.
Handle Accept(Handle listener);

enum class Io {
  kDone,        // `moved` bytes moved (at least one)
  kWouldBlock,  // none can move now
  kClosed,      // the peer closed the connection, or it failed
};
Io Send(Handle connection, std::span<const std::uint8_t> bytes, std::size_t* moved);
Io Receive(Handle connection, std::span<std::uint8_t> room, std::size_t* moved);

void Close(Handle handle);

// Ends a Wait from any thread: Wake makes its `watched` handle readable
// until Drain.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Handle Watched() const { return read_end_; }
  void Wake() const;
  void Drain() const;

 private:
  Handle read_end_ = kNoHandle;
  Handle write_end_ = kNoHandle;
};

struct Watch {
  Handle handle = kNoHandle;  // kNoHandle: not watched
  bool for_writing = false;   // also wait until it can be written
  bool readable = false;      // out: readable, closed or failed
  bool writable = false;      // out
};

// Waits until one of `watches` is ready or `timeout` has passed (none: no
// limit), and marks what is ready. An interrupted wait returns early with
// nothing marked.
void Wait(std::span<Watch> watches, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace tavor32::sim::tcp
