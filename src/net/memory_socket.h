// SPDX-License-Identifier: Apache-2.0
// Control of the memory socket layer (socket_memory.cpp): a serial server
// that lives in memory, for unit tests and fuzzing of the network backend.
// It serves scripted segments, records every byte the client sends, and
// keeps time on a virtual clock, so a time-out costs no real time: a wait
// that would block runs the clock on to its deadline instead.
//
// Segments are delivered in order. A segment is armed once the client has
// made `after_sends` sends (counted from the connection) and the segment
// before it has been read whole; it arrives `delay_ms` after it was armed.
// A receive takes what has arrived of the segment at the head, never more
// than one segment, so the client sees exactly the splits of the script.
// After a segment marked `close_after` has been read, the server has closed
// the connection. One connection exists per process; capacities are fixed
// (no heap).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::port::net::memory {

inline constexpr std::size_t kMaxSegments = 4096;
inline constexpr std::size_t kMaxServerBytes = 16384;
inline constexpr std::size_t kMaxSentBytes = 16384;

enum class ConnectFault {
  kNone,
  kRefused,  // the connection is refused at once
  kSilent,   // the connection never completes: the wait runs to its deadline
};

struct Segment {
  const std::uint8_t* bytes = nullptr;  // copied when queued
  std::size_t count = 0;
  std::size_t after_sends = 0;
  std::uint32_t delay_ms = 0;
  bool close_after = false;
};

// Forgets the script and the record; the clock goes back to 0.
void Reset();
void SetConnectFault(ConnectFault fault);
// False when the capacities are used up.
bool QueueSegment(const Segment& segment);

// The record.
std::uint64_t NowMs();
const std::uint8_t* SentBytes();
std::size_t SentCount();
std::size_t SendCount();
std::size_t ConnectCount();
bool IsConnected();
// The longest any single wait was allowed to last, in milliseconds.
std::uint64_t LongestWaitMs();
// Segments not yet read whole.
std::size_t UnreadSegments();

}  // namespace tavor32::port::net::memory
