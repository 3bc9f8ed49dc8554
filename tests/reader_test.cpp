// SPDX-License-Identifier: Apache-2.0
// Reader services: the exact request frames, the reader status mapping and
// what each pointer holds afterwards.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Bytes = std::vector<uint8_t>;

// Exercises the reader's own services (beep, power, EEPROM and version queries) through the
// simulator, looking at the frame sent, the result returned and the caller's memory afterwards.
// Output buffers are filled with kMarker before a call, so a byte that still holds it was not
// written. The two kinds of output differ on failure: an EEPROM read leaves its byte alone, while
// a reader version query overwrites its buffer with kNotConnected. Faults are keyed by the command
// byte that starts the payload, such as 0x0B for a beep.
constexpr uint8_t kMarker = 0xA5;
// Seven bytes including the closing zero. A version buffer must have room for all of them, even
// though a successful query fills only five.
const Bytes kNotConnected = {0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};

class ReaderTest : public SimFixture {};

struct RequestCase {
  std::string name;
  std::function<int16_t()> call;
  Bytes frame;
};

class ReaderRequestTest : public SimFixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ReaderRequestTest, SendsTheExactFrameAndSucceeds) {
  OpenReader();
  EXPECT_EQ(GetParam().call(), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>{GetParam().frame});
}

// At namespace scope so that the captureless lambda below can take its address.
const uint8_t kEepromData = 0x55;

// The last byte is the payload's sum modulo 256, and the byte after 0x53 is the payload's length.
// BeepSumWraps goes past one byte: 0x0B + 0xFF = 0x10A, so 0x0A is sent.
INSTANTIATE_TEST_SUITE_P(
    Services, ReaderRequestTest,
    ::testing::Values(
        RequestCase{"Beep5", [] { return AT88RF256_12_Beep(0x05); }, {0x53, 0x02, 0x0B, 0x05, 0x10}},
        RequestCase{"BeepSumWraps", [] { return AT88RF256_12_Beep(0xFF); }, {0x53, 0x02, 0x0B, 0xFF, 0x0A}},
        RequestCase{"PowerOn", [] { return AT88RF256_12_PowerOn(); }, {0x53, 0x01, 0x0C, 0x0C}},
        RequestCase{"PowerOff", [] { return AT88RF256_12_PowerOff(); }, {0x53, 0x01, 0x0D, 0x0D}},
        RequestCase{"EepromWrite", [] { return eeWriteByte(0x00, 0x10, &kEepromData); },
                    {0x53, 0x04, 0x14, 0x00, 0x10, 0x55, 0x79}},
        RequestCase{"EepromRead",
                    [] {
                      uint8_t data = 0;
                      return eeReadByte(0x00, 0x10, &data);
                    },
                    {0x53, 0x03, 0x15, 0x00, 0x10, 0x25}},
        RequestCase{"ReaderVersion",
                    [] {
                      uint8_t version[7];
                      return GetRfRwVersion_1(version);
                    },
                    {0x53, 0x01, 0x0A, 0x0A}}),
    [](const auto& info) { return info.param.name; });

struct StatusCase {
  uint8_t status;
  int16_t result;
};

class ReaderStatusTest : public SimFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReaderStatusTest, StatusByteMapsToResult) {
  OpenReader();
  sim().Script(0x0B, 1, Fault{FaultKind::kStatus, GetParam().status, {}});
  EXPECT_EQ(AT88RF256_12_Beep(1), GetParam().result);
}

// Every status byte other than 1 is a failure of the command.
class ReaderFailureStatusTest : public ReaderStatusTest {};

// A derived fixture does not inherit its parent's TEST_P cases, so this suite needs its own
// instantiation. Status 0x01 must stay out of it, as a successful read would overwrite the marker.
TEST_P(ReaderFailureStatusTest, FailedEepromReadLeavesTheByteAlone) {
  OpenReader();
  sim().Script(0x15, 1, Fault{FaultKind::kStatus, GetParam().status, {}});
  uint8_t data = kMarker;
  EXPECT_EQ(eeReadByte(0x01, 0x02, &data), GetParam().result);
  EXPECT_EQ(data, kMarker);
}

TEST_P(ReaderFailureStatusTest, FailedVersionQueryHandsOutTheFallbackText) {
  OpenReader();
  sim().Script(0x0A, 1, Fault{FaultKind::kStatus, GetParam().status, {}});
  // One byte longer than the fallback text, so that the last element shows a write past the
  // seventh byte.
  std::array<uint8_t, 8> version;
  version.fill(kMarker);
  EXPECT_EQ(GetRfRwVersion_1(version.data()), GetParam().result);
  EXPECT_EQ(Bytes(version.begin(), version.begin() + 7), kNotConnected);
  EXPECT_EQ(version[7], kMarker);
}

