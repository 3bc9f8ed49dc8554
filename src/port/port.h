// SPDX-License-Identifier: Apache-2.0
// The platform serial interface: the few operations on a port that the link
// and transfer code needs. Each kind of port (the platform's serial port, the
// memory port of the tests and the fuzzer) implements them in a file of its
// own and fills in a Backend table; the build picks the platform's file. The
// protocol code above never sees a file descriptor or a Windows HANDLE: the
// platform's own records (line settings, completion records, time-outs) live
// in the port's backend state.
//
// Every wait of a backend is bounded, and watches the reader's cancel signal
// beside the port: a cancelled call's wait ends at once with kCancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "os/sync.h"
#include "port/open_failure.h"

namespace tavor32::port {

// An open port as the backend knows it; 0 means no port.
using Handle = std::intptr_t;
inline constexpr Handle kNoPort = 0;

// Outcome of a write.
enum class Transfer {
  kDone,       // the port has taken the bytes (`written` says how many)
  kFailed,     // the write failed or could not finish in time
  kCancelled,  // the call was cancelled
  kGone,       // the device went away (hang-up, removed adapter)
};

enum class CharWait {
  kArrived,    // a character is there, or the port failed at once (the read
               // that follows reports the failure)
  kTimedOut,   // nothing arrived within the wait
  kFailed,     // the wait itself failed
  kCancelled,
  kGone,
};

enum class ByteRead {
  kByte,       // one byte was received
  kNoByte,     // the read time-out ran out without a byte
  kFailed,     // the read failed
  kCancelled,
  kGone,
};

struct Port;

// The operations of one kind of port, in the order a link uses them. A
// backend fills its table with designated initialisers, so that two
// operations of the same type can never be swapped unnoticed.
struct Backend {
  // --- the open's set-up; each says why in `why` when it fails
  // Sets the driver's input and output queue sizes.
  bool (*set_queue_sizes)(Port& port, std::uint32_t input_bytes, std::uint32_t output_bytes, OpenFailure& why);
  // Reads the port's current line settings into the backend's record.
  bool (*load_line_settings)(Port& port, OpenFailure& why);
  // Changes exactly speed, binary mode, 8 data bits, no parity and one stop
  // bit in the record loaded last, leaves everything else as the port
  // reported it, writes the record back and checks that it took.
  bool (*store_line_settings)(Port& port, std::uint32_t baud, OpenFailure& why);

  // --- a request
  // Before a request is written: throws away what has arrived and not been
  // read (the backend's own buffer included) and ends what is outstanding, so
  // that nothing from before the request is taken for its answer.
  void (*purge_for_request)(Port& port);
  // Writes `count` bytes and waits until the port has taken them; `written`
  // holds what is known to have gone out.
  Transfer (*write)(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written);

  // --- a receive
  // Before a receive: throws away what came before it, so that only an answer
  // that arrives from now on counts (over a network a reply to the request
  // just written may be in already, and is kept), sets the read time-out of
  // the one-byte reads to come, and asks to be told of the next character.
  void (*prepare_receive)(Port& port, std::uint32_t read_timeout_ms);
  // Sets the time a one-byte read may wait for its byte (the open sets the
  // first; a receive may change it between its reads).
  void (*set_read_timeout)(Port& port, std::uint32_t milliseconds);
  // Waits up to `milliseconds` for a received character.
  CharWait (*await_character)(Port& port, std::uint32_t milliseconds);
  // Reads one byte within the read time-out set last.
  ByteRead (*read_byte)(Port& port, std::uint8_t* out);
  // Tells the backend that the next `count` bytes come back to back at the
  // line's speed, so that it may take several in one read once they should
  // all be there, instead of waking for each. The one-byte reads and their
  // time-outs keep their meaning; a purge forgets the hint.
  void (*expect_run)(Port& port, std::size_t count);
  // Clears the port's error state after a failed read.
  void (*clear_error)(Port& port);

  // Closes the port; the handle is not used again.
  void (*close)(Port& port);
};

// Room for a backend's own record of its port, inside the reader.
inline constexpr std::size_t kBackendStateBytes = 512;

struct Port {
  const Backend* backend = nullptr;  // null: not open
  Handle handle = kNoPort;
  sync::Cancel* cancel = nullptr;  // the reader's, watched by every wait
  alignas(sync::kRoomAlignment) unsigned char state[kBackendStateBytes] = {};
};

// The backend's own record inside the port, constructed by its open.
template <typename State>
State& StateOf(Port& port) {
  static_assert(sizeof(State) <= kBackendStateBytes && alignof(State) <= sync::kRoomAlignment);
  return *std::launder(reinterpret_cast<State*>(port.state));
}

// Opens serial port `number` (1 to 4, range-checked by the caller) as the
// platform maps the legacy port numbers. False, with `why` filled in, when
// it cannot: absent, held by another opener, not permitted, or not a port.
bool OpenNumbered(Port& port, int number, OpenFailure& why);

// Opens the port a reader names: "COMn", a device path of the platform, or
// a network port string (OpenNetworkPort). An empty name, or one that is
// none of these, fails; nothing falls back to another device.
bool OpenNamed(Port& port, const char* name, OpenFailure& why);

// Opens a reader behind the network when `name` is a network port string,
// "rfc2217://HOST:PORT" or "socket://HOST:PORT" (net/network_port.cpp, on
// every platform): true, with whether it opened in `opened` (and `why`
// filled in when not). False when the name is not one: the platform's own
// names apply.
bool OpenNetworkPort(Port& port, const char* name, bool* opened, OpenFailure& why);

// The names the platform's OpenNamed takes besides the network ones, for the
// reason of a name that names no port.
const char* NamesTaken();

// Shows the system's wait cursor where the platform has one.
void ShowWaitCursor();

// Pauses the calling thread.
void Pause(std::uint32_t milliseconds);

// A monotonic clock, the one the port's waits run on, in milliseconds.
std::uint64_t MonotonicMs();

}  // namespace tavor32::port
