// SPDX-License-Identifier: Apache-2.0
// The small socket layer under the network backend (net/network_port.cpp): one
// non-blocking TCP connection, with one implementation file per platform
// (socket_linux.cpp, socket_win32.cpp) and a memory one for tests and
// fuzzing (socket_memory.cpp); the build picks the file.
//
// Every wait runs against a deadline on the layer's monotonic clock and
// watches the reader's cancel signal, as the serial backends' waits do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/sync.h"
#include "port/open_failure.h"

namespace tavor32::port::net {

// An open connection as the platform knows it.
struct Socket {
  std::intptr_t handle = -1;  // the descriptor or SOCKET; -1: none
  std::intptr_t event = 0;    // the platform's wait object where it needs one
};

// The longest host name or address a connection takes: a name (253
// characters at most) or an IPv6 address with its zone.
inline constexpr std::size_t kMaxHostBytes = 255;

// The layer's monotonic clock, in nanoseconds.
std::int64_t NowNs();

enum class Connect {
  kConnected,
  kFailed,     // no address, refused, unreachable, or out of time: `why` says
  kCancelled,
};

// What a failed connection says of the server; each platform sorts its own
// error codes into these (KindOf in its file).
enum class ConnectError : std::uint8_t {
  kRefused,      // nothing listens there
  kUnreachable,  // reset, or no route to the server
  kTimedOut,     // no answer in time
  kOther,
};

// Records in `why` a connection that failed with the platform's `error`.
inline Connect ConnectFailed(ConnectError kind, int error, OpenFailure& why) {
  switch (kind) {
    case ConnectError::kRefused:
      why.Fail(OpenReason::kNoConnection, OpenStage::kConnect, error);
      why.refused = true;
      break;
    case ConnectError::kUnreachable: why.Fail(OpenReason::kNoConnection, OpenStage::kConnect, error); break;
    case ConnectError::kTimedOut: why.Fail(OpenReason::kNoAnswer, OpenStage::kConnect, error); break;
    case ConnectError::kOther: why.Fail(OpenReason::kSystem, OpenStage::kConnect, error); break;
  }
  return Connect::kFailed;
}

// Resolves `host` (a name, an IPv4 address or an IPv6 address without
// brackets) and connects to `port` with TCP_NODELAY, trying each address in
// turn until `deadline_ns`. On kFailed, `why` has the reason of the last
// attempt (its `tried` is the caller's).
Connect ConnectTo(const char* host, std::uint16_t port, std::int64_t deadline_ns, sync::Cancel* cancel,
                  Socket* out, OpenFailure& why);

enum class Io {
  kDone,        // some bytes moved (`moved` says how many)
  kWouldBlock,  // none can move now
  kClosed,      // the peer closed the connection, or it was reset
  kFailed,
};

Io Send(Socket& socket, const std::uint8_t* bytes, std::size_t count, std::size_t* moved);
Io Receive(Socket& socket, std::uint8_t* bytes, std::size_t room, std::size_t* moved);

enum class Ready { kReady, kTimedOut, kCancelled, kFailed };

// Waits until the socket can be read (or written), or has something to
// report (a closed connection counts as readable).
Ready Await(Socket& socket, bool for_writing, std::int64_t deadline_ns, sync::Cancel* cancel);

// Waits until `deadline_ns` or a cancel, whatever the socket does:
// kTimedOut when the time has come.
Ready Pause(std::int64_t deadline_ns, sync::Cancel* cancel);

void Close(Socket& socket);

}  // namespace tavor32::port::net
