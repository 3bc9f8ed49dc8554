// SPDX-License-Identifier: Apache-2.0
// The serial line's own time, as the backends that gather runs of bytes and
// bound their writes reckon it: 10 bits a byte (start bit, 8 data bits, stop
// bit) at the port's speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::port {

inline constexpr int kBitsPerByte = 10;
inline constexpr std::uint32_t kDefaultBaud = 2400;  // before a speed has been set
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The longest run of bytes gathered by one sleep: at 2400 baud its line time,
// about half a second, stays well inside every read time-out.
inline constexpr std::size_t kLongestGatheredRun = 128;
// Shorter runs save no wake-up: their last byte is waited for anyway, and
// the one before it would cost the gathering's own.
inline constexpr std::size_t kShortestGatheredRun = 3;

inline std::int64_t LineTimeNs(std::size_t bytes, std::uint32_t baud) {
  return static_cast<std::int64_t>(bytes) * kBitsPerByte * kNsPerSecond / (baud != 0 ? baud : kDefaultBaud);
}

// When to wake for a run of `expected` more bytes that the line delivers back
// to back after the byte that arrived at `last_arrival_ns`: once all but the
// run's last byte (of at most kLongestGatheredRun) should be there, half a
// byte after the one before it. Waking then costs one wake-up for the run,
// and the last byte is waited for as any byte is, so a wake-up up to half a
// byte late never delays the return. 0 when the run is too short to be worth
// a sleep.
inline std::int64_t RunGatheredAtNs(std::int64_t last_arrival_ns, std::size_t expected, std::uint32_t baud) {
  const std::size_t run = expected < kLongestGatheredRun ? expected : kLongestGatheredRun;
  if (run < kShortestGatheredRun) return 0;
  // Byte k of the run is due k byte times after the one that arrived last.
  return last_arrival_ns + (2 * static_cast<std::int64_t>(run) - 1) * LineTimeNs(1, baud) / 2;
}

}  // namespace tavor32::port
