// SPDX-License-Identifier: Apache-2.0
// The magnetic-stripe module: the escape sequences on the line, the answers
// read byte by byte into the caller's buffer, the count written or not, and
// the time limits of the answer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::kMagRead;
using tavor32::sim::kMagWrite;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes kClear = {0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};
const Bytes kReadCommand = {0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};
const Bytes kWriteHeader = {0x1B, 0x25, 0x42, 0x1B, 0x74};
const Bytes kWriteTrailer = {0x1D, 0x1B, 0x5C, 0x1B, 0x6A};
const Bytes kHead = {0x1B, 0x73};
const Bytes kTail = {0x1C, 0x1B, 0x54, 0x72};
constexpr uint8_t kEndMark = 0x3F;
constexpr uint8_t kFinal = 0x70;

constexpr std::size_t kReadBufferBytes = 60;
// Every output starts out filled with this, so "untouched" can be checked.
constexpr uint8_t kMarker = 0xA5;

// An answer whose bytes all arrive finishes well inside the 1 s read
// time-out; one that stops part-way costs that one time-out and no more.
const milliseconds kPrompt{900};
const milliseconds kOneTimeOutAtLeast{990};
const milliseconds kOneTimeOutAtMost{1900};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes DataOf(std::size_t count) {
  Bytes data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(0x30 + i % 10);  // never '?'
  return data;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class MagstripeTest : public UnpacedSimFixture {};

// ---------------------------------------------------------------------------
// MG_CardRead: one answer per case, the result, the buffer and the count.

struct ReadCase {
  std::string name;
  Bytes answer;                 // exactly what the module sends
  int16_t result;
  Bytes buffer_start;           // expected buffer bytes from 0; the rest still hold the marker
  std::optional<uint8_t> count; // nullopt: the count is not written
  milliseconds at_least{0};
  milliseconds at_most = kPrompt;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MagReadAnswerTest : public MagstripeTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(MagReadAnswerTest, AnswerGivesResultBufferAndCount) {
  const ReadCase& c = GetParam();
  OpenMagstripe();
  sim().Script(kMagRead, 1, Fault{FaultKind::kRaw, 0, c.answer});
  Bytes buffer(kReadBufferBytes, kMarker);
  uint8_t count = kMarker;
  const auto start = Clock::now();
  EXPECT_EQ(MG_CardRead(buffer.data(), &count), c.result);
  const milliseconds took = Since(start);
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  Bytes expected(kReadBufferBytes, kMarker);
  std::copy(c.buffer_start.begin(), c.buffer_start.end(), expected.begin());
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(count, c.count.value_or(kMarker));
}

std::vector<ReadCase> ReadCases() {
  const Bytes abc = {0x31, 0x32, 0x33};
  const Bytes d59 = DataOf(59);
  const Bytes d60 = DataOf(60);
  return {
      {"ThreeBytes", Cat({kHead, abc, {kEndMark}, kTail, {kFinal}}), TAVOR32_OK, {0x31, 0x32, 0x33, kFinal}, 3},
      // Position 1 still holds 's' from the head.
      {"NoData", Cat({kHead, {kEndMark}, kTail, {kFinal}}), TAVOR32_OK, {kFinal, 0x73}, 0},
      {"FiftyNineBytes", Cat({kHead, d59, {kEndMark}, kTail, {kFinal}}), TAVOR32_OK, Cat({d59, {kFinal}}), 59},
      {"SixtyBytesWithoutEndMark", Cat({kHead, d60, {kEndMark}, kTail, {kFinal}}), TAVOR32_ERR_EXHAUSTED, d60,
       std::nullopt},
      // Both head bytes are read before they are judged, and nothing after them.
      {"HeadSecondByteWrong", Cat({{0x1B, 0x74}, abc, {kEndMark}, kTail, {kFinal}}), TAVOR32_ERR_COMM,
       {0x1B, 0x74}, std::nullopt},
      {"HeadFirstByteWrong", Cat({{0x1C, 0x73}, abc, {kEndMark}, kTail, {kFinal}}), TAVOR32_ERR_COMM,
       {0x1C, 0x73}, std::nullopt},
      // The count is written once the end mark is found; the failing byte sits behind the data.
      {"TailLastByteWrong", Cat({kHead, abc, {kEndMark}, {0x1C, 0x1B, 0x54, 0x73}, {kFinal}}), TAVOR32_ERR_COMM,
       {0x31, 0x32, 0x33, 0x73}, 3},
      {"TailFirstByteWrong", Cat({kHead, abc, {kEndMark}, {0x1D, 0x1B, 0x54, 0x72}, {kFinal}}), TAVOR32_ERR_COMM,
       {0x31, 0x32, 0x33, 0x1D}, 3},
      {"FinalByteWrong", Cat({kHead, abc, {kEndMark}, kTail, {0x71}}), TAVOR32_ERR_MISMATCH,
       {0x31, 0x32, 0x33, 0x71}, 3},
      // An answer that stops part-way ends at the first byte that does not
      // come: -12 after one read time-out, and the buffer is not judged.
      {"StopsInTheHead", {0x1B}, TAVOR32_ERR_COMM, {0x1B}, std::nullopt, kOneTimeOutAtLeast, kOneTimeOutAtMost},
      {"StopsInTheData", Cat({kHead, abc}), TAVOR32_ERR_COMM, abc, std::nullopt, kOneTimeOutAtLeast,
       kOneTimeOutAtMost},
      {"StopsInTheTail", Cat({kHead, abc, {kEndMark}, {0x1C, 0x1B}}), TAVOR32_ERR_COMM, {0x31, 0x32, 0x33, 0x1B}, 3,
       kOneTimeOutAtLeast, kOneTimeOutAtMost},
      // The missing final byte is a failed read, not a wrong final byte.
      {"StopsBeforeTheFinalByte", Cat({kHead, abc, {kEndMark}, kTail}), TAVOR32_ERR_COMM, {0x31, 0x32, 0x33, 0x72},
       3, kOneTimeOutAtLeast, kOneTimeOutAtMost},
  };
}

INSTANTIATE_TEST_SUITE_P(Answers, MagReadAnswerTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(MagstripeTest, ReadSendsClearThenReadCommandAndGetsTheCardsData) {
  const Bytes data = {0x31, 0x32, 0x33, 0x34};
  sim().Edit([&](DeviceState& state) { state.mag_data = data; });
  OpenMagstripe();
  Bytes buffer(kReadBufferBytes, kMarker);
  uint8_t count = kMarker;
  ASSERT_EQ(MG_CardRead(buffer.data(), &count), TAVOR32_OK);
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), Cat({data, {kFinal}}));
  EXPECT_EQ(sim().ReceivedBytes(), Cat({kClear, kReadCommand}));
}

// The one 5 s wait of the magnetic-stripe tests.
TEST_F(MagstripeTest, ReadWithNoAnswerGivesNoAnswerAfterFiveSecondsWritingNothing) {
  OpenMagstripe();
  sim().Script(kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
  Bytes buffer(kReadBufferBytes, kMarker);
  uint8_t count = kMarker;
  const auto start = Clock::now();
  EXPECT_EQ(MG_CardRead(buffer.data(), &count), TAVOR32_ERR_NO_ANSWER);
  const milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds{5010});
  EXPECT_LE(took, milliseconds{6500});
  EXPECT_EQ(buffer, Bytes(kReadBufferBytes, kMarker));
  EXPECT_EQ(count, kMarker);
}

// ---------------------------------------------------------------------------
// MG_CardWrite

TEST_F(MagstripeTest, WritePutsFourSequencesOnTheLineInOrder) {
  OpenMagstripe();
  Bytes data = {0x31, 0x32, 0x33};
  ASSERT_EQ(MG_CardWrite(data.data(), 3), TAVOR32_OK);
  EXPECT_EQ(sim().ReceivedBytes(), Cat({kClear, kWriteHeader, {0x31, 0x32, 0x33}, kWriteTrailer}));
  // Every answer byte went to byte 0; bytes 1 onward are never written.
  EXPECT_EQ(data, (Bytes{kFinal, 0x32, 0x33}));
  EXPECT_EQ(sim().Snapshot().mag_data, (Bytes{0x31, 0x32, 0x33}));
}

TEST_F(MagstripeTest, WriteOfNoBytesSendsNoDataAndStillReadsTheAnswerIntoByteZero) {
  OpenMagstripe();
  Bytes data = {kMarker, kMarker};
  ASSERT_EQ(MG_CardWrite(data.data(), 0), TAVOR32_OK);
  EXPECT_EQ(sim().ReceivedBytes(), Cat({kClear, kWriteHeader, kWriteTrailer}));
  EXPECT_EQ(data, (Bytes{kFinal, kMarker}));
}

struct WriteCase {
  std::string name;
  Bytes answer;
  int16_t result;
  uint8_t byte0;  // the last answer byte read
  milliseconds at_least{0};
  milliseconds at_most = kPrompt;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class MagWriteAnswerTest : public MagstripeTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MagWriteAnswerTest, AnswerGivesResultAndLeavesItsLastByteInByteZero) {
  const WriteCase& c = GetParam();
  OpenMagstripe();
  sim().Script(kMagWrite, 1, Fault{FaultKind::kRaw, 0, c.answer});
  Bytes data = {0x31, 0x32};
  const auto start = Clock::now();
  EXPECT_EQ(MG_CardWrite(data.data(), 2), c.result);
  const milliseconds took = Since(start);
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  EXPECT_EQ(data, (Bytes{c.byte0, 0x32}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MagWriteAnswerTest,
    ::testing::Values(
        WriteCase{"Good", {0x1B, 0x54, 0x72, 0x70}, TAVOR32_OK, 0x70},
        // Judged at the third byte: nothing more is read.
        WriteCase{"ThirdByteWrong", {0x1B, 0x54, 0x73}, TAVOR32_ERR_COMM, 0x73},
        WriteCase{"FirstByteWrong", {0x1C, 0x54, 0x72, 0x70}, TAVOR32_ERR_COMM, 0x1C},
        WriteCase{"FinalByteWrong", {0x1B, 0x54, 0x72, 0x71}, TAVOR32_ERR_MISMATCH, 0x71},
        WriteCase{"StopsPartWay", {0x1B, 0x54}, TAVOR32_ERR_COMM, 0x54, kOneTimeOutAtLeast, kOneTimeOutAtMost},
        WriteCase{"StopsBeforeTheFinalByte", {0x1B, 0x54, 0x72}, TAVOR32_ERR_COMM, 0x72, kOneTimeOutAtLeast,
                  kOneTimeOutAtMost}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// MG_CLE and the closed link

TEST_F(MagstripeTest, ClearWritesTheClearSequenceAndWaitsForNothing) {
  OpenMagstripe();
  const auto start = Clock::now();
  EXPECT_EQ(MG_CLE(), TAVOR32_OK);
  EXPECT_LT(Since(start), kPrompt);
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds{2000}));
  EXPECT_EQ(sim().ReceivedBytes(), kClear);
}

TEST_F(MagstripeTest, ClosedLinkGivesNotOpenSendingAndWritingNothing) {
  OpenMagstripe();
  MG_CloseCommPort();
  EXPECT_EQ(MG_CLE(), TAVOR32_ERR_NOT_OPEN);
  Bytes buffer(kReadBufferBytes, kMarker);
  uint8_t count = kMarker;
  EXPECT_EQ(MG_CardRead(buffer.data(), &count), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(buffer, Bytes(kReadBufferBytes, kMarker));
  EXPECT_EQ(count, kMarker);
  Bytes data = {0x31, 0x32};
  EXPECT_EQ(MG_CardWrite(data.data(), 2), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(data, (Bytes{0x31, 0x32}));
  // The next clear sequence is the first thing on the line.
  OpenMagstripe();
  ASSERT_EQ(MG_CLE(), TAVOR32_OK);
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds{2000}));
  EXPECT_EQ(sim().ReceivedBytes(), kClear);
}

}  // namespace
