// SPDX-License-Identifier: Apache-2.0
// Control of the memory-backed serial backend (port_memory.cpp): a port that
// lives in memory, for unit tests and fuzzing. It serves scripted reply bytes,
// records every byte the library writes, and keeps time on a virtual clock,
// so a time-out costs no real time: a read that would wait runs the clock on
// instead of sleeping.
//
// Replies are served in one of two ways:
// - per receive: each receive preparation (the receive-character mask armed
//   after the purge) puts the next scripted reply on the line; a preparation
//   with no reply left meets silence. Nothing but a purge takes bytes off the
//   line: what the host left unread, and an early reply, are read before the
//   next reply unless the host purges them;
// - as one stream: the bytes are read in order across every exchange and no
//   purge throws them away, as from a device that answers each request just
//   after the host is ready for it.
//
// Byte k of a reply arrives at the preparation's time plus `start_delay_ms`,
// plus `stall_ms` when k >= `stall_at`. A one-byte read takes the next byte if
// it arrives within the read time-out (the clock moves to its arrival), and
// otherwise runs the clock on by the time-out and reports no byte. When the
// bytes run out the line is silent, or hung up if the reply says so: then
// every read fails at once and every write fails, as with a device that has
// vanished.
//
// An open finds the device back: a hang-up is forgotten and the line is
// empty (a stream goes on where it was). One port exists per process, like
// the link it serves. Capacities are fixed
// (no heap); bytes beyond them are counted but not kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::port::memory {

inline constexpr std::size_t kMaxReplies = 256;
inline constexpr std::size_t kMaxServedBytes = 16384;
inline constexpr std::size_t kMaxWrites = 1024;
inline constexpr std::size_t kMaxWrittenBytes = 16384;
inline constexpr std::size_t kMaxReceives = 1024;

struct Reply {
  const std::uint8_t* bytes = nullptr;  // copied when queued
  std::size_t count = 0;
  std::uint32_t start_delay_ms = 0;
  std::size_t stall_at = 0;  // index of the first byte that comes late
  std::uint32_t stall_ms = 0;
  bool hang_up_after = false;  // the device vanishes after the last byte
  // The reply goes out as soon as the request has been written, before the
  // host has prepared its receive: the preparation's purge throws it away.
  bool early = false;
  // The wait for this reply's first character fails (it does not time out).
  bool wait_fails = false;
  // While this reply is the next one, every write takes only half its bytes
  // and reports that short count: an adapter that stops taking bytes.
  bool short_writes = false;
};

// What a port number does when it is opened.
enum class OpenFault {
  kNone,
  kAbsent,            // the open fails: no such port, held, or not permitted
  kQueueSizes,        // the open works, setting the queue sizes fails
  kLoadSettings,      // reading the line settings fails
  kStoreSettings,     // writing the line settings fails
};

// Forgets everything: script, record, faults; the clock goes back to 0. An
// open port stays open (the link still holds its handle).
void Reset();

// Serving per receive: appends a reply. False when the capacities are used up.
bool QueueReply(const Reply& reply);
// Serving as one stream: these bytes, then silence or a hang-up.
bool ServeStream(const std::uint8_t* bytes, std::size_t count, bool hang_up_after);

void SetOpenFault(int number, OpenFault fault);
// The next writes each transfer at most `limit` bytes and report success
// (a short write); SIZE_MAX: whole writes again.
void SetWriteLimit(std::size_t limit);

// The virtual clock, in milliseconds since Reset.
std::uint64_t NowMs();

// The record.
struct WriteRecord {
  std::size_t offset;  // into WrittenBytes()
  std::size_t count;   // as kept; TotalWrittenBytes() counts beyond the capacity too
};
std::size_t WriteCount();
WriteRecord WriteAt(std::size_t index);
const std::uint8_t* WrittenBytes();
std::size_t TotalWrittenBytes();

// One receive preparation: when it began, the read time-outs in force, and
// how many one-byte reads and character waits ran in it.
struct ReceiveRecord {
  std::uint64_t prepared_at_ms;
  std::uint32_t read_timeout_ms;       // at the preparation
  std::uint32_t last_read_timeout_ms;  // set last within it
  std::uint32_t first_wait_ms;         // the wait for the first character (0: none)
  std::size_t reads;
};
std::size_t ReceiveCount();
ReceiveRecord ReceiveAt(std::size_t index);

// Reads that did not run inside any preparation, and calls made on a handle
// other than the open port's: both are defects of the caller if not zero.
std::size_t UnpreparedReads();
std::size_t MisdirectedCalls();
std::size_t OpenCount();
std::size_t CloseCount();
bool IsOpen();
int OpenedNumber();          // the port number of the last open, 0 if none
std::uint32_t Baud();        // set by the last line-settings store, 0 if none
std::uint64_t PausedMs();    // time spent in the backend's pause
// Replies queued but never put on the line.
std::size_t UnservedReplies();

}  // namespace tavor32::port::memory
