// SPDX-License-Identifier: Apache-2.0
// AT88RF256-12 protection and configuration through the library on the
// simulator's line: the request bytes with their fixed and filler bytes, the
// reader status mapping, one exchange for every command but the password
// write, and the password write's second attempt after a failed reply.
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tag_test_support.h"
#include "tavor32.h"

namespace {

using namespace tagtest;
using tavor32::sim::DeviceState;

// Runs the AT88RF256_12 protection calls against a simulated reader and checks both ends: the
// result the caller gets and the frames the simulator received. A typical test opens the reader,
// scripts a fault if it needs one, makes the call and compares RequestBytes() with the expected
// frames. Faults must be scripted before the call, which returns only once its exchange is over.
// Four commands send one request whatever comes back; the password write may repeat its own, and
// its faults are keyed by 0x05, the first byte of its payload.
constexpr int kWritePasswordCode = 0x05;

class ProtectionTest : public TagFixture {
};

// ---------------------------------------------------------------------------
// Request bytes

struct RequestCase {
  std::string name;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case by its name;
  // without it a failure message would show the struct as raw bytes.
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t()> call;
  // The whole frame as it goes out: 0x53, the length of the payload, the payload, then the sum of
  // the payload bytes modulo 256.
  Bytes request;
};

class ProtectionRequestTest : public ProtectionTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ProtectionRequestTest, SendsExactlyThisFrameOnce) {
  OpenReader();
  // The tag's password is what CheckPassword presents below.
  sim().Edit([](DeviceState& state) { state.at88.password = {0x00, 0x00, 0x00, 0x00}; });
  EXPECT_EQ(GetParam().call(), TAVOR32_OK);
  // Comparing with a list of one also fails if the call repeats its request or if opening the
  // reader sends one of its own.
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>{GetParam().request});
}

const uint8_t kZeros[4] = {0x00, 0x00, 0x00, 0x00};
// 0xFF and 0x80 would turn negative if handled as signed bytes, and 0x53 is also the byte that
// opens a frame, yet it has to go out as it is. The configuration write takes only the first
// three.
const uint8_t kHighs[4] = {0xFF, 0x80, 0x53, 0x7F};

// Frames spelled out in full check the length and sum without help from Frame. For lock byte 0x00,
// bit 7 is set to give 0x80 and three 0x55 fillers follow: 0x03 + 0x0C + 0x80 + 3 * 0x55 = 0x18E,
// so 0x8E is sent. The length 0x06 counts the payload alone, not the leading 0x53, itself or the
// sum.
INSTANTIATE_TEST_SUITE_P(
    Protection, ProtectionRequestTest,
    ::testing::Values(
        RequestCase{"LockByte00GetsBit7", [] { return AT88RF256_12_WriteLockByte(0x00); },
                    {0x53, 0x06, 0x03, 0x0C, 0x80, 0x55, 0x55, 0x55, 0x8E}},
        RequestCase{"LockByte7F", [] { return AT88RF256_12_WriteLockByte(0x7F); },
                    Frame({0x03, 0x0C, 0xFF, 0x55, 0x55, 0x55})},
        RequestCase{"LockByteFFSendsTheSameAs7F", [] { return AT88RF256_12_WriteLockByte(0xFF); },
                    Frame({0x03, 0x0C, 0xFF, 0x55, 0x55, 0x55})},
        RequestCase{"LockByte12", [] { return AT88RF256_12_WriteLockByte(0x12); },
                    Frame({0x03, 0x0C, 0x92, 0x55, 0x55, 0x55})},
        RequestCase{"ConfigurationFillerBeforeTheThreeBytes",
                    [] {
                      // Three different values show a swapped order, which the zeros case cannot.
                      // Here the filler comes before the data, while in the lock request it comes
                      // after. The sum is 0x2BB, sent as 0xBB.
                      const uint8_t config[3] = {0xA1, 0xB2, 0xC3};
                      return AT88RF256_12_WriteConfigurationBits(config);
                    },
                    {0x53, 0x06, 0x04, 0x4C, 0x55, 0xA1, 0xB2, 0xC3, 0xBB}},
        RequestCase{"ConfigurationZeros", [] { return AT88RF256_12_WriteConfigurationBits(kZeros); },
                    Frame({0x04, 0x4C, 0x55, 0x00, 0x00, 0x00})},
        RequestCase{"WritePassword",
                    [] {
                      const uint8_t password[4] = {0x12, 0x34, 0x56, 0x78};
                      return AT88RF256_12_WritePassword(password);
                    },
                    {0x53, 0x06, 0x05, 0x1C, 0x12, 0x34, 0x56, 0x78, 0x35}},
        RequestCase{"WritePasswordZeros", [] { return AT88RF256_12_WritePassword(kZeros); },
                    Frame({0x05, 0x1C, 0x00, 0x00, 0x00, 0x00})},
        RequestCase{"WritePasswordHighBytes", [] { return AT88RF256_12_WritePassword(kHighs); },
                    Frame({0x05, 0x1C, 0xFF, 0x80, 0x53, 0x7F})},
        RequestCase{"DisableChip", [] { return AT88RF256_12_DisableChip(); }, {0x53, 0x02, 0x06, 0x60, 0x66}},
        RequestCase{"CheckPasswordZeros", [] { return AT88RF256_12_CheckPassword(kZeros); },
                    {0x53, 0x06, 0x07, 0x70, 0x00, 0x00, 0x00, 0x00, 0x77}}),
    [](const auto& info) { return info.param.name; });

