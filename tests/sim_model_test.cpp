// SPDX-License-Identifier: Apache-2.0
// The simulator's device model on its own: request bytes in, answers out, no
// pty. The library tests rely on these answers being the reader's.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "device_model.h"

namespace {

using namespace tavor32::sim;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Joins the parts in the order given. The tests use it to lay junk, magnetic sequences and frames
// back to back, so that a single Feed meets the border between two requests.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Copies a fixed sequence constant into a Bytes, so that it can be joined with Cat and compared
// with the vectors the model hands back.
template <typename Array>
Bytes B(const Array& array) {
  return Bytes(array.begin(), array.end());
}

// Feeds every request frame and returns the reply to the last one.
std::optional<Transmission> LastReply(DeviceModel& model, const std::vector<Bytes>& payloads) {
  // The same model serves all the payloads, so what an earlier request stored is there for a later
  // one. Only the last reply is handed back; those of the requests before it are overwritten
  // unchecked.
  std::optional<Transmission> reply;
  for (const Bytes& payload : payloads) {
    const auto handled = model.Feed(MakeFrame(payload));
    // An EXPECT, because the fatal ASSERT forms need a function that returns void. The test goes
    // on after a mismatch, so the next line has to keep back() away from an empty result.
    EXPECT_EQ(handled.size(), 1u);
    if (handled.empty()) return std::nullopt;
    reply = handled.back().reply;
  }
  return reply;
}

// One exchange written as payloads alone; start byte, length and sum are added by MakeFrame. The
// beep {0x0B, 0x05} is fed as 53 02 0B 05 10: two payload bytes, and 0x0B + 0x05 = 0x10 as the
// sum.
struct CommandCase {
  std::string name;
  std::vector<Bytes> requests;  // payloads, sent in order
  Bytes reply;                  // payload of the reply to the last one
};

class ModelCommandTest : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a model of its own, so anything a read should find must be written by the same
// case; otherwise the defaults answer.
TEST_P(ModelCommandTest, AnswersLikeTheReader) {
  DeviceModel model;
  const auto reply = LastReply(model, GetParam().requests);
  ASSERT_TRUE(reply.has_value());
  // MakeFrame builds both the request and the expected reply here, so this test pins the payloads.
  // The framing itself is held to literal bytes in the fault and wrong-sum tests below.
  EXPECT_EQ(reply->bytes, MakeFrame(GetParam().reply));
  // The processing delay of a reply without a fault. The "Late" fault below adds its own time to
  // this figure.
  EXPECT_EQ(reply->delay, microseconds{2000});
  EXPECT_TRUE(reply->paced);
}

// The default block; its CRC bytes were worked out apart from the model.
const Bytes kTiBlock{0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40, 0x60, 0x79};

// Replies begin with a status, 0x01 for success. In the page commands the high half of the second
// byte is the page and the low half the operation: 0x38 writes page 3 and 0x34 reads it back, 0x74
// reads page 7, which refuses writes, and 0x84 would be page 8 and is refused. Cases with two
// requests show that state carries over from one to the next; the EEPROM pair 00 10 and 10 00
// shows that the order of the location bytes counts.
INSTANTIATE_TEST_SUITE_P(
    Commands, ModelCommandTest,
    ::testing::Values(
        CommandCase{"Version", {{0x0A}}, {0x01, 'T', 'V', '3', '.', '2'}},
        CommandCase{"Beep", {{0x0B, 0x05}}, {0x01}},
        CommandCase{"PowerOn", {{0x0C}}, {0x01}},
        CommandCase{"PowerOff", {{0x0D}}, {0x01}},
        CommandCase{"EepromUnsetReadsFF", {{0x15, 0x00, 0x10}}, {0x01, 0xFF}},
        CommandCase{"EepromReadsWhatWasWritten", {{0x14, 0x00, 0x10, 0x55}, {0x15, 0x00, 0x10}}, {0x01, 0x55}},
        CommandCase{"EepromLocationBytesAreNotInterchangeable", {{0x14, 0x00, 0x10, 0x55}, {0x15, 0x10, 0x00}},
                    {0x01, 0xFF}},
        CommandCase{"EepromWrongLength", {{0x15, 0x00}}, {kStatusBadRequest}},
        CommandCase{"PageReadsWhatWasWritten", {{0x01, 0x38, 1, 2, 3, 4}, {0x02, 0x34}}, {0x01, 1, 2, 3, 4}},
        CommandCase{"OtherPagesStayBlank", {{0x01, 0x38, 1, 2, 3, 4}, {0x02, 0x24}}, {0x01, 0, 0, 0, 0}},
        CommandCase{"RomPageReads", {{0x02, 0x74}}, {0x01, 0xA8, 0x25, 0x61, 0x2C}},
        CommandCase{"RomPageIsReadOnly", {{0x01, 0x78, 1, 2, 3, 4}}, {kStatusReadOnly}},
        CommandCase{"PageWriteWithReadOperation", {{0x01, 0x34, 1, 2, 3, 4}}, {kStatusBadRequest}},
        CommandCase{"PageReadBeyondRom", {{0x02, 0x84}}, {kStatusBadRequest}},
        CommandCase{"LockByte", {{0x03, 0x0C, 0x80, 0x55, 0x55, 0x55}}, {0x01}},
        CommandCase{"LockByteWithoutFiller", {{0x03, 0x0C, 0x80, 0x55, 0x55, 0x00}}, {kStatusBadRequest}},
        CommandCase{"ConfigurationBits", {{0x04, 0x4C, 0x55, 1, 2, 3}}, {0x01}},
        CommandCase{"ConfigurationWithoutFiller", {{0x04, 0x4C, 0x00, 1, 2, 3}}, {kStatusBadRequest}},
        CommandCase{"PasswordThatWasWrittenChecks", {{0x05, 0x1C, 9, 8, 7, 6}, {0x07, 0x70, 9, 8, 7, 6}}, {0x01}},
        CommandCase{"WrongPasswordFails", {{0x05, 0x1C, 9, 8, 7, 6}, {0x07, 0x70, 9, 8, 7, 5}},
                    {kStatusWrongPassword}},
        CommandCase{"Disable", {{0x06, 0x60}}, {0x01}},
        CommandCase{"DisabledTagAnswersNoMore", {{0x06, 0x60}, {0x02, 0x04}}, {kStatusNoTag}},
        CommandCase{"TiWriteEchoesTheBlock",
                    {{0x1E, 0xBB, 0xEB, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x03, 0x00}},
                    {0x01, 'R', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        CommandCase{"TiReadsWhatWasWritten",
                    {{0x1E, 0xBB, 0xEB, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x03, 0x00}, {0x1F}},
                    {0x01, 'R', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        CommandCase{"TiWriteWithWrongTail", {{0x1E, 0xBB, 0xEB, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x03, 0x01}},
                    {kStatusBadRequest}},
        CommandCase{"TiDefaultBlock", {{0x1F}}, Cat({{0x01, 'R'}, kTiBlock})},
        CommandCase{"CrcGoesOutLowByteFirst", {{0x20, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
                    {0x01, 0x89, 0x21}},
        CommandCase{"CrcOfTheDefaultBlockIsZero", {Cat({{0x20, 10}, kTiBlock})}, {0x01, 0x00, 0x00}},
        CommandCase{"CrcOfNothing", {{0x20, 0}}, {0x01, 0x00, 0x00}},
        CommandCase{"CrcCountDisagreesWithLength", {{0x20, 3, 1, 2}}, {kStatusBadRequest}},
        CommandCase{"Em4100Code", {{0x23}}, {0x01, 0x12, 0x34, 0x56, 0x78}},
        CommandCase{"BlockReadsWhatWasWritten", {{0x24, 7, 1, 2, 3, 4}, {0x28, 7}}, {0x01, 1, 2, 3, 4}},
        CommandCase{"BlockBeyondSeven", {{0x28, 8}}, {kStatusBadRequest}},
        CommandCase{"UnknownCode", {{0x42}}, {kStatusBadRequest}},
        CommandCase{"NoPayload", {{}}, {kStatusBadRequest}}),
    [](const auto& info) { return info.param.name; });

// A well-formed request to a tag that is not there. The request has to be valid in itself, or a
// bad-request status could hide the missing tag.
struct AbsentCase {
  std::string name;
  // A plain function pointer, applied to the model's live state before the request is fed.
  void (*take_out)(DeviceState&);
  Bytes request;
};

class ModelAbsentTagTest : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(ModelAbsentTagTest, TagOutOfTheFieldGivesNoTagAndChangesNothing) {
  DeviceModel model;
  GetParam().take_out(model.State());
  // A copy, not a reference: the model goes on changing its own state, and a reference would
  // compare that state with itself.
  const DeviceState before = model.State();
  const auto reply = LastReply(model, {GetParam().request});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, MakeFrame(Bytes{kStatusNoTag}));
  // These three comparisons matter for the write requests: a write that is answered with "no tag"
  // must not have stored its bytes all the same.
  EXPECT_EQ(model.State().at88.pages, before.at88.pages);
  EXPECT_EQ(model.State().ti.block, before.ti.block);
  EXPECT_EQ(model.State().blocks, before.blocks);
}

// Each of these clears one presence flag and leaves the other tags in the field, so a command that
// looked at the wrong flag would still be answered with success.
void NoAt88(DeviceState& s) { s.at88_present = false; }
void NoTi(DeviceState& s) { s.ti_present = false; }
void NoEm(DeviceState& s) { s.em4100_present = false; }
void NoBlocks(DeviceState& s) { s.blocks_present = false; }

INSTANTIATE_TEST_SUITE_P(
    Absent, ModelAbsentTagTest,
    ::testing::Values(AbsentCase{"WritePage", NoAt88, {0x01, 0x08, 1, 2, 3, 4}},
                      AbsentCase{"ReadPage", NoAt88, {0x02, 0x04}},
                      AbsentCase{"CheckPassword", NoAt88, {0x07, 0x70, 0, 0, 0, 0}},
                      AbsentCase{"Disable", NoAt88, {0x06, 0x60}},
                      AbsentCase{"TiWrite", NoTi, {0x1E, 0xBB, 0xEB, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00, 0x03, 0x00}},
                      AbsentCase{"TiRead", NoTi, {0x1F}},
                      AbsentCase{"Em4100", NoEm, {0x23}},
                      AbsentCase{"BlockWrite", NoBlocks, {0x24, 0, 1, 2, 3, 4}},
                      AbsentCase{"BlockRead", NoBlocks, {0x28, 0}}),
    [](const auto& info) { return info.param.name; });

// 0x2189 is the published check value of this CRC for the nine digits. The two other checks use a
// property of it: a CRC run over data followed by its own CRC, low byte first, ends at zero.
TEST(ModelCrcTest, KermitCheckValueAndZeroResidue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16Kermit(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x2189);
  const auto block = TiBlockWithCrc({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03});
  EXPECT_EQ(Crc16Kermit(block), 0);
  // The temporary DeviceState lives until the end of the full expression, so the view of its block
  // is still valid while the CRC is computed.
  EXPECT_EQ(Crc16Kermit(DeviceState{}.ti.block), 0);
}

TEST(ModelFrameTest, RequestArrivingInPiecesIsAnsweredOnceWhole) {
  DeviceModel model;
  // The junk holds neither 0x53 nor 0x1B, the bytes that begin a frame and a magnetic sequence.
  // Either of them would make the model start collecting a request too soon.
  const Bytes request = Cat({{0x00, 0xFF, 0x11}, MakeFrame(Bytes{0x0B, 0x05})});  // junk, then a beep
  // Three junk bytes and five frame bytes make eight: the first seven are fed one by one and must
  // give nothing, and the eighth completes the request.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_TRUE(model.Feed(std::span(&request[i], 1)).empty()) << "byte " << i;
  }
  const auto handled = model.Feed(std::span(&request.back(), 1));
  ASSERT_EQ(handled.size(), 1u);
  // The recorded request begins at the start byte; the junk before it is not part of it.
  EXPECT_EQ(handled[0].bytes, MakeFrame(Bytes{0x0B, 0x05}));
  EXPECT_EQ(handled[0].command, 0x0B);
  EXPECT_EQ(model.State().beeps, 1u);
}

TEST(ModelFrameTest, WrongSumIsAnsweredWithBadSumAndNotExecuted) {
  DeviceModel model;
  // Written out by hand because MakeFrame would put in the right sum: 0x0B + 0x05 is 0x10, and the
  // frame carries 0x11.
  const auto handled = model.Feed(Bytes{0x53, 0x02, 0x0B, 0x05, 0x11});
  ASSERT_EQ(handled.size(), 1u);
  ASSERT_TRUE(handled[0].reply.has_value());
  // The reply's payload is the status alone, so its sum is the same byte again.
  EXPECT_EQ(handled[0].reply->bytes, (Bytes{0x53, 0x01, kStatusBadSum, kStatusBadSum}));
  EXPECT_EQ(model.State().beeps, 0u);
}

TEST(ModelFrameTest, LengthByteThatIsAnSIsALength) {
  DeviceModel model;
  // Parentheses, not braces: this makes 0x53 (83) zero bytes, where braces would make a payload of
  // two. The frame then begins 53 53, and a receiver that started afresh at the second one would
  // lose the request.
  Bytes payload(0x53, 0x00);
  // An unknown command code. The model still records the request, and this test looks at nothing
  // but its framing.
  payload[0] = 0x42;
  const auto handled = model.Feed(MakeFrame(payload));
  ASSERT_EQ(handled.size(), 1u);
  // 83 payload bytes plus start, length and sum: 86.
  EXPECT_EQ(handled[0].bytes.size(), 0x53u + 3);
}

TEST(ModelCardImageTest, StartByteImageAndSumWithoutLengthOrStatus) {
  for (const bool sum_wrong : {false, true}) {
    DeviceModel model;
    Bytes image(kCardImageSize);
    // Counts in uint8_t, so the values run from 7 to 255, go on at 0 and repeat every 256 bytes.
    // The start byte's value therefore turns up inside the image too.
    std::iota(image.begin(), image.end(), std::uint8_t{7});
    model.State().card_image = image;
    model.State().card_sum_wrong = sum_wrong;
    const auto reply = LastReply(model, {{0x09}});
    ASSERT_TRUE(reply.has_value());
    // The sum is taken as unsigned and cut to its low byte. For an image of 2048 bytes, eight full
    // rounds of all values add up to 261120, whose low byte is 0; the wrong sum is then 1.
    const auto sum = static_cast<std::uint8_t>(std::accumulate(image.begin(), image.end(), 0u) + (sum_wrong ? 1 : 0));
    EXPECT_EQ(reply->bytes, Cat({{0x53}, image, {sum}})) << "sum wrong: " << sum_wrong;
  }
}

TEST(ModelMagneticTest, ClearIsSilentReadAnswersWithTheCardData) {
  DeviceModel model;
  model.State().mag_data = {0x31, 0x32, 0x33};
  // Both sequences go in with one call, so Feed has to return one entry for each request it
  // completes, in order. The clear has an entry as well, with an empty reply.
  const auto handled = model.Feed(Cat({B(kMagClearSequence), B(kMagReadCommand)}));
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].command, kMagClear);
  EXPECT_FALSE(handled[0].reply.has_value());
  EXPECT_EQ(handled[1].command, kMagRead);
  EXPECT_EQ(handled[1].bytes, B(kMagReadCommand));
  ASSERT_TRUE(handled[1].reply.has_value());
  // The card data stands between 1B 73 and the end mark 3F. This is why a write whose data holds
  // 3F is refused below: a reader could not tell it from the end.
  EXPECT_EQ(handled[1].reply->bytes, (Bytes{0x1B, 0x73, 0x31, 0x32, 0x33, 0x3F, 0x1C, 0x1B, 0x54, 0x72, 0x70}));
}

// A write and its outcome. final_byte is the last of the four answer bytes and the one that tells
// a stored write from a refused one.
struct MagWriteCase {
  std::string name;
  Bytes data;
  std::uint8_t final_byte;
  bool stored;
};

class ModelMagWriteTest : public ::testing::TestWithParam<MagWriteCase> {};

TEST_P(ModelMagWriteTest, WriteIsAnsweredAfterTheTrailer) {
  DeviceModel model;
  // Old content, so that a refused write, which must leave 0x41 in place, differs from an empty
  // write that is stored and leaves nothing.
  model.State().mag_data = {0x41};
  const Bytes request = Cat({B(kMagWriteHeader), GetParam().data, B(kMagWriteTrailer)});
  // A write announces no length, so the model cannot answer before the trailer is complete. This
  // holds for data it is going to refuse too: the refusal waits for the trailer's last byte.
  EXPECT_TRUE(model.Feed(std::span(request).first(request.size() - 1)).empty());
  const auto handled = model.Feed(std::span(request).last(1));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].command, kMagWrite);
  EXPECT_EQ(handled[0].bytes, request);
  ASSERT_TRUE(handled[0].reply.has_value());
  EXPECT_EQ(handled[0].reply->bytes, (Bytes{0x1B, 0x54, 0x72, GetParam().final_byte}));
  EXPECT_EQ(model.State().mag_data, GetParam().stored ? GetParam().data : Bytes{0x41});
}

// "Data" carries 0x53 and 0x1B, which would begin a new request anywhere else but are plain data
// inside a write. 59 bytes are the most the card takes, so 59 and 60 lie on either side of the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Writes, ModelMagWriteTest,
    ::testing::Values(MagWriteCase{"Data", {0x31, 0x53, 0x1B, 0x33}, 0x70, true},
                      MagWriteCase{"Nothing", {}, 0x70, true},
                      MagWriteCase{"FullCard", Bytes(59, 0x30), 0x70, true},
                      MagWriteCase{"MoreThanTheCardHolds", Bytes(60, 0x30), kMagFinalRefused, false},
                      MagWriteCase{"EndMarkCannotBeStored", {0x31, 0x3F, 0x32}, kMagFinalRefused, false}),
    [](const auto& info) { return info.param.name; });

