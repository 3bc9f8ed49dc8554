// SPDX-License-Identifier: Apache-2.0
#include "checks.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "port/memory_port.h"
#include "tavor32.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call in the
// same condition.
#define TAVOR32_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVOR32_FUZZ_ASAN 1
#endif
#ifdef TAVOR32_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tavor32::fuzz {

namespace memport = tavor32::port::memory;

// May return fewer bytes than asked for: it stops where the input ends.
Bytes Input::Take(std::size_t count) {
  Bytes taken;
  while (taken.size() < count && !Empty()) taken.push_back(Byte());
  return taken;
}

Bytes Input::Rest() { return Take(size_ - used_); }

// Header bits 0-2 pick the start delay, 3-5 the stall, 6 is the caller's flag and 7 the hang-up:
// 0x8A means delay class 2, stall class 1 and a hang-up. A stall position follows only for a
// nonzero stall, then a length byte and the reply bytes. Changing the order of these reads changes
// what existing inputs mean.
Chunk ReadChunk(Input& in, const TimingClasses& timing, bool* flag) {
  Chunk chunk;
  const std::uint8_t header = in.Byte();
  SetStart(chunk, timing.start_delays_ms[header & 7]);
  chunk.stall_ms = timing.stalls_ms[(header >> 3) & 7];
  if (chunk.stall_ms != 0) chunk.stall_at = in.Byte();
  *flag = (header & 0x40) != 0;
  chunk.hang_up = (header & 0x80) != 0;
  chunk.bytes = in.Take(in.Byte());
  // Without a stall the position lies past the last byte, so no byte matches it.
  if (chunk.stall_ms == 0) chunk.stall_at = chunk.bytes.size();
  return chunk;
}

std::vector<CallPlan> TakeCallPlans(Input& in) {
  // The low two bits give one to four calls. Each plan takes one byte, then a length byte and that
  // many argument bytes, or fewer at the end of the input.
  const int calls = 1 + (in.Byte() & 3);
  std::vector<CallPlan> plans;
  for (int i = 0; i < calls; ++i) {
    CallPlan plan{in.Byte(), {}};
    plan.arguments = in.Take(in.Byte());
    plans.push_back(std::move(plan));
  }
  return plans;
}

// A delay is either a time in milliseconds or one of three markers. A marker sets its flag and
// leaves the delay at 0, so a marker's value must never double as a real delay.
void SetStart(Chunk& chunk, std::uint32_t delay) {
  chunk.early = delay == kEarly;
  chunk.wait_fails = delay == kWaitFails;
  chunk.short_writes = delay == kShortWrites;
  chunk.start_delay_ms = chunk.early || chunk.wait_fails || chunk.short_writes ? 0 : delay;
}

