// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets and the corpus replay share: reading a case from the
// fuzzer's bytes, guarded caller buffers, and an independent model of the
// served line and of the reply frame, against which every call is judged.
//
// A case is judged by running it through the library over the memory port,
// and running the same case through the model here, which is written from
// the protocol's rules and not from the library's code: the result, every
// byte the caller's buffers hold afterwards, the bytes on the wire, the time
// limits of every receive and the number of reads in it must all agree. A
// check that fails returns its reason; an empty string means the case passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavor32::fuzz {

using Bytes = std::vector<std::uint8_t>;

// The fuzzer's bytes, taken from the front; 0 once they are used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return used_ < size_ ? data_[used_++] : 0; }
  Bytes Take(std::size_t count);
  Bytes Rest();
  bool Empty() const { return used_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// One call of a case: which function (a selector byte) and its argument
// bytes. A case starts with its calls, one to four, read before the line is
// set up.
struct CallPlan {
  std::uint8_t selector;
  Bytes arguments;
};
std::vector<CallPlan> TakeCallPlans(Input& in);

// One reply as the device sends it (see memory_port.h for the timing).
struct Chunk {
  Bytes bytes;
  std::uint32_t start_delay_ms = 0;
  std::size_t stall_at = 0;
  std::uint32_t stall_ms = 0;
  bool hang_up = false;
  bool early = false;
  bool wait_fails = false;
  bool short_writes = false;
};

// How a case's header byte picks a chunk's timing.
struct TimingClasses {
  std::uint32_t start_delays_ms[8];  // or one of the kinds below
  std::uint32_t stalls_ms[8];        // 0: no stall
};
inline constexpr std::uint32_t kEarly = 0xFFFFFFFF;        // the reply goes out too early
inline constexpr std::uint32_t kWaitFails = 0xFFFFFFFE;    // the first-character wait fails
inline constexpr std::uint32_t kShortWrites = 0xFFFFFFFD;  // writes take half their bytes
// Sets the kind of start that `delay` names in `chunk`.
void SetStart(Chunk& chunk, std::uint32_t delay);

// A chunk: header byte (bits 0-2 start delay class, 3-5 stall class, 6 the
// caller's flag, 7 hang-up), a stall position byte when it stalls, a length
// byte, then that many bytes. `flag` receives bit 6.
Chunk ReadChunk(Input& in, const TimingClasses& timing, bool* flag);

// Serves `chunks` through the memory port, one per receive.
bool QueueChunks(const std::vector<Chunk>& chunks);

// The model of the served line, per receive or as one stream.
class LineModel {
 public:
  LineModel(std::vector<Chunk> chunks, bool stream);

  // A write of `count` bytes: false when the device is gone (nothing is
  // written); `kept` receives the bytes taken. A reply that goes out too
  // early is taken here and lost.
  bool Write(std::size_t count, std::size_t* kept);
  // A receive preparation with the first-character wait and read time-out it
  // sets.
  void Prepare(std::uint32_t first_wait_ms, std::uint32_t read_timeout_ms);
  // An open of the port: the device is back, nothing on the line yet (a
  // stream goes on where it was).
  void Reopen();
  // Time-outs applied later in the same receive.
  void SetReadTimeout(std::uint32_t ms);
  // The first-character wait: 1 when a character (or the hang-up) came, -1
  // when it timed out, -2 when the wait failed.
  int AwaitFirst();
  // A one-byte read within the read time-out in force.
  bool Read(std::uint8_t* byte);

  struct ReceiveRecord {
    std::uint32_t first_wait_ms;
    std::uint32_t read_timeout_ms;
    std::uint32_t last_read_timeout_ms;
    std::size_t reads;
  };
  const std::vector<ReceiveRecord>& Receives() const { return receives_; }

 private:
  std::vector<Chunk> chunks_;
  bool stream_;
  std::size_t next_ = 0;
  bool hung_ = false;
  // The receive in progress.
  const Chunk* current_ = nullptr;
  std::size_t position_ = 0;
  Bytes stream_bytes_;
  bool stream_hang_ = false;
  std::size_t stream_position_ = 0;
  std::uint32_t timeout_ms_ = 0;
  std::vector<ReceiveRecord> receives_;
};

// A caller's buffer with guard bytes on both sides (poisoned under
// AddressSanitizer, so a read or write into them stops the run at once).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const Bytes& content);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  std::uint8_t* Data() { return storage_.data() + kGuard; }
  // Empty when the guards are intact and the content is `expected`.
  std::string Check(const char* name, const Bytes& expected) const;

 private:
  static constexpr std::size_t kGuard = 32;
  static constexpr std::uint8_t kGuardByte = 0xA5;
  std::size_t size_;
  Bytes storage_;
};

// The reply frame: 'S', n, payload, sum. Received through the model as the
// protocol defines it: bytes before the first 'S' skipped (fewer than
// kHuntLimit of them), a length over 59 refused at once, each byte within the
// read time-out.
inline constexpr int kMaxReplyPayload = 59;
inline constexpr int kHuntLimit = 124;  // the hunt gives up once this many bytes came without an 'S'
struct FrameReceipt {
  std::int16_t result;  // 1, -2, -12
  Bytes stored;         // payload and sum as stored (on 1)
};
FrameReceipt ReceiveFrame(LineModel& line, std::uint32_t reply_timeout_ms);

// The request frame of `payload`.
Bytes RequestFrame(const Bytes& payload);
std::uint8_t Sum(const std::uint8_t* bytes, std::size_t count);
// A reader status byte's result: 1 for 1, otherwise -(s & 0x7F).
std::int16_t MapStatus(std::uint8_t status);

// Makes every reply frame in `bytes` carry a good sum, frames found as the
// receiver finds them, one after the other.
void FixFrameSums(Bytes& bytes);

// Compares the non-empty writes the memory port recorded with `expected`.
std::string CheckWrites(const std::vector<Bytes>& expected);
// Compares the receives the memory port recorded with the model's.
std::string CheckReceives(const LineModel& line);
// The result is one of `allowed`, or in [low, high] when low <= high.
std::string CheckResultSet(const char* function, int result, std::initializer_list<int> allowed, int low = 1,
                           int high = 0);

std::string Hex(const Bytes& bytes);
// "function returned got, expected want", or empty when they agree.
std::string Compare(const char* function, int got, int want);
// The first failure of `checks`, or empty.
std::string Join(std::initializer_list<std::string> checks);
// Recognisable buffer content, so that a byte written shows.
Bytes Pattern(std::size_t size, std::uint8_t seed);
// Closes the port link at the end of a case, whatever happens to it.
struct ClosesAtEnd {
  ~ClosesAtEnd();
};

// The targets: each runs one case and returns the first failed check.
std::string CheckFrameCommands(const std::uint8_t* data, std::size_t size);
std::string CheckFrameStream(const std::uint8_t* data, std::size_t size);
std::string CheckCardImage(const std::uint8_t* data, std::size_t size);
std::string CheckMagstripe(const std::uint8_t* data, std::size_t size);
std::string CheckHandleFace(const std::uint8_t* data, std::size_t size);
std::string CheckTelnetStream(const std::uint8_t* data, std::size_t size);

}  // namespace tavor32::fuzz