TEST(ModelMagneticTest, ForeignSequenceIsDroppedAndTheNextRequestStillHeard) {
  DeviceModel model;
  // The first four bytes also begin known magnetic sequences, so the model can drop this one only
  // at 0x99. It must then be ready for a start byte at once, and the dropped bytes leave no entry.
  const auto handled = model.Feed(Cat({{0x1B, 0x25, 0x42, 0x1B, 0x99}, MakeFrame(Bytes{0x0C})}));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].command, 0x0C);
}

struct FaultCase {
  std::string name;
  Fault fault;
  std::optional<Transmission> expected;  // empty: nothing goes out
};

// The defaults describe a reply without a fault: 2 ms delay, paced, not early, no hang-up. Each
// case below names only what its fault changes.
std::optional<Transmission> Tx(Bytes bytes, microseconds delay = microseconds{2000}, bool paced = true,
                               bool early = false, std::optional<std::size_t> hang_up_after = std::nullopt) {
  Transmission transmission;
  transmission.bytes = std::move(bytes);
  transmission.delay = delay;
  transmission.paced = paced;
  transmission.early = early;
  transmission.hang_up_after = hang_up_after;
  return transmission;
}

class ModelFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ModelFaultTest, FaultShapesTheBeepReply) {
  DeviceModel model;
  // Occurrence 1 is the next beep. The fault has to be scripted before the request is fed, because
  // the reply is made during Feed.
  model.Script(0x0B, 1, GetParam().fault);
  const auto reply = LastReply(model, {{0x0B, 0x05}});
  const auto& expected = GetParam().expected;
  ASSERT_EQ(reply.has_value(), expected.has_value());
  EXPECT_EQ(model.State().beeps, 1u);  // the command still took effect
  // The ASSERT above has already settled that both are present or both absent, so here nothing was
  // sent and nothing was expected.
  if (!reply) return;
  EXPECT_EQ(reply->bytes, expected->bytes);
  EXPECT_EQ(reply->delay, expected->delay);
  EXPECT_EQ(reply->paced, expected->paced);
  EXPECT_EQ(reply->early, expected->early);
  EXPECT_EQ(reply->hang_up_after, expected->hang_up_after);
}

