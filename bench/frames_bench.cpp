// SPDX-License-Identifier: Apache-2.0
// The frame code alone, without I/O: building request frames and checking
// reply frames and the card image's sum, as the exchanges do it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "frames/frames.h"

namespace {

using tavor32::BuildRequestFrame;
using tavor32::FrameSum;

// Request payloads of three sizes: a beep, a CRC over 10 bytes, a TI write.
void BuildFrame(benchmark::State& state) {
  std::array<std::uint8_t, tavor32::kMaxRequestPayload> payload{};
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x20 + i);
  std::array<std::uint8_t, tavor32::kMaxRequestPayload + 3> frame{};
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    benchmark::DoNotOptimize(BuildRequestFrame(payload.data(), n, frame.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (n + 3));
}
BENCHMARK(BuildFrame)->Arg(2)->Arg(12)->Arg(16);

// A reply payload (status first) and its sum byte, as the receive leaves
// them in the frame buffer: the check the frame layer makes.
void CheckReply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::array<std::uint8_t, tavor32::kMaxReplyPayload + 1> reply{};
  reply[0] = tavor32::kReaderStatusOk;
  for (int i = 1; i < n; ++i) reply[i] = static_cast<std::uint8_t>(i * 13);
  reply[n] = FrameSum(reply.data(), n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reply.data());
    benchmark::DoNotOptimize(FrameSum(reply.data(), n) == reply[n]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (n + 1));
}
BENCHMARK(CheckReply)->Arg(1)->Arg(12)->Arg(59);

// The card image's 2048 bytes and their sum byte.
void CheckCardImage(benchmark::State& state) {
  std::array<std::uint8_t, 2049> image{};
  for (std::size_t i = 0; i < 2048; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  image[2048] = FrameSum(image.data(), 2048);
  for (auto _ : state) {
    benchmark::DoNotOptimize(image.data());
    benchmark::DoNotOptimize(FrameSum(image.data(), 2048) == image[2048]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2049);
}
BENCHMARK(CheckCardImage);

}  // namespace

BENCHMARK_MAIN();
