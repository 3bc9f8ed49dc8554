// SPDX-License-Identifier: Apache-2.0
// The card image read: the 0x09 request, the start byte with no hunt, 2049
// bytes straight into the caller's buffer, the sum check, and what the buffer
// holds after each failure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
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
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kReadCardImageCode = 0x09;
constexpr std::size_t kImageBytes = 2048;
constexpr std::size_t kBufferBytes = kImageBytes + 1;  // the image and its sum byte
constexpr uint8_t kStart = 0x53;
// Every buffer starts out filled with this, so "untouched" can be checked.
constexpr uint8_t kMarker = 0xA5;

uint8_t SumOf(const Bytes& image) {
  return static_cast<uint8_t>(std::accumulate(image.begin(), image.end(), 0u));
}

Bytes Ramp() {
  Bytes image(kImageBytes);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Content checks run with the line unpaced: a whole image at 2400 baud takes
// about 8.5 s, which one test below spends on purpose.
class CardImageTest : public UnpacedSimFixture {
 protected:
  void SetImage(const Bytes& image) {
    sim().Edit([&](DeviceState& state) { state.card_image = image; });
  }

  Bytes buffer = Bytes(kBufferBytes, kMarker);
};

struct ImageCase {
  std::string name;
  Bytes image;
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class CardImageContentTest : public CardImageTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(CardImageContentTest, ImageAndSumLandInTheCallersBuffer) {
  SetImage(GetParam().image);
  OpenReader();
  ASSERT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_OK);
  // Byte 0 is image byte 0: neither the start byte nor a length or status
  // byte stays in front of the image.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kImageBytes), GetParam().image);
  EXPECT_EQ(buffer[kImageBytes], SumOf(GetParam().image));
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{Bytes{0x53, 0x01, 0x09, 0x09}}));
}

INSTANTIATE_TEST_SUITE_P(
    Images, CardImageContentTest,
    ::testing::Values(ImageCase{"AllZero", Bytes(kImageBytes, 0x00)},
                      // 2048 x 0xFF adds up to a multiple of 256: sum byte 0.
                      ImageCase{"AllFFSumsToZero", Bytes(kImageBytes, 0xFF)},
                      // Starts with 'S' and holds every byte value.
                      ImageCase{"RampOfEveryValue", [] {
                                  Bytes image = Ramp();
                                  image[0] = kStart;
                                  return image;
                                }()}),
    [](const auto& info) { return info.param.name; });

TEST_F(CardImageTest, ClosedPortSendsNothingAndLeavesTheBufferAlone) {
  OpenReader();
  AT88RF256_12_CloseCommPort();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(buffer, Bytes(kBufferBytes, kMarker));
  // The next exchange's request is the first thing on the line.
  OpenReader();
  ASSERT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{Bytes{0x53, 0x01, 0x0C, 0x0C}}));
}

TEST_F(CardImageTest, SilentReaderGivesNoReplyAfterOneSecondWithTheBufferUntouched) {
  OpenReader();
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kSilence, 0, {}});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_NO_REPLY);
  const milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds{1000});
  EXPECT_LE(took, milliseconds{1800});
  EXPECT_EQ(buffer, Bytes(kBufferBytes, kMarker));
}

TEST_F(CardImageTest, DeviceVanishingBeforeTheStartByteFailsWithTheBufferUntouched) {
  OpenReader();
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kHangUp, 0, {}});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_COMM);
  EXPECT_LT(Since(start), milliseconds{900});
  EXPECT_EQ(buffer, Bytes(kBufferBytes, kMarker));
}