// Spelled out as bytes, which ties MakeFrame to a known frame: length 1, status 1, sum 1.
const Bytes kBeepOk{0x53, 0x01, 0x01, 0x01};

// Built case by case: g++ 12 at -O3 reports the temporaries of a braced list
// of these cases as maybe-uninitialised.
std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  // The meaning of value depends on the kind: milliseconds for kLate (300 ms on top of 2 ms gives
  // 302000 microseconds), the number of bytes sent for kFlood and kCutOff, the byte itself for
  // kStatus and kLengthByte.
  const auto add = [&](const char* name, FaultKind kind, int value, Bytes bytes, std::optional<Transmission> expected) {
    cases.push_back(FaultCase{name, Fault{kind, value, std::move(bytes)}, std::move(expected)});
  };
  add("Silence", FaultKind::kSilence, 0, {}, std::nullopt);
  add("Late", FaultKind::kLate, 300, {}, Tx(kBeepOk, microseconds{302000}));
  add("JunkBefore", FaultKind::kJunkBefore, 0, {0x00, 0xFF}, Tx({0x00, 0xFF, 0x53, 0x01, 0x01, 0x01}));
  add("WrongSum", FaultKind::kWrongSum, 0, {}, Tx({0x53, 0x01, 0x01, 0x02}));
  add("Status", FaultKind::kStatus, 0x80, {}, Tx({0x53, 0x01, 0x80, 0x80}));
  add("LengthByte", FaultKind::kLengthByte, 200, {}, Tx({0x53, 200, 0x01, 0x01}));
  add("Flood", FaultKind::kFlood, 3, {}, Tx({0x00, 0x00, 0x00}));
  // The pattern is repeated until five bytes are out, even if that ends in the middle of it. With
  // an empty pattern, as in the case before, the flood is zeros.
  add("FloodWithPattern", FaultKind::kFlood, 5, {0x01, 0x02}, Tx({0x01, 0x02, 0x01, 0x02, 0x01}));
  add("CutOff", FaultKind::kCutOff, 2, {}, Tx({0x53, 0x01}));
  add("Early", FaultKind::kEarly, 0, {}, Tx(kBeepOk, microseconds{0}, false, true));
  // The reply stays whole here, unlike with kCutOff; the place where the line drops travels beside
  // it in hang_up_after.
  add("HangUp", FaultKind::kHangUp, 2, {}, Tx(kBeepOk, microseconds{2000}, true, false, 2));
  add("Raw", FaultKind::kRaw, 0, {0x53, 0x00, 0x00}, Tx({0x53, 0x00, 0x00}));
  // kPayload is framed with a correct length and sum (0x01 + 0xAA = 0xAB), while kRaw goes out
  // just as given.
  add("Payload", FaultKind::kPayload, 0, {0x01, 0xAA}, Tx({0x53, 0x02, 0x01, 0xAA, 0xAB}));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, ModelFaultTest, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return info.param.name; });