// The order matters: the password check passes only because the write before it stored kHighs in
// the tag. ASSERT stops the test at the first failed step, as the later checks would then mean
// nothing.
TEST_F(ProtectionTest, BytesReachTheTagUnchanged) {
  OpenReader();
  const uint8_t config[3] = {0x00, 0x7E, 0xFF};
  ASSERT_EQ(AT88RF256_12_WriteLockByte(0x05), TAVOR32_OK);
  ASSERT_EQ(AT88RF256_12_WriteConfigurationBits(config), TAVOR32_OK);
  ASSERT_EQ(AT88RF256_12_WritePassword(kHighs), TAVOR32_OK);
  ASSERT_EQ(AT88RF256_12_CheckPassword(kHighs), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_CheckPassword(kZeros), -7) << "the tag's own answer to a wrong password";
  // Taken after the wrong password was presented, so it also shows that the refused check left the
  // stored password as it was. The lock byte reads 0x85 because 0x05 was sent with bit 7 set.
  const DeviceState state = sim().Snapshot();
  EXPECT_EQ(state.at88.lock, 0x85);
  EXPECT_EQ(state.at88.config, (std::array<uint8_t, 3>{0x00, 0x7E, 0xFF}));
  EXPECT_EQ(state.at88.password, (std::array<uint8_t, 4>{0xFF, 0x80, 0x53, 0x7F}));
}

// ---------------------------------------------------------------------------
// The single-exchange commands: status mapping and failures, one request

struct Command {
  std::string name;
  friend void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t()> call;
};

// WritePassword is left out because it sends a second request after a failed reply, which would
// break the count of one that SingleExchangeTest expects.
const std::vector<Command> kSingleExchangeCommands = {
    {"WriteLockByte", [] { return AT88RF256_12_WriteLockByte(0x01); }},
    {"WriteConfigurationBits", [] { return AT88RF256_12_WriteConfigurationBits(kHighs); }},
    {"DisableChip", [] { return AT88RF256_12_DisableChip(); }},
    {"CheckPassword", [] { return AT88RF256_12_CheckPassword(kZeros); }},
};

struct ReplyCase {
  std::string name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  Fault fault;
  int16_t result;
};

// A reply with a wrong sum gives -12 without regard to its status; the other cases carry a good
// frame whose status byte alone decides the result.
std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases = {{"BadSum", WrongSum(), -12}};
  for (const StatusCase& c : kStatusCases) cases.push_back({StatusName(c.status), StatusOnly(c.status), c.result});
  return cases;
}

class SingleExchangeTest : public ProtectionTest,
                           public ::testing::WithParamInterface<std::tuple<Command, ReplyCase>> {};