struct StartCase {
  std::string name;
  Bytes reply;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class CardImageStartTest : public CardImageTest, public ::testing::WithParamInterface<StartCase> {};

// The first byte received must be the start byte; nothing is hunted for and
// nothing after it is read.
TEST_P(CardImageStartTest, WrongFirstByteFailsWithThatByteInBufferByteZero) {
  OpenReader();
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kRaw, 0, GetParam().reply});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_COMM);
  EXPECT_LT(Since(start), milliseconds{900});
  Bytes expected(kBufferBytes, kMarker);
  expected[0] = GetParam().reply[0];
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(
    FirstBytes, CardImageStartTest,
    ::testing::Values(
        // A whole good image, one junk byte early: the 'S' behind it is not looked for.
        StartCase{"JunkBeforeAGoodImage",
                  [] {
                    Bytes reply{0x00, kStart};
                    reply.insert(reply.end(), kImageBytes, 0x00);
                    reply.push_back(0x00);
                    return reply;
                  }()},
        // 's' (0x73) in front of what looks like a reply frame.
        StartCase{"LowerCaseS", {0x73, kStart, 0x01, 0x01, 0x01}},
        StartCase{"FF", {0xFF}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CardImageTest, WrongSumFailsWithAllBytesAsReceived) {
  const Bytes image = Ramp();
  const auto wrong_sum = static_cast<uint8_t>(SumOf(image) + 1);
  Bytes reply{kStart};
  reply.insert(reply.end(), image.begin(), image.end());
  reply.push_back(wrong_sum);
  OpenReader();
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kRaw, 0, reply});
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_COMM);
  EXPECT_EQ(buffer, Bytes(reply.begin() + 1, reply.end()));
}

// Each byte after the start byte may take up to 30 s; a reader that falls
// silent part-way costs one such wait, not one per remaining byte.
TEST_F(CardImageTest, ReaderFallingSilentMidImageFailsAfterOneByteTimeOut) {
  SetImage(Ramp());
  OpenReader();
  constexpr int kSent = 1 + 10;
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kCutOff, kSent, {}});
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_COMM);
  const milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds{30000});
  EXPECT_LE(took, milliseconds{33000});
  Bytes expected(kBufferBytes, kMarker);
  std::copy_n(Ramp().begin(), kSent - 1, expected.begin());
  EXPECT_EQ(buffer, expected);
}

// Runs at the real line speed: a whole image, 4 + 2050 bytes at 2400 baud,
// once; and a reader that vanishes after a few bytes of it.
class PacedCardImageTest : public SimFixture {};

TEST_F(PacedCardImageTest, WholeImageArrivesAtLineSpeed) {
  const Bytes image = Ramp();
  sim().Edit([&](DeviceState& state) { state.card_image = image; });
  OpenReader();
  Bytes buffer(kBufferBytes, kMarker);
  const auto start = Clock::now();
  ASSERT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_OK);
  const milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds{8000});
  EXPECT_LE(took, milliseconds{12000});
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kImageBytes), image);
  EXPECT_EQ(buffer[kImageBytes], SumOf(image));
}

// A reader that vanishes part-way ends the call at the first byte that
// cannot come, with the bytes received so far kept.
TEST_F(PacedCardImageTest, DeviceVanishingMidImageFailsPromptlyKeepingTheBytesSoFar) {
  const Bytes image = Ramp();
  sim().Edit([&](DeviceState& state) { state.card_image = image; });
  OpenReader();
  constexpr std::size_t kSent = 1 + 20;  // the start byte and 20 image bytes
  sim().Script(kReadCardImageCode, 1, Fault{FaultKind::kHangUp, static_cast<int>(kSent), {}});
  Bytes buffer(kBufferBytes, kMarker);
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(buffer.data()), TAVOR32_ERR_COMM);
  EXPECT_LT(Since(start), milliseconds{900});
  // The hang-up may take the last byte or two with it before they are read.
  const auto kept = static_cast<std::size_t>(
      std::mismatch(buffer.begin(), buffer.end(), image.begin()).first - buffer.begin());
  EXPECT_GE(kept, kSent - 3);
  EXPECT_LE(kept, kSent - 1);
  EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(kept), buffer.end()),
            Bytes(kBufferBytes - kept, kMarker));
}

}  // namespace
