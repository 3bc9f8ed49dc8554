// SPDX-License-Identifier: Apache-2.0
// The traffic decoder behind tavor-sim --log and tavor-spy: line traffic in,
// one decoded unit per request or reply out, whatever the chunking.
#ifdef TAVOR_TOOL

#include "trace_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

using tavor::trace::Decoder;
using tavor::trace::Direction;
using Bytes = std::vector<std::uint8_t>;

// Seen from the host: requests travel kOut and replies kIn, which Decode prints as "-> " and "<-
// ".
constexpr Direction kOut = Direction::kToDevice;
constexpr Direction kIn = Direction::kFromDevice;

// Wraps a payload as 0x53, one length byte, the payload and a sum. The sum covers the payload
// alone, so {0x0B, 0x05} becomes 53 02 0B 05 10. The length is cut to one byte, so a payload must
// not exceed 255 bytes.
Bytes Frame(const Bytes& payload) {
  Bytes frame{0x53, std::uint8_t(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Only the low 8 bits of the total are kept: the five bytes 01 11 22 33 44 give AB.
  frame.push_back(std::uint8_t(std::accumulate(payload.begin(), payload.end(), 0u)));
  return frame;
}

// Lets one entry carry junk plus a frame, or two commands back to back, so that a single Feed has
// to give several units.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The clear, read and write sequences share their first four bytes. Only the fifth (30, 54 or 74)
// tells them apart, which matters when the bytes arrive singly.
const Bytes kMagClear{0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};
const Bytes kMagRead{0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};
// A write is this header, the data and the trailer, with no length field. The count=2 expected for
// 41 3F therefore has to come from where the trailer begins.
const Bytes kMagWriteHeader{0x1B, 0x25, 0x42, 0x1B, 0x74};
const Bytes kMagWriteTrailer{0x1D, 0x1B, 0x5C, 0x1B, 0x6A};

struct Traffic {
  Direction direction;
  Bytes bytes;
};

// Units of both directions stand in one list, so their order relative to each other is checked as
// well.
struct DecodeCase {
  const char* name;
  std::vector<Traffic> traffic;
  std::vector<std::string> texts;  // every unit, in order, after a final Flush
};

// Feeds the traffic in one piece per entry, then again one byte at a time:
// both must give the same units.
std::vector<std::string> Decode(const std::vector<Traffic>& traffic, bool bytewise) {
  // A new decoder for each run: it remembers the last request in order to name the reply's fields,
  // and that must not carry over from one run to the next.
  Decoder decoder;
  std::vector<std::string> texts;
  // The arrow becomes part of the text, so a unit reported for the wrong direction fails the
  // comparison too.
  auto take = [&](const std::vector<tavor::trace::Event>& events) {
    for (const auto& event : events) texts.push_back((event.direction == kOut ? "-> " : "<- ") + event.text);
  };
  for (const Traffic& part : traffic) {
    if (bytewise) {
      // Most of these calls return no events; a unit appears with the byte that completes it, or
      // only on Flush.
      for (std::uint8_t byte : part.bytes) take(decoder.Feed(part.direction, Bytes{byte}));
    } else {
      take(decoder.Feed(part.direction, part.bytes));
    }
  }
  // Brings out what still waits for more bytes. For example, 53 05 01 12 promises 8 bytes (two in
  // front, five of payload, one sum) but ends after 4.
  take(decoder.Flush());
  return texts;
}

class DecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTest, GivesOneLinePerUnitWhateverTheChunks) {
  // Each run is compared with the expected list rather than with the other run, so an error common
  // to both still shows.
  EXPECT_EQ(Decode(GetParam().traffic, false), GetParam().texts);
  EXPECT_EQ(Decode(GetParam().traffic, true), GetParam().texts);
}

// A card image has no length byte: 0x53, 2048 data bytes and the sum, 2050 in all. The sum is
// passed in so that a case can send a wrong one. With fill 01 the total is 2048, a multiple of
// 256, so 00 is right.
Bytes CardReply(std::uint8_t fill, std::uint8_t sum) {
  Bytes reply{0x53};
  reply.insert(reply.end(), 2048, fill);
  reply.push_back(sum);
  return reply;
}

// Names become part of the test names, so they must be unique and hold only letters and digits. In
// FailureStatusAndWrongSum the payload is the single byte 83, so its sum is 83 and the 84 sent is
// reported beside the status. BlockWriteOfTheWrongLength sends 4 payload bytes where command,
// block number and four data bytes would make 6.
INSTANTIATE_TEST_SUITE_P(
    Trace, DecoderTest,
    ::testing::Values(
        DecodeCase{"Beep",
                   {{kOut, Frame({0x0B, 0x05})}, {kIn, Frame({0x01})}},
                   {"-> beep param=05", "<- reply status=01 ok"}},
        DecodeCase{"ReadPageWithJunkBeforeTheReply",
                   {{kOut, Frame({0x02, 0x34})}, {kIn, Join({{0x00, 0xFF}, Frame({0x01, 0x11, 0x22, 0x33, 0x44})})}},
                   {"-> read-page page=3 op=34", "<- bytes outside any reply (2)",
                    "<- reply status=01 ok page=11 22 33 44"}},
        DecodeCase{"ReaderVersionAsText",
                   {{kOut, Frame({0x0A})}, {kIn, Frame({0x01, 'T', 'V', '3', '.', '2'})}},
                   {"-> reader-version", "<- reply status=01 ok version=54 56 33 2E 32 \"TV3.2\""}},
        DecodeCase{"FailureStatusAndWrongSum",
                   {{kOut, Frame({0x15, 0x00, 0x10})}, {kIn, Bytes{0x53, 0x01, 0x83, 0x84}}},
                   {"-> ee-read location=00 10", "<- reply status=83 refused (bad sum 84, should be 83)"}},
        DecodeCase{"PasswordHidden",
                   {{kOut, Frame({0x05, 0x1C, 0x01, 0x02, 0x03, 0x04})}},
                   {"-> write-password password=** ** ** **"}},
        DecodeCase{"TiReadAndCrc",
                   {{kOut, Frame({0x1F})},
                    {kIn, Frame({0x01, 0x52, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
                    {kOut, Frame({0x20, 0x02, 0xAA, 0xBB})},
                    {kIn, Frame({0x01, 0x00, 0x00})}},
                   {"-> ti-read", "<- reply status=01 ok type=52 \"R\" block=00 01 02 03 04 05 06 07 08 09",
                    "-> ti-crc count=2 data=AA BB", "<- reply status=01 ok crc=00 00 (zero)"}},
        DecodeCase{"BlockWriteOfTheWrongLength",
                   {{kOut, Frame({0x24, 0x05, 0xCA, 0xFE})}},
                   {"-> write-block block=5 data=(missing) (payload 4 bytes, expected 6)"}},
        DecodeCase{"CardImage",
                   {{kOut, Frame({0x09})}, {kIn, CardReply(0x01, 0x00)}},
                   {"-> read-card-image", "<- card-image 2048 bytes sum=00 ok"}},
        DecodeCase{"CardImageWithAWrongSum",
                   {{kOut, Frame({0x09})}, {kIn, CardReply(0x01, 0x01)}},
                   {"-> read-card-image", "<- card-image 2048 bytes sum=01 wrong (should be 00)"}},
        DecodeCase{"MagneticRead",
                   {{kOut, Join({kMagClear, kMagRead})},
                    {kIn, Bytes{0x1B, 0x73, 0x31, 0x32, 0x33, 0x3F, 0x1C, 0x1B, 0x54, 0x72, 0x70}}},
                   {"-> mag-clear", "-> mag-read", "<- mag-read answer count=3 data=31 32 33 \"123\" ok"}},
        DecodeCase{"MagneticWriteRefused",
                   {{kOut, kMagClear},
                    {kOut, Join({kMagWriteHeader, {0x41, 0x3F}, kMagWriteTrailer})},
                    {kIn, Bytes{0x1B, 0x54, 0x72, 0x71}}},
                   {"-> mag-clear", "-> mag-write count=2 data=41 3F \"A?\"",
                    "<- mag-write answer final byte 71, not 'p' (70)"}},
        DecodeCase{"ReplySentAgain",
                   {{kOut, Frame({0x0B, 0x01})}, {kIn, Frame({0x01})}, {kIn, Frame({0x01})}},
                   {"-> beep param=01", "<- reply status=01 ok", "<- reply status=01 ok (sent again)"}},
        DecodeCase{"ReplyCutOffComesOutOnFlush",
                   {{kOut, Frame({0x23})}, {kIn, Bytes{0x53, 0x05, 0x01, 0x12}}},
                   {"-> em4100-read", "<- incomplete reply (4 bytes)"}},
        DecodeCase{"UnknownCommandAndStrayBytes",
                   {{kOut, Join({{0x00, 0x01}, Frame({0x77})})}, {kIn, Bytes{0x53, 0x00, 0x00}}, {kIn, Bytes{0x42}}},
                   {"-> bytes outside any request (2)", "-> command 77 payload=77 (not a command of this reader)",
                    "<- reply with no payload (no status byte)", "<- bytes outside any reply (1)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// None of the 200 bytes is 0x53, so no reply can start and the decoder must not hoard them: 3 x 64
// = 192 come out at once and 8 stay behind.
TEST(DecoderFloodTest, BytesWithoutAFrameComeOutInPieces) {
  Decoder decoder;
  decoder.Feed(kOut, Frame({0x0C}));
  const auto events = decoder.Feed(kIn, Bytes(200, 0x00));
  ASSERT_EQ(events.size(), 3u);  // 64-byte pieces; the rest waits for more or for Flush
  EXPECT_EQ(events[0].text, "bytes outside any reply (64)");
  // The 8 bytes left over are what is pending here.
  EXPECT_TRUE(decoder.Pending());
}

TEST(DecoderFormatTest, LineHasTimeDirectionTextAndBytesWithThePasswordHidden) {
  Decoder decoder;
  // The payload is command 07, the byte 70 and four password bytes; the frame adds 53 06 in front
  // and the sum behind.
  const auto events = decoder.Feed(kOut, Frame({0x07, 0x70, 0x01, 0x02, 0x03, 0x04}));
  ASSERT_EQ(events.size(), 1u);
  const std::string line = tavor::trace::Format(events[0]);
  // The first 12 characters hold the time, which differs on each run, so they are skipped here and
  // only two separators are checked below. Five bytes are masked, not four: the sum would give
  // away the total of the password bytes.
  EXPECT_EQ(line.substr(12), " -> check-password password=** ** ** **  [53 06 07 70 ** ** ** ** **]");
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[8], '.');

  // The same frame with the option set shows that hiding is the default and that only the option
  // lifts it.
  Decoder showing({.show_passwords = true});
  EXPECT_EQ(showing.Feed(kOut, Frame({0x07, 0x70, 0x01, 0x02, 0x03, 0x04}))[0].text,
            "check-password password=01 02 03 04");
}

}  // namespace

#endif  // TAVOR_TOOL
