// SPDX-License-Identifier: Apache-2.0
// The magnetic-stripe module's commands over answers the fuzzer makes: the
// clear sequence, the card read with its head, data, end mark, tail and
// final byte, and the card write with its answer, each answer awaited for
// up to 5 s and read byte by byte within 1 s.
#include "checks.h"
#include "link/link.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace tavor32::fuzz {

namespace {

namespace memport = tavor32::port::memory;

constexpr TimingClasses kModuleTiming{
    {0, kWaitFails, kShortWrites, 300, 1300, 4000, 6000, kEarly},
    {0, 0, 0, 0, 500, 1500, 2500, 0},
};
constexpr std::size_t kMaxChunks = 16;
const Bytes kClear{0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};
const Bytes kReadCommand{0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};
const Bytes kWriteHeader{0x1B, 0x25, 0x42, 0x1B, 0x74};
const Bytes kWriteTrailer{0x1D, 0x1B, 0x5C, 0x1B, 0x6A};
const Bytes kReadTail{0x1C, 0x1B, 0x54, 0x72};
const Bytes kWriteAnswer{0x1B, 0x54, 0x72};
constexpr std::size_t kReadPositions = 60;

// The module as the protocol defines it, over the line model.
class ModuleModel {
 public:
  explicit ModuleModel(LineModel& line) : line_(line) {}

  int Send(const Bytes& bytes) {
    if (!open) return -6;
    std::size_t kept = 0;
    if (!line_.Write(bytes.size(), &kept)) return -12;
    if (kept != 0) writes_.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    return kept == bytes.size() ? 1 : -12;
  }

  // The answer wait: 1, -1 when nothing came within 5 s, -2 when the wait
  // failed, -6 on a closed link.
  int Wait() {
    if (!open) return -6;
    line_.Prepare(5000, 1000);
    return line_.AwaitFirst();
  }

  bool open = true;

  // Reads into `target`; a byte that does not come leaves it as it was.
  bool Read(std::uint8_t* target) {
    std::uint8_t byte = 0;
    if (!line_.Read(&byte)) return false;
    *target = byte;
    return true;
  }

  int CardRead(Bytes& data, Bytes& count) {
    Send(kClear);
    Send(kReadCommand);
    const int waited = Wait();
    if (waited != 1) return waited;
    if (!Read(&data[0]) || !Read(&data[1])) return -12;
    if (data[0] != 0x1B || data[1] != 0x73) return -12;
    std::size_t found = 0;
    for (;; ++found) {
      if (found == kReadPositions) return -3;
      if (!Read(&data[found])) return -12;
      if (data[found] == 0x3F) break;
    }
    count[0] = static_cast<std::uint8_t>(found);
    for (const std::uint8_t expected : kReadTail) {
      if (!Read(&data[found]) || data[found] != expected) return -12;
    }
    if (!Read(&data[found])) return -12;
    return data[found] == 0x70 ? 1 : -5;
  }

  int CardWrite(Bytes& data, std::uint8_t count) {
    Send(kClear);
    Send(kWriteHeader);
    Send(Bytes(data.begin(), data.begin() + count));
    Send(kWriteTrailer);
    const int waited = Wait();
    if (waited != 1) return waited;
    for (const std::uint8_t expected : kWriteAnswer) {
      if (!Read(&data[0]) || data[0] != expected) return -12;
    }
    if (!Read(&data[0])) return -12;
    return data[0] == 0x70 ? 1 : -5;
  }

  void Reopen() { line_.Reopen(); }

  const std::vector<Bytes>& Writes() const { return writes_; }

 private:
  LineModel& line_;
  std::vector<Bytes> writes_;
};

std::string RunCall(std::uint8_t selector, Input& in, ModuleModel& module) {
  switch (selector % 5) {
    case 3: {
      const int got = MG_CloseCommPort();
      module.open = false;
      return Join({CheckResultSet("MG_CloseCommPort", got, {1}), Compare("MG_CloseCommPort", got, 1)});
    }
    case 4: {
      const int got = MG_OpenCommPort(1);
      module.open = true;
      module.Reopen();
      return Join({CheckResultSet("MG_OpenCommPort", got, {1}), Compare("MG_OpenCommPort", got, 1)});
    }
    case 0: {
      const int got = MG_CLE();
      return Join({CheckResultSet("MG_CLE", got, {1, -6, -12}), Compare("MG_CLE", got, module.Send(kClear))});
    }
    case 1: {
      Bytes data = Pattern(kReadPositions, 0x2B);
      Bytes count{0xCC};
      GuardedBuffer data_buffer(data);
      GuardedBuffer count_buffer(count);
      const int got = MG_CardRead(data_buffer.Data(), count_buffer.Data());
      const int want = module.CardRead(data, count);
      return Join({CheckResultSet("MG_CardRead", got, {1, -1, -2, -3, -5, -6, -12}), Compare("MG_CardRead", got, want),
                   data_buffer.Check("data", data), count_buffer.Check("count", count)});
    }
    default: {
      const std::uint8_t count = in.Byte();
      Bytes data = in.Take(count);
      data.resize(count < 1 ? 1 : count);
      GuardedBuffer buffer(data);
      const int got = MG_CardWrite(buffer.Data(), count);
      const int want = module.CardWrite(data, count);
      return Join({CheckResultSet("MG_CardWrite", got, {1, -1, -2, -5, -6, -12}), Compare("MG_CardWrite", got, want),
                   buffer.Check("data", data)});
    }
  }
}

}  // namespace

std::string CheckMagstripe(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Each call's arguments come right after its selector; the calls run after
  // the line is set up, so they are read into a plan first.
  const std::vector<CallPlan> plans = TakeCallPlans(in);
  std::vector<Chunk> chunks;
  while (!in.Empty() && chunks.size() < kMaxChunks) {
    bool unused_flag = false;
    chunks.push_back(ReadChunk(in, kModuleTiming, &unused_flag));
  }

  memport::Reset();
  if (!QueueChunks(chunks)) return {};
  ClosesAtEnd closes;
  if (MG_OpenCommPort(1) != TAVOR32_OK) return "the memory port did not open";
  if (memport::Baud() != 9600) return "the module's port is not at 9600 baud";

  LineModel line(chunks, false);
  ModuleModel module(line);
  for (const CallPlan& plan : plans) {
    Input arguments(plan.arguments.data(), plan.arguments.size());
    const std::string failure = RunCall(plan.selector, arguments, module);
    if (!failure.empty()) return failure;
  }
  return Join({CheckWrites(module.Writes()), CheckReceives(line)});
}

}  // namespace tavor32::fuzz