// The result is the low seven bits of the status, negated: 0x85 has low bits 5 and gives -5, the
// same as 0x05 would. So 0x81 gives -1, although plain 0x01 means success, and both 0x00 and 0x80
// give 0, which is still a failure.
const auto kFailureStatuses =
    ::testing::Values(StatusCase{0x00, 0}, StatusCase{0x02, -2}, StatusCase{0x06, -6}, StatusCase{0x0C, -12},
                      StatusCase{0x7F, -127}, StatusCase{0x80, 0}, StatusCase{0x81, -1}, StatusCase{0x85, -5},
                      StatusCase{0x86, -6}, StatusCase{0x8C, -12}, StatusCase{0xFF, -127});
// The status appears in decimal, so 0x0C becomes Status12. Names must be unique within an
// instantiation.
const auto kStatusName = [](const auto& info) { return "Status" + std::to_string(info.param.status); };

// The prefix differs from StatusBytes because two instantiations of one suite may not share a
// prefix.
INSTANTIATE_TEST_SUITE_P(Success, ReaderStatusTest, ::testing::Values(StatusCase{0x01, 1}), kStatusName);
INSTANTIATE_TEST_SUITE_P(StatusBytes, ReaderStatusTest, kFailureStatuses, kStatusName);
INSTANTIATE_TEST_SUITE_P(StatusBytes, ReaderFailureStatusTest, kFailureStatuses, kStatusName);

// The text has 26 characters, so its terminator lands at index 26 and index 27 must keep the '#'
// it was filled with. No port is opened first.
TEST_F(ReaderTest, LibraryVersionNeedsNoPortAndWritesExactly27Bytes) {
  std::array<char, 32> text;
  text.fill('#');
  EXPECT_EQ(GetRfDllVersion_0(text.data()), TAVOR32_OK);
  EXPECT_EQ(std::string(text.data()), "V1.01 5/5/2002 (Tavor.dll)");
  EXPECT_EQ(text[26], '\0');
  EXPECT_EQ(text[27], '#');
}

TEST_F(ReaderTest, ReaderVersionOnSuccessWritesFiveBytesOnly) {
  sim().Edit([](auto& state) { state.reader_version = {0x10, 0x20, 0x30, 0x40, 0x50}; });
  OpenReader();
  std::array<uint8_t, 7> version;
  version.fill(kMarker);
  EXPECT_EQ(GetRfRwVersion_1(version.data()), TAVOR32_OK);
  // The last two elements keep the marker: success writes no terminator and does not clear the
  // rest, so a caller cannot treat the buffer as a C string.
  EXPECT_EQ(version, (std::array<uint8_t, 7>{0x10, 0x20, 0x30, 0x40, 0x50, kMarker, kMarker}));
}

TEST_F(ReaderTest, ReaderVersionOnAClosedPortHandsOutTheFallbackText) {
  std::array<uint8_t, 7> version;
  version.fill(kMarker);
  EXPECT_EQ(GetRfRwVersion_1(version.data()), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(Bytes(version.begin(), version.end()), kNotConnected);
}

TEST_F(ReaderTest, EepromWriteThenReadBack) {
  OpenReader();
  const uint8_t written = 0x3C;
  EXPECT_EQ(eeWriteByte(0x01, 0x7F, &written), TAVOR32_OK);
  // The service takes a pointer to the byte to write; this checks that it does not write back
  // through it.
  EXPECT_EQ(written, 0x3C);
  uint8_t read_back = 0;
  EXPECT_EQ(eeReadByte(0x01, 0x7F, &read_back), TAVOR32_OK);
  EXPECT_EQ(read_back, 0x3C);
}

// A success status is not enough: the reply must also carry the data the service expects, or the
// call fails with TAVOR32_ERR_COMM and treats its output as on any other failure.
TEST_F(ReaderTest, ShortSuccessfulRepliesAreRefusedNotPaddedWithOldBytes) {
  OpenReader();
  // The payload starts with the status, here 0x01 for success, and the data byte that should
  // follow is absent.
  sim().Script(0x15, 1, Fault{FaultKind::kPayload, 0, {0x01}});
  uint8_t data = kMarker;
  EXPECT_EQ(eeReadByte(0x00, 0x10, &data), TAVOR32_ERR_COMM);
  EXPECT_EQ(data, kMarker);

  // Four version bytes follow the status where five are needed. None of them may reach the caller,
  // who gets the fallback text instead.
  sim().Script(0x0A, 1, Fault{FaultKind::kPayload, 0, {0x01, 0x11, 0x22, 0x33, 0x44}});
  std::array<uint8_t, 7> version;
  EXPECT_EQ(GetRfRwVersion_1(version.data()), TAVOR32_ERR_COMM);
  EXPECT_EQ(Bytes(version.begin(), version.end()), kNotConnected);
}

// The reader version query is not in this list because it does write to its buffer on a closed
// port; it has a test of its own above.
TEST_F(ReaderTest, EveryServiceReportsNotOpenOnAClosedLinkAndSendsNothing) {
  const uint8_t byte = 0;
  uint8_t out = kMarker;
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(AT88RF256_12_PowerOff(), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(eeWriteByte(0, 0, &byte), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(eeReadByte(0, 0, &out), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(out, kMarker);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

}  // namespace
