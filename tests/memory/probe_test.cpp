// SPDX-License-Identifier: Apache-2.0
// The probe's judgement of an answer, on the memory port's virtual clock:
// exactly the version query goes out, at the reader's speed; only the
// reader's version reply counts as a reader, and every other answer (none,
// an echo, junk, a frame cut short or too slow) is judged within the
// probe's bounds: 300 ms for the first byte, 200 ms more for the rest.
// (tests/probe_test.cpp runs the probe on pseudo-terminals in real time.)
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace {

namespace memport = tavor32::port::memory;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionQuery{0x53, 0x01, 0x0A, 0x0A};
const Bytes kVersion{0x12, 0x34, 0x56, 0x78, 0x9A};

// A reply frame is laid out as a request frame is: 'S', n, payload, sum.
Bytes Frame(const Bytes& payload) { return tavor32::fuzz::RequestFrame(payload); }

Bytes VersionReply() {
  Bytes payload{0x01};
  payload.insert(payload.end(), kVersion.begin(), kVersion.end());
  return Frame(payload);
}

Bytes Prefix(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct AnswerCase {
  std::string name;
  Bytes answer;  // empty: silence
  std::uint32_t start_delay_ms;
  std::size_t stall_at;  // SIZE_MAX: no stall
  std::uint32_t stall_ms;
  std::int16_t result;
  std::uint64_t elapsed_ms;  // when the probe ends, on the virtual clock
};

class ProbeAnswerTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override { memport::Reset(); }
};

TEST_P(ProbeAnswerTest, SendsOnlyTheVersionQueryAndJudgesTheAnswerInTime) {
  const AnswerCase& c = GetParam();
  if (!c.answer.empty()) {
    memport::Reply reply;
    reply.bytes = c.answer.data();
    reply.count = c.answer.size();
    reply.start_delay_ms = c.start_delay_ms;
    reply.stall_at = c.stall_at == SIZE_MAX ? c.answer.size() : c.stall_at;
    reply.stall_ms = c.stall_ms;
    ASSERT_TRUE(memport::QueueReply(reply));
  }
  std::uint8_t version[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(tavor32_probe("COM1", version), c.result);
  EXPECT_EQ(memport::NowMs(), c.elapsed_ms);

  EXPECT_EQ(tavor32::fuzz::CheckWrites({kVersionQuery}), "");
  EXPECT_EQ(memport::Baud(), 2400u);
  EXPECT_FALSE(memport::IsOpen());
  if (c.result == TAVOR32_OK) {
    EXPECT_EQ(Bytes(version, version + 5), kVersion);
  } else {
    EXPECT_EQ(Bytes(version, version + 5), Bytes(5, 0xEE));
  }
  EXPECT_EQ(version[5], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeAnswerTest,
    ::testing::Values(
        // A reader: its reply comes 2 ms after the query.
        AnswerCase{"Reader", VersionReply(), 2, SIZE_MAX, 0, TAVOR32_OK, 2},
        AnswerCase{"ReaderAfterJunk", Joined(Bytes(16, 0x00), VersionReply()), 2, SIZE_MAX, 0, TAVOR32_OK, 2},
        AnswerCase{"ReaderWithLongerReply", Frame({0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x00}), 2, SIZE_MAX, 0,
                   TAVOR32_OK, 2},
        AnswerCase{"ReaderJustInTime", VersionReply(), 299, 1, 199, TAVOR32_OK, 498},
        AnswerCase{"ReaderRefuses", Frame({0x02}), 2, SIZE_MAX, 0, TAVOR32_ERR_REFUSED, 2},
        // No reader: the first byte is waited for 300 ms (and the usual 10 ms
        // pause after a wait that gave up), the rest 200 ms from the first.
        AnswerCase{"Silence", {}, 0, SIZE_MAX, 0, TAVOR32_ERR_NO_REPLY, 310},
        AnswerCase{"ReplyTooLate", VersionReply(), 301, SIZE_MAX, 0, TAVOR32_ERR_NO_REPLY, 310},
        AnswerCase{"RestOfReplyTooLate", VersionReply(), 2, 1, 201, TAVOR32_ERR_COMM, 202},
        AnswerCase{"CutOff", Prefix(VersionReply(), 5), 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 202},
        AnswerCase{"Echo", kVersionQuery, 0, SIZE_MAX, 0, TAVOR32_ERR_COMM, 0},
        AnswerCase{"TooMuchJunk", Joined(Bytes(17, 0x00), VersionReply()), 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2},
        AnswerCase{"Flood", Bytes(4000, 0x55), 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2},
        AnswerCase{"WrongSum", Joined(Prefix(VersionReply(), 8), {0x00}), 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2},
        AnswerCase{"ShortSuccess", Frame({0x01, 0x12}), 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2},
        AnswerCase{"EmptyFrame", Bytes{0x53, 0x00, 0x00}, 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2},
        AnswerCase{"LengthBeyondFrameBuffer", Bytes{0x53, 0x3C, 0x01}, 2, SIZE_MAX, 0, TAVOR32_ERR_COMM, 2}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(ProbeArguments, NullNameOrVersionSendsNothing) {
  memport::Reset();
  std::uint8_t version[5] = {};
  EXPECT_EQ(tavor32_probe(nullptr, version), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_probe("COM1", nullptr), TAVOR32_ERR_RANGE);
  EXPECT_EQ(memport::OpenCount(), 0u);
}

TEST(ProbeArguments, PortThatDoesNotOpenIsOpenFailure) {
  memport::Reset();
  memport::SetOpenFault(1, memport::OpenFault::kAbsent);
  std::uint8_t version[5] = {};
  EXPECT_EQ(tavor32_probe("COM1", version), TAVOR32_ERR_OPEN);
  EXPECT_EQ(memport::WriteCount(), 0u);
  memport::SetOpenFault(1, memport::OpenFault::kStoreSettings);
  EXPECT_EQ(tavor32_probe("COM1", version), TAVOR32_ERR_OPEN);
  EXPECT_EQ(memport::WriteCount(), 0u);
  EXPECT_FALSE(memport::IsOpen());
}

}  // namespace
