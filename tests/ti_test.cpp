// SPDX-License-Identifier: Apache-2.0
// TI transponder commands through the library on the simulator's line: the
// request bytes, the echo check of a write, the reader's CRC with its count
// limit, the status mapping with what each pointer holds afterwards, and the
// attempt loop of TI0034_ReadRom with each of its exits.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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

// The codes serve both as keys for scripting replies and as the expected command sequence in the
// ReadRom tests. The request builders below spell the same bytes as literals, so a change of a
// code has to be made in both places.
constexpr uint8_t kTiWriteCode = 0x1E;
constexpr uint8_t kTiReadCode = 0x1F;
constexpr uint8_t kTiCrcCode = 0x20;
// The block length that a read stores, a write sends and ReadRom passes on to the CRC command.
// Test buffers add two bytes to it to catch a write past the end.
constexpr std::size_t kBlockBytes = 10;

// The tag's block in these tests: eight bytes and their CRC, so that the
// reader's CRC over all ten comes out zero.
const Bytes kTagBlock = [] {
  // Eight data bytes go in and ten come out, the last two being the CRC. ReadRom accepts a block
  // only when the reader's CRC over all ten bytes is 00 00, so the success cases depend on this
  // block carrying a matching CRC.
  const auto block = tavor32::sim::TiBlockWithCrc({0x54, 0x49, 0x30, 0x33, 0x34, 0x21, 0x00, 0xFE});
  return Bytes(block.begin(), block.end());
}();
// Two more blocks that the tests hand out through scripted replies.
const Bytes kBlockA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
// Differs from kBlockA in every byte, so a ReadRom case with two reads shows which of them filled
// the caller's buffer.
const Bytes kBlockB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

// Takes `head` by value and appends to that copy, so the shared constants passed in stay as they
// are and calls can be nested to build a payload from left to right.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A successful read reply: status, type byte, block.
Fault ReadReply(uint8_t type, const Bytes& block) { return Reply(Concat({0x01, type}, block)); }
// A CRC reply is three bytes: status 0x01, then the two result bytes in the order in which the
// caller's two pointers receive them.
Fault CrcReply(uint8_t first, uint8_t second) { return Reply({0x01, first, second}); }

// The payload is code, two fixed bytes, the ten of the block and three fixed bytes: 1 + 2 + 10 + 3
// = 16, which is the length byte 0x10 written out in the Write case of the request tests.
Bytes WriteRequest(const Bytes& block) { return Frame(Concat(Concat({0x1E, 0xBB, 0xEB}, block), {0x00, 0x03, 0x00})); }
// The payload carries its own count after the code, so n data bytes make a payload of n + 2. The
// cast holds for up to 255 bytes, and the library takes at most 16.
Bytes CrcRequest(const Bytes& data) { return Frame(Concat({0x20, static_cast<uint8_t>(data.size())}, data)); }
const Bytes kReadRequest = {0x53, 0x01, 0x1F, 0x1F};

// Puts a known tag in the simulator before each test: type byte 'R' and kTagBlock. An exchange
// that a test leaves unscripted is answered from this state, which is why the tables below can
// expect kTagBlock without naming a reply.
class TiTest : public TagFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the edit below works on the simulator the fixture
    // provides.
    TagFixture::SetUp();
    sim().Edit([](DeviceState& state) {
      // Copies without a bounds check, so the state's block must have room for all of kTagBlock.
      std::copy(kTagBlock.begin(), kTagBlock.end(), state.ti.block.begin());
      state.ti.type = 'R';
    });
  }
};

// What a call may write: a block with two bytes of margin, and two single bytes.
struct Outputs {
  // The two bytes beyond the block belong to no command's result. If they lose the marker, the
  // library wrote past the tenth byte.
  Bytes block = Bytes(kBlockBytes + 2, kMarker);
  uint8_t first = kMarker;
  uint8_t second = kMarker;
  // Compares with the marker, so a call that happened to store the marker value itself would pass
  // unseen. Scripted replies should therefore use other bytes.
  bool Untouched() const { return block == Bytes(kBlockBytes + 2, kMarker) && first == kMarker && second == kMarker; }
};

