// SPDX-License-Identifier: Apache-2.0
// Boundaries of the protocol as a device on the wire sees them, through the
// real library on the simulator's pty: exactly where a limit starts to apply,
// and how long the call takes there.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kDisableCode = 0x06;  // reply time-out 3 s: a wasted byte wait shows plainly
// The hunt for the 'S' of a reply reads at most this many other bytes.
constexpr int kHuntBound = 124;
// Well under one 3 s byte time-out.
const milliseconds kPrompt{1000};

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// `count` bytes that hold no 'S': every other byte value in turn.
Bytes JunkWithoutStart(int count) {
  Bytes junk;
  for (int i = 0; static_cast<int>(junk.size()) < count; ++i) {
    const auto byte = static_cast<uint8_t>(i);
    if (byte != 0x53) junk.push_back(byte);
  }
  return junk;
}

Bytes Then(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const Bytes kGoodReply{0x53, 0x01, 0x01, 0x01};

struct HuntCase {
  std::string name;
  Bytes line;  // everything the reader sends in answer
  int16_t result;
};

class HuntBoundTest : public UnpacedSimFixture, public ::testing::WithParamInterface<HuntCase> {};

// The hunt gives up once 124 bytes have come without an 'S': an 'S' after
// them is not looked for, and no further byte is waited for.
TEST_P(HuntBoundTest, ResultComesAtOnce) {
  OpenReader();
  sim().Script(kDisableCode, 1, Fault{FaultKind::kRaw, 0, GetParam().line});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_DisableChip(), GetParam().result);
  EXPECT_LT(Since(start), kPrompt);
  // Whatever the reader sent beyond the bound is gone before the next
  // exchange.
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Hunt, HuntBoundTest,
    ::testing::Values(HuntCase{"StartAfter123OtherBytesIsFound", Then(JunkWithoutStart(kHuntBound - 1), kGoodReply),
                               TAVOR32_OK},
                      HuntCase{"StartAfter124OtherBytesIsTooLate", Then(JunkWithoutStart(kHuntBound), kGoodReply),
                               TAVOR32_ERR_COMM},
                      HuntCase{"SilenceAfter124OtherBytesIsNotWaitedFor", JunkWithoutStart(kHuntBound),
                               TAVOR32_ERR_COMM}),
    [](const auto& info) { return info.param.name; });

}  // namespace