// The two scripts count separately. The second beep is the third request and stays silent; the
// fourth request of any kind, which is the third beep, fails with 0x85. The silenced request still
// counts towards the four, and a fault that has been used does not come back for the last beep.
TEST(ModelScriptTest, FaultMeetsOnlyTheNamedOccurrenceOfItsCommand) {
  DeviceModel model;
  model.Script(0x0B, 2, Fault{FaultKind::kSilence, 0, {}});
  model.Script(kAnyCommand, 4, Fault{FaultKind::kStatus, 0x85, {}});
  const std::vector<Bytes> requests{{0x0B, 1}, {0x0C}, {0x0B, 2}, {0x0B, 3}, {0x0B, 4}};
  std::vector<std::optional<Bytes>> replies;
  for (const Bytes& request : requests) {
    const auto reply = LastReply(model, {request});
    replies.push_back(reply ? std::optional(reply->bytes) : std::nullopt);
  }
  const Bytes failed{0x53, 0x01, 0x85, 0x85};
  EXPECT_EQ(replies, (std::vector<std::optional<Bytes>>{kBeepOk, kBeepOk, std::nullopt, failed, kBeepOk}));
}

TEST(ModelScriptTest, MagneticAnswersTakeFaults) {
  DeviceModel model;
  // Without card data the read answer begins 1B 73 3F 1C, and those are the four bytes that the
  // cut leaves.
  model.Script(kMagRead, 1, Fault{FaultKind::kCutOff, 4, {}});
  model.Script(kMagWrite, 1, Fault{FaultKind::kRaw, 0, {0x1B, 0x54, 0x72, 0x71}});
  const auto read = model.Feed(B(kMagReadCommand));
  // Header and trailer with nothing between them form a complete, empty write, enough to draw an
  // answer that the raw bytes can replace.
  const auto write = model.Feed(Cat({B(kMagWriteHeader), B(kMagWriteTrailer)}));
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(read[0].reply->bytes, (Bytes{0x1B, 0x73, 0x3F, 0x1C}));
  EXPECT_EQ(write[0].reply->bytes, (Bytes{0x1B, 0x54, 0x72, 0x71}));
}

}  // namespace
