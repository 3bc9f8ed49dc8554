// SPDX-License-Identifier: Apache-2.0
// EM4100 code and the block commands behind Command57 through the library on
// the simulator's line: the request bytes, the mode check before anything
// else, the block number limit, success reported as 0, and what the caller's
// 4 bytes hold afterwards.
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tag_test_support.h"
#include "tavor32.h"

namespace {

using namespace tagtest;
using tavor32::sim::DeviceState;

constexpr int kEm4100Code = 0x23;
constexpr int kWriteBlockCode = 0x24;
constexpr int kReadBlockCode = 0x28;
constexpr uint8_t kWriteMode = 2;
constexpr uint8_t kReadMode = 3;

const Bytes kUntouched(6, kMarker);  // the caller's 4 bytes and two of margin

// Sets contents that differ from block to block, so that a reply taken from the wrong block shows.
class Em4100BlocksTest : public TagFixture {
 protected:
  void SetUp() override {
    TagFixture::SetUp();
    sim().Edit([](DeviceState& state) {
      // The code includes 0x53, the byte that starts a frame, and 0x00. Both must come through as
      // plain data.
      state.em4100_code = {0x01, 0x53, 0xFE, 0x00};
      for (uint8_t block = 0; block < state.blocks.size(); ++block) {
        // Block 5, for example, holds B5 11 22 05: its number appears in the first and in the last
        // byte.
        state.blocks[block] = {static_cast<uint8_t>(0xB0 | block), 0x11, 0x22, static_cast<uint8_t>(block)};
      }
    });
  }
};

// Repeats the formula used in SetUp, so the two must be changed together.
Bytes BlockContent(uint8_t block) { return {static_cast<uint8_t>(0xB0 | block), 0x11, 0x22, block}; }

// Expected buffer after a four-byte answer: the answer, then two markers that must not have been
// overwritten.
Bytes WithMargin(Bytes four) {
  four.insert(four.end(), {kMarker, kMarker});
  return four;
}

// ---------------------------------------------------------------------------
// Request bytes, results and the caller's bytes on success

struct RequestCase {
  std::string name;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  // Write cases put their data into the buffer themselves before they call the library.
  std::function<int16_t(uint8_t*)> call;  // gets a marker-filled 6-byte buffer
  int16_t result;
  Bytes request;
  Bytes buffer;  // afterwards
};

class Em4100BlocksRequestTest : public Em4100BlocksTest, public ::testing::WithParamInterface<RequestCase> {};

// Compares the whole list of requests with a list of one, so a repeated or additional frame fails
// as surely as a wrong byte.
TEST_P(Em4100BlocksRequestTest, SendsExactlyThisFrameOnce) {
  OpenReader();
  Bytes buffer = kUntouched;
  EXPECT_EQ(GetParam().call(buffer.data()), GetParam().result);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>{GetParam().request});
  EXPECT_EQ(buffer, GetParam().buffer);
}

// A frame is 0x53, a length, the command with its data, and their sum. For WriteBlock0 the length
// 06 counts 24 00 10 20 30 40, and these add up to C4. For ReadBlock7, 28 + 07 gives 2F.
INSTANTIATE_TEST_SUITE_P(
    Em4100Blocks, Em4100BlocksRequestTest,
    ::testing::Values(
        RequestCase{"Em4100ReadRom", [](uint8_t* b) { return EM4100_ReadRom(b); }, 1, {0x53, 0x01, 0x23, 0x23},
                    WithMargin({0x01, 0x53, 0xFE, 0x00})},
        RequestCase{"WriteBlock0",
                    [](uint8_t* b) {
                      b[0] = 0x10, b[1] = 0x20, b[2] = 0x30, b[3] = 0x40;
                      return Command57(0, 0, 0, 0, kWriteMode, 0, b);
                    },
                    0,
                    {0x53, 0x06, 0x24, 0x00, 0x10, 0x20, 0x30, 0x40, 0xC4},
                    WithMargin({0x10, 0x20, 0x30, 0x40})},
        RequestCase{"WriteBlock7",
                    [](uint8_t* b) {
                      // The data holds the frame's own start byte 0x53, as well as 00 and FF, and
                      // must be sent unchanged.
                      b[0] = 0x00, b[1] = 0xFF, b[2] = 0x53, b[3] = 0x00;
                      return Command57(1, 2, 3, 4, kWriteMode, 7, b);
                    },
                    0, Frame({0x24, 0x07, 0x00, 0xFF, 0x53, 0x00}), WithMargin({0x00, 0xFF, 0x53, 0x00})},
        RequestCase{"ReadBlock0", [](uint8_t* b) { return Command57(0, 0, 0, 0, kReadMode, 0, b); }, 0,
                    {0x53, 0x02, 0x28, 0x00, 0x28}, WithMargin(BlockContent(0))},
        RequestCase{"ReadBlock7", [](uint8_t* b) { return Command57(0, 0, 0, 0, kReadMode, 7, b); }, 0,
                    {0x53, 0x02, 0x28, 0x07, 0x2F}, WithMargin(BlockContent(7))},
        // Arguments 1 to 4 are read by neither mode.
        RequestCase{"ReadBlockIgnoresTheFirstFourArguments",
                    [](uint8_t* b) { return Command57(0xFFFFFFFF, 0x80000000, 0x12345678, 1, kReadMode, 5, b); }, 0,
                    Frame({0x28, 0x05}), WithMargin(BlockContent(5))}),
    [](const auto& info) { return info.param.name; });