// ---------------------------------------------------------------------------
// Request bytes

struct RequestCase {
  // The name becomes part of the test's name, so within one suite it must be unique and hold only
  // letters, digits and underscores. PrintTo makes GoogleTest show it in place of a dump of the
  // whole struct.
  std::string name;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t(Outputs&)> call;
  std::vector<Bytes> requests;
};

// Adds the parameter to the existing fixture through WithParamInterface, because TestWithParam
// would bring in a second Test base class.
class TiRequestTest : public TiTest, public ::testing::WithParamInterface<RequestCase> {};

// Nothing is scripted, so the simulator answers by itself and the call must succeed. Comparing the
// whole list of frames also catches an extra request, a repeated one or a changed order.
TEST_P(TiRequestTest, SendsExactlyTheseFrames) {
  OpenReader();
  Outputs out;
  EXPECT_EQ(GetParam().call(out), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), GetParam().requests);
}

// Sixteen is the largest count the CRC command takes. The data includes 0x53, the byte that starts
// a frame, so the case also covers that value inside a payload.
const Bytes kSixteen = {0x00, 0x01, 0x53, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};

INSTANTIATE_TEST_SUITE_P(
    Ti, TiRequestTest,
    ::testing::Values(
        RequestCase{"Write",
                    [](Outputs& out) {
                      // The frame expected below is written out by hand, not built with
                      // WriteRequest. Its last byte is the sum of the payload modulo 256: 0x1E +
                      // 0xBB + 0xEB + 0x37 (1 to 10 added up) + 0x03 = 0x1FE, which leaves 0xFE.
                      // The start and length bytes are not part of the sum.
                      const uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                      return TI0036_Write(block, &out.first);
                    },
                    {{0x53, 0x10, 0x1E, 0xBB, 0xEB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x00, 0x03, 0x00, 0xFE}}},
        RequestCase{"Read", [](Outputs& out) { return TI0036_Read(out.block.data(), &out.first); }, {kReadRequest}},
        RequestCase{"CrcOfNothing",
                    [](Outputs& out) { return TI0036_CalCRC16(kSixteen.data(), 0, &out.first, &out.second); },
                    {{0x53, 0x02, 0x20, 0x00, 0x20}}},
        RequestCase{"CrcOfOneByte",
                    [](Outputs& out) { return TI0036_CalCRC16(kSixteen.data(), 1, &out.first, &out.second); },
                    {{0x53, 0x03, 0x20, 0x01, 0x00, 0x21}}},
        RequestCase{"CrcOfSixteenBytesIsAnEighteenBytePayload",
                    [](Outputs& out) { return TI0036_CalCRC16(kSixteen.data(), 16, &out.first, &out.second); },
                    {CrcRequest(kSixteen)}},
        RequestCase{"ReadRomIsAReadThenTheCrcOfTheBlock",
                    [](Outputs& out) { return TI0034_ReadRom(out.block.data(), 1); },
                    {kReadRequest, CrcRequest(kTagBlock)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TiTest, WriteReachesTheTagAndItsEchoAndTypeByteComeBack) {
  OpenReader();
  uint8_t reply_byte = kMarker;
  ASSERT_EQ(TI0036_Write(kBlockA.data(), &reply_byte), TAVOR32_OK);
  EXPECT_EQ(reply_byte, 'R');
  // Looks at the simulated tag itself, since a correct echo alone would not show that the block
  // was stored.
  const auto tag_block = sim().Snapshot().ti.block;
  EXPECT_EQ(Bytes(tag_block.begin(), tag_block.end()), kBlockA);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>{WriteRequest(kBlockA)});
}

TEST_F(TiTest, ReadHandsOutTheTypeByteAndTheBlock) {
  OpenReader();
  Outputs out;
  ASSERT_EQ(TI0036_Read(out.block.data(), &out.first), TAVOR32_OK);
  EXPECT_EQ(out.first, 'R');
  // Compares twelve bytes: the ten of the block and the two margin bytes, which must still hold
  // the marker.
  EXPECT_EQ(out.block, Concat(kTagBlock, {kMarker, kMarker}));
}

TEST_F(TiTest, ReadTakesAnyTypeByteAndTheFirstTwelveBytesOfALongerReply) {
  OpenReader();
  // The reply has 1 + 1 + 10 + 1 = 13 bytes, one more than a read uses, and the trailing 0x77 must
  // be dropped. Type byte 0x00 is accepted here; it is ReadRom that insists on 'R' and gives -4
  // for anything else.
  sim().Script(kTiReadCode, 1, Reply(Concat(Concat({0x01, 0x00}, kBlockA), {0x77})));
  Outputs out;
  ASSERT_EQ(TI0036_Read(out.block.data(), &out.first), TAVOR32_OK);
  EXPECT_EQ(out.first, 0x00);
  EXPECT_EQ(out.block, Concat(kBlockA, {kMarker, kMarker}));
}

// ---------------------------------------------------------------------------
// CRC: the count limit and the two result bytes in reply order

class CrcCountTest : public TiTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(CrcCountTest, CountAbove16IsRefusedBeforeSending) {
  // Large enough for the highest count tried, 255, so the pointer and count describe real memory
  // even if the limit were not enforced.
  const Bytes data(256, 0x11);
  Outputs out;
  // On a closed port a permitted count gives -6. Getting the range error here shows that the count
  // is checked before the port.
  EXPECT_EQ(TI0036_CalCRC16(data.data(), GetParam(), &out.first, &out.second), TAVOR32_ERR_RANGE) << "closed";
  OpenReader();
  EXPECT_EQ(TI0036_CalCRC16(data.data(), GetParam(), &out.first, &out.second), TAVOR32_ERR_RANGE) << "open";
  // Nothing may reach the line, neither from the refused call nor from opening the reader.
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  EXPECT_TRUE(out.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Ti, CrcCountTest, ::testing::Values(17, 18, 100, 255),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

struct CrcCase {
  std::string name;
  friend void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }
  Bytes data;
  // When empty, the simulator computes the CRC of `data` itself; otherwise this reply is sent
  // whatever the data is.
  std::optional<Fault> reply;
  uint8_t first;
  uint8_t second;
};

class CrcResultTest : public TiTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CrcResultTest, ResultBytesGoOutSeparatelyInReplyOrder) {
  OpenReader();
  // Has to be scripted before the call, as the reply is chosen when the request arrives.
  if (GetParam().reply) sim().Script(kTiCrcCode, 1, *GetParam().reply);
  Outputs out;
  const Bytes& data = GetParam().data;
  ASSERT_EQ(TI0036_CalCRC16(data.data(), static_cast<uint8_t>(data.size()), &out.first, &out.second), TAVOR32_OK);
  EXPECT_EQ(out.first, GetParam().first);
  EXPECT_EQ(out.second, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Ti, CrcResultTest,
    ::testing::Values(CrcCase{"ScriptedReply", {0x01, 0x02}, CrcReply(0xAB, 0xCD), 0xAB, 0xCD},
                      CrcCase{"CountZeroStillStoresBoth", {}, CrcReply(0x12, 0x34), 0x12, 0x34},
                      CrcCase{"LongerReplyGivesItsFirstTwo", {0x01}, Reply({0x01, 0x56, 0x78, 0x9A}), 0x56, 0x78},
                      // The simulated reader's CRC-16/KERMIT check value 0x2189, low byte first.
                      CrcCase{"ReaderCheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {}, 0x89, 0x21},
                      CrcCase{"BlockCarryingItsCrcGivesZeros", kTagBlock, {}, 0x00, 0x00}),
    [](const auto& info) { return info.param.name; });

TEST_F(TiTest, CrcOfNothingAcceptsANullDataPointer) {
  OpenReader();
  Outputs out;
  // With a count of zero there is no byte to read, so the null pointer is no error, and a request
  // with count 0 still goes out.
  EXPECT_EQ(TI0036_CalCRC16(nullptr, 0, &out.first, &out.second), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>{CrcRequest({})});
}

// ---------------------------------------------------------------------------
// Write, Read and CRC: one exchange each; on any failure nothing is written

struct Command {
  // One row for each single-exchange command, so that every failure below can be run against all
  // of them through the same call signature.
  std::string name;
  friend void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
  int code;
  std::function<int16_t(Outputs&)> call;
  Bytes short_reply;  // a successful reply one byte shorter than the command takes
};

// The same bytes as kBlockA. The short reply for Write echoes the first nine of them correctly, so
// that case can fail only by its length, with -12, and not by the echo compare, with -5.
const uint8_t kWriteBlock[10] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};

const std::vector<Command> kCommands = {
    {"Write", kTiWriteCode, [](Outputs& out) { return TI0036_Write(kWriteBlock, &out.first); },
     Concat({0x01, 'R'}, Bytes(kBlockA.begin(), kBlockA.end() - 1))},
    {"Read", kTiReadCode, [](Outputs& out) { return TI0036_Read(out.block.data(), &out.first); },
     Concat({0x01, 'R'}, Bytes(kBlockA.begin(), kBlockA.end() - 1))},
    {"Crc", kTiCrcCode, [](Outputs& out) { return TI0036_CalCRC16(kWriteBlock, 10, &out.first, &out.second); },
     {0x01, 0x00}},
};

struct ReplyCase {
  std::string name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  // A function of the command, not a finished fault, because the reply that is one byte short
  // differs by command: 11 bytes for Write and Read, 2 for the CRC.
  std::function<Fault(const Command&)> fault;
  int16_t result;
};

std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases = {
      {"BadSum", [](const Command&) { return WrongSum(); }, -12},
      {"ShortByOne", [](const Command& c) { return Reply(c.short_reply); }, -12},
  };
  for (const StatusCase& c : kStatusCases) {
    // The lambda is called long after this loop has ended, so it captures a copy of the status.
    const uint8_t status = c.status;
    cases.push_back({StatusName(status), [status](const Command&) { return StatusOnly(status); }, ResultWithData(c)});
  }
  return cases;
}

class TiFailureTest : public TiTest, public ::testing::WithParamInterface<std::tuple<Command, ReplyCase>> {};

// A single command does not retry: one failed exchange gives the result at once. The pointers keep
// their markers, so a caller may not rely on them after such a failure.
TEST_P(TiFailureTest, OneExchangeAndNothingWritten) {
  const auto& [command, reply] = GetParam();
  OpenReader();
  sim().Script(command.code, 1, reply.fault(command));
  Outputs out;
  EXPECT_EQ(command.call(out), reply.result);
  EXPECT_EQ(RequestBytes().size(), 1u);
  EXPECT_TRUE(out.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Ti, TiFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kCommands), ::testing::ValuesIn(ReplyCases())),
                         [](const auto& info) {
                           // Joins both names, for example Write_BadSum, which keeps each pair of
                           // the product unique.
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Write: the echo compare, and the byte handed out before it

struct EchoCase {
  std::string name;
  friend void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }
  Bytes reply;
  int16_t result;
  // Expected in the mismatch cases too: once the reply is well formed, its second byte is handed
  // out before the echo is compared, so a result of -5 still leaves it stored.
  uint8_t reply_byte;
};

// Changes the lowest bit of one byte: 0xA0 becomes 0xA1 at index 0, and 0xA9 becomes 0xA8 at index
// 9. Testing both ends shows that the compare covers the full ten bytes. `at` must be below the
// block's size.
Bytes Flipped(Bytes block, std::size_t at) {
  block[at] ^= 0x01;
  return block;
}

class TiEchoTest : public TiTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(TiEchoTest, EchoDecidesTheResult) {
  OpenReader();
  sim().Script(kTiWriteCode, 1, Reply(GetParam().reply));
  Bytes block = kBlockA;
  const Bytes before = block;
  uint8_t reply_byte = kMarker;
  EXPECT_EQ(TI0036_Write(block.data(), &reply_byte), GetParam().result);
  EXPECT_EQ(reply_byte, GetParam().reply_byte);
  // The caller's block is input only; an echo that differs must not be copied into it.
  EXPECT_EQ(block, before);
  EXPECT_EQ(RequestBytes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ti, TiEchoTest,
    ::testing::Values(EchoCase{"SameBlock", Concat({0x01, 0x52}, kBlockA), 1, 0x52},
                      EchoCase{"AnyByteBeforeTheEcho", Concat({0x01, 0x00}, kBlockA), 1, 0x00},
                      EchoCase{"LongerReply", Concat(Concat({0x01, 0x33}, kBlockA), {0x44}), 1, 0x33},
                      EchoCase{"FirstByteDiffers", Concat({0x01, 0x52}, Flipped(kBlockA, 0)), -5, 0x52},
                      EchoCase{"OnlyLastByteDiffers", Concat({0x01, 0x61}, Flipped(kBlockA, 9)), -5, 0x61},
                      EchoCase{"AnotherBlockEntirely", Concat({0x01, 0x52}, kBlockB), -5, 0x52}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// TI0034_ReadRom: the attempt loop and its exits

struct LoopCase {
  std::string name;
  friend void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }
  uint8_t attempts;
  // An empty entry, or a list shorter than the exchanges made, leaves that exchange to the
  // simulator's own answer, which here is a good read of kTagBlock or its zero CRC.
  std::vector<std::optional<Fault>> reads;  // for the 1st, 2nd, ... read exchange
  std::vector<std::optional<Fault>> crcs;   // for the 1st, 2nd, ... CRC exchange
  int16_t result;
  Bytes codes;  // command codes on the line, in order
  // Each good read stores its block before the type and the CRC are checked, so a failing call can
  // leave a block here. Only when no read succeeded does the marker remain.
  Bytes block;  // the caller's 10 bytes afterwards
};

const Bytes kNoBlock(kBlockBytes, kMarker);

// The rules the table pins down: a failed read or a nonzero CRC uses up an attempt and goes on; a
// wrong type byte, a failed CRC exchange or a read giving -6 ends the loop at once. Running out of
// attempts gives -3 whatever the last failure was. With two attempts and a nonzero CRC each time,
// the line carries R, C, R, C and the second block stays.
std::vector<LoopCase> LoopCases() {
  const uint8_t R = kTiReadCode;
  const uint8_t C = kTiCrcCode;
  // Both bytes are nonzero here. The cases with 01 00 and 00 01 show that either byte alone is
  // enough to reject a block.
  const Fault nonzero = CrcReply(0x12, 0x34);
  std::vector<LoopCase> cases = {
      {"ZeroAttemptsSendNothing", 0, {}, {}, -3, {}, kNoBlock},
      {"FirstAttemptSucceeds", 1, {}, {}, 1, {R, C}, kTagBlock},
      {"EveryReadFails", 3, {StatusOnly(0x81), StatusOnly(0x81), StatusOnly(0x81)}, {}, -3, {R, R, R}, kNoBlock},
      {"ReadBadSumGoesOn", 2, {WrongSum()}, {}, 1, {R, R, C}, kTagBlock},
      {"ReadTooShortGoesOn", 2, {Reply(Concat({0x01, 'R'}, Bytes(9, 0x00)))}, {}, 1, {R, R, C}, kTagBlock},
      {"LastAttemptSucceeds", 3, {StatusOnly(0x81), WrongSum()}, {}, 1, {R, R, R, C}, kTagBlock},
      {"WrongTypeEndsAtOnce", 3, {ReadReply('X', kBlockA)}, {}, -4, {R}, kBlockA},
      {"WrongTypeAfterAFailedRead", 3, {StatusOnly(0x81), ReadReply(0x00, kBlockA)}, {}, -4, {R, R}, kBlockA},
      {"CrcNeverZeroExhausts", 2, {ReadReply('R', kBlockA), ReadReply('R', kBlockB)}, {nonzero, nonzero}, -3,
       {R, C, R, C}, kBlockB},
      {"CrcFirstByteNonZeroGoesOn", 2, {}, {CrcReply(0x01, 0x00)}, 1, {R, C, R, C}, kTagBlock},
      {"CrcSecondByteNonZeroGoesOn", 2, {}, {CrcReply(0x00, 0x01)}, 1, {R, C, R, C}, kTagBlock},
      {"LastGoodBlockStaysAfterAFailedRead", 2, {ReadReply('R', kBlockA), StatusOnly(0x81)}, {nonzero}, -3,
       {R, C, R}, kBlockA},
      {"CrcBadSumEndsAtOnce", 3, {}, {WrongSum()}, -12, {R, C}, kTagBlock},
      {"CrcTooShortEndsAtOnce", 3, {}, {Reply({0x01, 0x00})}, -12, {R, C}, kTagBlock},
      {"ReadStatus06IsNotOpenAndEndsAtOnce", 3, {StatusOnly(0x06)}, {}, -6, {R}, kNoBlock},
      // Costs one second: a read with no reply goes on, and -2 is not passed on.
      {"SilentOnlyAttemptExhausts", 1, {Silence()}, {}, -3, {R}, kNoBlock},
      // Costs one second: a CRC exchange with no reply ends the loop with -2.
      {"CrcSilentEndsAtOnce", 3, {}, {Silence()}, -2, {R, C}, kTagBlock},
  };
  for (const StatusCase& c : kStatusCases) {
    const std::string name = StatusName(c.status);
    // A failed read goes on to the next attempt, except one that maps to -6.
    if (c.result == -6) {
      // Three attempts are allowed, so a loop that wrongly went on would show as more than one R.
      cases.push_back({"Read" + name + "EndsAtOnce", 3, {StatusOnly(c.status)}, {}, -6, {R}, kNoBlock});
    } else {
      // Only the first read is scripted to fail. The second meets the simulator's normal answers
      // and succeeds, which gives R, R, C.
      cases.push_back({"Read" + name + "GoesOn", 2, {StatusOnly(c.status)}, {}, 1, {R, R, C}, kTagBlock});
    }
    // A failed CRC exchange ends the loop with its own result.
    cases.push_back({"Crc" + name + "EndsAtOnce", 3, {}, {StatusOnly(c.status)}, ResultWithData(c), {R, C}, kTagBlock});
  }
  return cases;
}

// Turns list positions into the simulator's exchange numbers, which start at 1 and count per
// command code: crcs[1] applies to the second CRC exchange, however many reads came between.
void ScriptEach(tavor32::sim::Simulator& sim, int code, const std::vector<std::optional<Fault>>& faults) {
  for (std::size_t i = 0; i < faults.size(); ++i) {
    if (faults[i]) sim.Script(code, static_cast<int>(i + 1), *faults[i]);
  }
}

class ReadRomLoopTest : public TiTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ReadRomLoopTest, ExchangesResultAndBlock) {
  OpenReader();
  ScriptEach(sim(), kTiReadCode, GetParam().reads);
  ScriptEach(sim(), kTiCrcCode, GetParam().crcs);
  // Two bytes longer than the block, so the final compare also checks that repeated reads never
  // run past the tenth byte.
  Bytes block(kBlockBytes + 2, kMarker);
  EXPECT_EQ(TI0034_ReadRom(block.data(), GetParam().attempts), GetParam().result);
  EXPECT_EQ(Codes(RequestBytes()), GetParam().codes);
  EXPECT_EQ(block, Concat(GetParam().block, {kMarker, kMarker}));
}

INSTANTIATE_TEST_SUITE_P(Ti, ReadRomLoopTest, ::testing::ValuesIn(LoopCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(TiTest, ReadRomAsksForTheCrcOfTheTenBytesJustRead) {
  OpenReader();
  sim().Script(kTiReadCode, 1, ReadReply('R', kBlockA));
  // Scripted zeros make the block pass without its last two bytes having to be its CRC. The frame
  // compare then shows that the bytes just read were sent, and that four unused attempts add no
  // traffic.
  sim().Script(kTiCrcCode, 1, CrcReply(0x00, 0x00));
  Bytes block(kBlockBytes, kMarker);
  EXPECT_EQ(TI0034_ReadRom(block.data(), 5), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{kReadRequest, CrcRequest(kBlockA)}));
  EXPECT_EQ(block, kBlockA);
}

TEST_F(TiTest, ReadRomFindsTheTagBlockAfterItComesIntoTheField) {
  // Without a tag each read comes back with a failure status, so the first call spends its four
  // attempts on reads alone and never asks for a CRC.
  sim().Edit([](DeviceState& state) { state.ti_present = false; });
  OpenReader();
  Bytes block(kBlockBytes, kMarker);
  EXPECT_EQ(TI0034_ReadRom(block.data(), 4), TAVOR32_ERR_EXHAUSTED);
  EXPECT_EQ(Codes(RequestBytes()), Bytes(4, kTiReadCode));
  EXPECT_EQ(block, kNoBlock);
  sim().Edit([](DeviceState& state) { state.ti_present = true; });
  // The attempts are counted anew for each call; the exhausted one before it leaves nothing behind
  // that would hold up this read.
  EXPECT_EQ(TI0034_ReadRom(block.data(), 4), TAVOR32_OK);
  EXPECT_EQ(block, kTagBlock);
}

// A tag out of the field answers every read with a failure status. A reply
// lost to the host's purge would only make its attempt fail a second later
// with the same outcome, so 255 attempts can run at the device's short
// default delay.
class TiManyAttemptsTest : public TiTest {
 protected:
  tavor32::sim::SimulatorOptions SimOptions() const override {
    tavor32::sim::SimulatorOptions options = TiTest::SimOptions();
    // Takes the delay from a default-constructed options object and keeps every other setting of
    // the fixture.
    options.processing_delay = tavor32::sim::SimulatorOptions{}.processing_delay;
    return options;
  }
};

TEST_F(TiManyAttemptsTest, ReadRomMakesAll255Attempts) {
  sim().Edit([](DeviceState& state) { state.ti_present = false; });
  OpenReader();
  Bytes block(kBlockBytes, kMarker);
  // 255 is the largest value the attempts parameter can hold, where a counter of the same width
  // could wrap round and stop too early or never.
  EXPECT_EQ(TI0034_ReadRom(block.data(), 255), TAVOR32_ERR_EXHAUSTED);
  EXPECT_EQ(Codes(RequestBytes()), Bytes(255, kTiReadCode));
  EXPECT_EQ(block, kNoBlock);
}

// ---------------------------------------------------------------------------
// A closed port

struct ClosedCase {
  std::string name;
  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t(Outputs&)> call;
  int16_t result;
};

class TiClosedPortTest : public TiTest, public ::testing::WithParamInterface<ClosedCase> {};

// OpenReader is left out on purpose, since the closed port is the condition under test. ReadRom
// with 200 attempts gives -6, not -3, because the first read's -6 ends the loop. With zero
// attempts no read is tried, so the closed port goes unnoticed and the result is -3.
TEST_P(TiClosedPortTest, ResultAndNothingWritten) {
  Outputs out;
  EXPECT_EQ(GetParam().call(out), GetParam().result);
  EXPECT_TRUE(out.Untouched());
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ti, TiClosedPortTest,
    ::testing::Values(
        ClosedCase{"Write", [](Outputs& out) { return TI0036_Write(kWriteBlock, &out.first); }, -6},
        ClosedCase{"Read", [](Outputs& out) { return TI0036_Read(out.block.data(), &out.first); }, -6},
        ClosedCase{"Crc",
                   [](Outputs& out) { return TI0036_CalCRC16(kSixteen.data(), 16, &out.first, &out.second); }, -6},
        ClosedCase{"ReadRomAfterOneAttempt", [](Outputs& out) { return TI0034_ReadRom(out.block.data(), 200); }, -6},
        ClosedCase{"ReadRomZeroAttempts", [](Outputs& out) { return TI0034_ReadRom(out.block.data(), 0); }, -3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
