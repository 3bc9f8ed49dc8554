// SPDX-License-Identifier: Apache-2.0
// The reply frame as the library receives it: the hunt for 'S', the length
// byte, the sum, and the time limits of the exchange.
#include <chrono>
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

constexpr uint8_t kDisableCode = 0x06;  // a command whose reply time-out is 3 s
constexpr uint8_t kBeepCode = 0x0B;     // a command whose reply time-out is 1 s

// The fault is scripted onto the reply to one beep. Result and duration are checked together, so
// the right result reached through the wrong wait still fails the case.
struct FrameCase {
  std::string name;
  Fault fault;
  int16_t result;
  milliseconds at_least;  // loose bounds on how long the call takes
  milliseconds at_most;
};

class ReplyFrameTest : public SimFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ReplyFrameTest, BeepGetsTheResultWithinItsTimeLimit) {
  OpenReader();
  // The second argument picks which coming request of that code gets the fault, so 1 spoils the
  // reply to the single beep sent below. It has to be scripted before that call.
  sim().Script(kBeepCode, 1, GetParam().fault);
  // Taken once the port is open, so the bounds cover the exchange alone.
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_Beep(1), GetParam().result);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_GE(took, GetParam().at_least);
  EXPECT_LE(took, GetParam().at_most);
}

// Well under the 1 s first-byte wait, so a case held to it cannot have sat through a time-out on
// the way to its result.
const milliseconds kPrompt{400};

// The sum covers the payload bytes alone: 53 01 81 81 has length 1, payload 0x81 and sum 0x81, and
// the status 0x81 becomes -(0x81 & 0x7F) = -1. With no payload the sum is 0, so 53 00 00 is a good
// frame. In 53 53 01 the second 0x53 is taken as a length of 83, over the limit of 59, and does
// not restart the hunt.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFrameTest,
    ::testing::Values(
        FrameCase{"JunkBeforeTheStartIsSkipped", Fault{FaultKind::kJunkBefore, 0, {0x00, 0xFF}}, 1, milliseconds{0},
                  kPrompt},
        FrameCase{"StatusFollowingJunkThatHoldsNoStart", Fault{FaultKind::kRaw, 0, {0x01, 0x02, 0x53, 0x01, 0x81, 0x81}},
                  -1, milliseconds{0}, kPrompt},
        FrameCase{"WrongSum", Fault{FaultKind::kWrongSum, 0, {}}, -12, milliseconds{0}, kPrompt},
        FrameCase{"EmptyPayloadWithZeroSumIsAGoodFrameGivingZero", Fault{FaultKind::kRaw, 0, {0x53, 0x00, 0x00}}, 0,
                  milliseconds{0}, kPrompt},
        FrameCase{"EmptyPayloadWithOtherSum", Fault{FaultKind::kRaw, 0, {0x53, 0x00, 0x01}}, -12, milliseconds{0},
                  kPrompt},
        FrameCase{"LengthByteOver59IsRefusedAtOnce", Fault{FaultKind::kLengthByte, 60, {}}, -12, milliseconds{0},
                  kPrompt},
        FrameCase{"LengthByte255IsRefusedAtOnce", Fault{FaultKind::kLengthByte, 255, {}}, -12, milliseconds{0},
                  kPrompt},
        FrameCase{"LengthByteThatIsAnS", Fault{FaultKind::kRaw, 0, {0x53, 0x53, 0x01}}, -12, milliseconds{0}, kPrompt},
        FrameCase{"FloodWithoutStartEndsTheHunt", Fault{FaultKind::kFlood, 5000, {}}, -12, milliseconds{0},
                  milliseconds{1500}},
        FrameCase{"SilenceGivesNoReplyAfterOneSecond", Fault{FaultKind::kSilence, 0, {}}, -2, milliseconds{990},
                  milliseconds{1800}},
        FrameCase{"ReplyBeforeTheHostIsReadyIsLost", Fault{FaultKind::kEarly, 0, {}}, -2, milliseconds{990},
                  milliseconds{1800}},
        FrameCase{"ReplyCutOffWaitsOneByteTimeOutThenFails", Fault{FaultKind::kCutOff, 3, {}}, -12,
                  milliseconds{990}, milliseconds{1800}},
        FrameCase{"LateStartWithinTheFirstSecondIsFine", Fault{FaultKind::kLate, 300, {}}, 1, milliseconds{290},
                  milliseconds{900}},
        FrameCase{"DeviceVanishingMidReplyFailsPromptly", Fault{FaultKind::kHangUp, 2, {}}, -12, milliseconds{0},
                  kPrompt}),
    [](const auto& info) { return info.param.name; });

class FrameTimingTest : public SimFixture {};

TEST_F(FrameTimingTest, ReplyStartingAfterOneSecondIsNoReplyEvenWithAThreeSecondTimeOut) {
  OpenReader();
  sim().Script(kDisableCode, 1, Fault{FaultKind::kLate, 1300, {}});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_DisableChip(), TAVOR32_ERR_NO_REPLY);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_GE(took, milliseconds{990});
  // The bound lies below the 1300 ms at which the reply starts, so the call must have given up
  // before any byte came.
  EXPECT_LE(took, milliseconds{1290});
}

TEST_F(FrameTimingTest, ReplyThatStopsAfterItsFirstByteFailsWhenTheReplyTimeOutRunsOut) {
  OpenReader();
  // Each byte after the first may take the command's reply time-out: 3 s for
  // the disable command, not the 1 s of the first-byte wait.
  sim().Script(kDisableCode, 1, Fault{FaultKind::kCutOff, 1, {}});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_DisableChip(), TAVOR32_ERR_COMM);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  // A byte wait of only 1 s would end far below this bound.
  EXPECT_GE(took, milliseconds{2900});
  EXPECT_LE(took, milliseconds{4000});
}

TEST_F(FrameTimingTest, RequestsOnlyGoOutWhenTheWholeFrameIsWritten) {
  OpenReader();
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_PowerOff(), TAVOR32_OK);
  // Each request is 'S', length 1, the code, and a sum equal to the code because that is the only
  // payload byte. No wait is needed before reading the record, since each call returned only after
  // its request was answered.
  EXPECT_EQ(sim().ReceivedBytes(), (Bytes{0x53, 0x01, 0x0C, 0x0C, 0x53, 0x01, 0x0D, 0x0D}));
}

}  // namespace