TEST_F(Em4100BlocksTest, WrittenBlockReadsBack) {
  OpenReader();
  uint8_t written[4] = {0xCA, 0xFE, 0x00, 0x01};
  ASSERT_EQ(Command57(0, 0, 0, 0, kWriteMode, 3, written), TAVOR32_OK_ZERO);
  // The device is examined directly between the write and the read. A mistake made the same way in
  // both directions would otherwise cancel itself out.
  EXPECT_EQ(sim().Snapshot().blocks[3], (std::array<uint8_t, 4>{0xCA, 0xFE, 0x00, 0x01}));
  uint8_t read[4] = {kMarker, kMarker, kMarker, kMarker};
  ASSERT_EQ(Command57(0, 0, 0, 0, kReadMode, 3, read), TAVOR32_OK_ZERO);
  EXPECT_EQ(Bytes(read, read + 4), (Bytes{0xCA, 0xFE, 0x00, 0x01}));
}

// The first byte of each scripted reply is the status 0x01. Five or six data bytes follow, of
// which the caller gets four; the two margin bytes show that the rest is not copied.
TEST_F(Em4100BlocksTest, LongerRepliesGiveTheirFirstFourBytes) {
  OpenReader();
  sim().Script(kEm4100Code, 1, Reply({0x01, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
  sim().Script(kReadBlockCode, 1, Reply({0x01, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}));
  Bytes code = kUntouched;
  Bytes block = kUntouched;
  EXPECT_EQ(EM4100_ReadRom(code.data()), TAVOR32_OK);
  EXPECT_EQ(Command57(0, 0, 0, 0, kReadMode, 1, block.data()), TAVOR32_OK_ZERO);
  EXPECT_EQ(code, WithMargin({0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(block, WithMargin({0x1A, 0x1B, 0x1C, 0x1D}));
}

// ---------------------------------------------------------------------------
// Command57: the mode is looked at first, then the block number

struct RefusedCase {
  uint8_t mode;
  uint8_t block;
  int16_t result;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << "mode " << int{c.mode} << ", block " << int{c.block};
  }
};

class Command57RefusedTest : public Em4100BlocksTest, public ::testing::WithParamInterface<RefusedCase> {};

// Runs each refusal twice, before and after the port is opened. The same result both times shows
// that the arguments are checked before the port, since a valid call on a closed port gives
// TAVOR32_ERR_NOT_OPEN.
TEST_P(Command57RefusedTest, NothingSentNothingWrittenOpenOrClosed) {
  Bytes buffer = kUntouched;
  const auto [mode, block, result] = GetParam();
  EXPECT_EQ(Command57(0, 0, 0, 0, mode, block, buffer.data()), result) << "closed";
  OpenReader();
  EXPECT_EQ(Command57(7, 7, 7, 7, mode, block, buffer.data()), result) << "open";
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  // The buffer is shared by both calls, so neither of them may have written to it.
  EXPECT_EQ(buffer, kUntouched);
}

// Modes 2 and 3 are the valid ones and blocks end at 7, so 8 is the first number refused, with -8.
// An unknown mode gives -9 whatever the block number is.
INSTANTIATE_TEST_SUITE_P(Em4100Blocks, Command57RefusedTest,
                         ::testing::Values(RefusedCase{0, 0, -9}, RefusedCase{1, 3, -9}, RefusedCase{4, 0, -9},
                                           RefusedCase{255, 7, -9},
                                           // The mode is decided before the block number is examined.
                                           RefusedCase{0, 8, -9}, RefusedCase{1, 255, -9},
                                           RefusedCase{kWriteMode, 8, -8}, RefusedCase{kWriteMode, 255, -8},
                                           RefusedCase{kReadMode, 8, -8}, RefusedCase{kReadMode, 255, -8}),
                         [](const auto& info) {
                           // Each pair of mode and block may appear only once in the list, because
                           // together they form the test's name.
                           return "Mode" + std::to_string(info.param.mode) + "Block" +
                                  std::to_string(info.param.block);
                         });

// The null pointer comes with an invalid mode and a valid block, so the call must return on the
// mode alone.
TEST_F(Em4100BlocksTest, BadModeLooksAtNoPointer) {
  OpenReader();
  EXPECT_EQ(Command57(0, 0, 0, 0, 0, 0, nullptr), TAVOR32_ERR_MODE);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

// ---------------------------------------------------------------------------
// Reader status bytes: each command makes one exchange

struct Command {
  std::string name;
  friend void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
  // The command byte the simulator looks for when a test scripts a reply.
  int code;
  std::function<int16_t(uint8_t*)> call;
  // These commands need four data bytes after a good status, so a reply with the status alone has
  // a different expected result for them than for a write.
  bool takes_data;  // copies reply bytes to the caller on success
  // EM4100_ReadRom passes the reader's 1 on, while Command57 reports success as 0.
  int16_t success;  // its result for a reader status byte of 1
};

// Shared by the status, failure and closed-port tests. A command added here is run through all
// three, and its arguments must be valid so that the call gets as far as the port.
const std::vector<Command> kCommands = {
    {"Em4100ReadRom", kEm4100Code, [](uint8_t* b) { return EM4100_ReadRom(b); }, true, 1},
    {"WriteBlock", kWriteBlockCode, [](uint8_t* b) { return Command57(0, 0, 0, 0, kWriteMode, 2, b); }, false, 0},
    {"ReadBlock", kReadBlockCode, [](uint8_t* b) { return Command57(0, 0, 0, 0, kReadMode, 2, b); }, true, 0},
};

// Pairs each command with each status case, so a new entry in either list multiplies out by
// itself.
class Em4100BlocksStatusTest : public Em4100BlocksTest,
                               public ::testing::WithParamInterface<std::tuple<Command, StatusCase>> {};

TEST_P(Em4100BlocksStatusTest, ResultAndCallersBytes) {
  const auto& [command, status] = GetParam();
  OpenReader();
  // The scripted reply holds the status byte and no data, even for the commands that read.
  sim().Script(command.code, 1, StatusOnly(status.status));
  Bytes buffer = kUntouched;
  int16_t expected = command.takes_data ? ResultWithData(status) : status.result;
  // The shared status table writes success as 1. It is replaced by the command's own value, which
  // turns the expected result of WriteBlock into 0.
  if (expected == 1) expected = command.success;
  EXPECT_EQ(command.call(buffer.data()), expected);
  EXPECT_EQ(RequestBytes().size(), 1u);
  // Even a good status leaves the caller's bytes alone here, as no data came with it.
  EXPECT_EQ(buffer, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Em4100Blocks, Em4100BlocksStatusTest,
                         ::testing::Combine(::testing::ValuesIn(kCommands), ::testing::ValuesIn(kStatusCases)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + StatusName(std::get<1>(info.param).status);
                         });

struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  Command command;
  Fault fault;
  int16_t result;
};

// Three commands get a reply with a wrong sum, and the two that read also get one that is too
// short: five cases in all.
std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> cases;
  for (const Command& command : kCommands) {
    cases.push_back({command.name + "_BadSum", command, WrongSum(), -12});
    // A successful reply one byte short of the four data bytes.
    if (command.takes_data) {
      // The status is good but only three data bytes follow it. The caller must get an error and
      // not a partly filled buffer.
      cases.push_back({command.name + "_ShortByOne", command, Reply({0x01, 0x0A, 0x0B, 0x0C}), -12});
    }
  }
  return cases;
}

class Em4100BlocksFailureTest : public Em4100BlocksTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Em4100BlocksFailureTest, FailureAsItComesAndNothingWritten) {
  const FailureCase& failure = GetParam();
  OpenReader();
  sim().Script(failure.command.code, 1, failure.fault);
  Bytes buffer = kUntouched;
  EXPECT_EQ(failure.command.call(buffer.data()), failure.result);
  // A single request shows that a damaged reply is not followed by another attempt.
  EXPECT_EQ(RequestBytes().size(), 1u);
  EXPECT_EQ(buffer, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Em4100Blocks, Em4100BlocksFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Em4100BlocksTest, TagOutOfTheFieldIsTheReadersFailure) {
  // The EM4100 code and the blocks have separate presence flags, so both are cleared for the two
  // calls below.
  sim().Edit([](DeviceState& state) {
    state.em4100_present = false;
    state.blocks_present = false;
  });
  OpenReader();
  Bytes buffer = kUntouched;
  EXPECT_EQ(EM4100_ReadRom(buffer.data()), -3);
  EXPECT_EQ(Command57(0, 0, 0, 0, kReadMode, 0, buffer.data()), -3);
  EXPECT_EQ(buffer, kUntouched);
}

// Costs one second: the one silent reader of this family.
TEST_F(Em4100BlocksTest, ReadBlockWithNoReplyGivesNoReply) {
  OpenReader();
  // Only the next read is left unanswered. The library has to wait out its time-out, which makes
  // this test slow.
  sim().Script(kReadBlockCode, 1, Silence());
  Bytes buffer = kUntouched;
  EXPECT_EQ(Command57(0, 0, 0, 0, kReadMode, 0, buffer.data()), TAVOR32_ERR_NO_REPLY);
  EXPECT_EQ(buffer, kUntouched);
}

// ---------------------------------------------------------------------------
// A closed port

class Em4100BlocksClosedPortTest : public Em4100BlocksTest, public ::testing::WithParamInterface<Command> {};

// The port is deliberately not opened. The arguments are valid, so the mode and block checks pass
// and the closed port is what stops the call.
TEST_P(Em4100BlocksClosedPortTest, NotOpenAndNothingWritten) {
  Bytes buffer = kUntouched;
  EXPECT_EQ(GetParam().call(buffer.data()), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(buffer, kUntouched);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Em4100Blocks, Em4100BlocksClosedPortTest, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

}  // namespace
