// SPDX-License-Identifier: Apache-2.0
// The bytes a backend has taken from its device and not served yet: the
// backends that read whatever has arrived in one go (the Linux serial port,
// the network) keep them here and serve them one at a time. Beside them, the
// hint of a run of bytes still due back to back (Backend::expect_run), and
// when the last byte taken arrived, from which the moment to gather the run
// is reckoned (line_time.h).
//
// That moment is measured only when a wait woke for the byte itself; for
// bytes taken after a sleep of the gathering it is reckoned along the line's
// own time from the one measured before, never later than the read. So the
// estimate is never later than the byte, but for the one wake-up that
// measured it, and the gathering's wake-ups do not add up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/line_time.h"

namespace tavor32::port {

class ReadAhead {
 public:
  static constexpr std::size_t kBytes = 256;

  // Whether a byte is there to be served.
  bool Holds() const { return next_ < count_; }
  // The bytes held and not served yet.
  const std::uint8_t* Unserved() const { return bytes_ + next_; }
  std::size_t UnservedCount() const { return count_ - next_; }
  // The next byte; Holds() must be true.
  std::uint8_t Serve() {
    if (expected_ != 0) --expected_;
    return bytes_[next_++];
  }

  // Where bytes that arrive go, once what has been served is let go: `*room`
  // receives how many fit (0 when the buffer is full of unserved bytes).
  std::uint8_t* Room(std::size_t* room) {
    if (next_ == count_) next_ = count_ = 0;
    *room = kBytes - count_;
    return bytes_ + count_;
  }
  // `count` bytes went into Room() at `now_ns`, read as soon as a wait woke
  // for them: the last of them has just arrived. `all_there` tells whether
  // the read took all there was (it did not fill the room it had).
  void Took(std::size_t count, bool all_there, std::int64_t now_ns) {
    count_ += count;
    caught_up_ = all_there;
    if (count != 0) last_arrival_ns_ = now_ns;
  }
  // The same for a read after a sleep of the gathering: the bytes came back
  // to back at `baud` after the last byte taken.
  void TookGathered(std::size_t count, bool all_there, std::int64_t now_ns, std::uint32_t baud) {
    count_ += count;
    caught_up_ = all_there;
    if (count == 0) return;
    const std::int64_t due = last_arrival_ns_ + LineTimeNs(count, baud);
    last_arrival_ns_ = due < now_ns ? due : now_ns;
  }
  // Whether a byte may have arrived by `now_ns` that is not taken yet: the
  // last read filled its room (a device that delivers faster than the line,
  // or in bursts), or the next byte of the run is due by now.
  bool MayHaveMore(std::int64_t now_ns, std::uint32_t baud) const {
    return !caught_up_ || now_ns >= last_arrival_ns_ + LineTimeNs(1, baud);
  }

  // Throws away the bytes held; the hint of a run stays.
  void Drop() { next_ = count_ = 0; }
  // A purge: the bytes and the hint go.
  void Forget() {
    Drop();
    expected_ = 0;
  }

  void Expect(std::size_t count) { expected_ = count; }
  // Whether the run still due is long enough to be gathered in one sleep.
  bool WorthGathering() const { return expected_ >= kShortestGatheredRun; }
  // When to wake for the run at `baud` (RunGatheredAtNs).
  std::int64_t GatherAtNs(std::uint32_t baud) const { return RunGatheredAtNs(last_arrival_ns_, expected_, baud); }

 private:
  std::size_t next_ = 0;      // first unserved byte
  std::size_t count_ = 0;     // bytes held
  std::size_t expected_ = 0;  // bytes still due back to back, from the next one served
  std::int64_t last_arrival_ns_ = 0;
  bool caught_up_ = false;  // the last read took all there was
  std::uint8_t bytes_[kBytes] = {};
};

}  // namespace tavor32::port
