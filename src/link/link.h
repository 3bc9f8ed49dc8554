// A reader's link record and the serial transfers beneath every command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "port/port.h"
#include "os/sync.h"
#include "tavor32.h"

namespace tavor32 {

inline constexpr std::size_t kFrameBufferSize = 60;

// Which face a call came through: the face decides how results map and
// which buffer rules hold; the protocol steps are the same.
enum class Face : std::uint8_t {
  kLegacy,  // the 33 names on the default reader: reader statuses as
            // -(s & 0x7F), a vanished device as a communication failure
  kHandle,  // tavor32_*: refusals, a vanished device and cancels have codes
            // of their own
};

// Everything one reader's exchanges run through. The default reader's record
// is static and zero at load; every other reader's is the one allocation of
// its open.
struct CommLink {
  port::Port Port;  // Port.handle is the open port; kNoPort: not open
  std::uint8_t FrameBuffer[kFrameBufferSize];
  std::uint8_t ReplyLength;   // payload length of the last good reply frame
  std::atomic<std::int16_t> LastStatus;  // status byte of the last good reply frame, -1: none yet
  std::uint32_t Baud;         // speed of the last successful open
  bool Gone;                  // the device went away; set until the port is closed
  Face CallFace;              // of the call in progress
  tavor32_trace_fn Trace;
  void* TraceUser;
  bool CloseWhenDone;         // a close from a callback of the call in progress
  sync::TurnLock Lock;
  sync::Cancel CancelRequest;
};

// Prepares a record for use: lock, cancel signal, nothing open.
void LinkInit(CommLink& link);
// Releases what LinkInit made; the port must be closed.
void LinkDestroy(CommLink& link);

inline bool IsOpen(const CommLink& link) { return link.Port.handle != port::kNoPort; }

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
  Call(CommLink& link, Face face, Kind kind = Kind::kCommand);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // kOk when the call may run.
  std::int16_t Refusal() const { return refusal_; }

 private:
  CommLink& link_;
  std::int16_t refusal_;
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

// Opens legacy port `number` (1 to 4) at `baud`: 1, -8 or -11. A port the
// link has open is closed first.
std::int16_t CommOpen(CommLink& link, std::int16_t number, std::uint32_t baud);
// Opens the port a reader names at `baud`: 1 or -11.
std::int16_t CommOpenNamed(CommLink& link, const char* name, std::uint32_t baud);
// CommOpenNamed in its two steps, for a caller that looks at the port in
// between: the port opened as it is, nothing changed yet (1 or -11); then
// set up for the link at `baud` (1 or -11). Once the first step has
// succeeded the link is open, whatever follows; on a failure the caller
// closes it.
std::int16_t CommOpenAsItIs(CommLink& link, const char* name);
std::int16_t CommConfigure(CommLink& link, std::uint32_t baud);
// Closes the link if it is open.
void CommClose(CommLink& link);

// Writes `count` bytes after purging the port: 1, -6, -12, -13, -15.
std::int16_t CommSend(CommLink& link, const std::uint8_t* bytes, std::int16_t count);
// Sets the read time-out of each following one-byte read.
void CommSetReadTimeout(CommLink& link, std::uint32_t milliseconds);
// Prepares a receive: fresh completion record, purge, read time-out, mask.
void CommPrepareRx(CommLink& link, std::uint32_t read_timeout_ms);
// Waits for the first character of an answer: 1, -1 (none in time), -2,
// -13, -15.
std::int16_t CommAwaitFirstByte(CommLink& link, std::uint32_t wait_ms);
// Reads one byte within the read time-out: 1, or -12 (failed, or no byte
// arrived), -13, -15; nothing is stored unless 1.
std::int16_t CommReadByte(CommLink& link, std::uint8_t* out);
// The next `count` bytes of the answer come back to back at the line's
// speed: the backend may gather them instead of waking for each.
void CommExpectRun(CommLink& link, std::size_t count);
// Prepares a receive with a 1000 ms read time-out and waits up to 5000 ms
// for the magnetic-stripe module's first answer byte: 1, -1, -2, -6, -13,
// -15.
std::int16_t CommWaitRx(CommLink& link);

// The clock the port's waits run on, in milliseconds.
std::uint64_t CommNowMs();

// Whether the call in progress must end at once, whatever retries or
// attempts it has left: it has been cancelled, or (through the handle face)
// its device has gone. Asked of the link, not of a result: through the legacy
// face a reader status byte can map to the same numbers as these outcomes
// (0x8D gives -13), and such a refusal is retried as any other.
inline bool EndsCommand(const CommLink& link) {
  return link.CancelRequest.Requested() || (link.Gone && link.CallFace == Face::kHandle);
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