// Queues the replies in the order LineModel will take them. It stops at the first one the port
// refuses, with the earlier ones still queued; CheckCardImage then ends the run without a finding.
bool QueueChunks(const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks) {
    memport::Reply reply;
    // This points into the chunk's own storage; nothing is copied here.
    reply.bytes = chunk.bytes.data();
    reply.count = chunk.bytes.size();
    reply.start_delay_ms = chunk.start_delay_ms;
    reply.stall_at = chunk.stall_at;
    reply.stall_ms = chunk.stall_ms;
    reply.hang_up_after = chunk.hang_up;
    reply.early = chunk.early;
    reply.wait_fails = chunk.wait_fails;
    reply.short_writes = chunk.short_writes;
    if (!memport::QueueReply(reply)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The line model. Per receive: a receive takes the next reply; byte 0 comes
// after the start delay (plus the stall when the stall is at 0), byte k > 0
// comes with no gap, except the stalled byte, which comes `stall_ms` after
// the one before it. A read takes its byte if that gap is within the read
// time-out. Past the last byte the line is silent, or the device is gone if
// the reply ends in a hang-up; a reply that ends in a hang-up leaves the
// device gone once the host moves on, whether or not it read every byte.

LineModel::LineModel(std::vector<Chunk> chunks, bool stream) : chunks_(std::move(chunks)), stream_(stream) {
  // In stream mode only the first chunk counts, and only its bytes and hang-up; its delays and
  // stalls are ignored.
  if (stream_ && !chunks_.empty()) {
    stream_bytes_ = chunks_[0].bytes;
    stream_hang_ = chunks_[0].hang_up;
  }
}

bool LineModel::Write(std::size_t count, std::size_t* kept) {
  *kept = 0;
  // The host moves on by writing, so a hang-up at the end of the previous reply takes effect now
  // and this write fails.
  if (!stream_ && current_ != nullptr && current_->hang_up) hung_ = true;
  if (!stream_) current_ = nullptr;
  if (hung_) return false;
  // This only looks at the next reply without taking it. A host that gives up after a short write
  // and tries again is cut short again. Half is rounded down: 5 bytes keep 2, and the call still
  // returns true, so callers must compare the count.
  const bool short_writes = !stream_ && next_ < chunks_.size() && chunks_[next_].short_writes;
  *kept = short_writes ? count / 2 : count;
  if (!stream_ && next_ < chunks_.size() && chunks_[next_].early) {
    // Out before the host is ready: the purge that comes next throws it away.
    if (chunks_[next_].hang_up) hung_ = true;
    ++next_;
  }
  return true;
}

void LineModel::Prepare(std::uint32_t first_wait_ms, std::uint32_t read_timeout_ms) {
  // The receive is recorded even when the device is gone, because CheckReceives compares the
  // number of preparations.
  receives_.push_back(ReceiveRecord{first_wait_ms, read_timeout_ms, read_timeout_ms, 0});
  timeout_ms_ = read_timeout_ms;
  if (stream_) return;
  if (current_ != nullptr && current_->hang_up) hung_ = true;
  current_ = nullptr;
  position_ = 0;
  // Once the device is gone no reply is used up; it stays next in line until after a Reopen.
  if (!hung_ && next_ < chunks_.size()) current_ = &chunks_[next_++];
}

void LineModel::Reopen() {
  hung_ = false;
  // Forgetting the current reply keeps its hang-up from ending the new connection at the next
  // write. The queue position and the receive records carry on.
  if (!stream_) current_ = nullptr;
}

void LineModel::SetReadTimeout(std::uint32_t ms) {
  timeout_ms_ = ms;
  // Only the last time-out changes, so the record keeps both: a preparation with 1000 ms and a
  // later switch to 30000 ms is compared as 1000/30000.
  if (!receives_.empty()) receives_.back().last_read_timeout_ms = ms;
}

// Returns 1 when a read is worth trying, -1 when the time runs out and -2 when the wait itself
// fails. A hang-up also gives 1, and the read after it fails. Prepare must have run first, since
// the wait comes from the last record.
int LineModel::AwaitFirst() {
  const std::uint32_t wait = receives_.back().first_wait_ms;
  if (hung_) return 1;
  if (stream_) {
    if (stream_position_ < stream_bytes_.size()) return 1;
    if (stream_hang_) hung_ = true;
    return stream_hang_ ? 1 : -1;
  }
  if (current_ == nullptr) return -1;
  // An empty reply with a hang-up wakes the host only if it comes within the wait. This goes
  // before the failing wait, so the hang-up wins when both are set.
  if (current_->bytes.empty() && current_->hang_up && current_->start_delay_ms <= wait) {
    hung_ = true;
    return 1;
  }
  if (current_->wait_fails) return -2;
  if (current_->bytes.empty()) return -1;
  // A delay of 300 ms is within a 1000 ms wait, but with a 1500 ms stall at byte 0 the first byte
  // comes at 1800 ms, too late. Arriving exactly at the limit still counts as in time.
  const std::uint32_t first = current_->start_delay_ms + (current_->stall_at == 0 ? current_->stall_ms : 0);
  return first <= wait ? 1 : -1;
}

bool LineModel::Read(std::uint8_t* byte) {
  // Failed reads count too, because CheckReceives compares how often the code tried.
  ++receives_.back().reads;
  if (hung_) return false;
  if (stream_) {
    if (stream_position_ < stream_bytes_.size()) {
      *byte = stream_bytes_[stream_position_++];
      return true;
    }
    if (stream_hang_) hung_ = true;
    return false;
  }
  if (current_ == nullptr) return false;
  // Running out of bytes is a time-out or, after a hang-up, the loss of the device, which makes
  // the next Write fail until Reopen.
  if (position_ >= current_->bytes.size()) {
    if (current_->hang_up) hung_ = true;
    return false;
  }
  // Reads come only after the first-character wait has seen byte 0 arrive.
  if (position_ > 0 && position_ == current_->stall_at && current_->stall_ms > timeout_ms_) return false;
  *byte = current_->bytes[position_++];
  return true;
}

// ---------------------------------------------------------------------------

GuardedBuffer::GuardedBuffer(const Bytes& content) : size_(content.size()), storage_(content.size() + 2 * kGuard, kGuardByte) {
  // The buffer starts with known content, so Check can also tell whether bytes the call should
  // leave alone were changed.
  for (std::size_t i = 0; i < size_; ++i) storage_[kGuard + i] = content[i];
#ifdef TAVOR32_FUZZ_ASAN
  // Poisoning catches reads of the guards as well, which comparing guard bytes afterwards can't
  // show.
  ASAN_POISON_MEMORY_REGION(storage_.data(), kGuard);
  ASAN_POISON_MEMORY_REGION(storage_.data() + kGuard + size_, kGuard);
#endif
}

GuardedBuffer::~GuardedBuffer() {
#ifdef TAVOR32_FUZZ_ASAN
  // The poison has to go before the vector gives its memory back, or a later user of that memory
  // would trip over it.
  ASAN_UNPOISON_MEMORY_REGION(storage_.data(), storage_.size());
#endif
}

std::string GuardedBuffer::Check(const char* name, const Bytes& expected) const {
#ifndef TAVOR32_FUZZ_ASAN
  // Under AddressSanitizer a touch of a guard has already stopped the run.
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (storage_[i] != kGuardByte) return std::string(name) + ": written before its start";
    if (storage_[kGuard + size_ + i] != kGuardByte) return std::string(name) + ": written beyond its documented size";
  }
#endif
  // The whole buffer is compared, so a wrong byte after a failed call is reported as well as one
  // after a good call.
  const Bytes content(storage_.begin() + kGuard, storage_.begin() + static_cast<std::ptrdiff_t>(kGuard + size_));
  if (content != expected) return std::string(name) + ": holds " + Hex(content) + ", expected " + Hex(expected);
  return {};
}

// ---------------------------------------------------------------------------

std::uint8_t Sum(const std::uint8_t* bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  // Only the low byte is kept: FF and 02 add up to 101 and give 01. No bytes give 0.
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// Status 1 stays 1. Anything else loses its top bit and turns negative: 0x8C gives -12, 0x81 gives
// -1, and 0 stays 0.
std::int16_t MapStatus(std::uint8_t status) {
  if (status == 1) return 1;
  return static_cast<std::int16_t>(-(status & 0x7F));
}

// Start byte, length, payload, then the sum of the payload alone: the payload 09 becomes 53 01 09
// 09. The length is a single byte, so a payload must not exceed 255 bytes.
Bytes RequestFrame(const Bytes& payload) {
  Bytes frame(payload.size() + 3);
  frame[0] = 0x53;
  frame[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  frame.back() = Sum(payload.data(), payload.size());
  return frame;
}

// On success the returned bytes are the payload with its sum still at the end; on failure they are
// empty.
FrameReceipt ReceiveFrame(LineModel& line, std::uint32_t reply_timeout_ms) {
  constexpr std::uint32_t kFirstCharacterWaitMs = 1000;
  line.Prepare(kFirstCharacterWaitMs, reply_timeout_ms);
  // Silence and a failed wait both give -2. A hang-up passes this test and fails in the first
  // read, so it gives -12.
  if (line.AwaitFirst() != 1) return {-2, {}};
  std::uint8_t byte = 0;
  for (int junk = 0;;) {
    if (!line.Read(&byte)) return {-12, {}};
    if (byte == 0x53) break;
    // The limit counts bytes other than the start byte; the one that reaches it ends the hunt
    // without a further read.
    if (++junk == kHuntLimit) return {-12, {}};
  }
  std::uint8_t length = 0;
  if (!line.Read(&length)) return {-12, {}};
  // An oversized length is refused before any payload byte is read, which keeps the read count in
  // step with the expected one.
  if (length > kMaxReplyPayload) return {-12, {}};
  Bytes stored;
  // One more round than the length, to fetch the sum. With length 0 that single byte must be 0.
  for (int i = 0; i <= length; ++i) {
    if (!line.Read(&byte)) return {-12, {}};
    stored.push_back(byte);
  }
  if (Sum(stored.data(), length) != stored[length]) return {-12, {}};
  return {1, stored};
}

// Puts the right sum into each complete frame so that fuzzed bytes get past the sum check, finding
// frames the way ReceiveFrame does. In 00 53 02 10 20 FF the last byte becomes 30. The size never
// changes.
void FixFrameSums(Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t junk = 0;
    while (at < bytes.size() && bytes[at] != 0x53 && junk < static_cast<std::size_t>(kHuntLimit)) {
      ++at;
      ++junk;
    }
    if (at >= bytes.size() || junk >= static_cast<std::size_t>(kHuntLimit)) return;
    if (at + 1 >= bytes.size()) return;
    const std::size_t length = bytes[at + 1];
    if (length > static_cast<std::size_t>(kMaxReplyPayload)) {
      // ReceiveFrame gives up after the start byte and the length, so the search goes on right
      // behind those two.
      at += 2;
      continue;
    }
    const std::size_t sum_at = at + 2 + length;
    // The frame is cut off before its sum, so there is nothing to correct.
    if (sum_at >= bytes.size()) return;
    bytes[sum_at] = Sum(&bytes[at + 2], length);
    at = sum_at + 1;
  }
}

std::string CheckWrites(const std::vector<Bytes>& expected) {
  std::vector<Bytes> seen;
  for (std::size_t i = 0; i < memport::WriteCount(); ++i) {
    const memport::WriteRecord write = memport::WriteAt(i);
    // Writes that kept no bytes are left out, as the card image model leaves them out of its list.
    // The rest must match write by write: the same bytes split differently are a failure.
    if (write.count == 0) continue;
    seen.emplace_back(memport::WrittenBytes() + write.offset, memport::WrittenBytes() + write.offset + write.count);
  }
  if (seen == expected) return {};
  std::string text = "writes on the wire:";
  for (const Bytes& write : seen) text += " [" + Hex(write) + "]";
  text += "; expected:";
  for (const Bytes& write : expected) text += " [" + Hex(write) + "]";
  return text;
}

std::string CheckReceives(const LineModel& line) {
  const auto& expected = line.Receives();
  // The counts must agree first, because the loop uses the same index on both sides. Only the
  // first difference is reported.
  if (memport::ReceiveCount() != expected.size()) {
    return "receives: " + std::to_string(memport::ReceiveCount()) + ", expected " + std::to_string(expected.size());
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const memport::ReceiveRecord seen = memport::ReceiveAt(i);
    const auto& want = expected[i];
    const std::string at = "receive " + std::to_string(i) + ": ";
    if (seen.first_wait_ms != want.first_wait_ms) {
      return at + "first-character wait " + std::to_string(seen.first_wait_ms) + " ms, expected " +
             std::to_string(want.first_wait_ms);
    }
    if (seen.read_timeout_ms != want.read_timeout_ms || seen.last_read_timeout_ms != want.last_read_timeout_ms) {
      return at + "read time-outs " + std::to_string(seen.read_timeout_ms) + "/" +
             std::to_string(seen.last_read_timeout_ms) + " ms, expected " + std::to_string(want.read_timeout_ms) +
             "/" + std::to_string(want.last_read_timeout_ms);
    }
    // A different number of reads shows code that stops early or reads too far, even when its
    // result is right.
    if (seen.reads != want.reads) {
      return at + std::to_string(seen.reads) + " reads, expected " + std::to_string(want.reads);
    }
  }
  if (memport::UnpreparedReads() != 0) return "reads outside a receive preparation";
  if (memport::MisdirectedCalls() != 0) return "port calls on a handle that is not the open port";
  return {};
}

std::string CheckResultSet(const char* function, int result, std::initializer_list<int> allowed, int low, int high) {
  for (const int code : allowed) {
    if (result == code) return {};
  }
  // The range is optional: a low bound above the high one switches it off.
  if (low <= high && result >= low && result <= high) return {};
  return std::string(function) + " returned " + std::to_string(result) + ", not one of its documented results";
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  // Room for a space, two digits and the terminating zero.
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += two;
  }
  return text;
}

std::string Compare(const char* function, int got, int want) {
  if (got == want) return {};
  return std::string(function) + " returned " + std::to_string(got) + ", expected " + std::to_string(want);
}

// The checks have all been evaluated by the time this runs; their order only decides which failure
// is reported.
std::string Join(std::initializer_list<std::string> checks) {
  for (const std::string& check : checks) {
    if (!check.empty()) return check;
  }
  return {};
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Seed 3C gives 3C, 4D, 5E and so on, wrapping at 256. The step is odd, so a value comes back
  // only after 256 bytes and shifted data shows up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 0x11 * i);
  return bytes;
}

// Declared before the port is opened in CheckCardImage, it closes the port on the early returns as
// well.
ClosesAtEnd::~ClosesAtEnd() { AT88RF256_12_CloseCommPort(); }

}  // namespace tavor32::fuzz
