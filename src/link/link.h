// SPDX-License-Identifier: Apache-2.0
// A reader's link record and the serial transfers beneath every command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "link/outcome.h"
#include "os/sync.h"
#include "port/port.h"
#include "tavor32.h"

namespace tavor32 {

inline constexpr std::size_t kFrameBufferSize = 60;

// What a vanished device does to the call in progress; the face a call comes
// through chooses (faces.h).
enum class WhenGone : std::uint8_t {
  // Every transfer still goes to the port and fails there, and a wait for a
  // first character goes on to the read, which fails: the device's failures
  // are the transfers' own, as they always were for the legacy names.
  kFailEachTransfer,
  // The call ends at once with kGone, and so does every later transfer until
  // the port is closed.
  kEndCall,
};

// Everything one reader's exchanges run through. The default reader's record
// is static and zero at load; every other reader's is the one allocation of
// its open.
struct CommLink {
  port::Port port;  // port.handle is the open port; kNoPort: not open
  // The payload and sum of the reply frame received last, status byte first.
  std::uint8_t reply[kFrameBufferSize];
  std::uint8_t reply_length;            // payload length of the last good reply frame
  std::atomic<std::int16_t> last_status;  // status byte of the last good reply frame, -1: none yet
  std::uint32_t baud;                   // speed of the last successful open
  bool gone;                            // the device went away; set until the port is closed
  WhenGone when_gone;                   // of the call in progress
  tavor32_trace_fn trace;
  void* trace_user;
  bool close_when_done;  // a close from a callback of the call in progress
  sync::TurnLock lock;
  sync::Cancel cancel;
};

// Prepares a record for use: lock, cancel signal, nothing open.
void LinkInit(CommLink& link);
// Releases what LinkInit made; the port must be closed.
void LinkDestroy(CommLink& link);

inline bool IsOpen(const CommLink& link) { return link.port.handle != port::kNoPort; }

// One call on a reader: waits for its turn on the reader's lock, holds it
// for the whole exchange and marks the call as running, so that a cancel
// reaches it and no other. Some calls may not run; Refusal() tells, and the
// face returns it at once:
//   kReentered  a call from inside a callback of this reader's own call in
//               progress, on the same thread: waiting for the reader would be
//               waiting for itself;
//   kCancelled  a call that was waiting when the reader was closed.
class Call {
 public:
  enum class Kind : std::uint8_t { kCommand, kClose };
  Call(CommLink& link, WhenGone when_gone, Kind kind = Kind::kCommand);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // kOk when the call may run.
  Outcome Refusal() const { return refusal_; }

 private:
  CommLink& link_;
  Outcome refusal_;
  bool holds_;
};

// A reader record of the handle face, made and set up (the one allocation of
// an open), or nullptr when there is no memory; and its release.
tavor32_reader* MakeReader();
void FreeReader(tavor32_reader* reader);

// Closes a reader of the handle face and frees it (the default reader is
// closed and kept): cancels the call in progress and the calls waiting, then
// closes in its turn. From inside a callback of the reader's own call it
// cancels that call and leaves the close to its end.
void CloseReader(CommLink& link);

// Line speeds of the two opening families.
inline constexpr std::uint32_t kReaderBaud = 2400;
inline constexpr std::uint32_t kMagstripeBaud = 9600;

// The opens. Each that fails gives kOpenFailed and keeps why as the calling
// thread's last failed open (OpenFailed).
//
// Opens legacy port `number` (1 to 4) at `baud`: kOk, kOutOfRange or
// kOpenFailed. A port the link has open is closed first.
Outcome CommOpen(CommLink& link, std::int16_t number, std::uint32_t baud);
// Opens the port a reader names at `baud`: kOk or kOpenFailed.
Outcome CommOpenNamed(CommLink& link, const char* name, std::uint32_t baud);
// CommOpenNamed in its two steps, for a caller that looks at the port in
// between: the port opened as it is, nothing changed yet; then set up for the
// link at `baud`. `why` names what is open, for the step that follows. Once
// the first step has succeeded the link is open, whatever follows; on a
// failure the caller closes it.
Outcome CommOpenAsItIs(CommLink& link, const char* name, port::OpenFailure& why);
Outcome CommConfigure(CommLink& link, std::uint32_t baud, port::OpenFailure& why);
// Keeps `why` as the calling thread's last failed open; gives kOpenFailed.
Outcome OpenFailed(const port::OpenFailure& why);
// The calling thread's last failed open; reason kNone when none has failed.
const port::OpenFailure& LastOpenFailure();
// Closes the link if it is open.
void CommClose(CommLink& link);

// Purges the port for a request and writes `count` bytes: kOk, kNotOpen,
// kCommFailure, kCancelled, kGone.
Outcome CommSend(CommLink& link, const std::uint8_t* bytes, std::size_t count);
// Sets the read time-out of each following one-byte read.
void CommSetReadTimeout(CommLink& link, std::uint32_t milliseconds);
// Prepares a receive: purge, read time-out, ready to be told of a character.
void CommPrepareRx(CommLink& link, std::uint32_t read_timeout_ms);
// Waits for the first character of an answer: kOk, kNoAnswer (none in time),
// kNoReply (the wait failed), kCancelled, kGone.
Outcome CommAwaitFirstByte(CommLink& link, std::uint32_t wait_ms);
// Reads one byte within the read time-out: kOk, kCommFailure (failed, or no
// byte arrived), kCancelled, kGone; nothing is stored unless kOk.
Outcome CommReadByte(CommLink& link, std::uint8_t* out);
// The next `count` bytes of the answer come back to back at the line's
// speed: the backend may gather them instead of waking for each.
void CommExpectRun(CommLink& link, std::size_t count);
// Prepares a receive with a 1000 ms read time-out and waits up to 5000 ms
// for the magnetic-stripe module's first answer byte: kOk, kNoAnswer,
// kNoReply, kNotOpen, kCancelled, kGone.
Outcome CommWaitRx(CommLink& link);
// The clock the port's waits run on, in milliseconds.
std::uint64_t CommNowMs();

// Whether the call in progress must end at once, whatever retries or
// attempts it has left: it has been cancelled, or its device has gone and
// the call ends with it. Asked of the link, not of the last outcome: a cancel
// that comes during a refused exchange ends the retries too.
inline bool EndsCommand(const CommLink& link) {
  return link.cancel.Requested() || (link.gone && link.when_gone == WhenGone::kEndCall);
}

}  // namespace tavor32

// The public reader type is the link record.
struct tavor32_reader {
  tavor32::CommLink link;
};

namespace tavor32 {

inline tavor32_reader* ReaderOf(CommLink& link) {
  static_assert(std::is_standard_layout_v<tavor32_reader> && offsetof(tavor32_reader, link) == 0);
  return reinterpret_cast<tavor32_reader*>(&link);
}

}  // namespace tavor32