// Runs each of the four commands against each reply case.
TEST_P(SingleExchangeTest, OneRequestWhateverTheReply) {
  const auto& [command, reply] = GetParam();
  OpenReader();
  // Only the first request meets the fault. A command that tried again would get a normal answer,
  // so both the result and the count of requests would give it away.
  sim().Script(tavor32::sim::kAnyCommand, 1, reply.fault);
  EXPECT_EQ(command.call(), reply.result);
  EXPECT_EQ(RequestBytes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protection, SingleExchangeTest,
                         ::testing::Combine(::testing::ValuesIn(kSingleExchangeCommands),
                                            ::testing::ValuesIn(ReplyCases())),
                         [](const auto& info) {
                           // Joins both names, as in WriteLockByte_BadSum. A structured binding
                           // would not work here: its comma is outside parentheses, so the
                           // preprocessor would split the macro argument there.
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Silence is kept apart from the reply cases because it yields an error of the library's own, not
// a value mapped from a reply. The password write does try again in the same situation.
TEST_F(ProtectionTest, CheckPasswordWithNoReplyIsNotTriedAgain) {
  OpenReader();
  sim().Script(tavor32::sim::kAnyCommand, 1, Silence());
  EXPECT_EQ(AT88RF256_12_CheckPassword(kZeros), TAVOR32_ERR_NO_REPLY);
  EXPECT_EQ(RequestBytes().size(), 1u);
}

// ---------------------------------------------------------------------------
// WritePassword: a second attempt after a failed reply, none after a failed send

class WritePasswordAttemptTest : public ProtectionTest, public ::testing::WithParamInterface<TwoAttemptCase> {};

TEST_P(WritePasswordAttemptTest, ResultAndRequestsOnTheLine) {
  OpenReader();
  // The faults are used up in order by successive password writes, so the first entry meets the
  // first attempt and the next one the second.
  ScriptInOrder(sim(), kWritePasswordCode, GetParam().faults);
  const uint8_t password[4] = {0x31, 0x32, 0x33, 0x34};
  EXPECT_EQ(AT88RF256_12_WritePassword(password), GetParam().result);
  // Builds as many copies of one frame as the case expects, so a second attempt must repeat the
  // first byte for byte.
  EXPECT_EQ(RequestBytes(),
            std::vector<Bytes>(GetParam().requests, Frame({0x05, 0x1C, 0x31, 0x32, 0x33, 0x34})));
}

INSTANTIATE_TEST_SUITE_P(Protection, WritePasswordAttemptTest, ::testing::ValuesIn(TwoAttemptCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProtectionTest, WritePasswordWithNoFirstReplyMakesASecondAttempt) {
  OpenReader();
  // One silence only: the second attempt gets the simulator's normal answer, and the caller sees
  // success with no trace of the lost reply.
  sim().Script(kWritePasswordCode, 1, Silence());
  EXPECT_EQ(AT88RF256_12_WritePassword(kHighs), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>(2, Frame({0x05, 0x1C, 0xFF, 0x80, 0x53, 0x7F})));
}

// ---------------------------------------------------------------------------
// A closed port: every command gives -6 and nothing reaches the line

class ProtectionClosedPortTest : public ProtectionTest, public ::testing::WithParamInterface<Command> {};

// OpenReader is deliberately not called. The check is on received bytes, not on parsed requests,
// so a stray fragment would be noticed as well.
TEST_P(ProtectionClosedPortTest, NotOpen) {
  EXPECT_EQ(GetParam().call(), TAVOR32_ERR_NOT_OPEN);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

// Lists all five commands afresh, since kSingleExchangeCommands lacks the password write.
INSTANTIATE_TEST_SUITE_P(
    Protection, ProtectionClosedPortTest,
    ::testing::Values(Command{"WriteLockByte", [] { return AT88RF256_12_WriteLockByte(0x01); }},
                      Command{"WriteConfigurationBits", [] { return AT88RF256_12_WriteConfigurationBits(kZeros); }},
                      Command{"WritePassword", [] { return AT88RF256_12_WritePassword(kZeros); }},
                      Command{"DisableChip", [] { return AT88RF256_12_DisableChip(); }},
                      Command{"CheckPassword", [] { return AT88RF256_12_CheckPassword(kZeros); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
