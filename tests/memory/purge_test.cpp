// SPDX-License-Identifier: Apache-2.0
// The two purges of every exchange, over the memory port, whose line keeps
// every byte until a purge takes it: the one before a request is written
// (CommSend) throws away what the reader sent before it, the one of the
// receive preparation (CommPrepareRx) what came while the request was being
// written. Without either, these cases take old or early bytes for the
// answer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/default_reader.h"
#include "link/link.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace {

namespace memport = tavor32::port::memory;
using Bytes = std::vector<std::uint8_t>;

const Bytes kBeepOk{0x53, 0x01, 0x01, 0x01};
const Bytes kBeepRefused{0x53, 0x01, 0x84, 0x84};  // status 0x84: -4 through the legacy face

void Serve(const Bytes& bytes, bool early = false) {
  memport::Reply reply;
  reply.bytes = bytes.data();
  reply.count = bytes.size();
  reply.stall_at = bytes.size();
  reply.early = early;
  ASSERT_TRUE(memport::QueueReply(reply));
}

Bytes CardImageReply(std::uint8_t fill) {
  Bytes reply{0x53};
  reply.insert(reply.end(), 2048, fill);
  reply.push_back(std::uint8_t(fill * 2048));  // the sum of 2048 equal bytes
  return reply;
}

Bytes MagReadAnswer(const std::string& data) {
  Bytes answer{0x1B, 0x73};
  answer.insert(answer.end(), data.begin(), data.end());
  for (std::uint8_t b : {0x3F, 0x1C, 0x1B, 0x54, 0x72, 0x70}) answer.push_back(b);
  return answer;
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override { memport::Reset(); }
  void TearDown() override { AT88RF256_12_CloseCommPort(); }
};

// An answer that comes out while the request is still being written (here:
// right after it, before the host has prepared its receive) is not the
// answer: the receive preparation's purge throws it away, and the real one
// is read. Each case's early answer is a good one, so that taking it would
// pass unnoticed but for the result.
struct EarlyCase {
  std::string name;
  Bytes early;
  Bytes answer;
  std::function<std::int16_t()> call;
  std::int16_t result;  // the real answer's
};

class EarlyAnswerTest : public PurgeTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyAnswerTest, IsThrownAwayByTheReceivePurge) {
  const EarlyCase& c = GetParam();
  Serve(c.early, true);
  Serve(c.answer);
  EXPECT_EQ(c.call(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Purges, EarlyAnswerTest,
    ::testing::Values(
        EarlyCase{"FrameReply", kBeepOk, kBeepRefused,
                  [] {
                    EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
                    return AT88RF256_12_Beep(1);
                  },
                  -4},
        EarlyCase{"CardImage", CardImageReply(0x11), Bytes{0x53, 0x01},  // the real one stops after a byte
                  [] {
                    EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
                    static std::uint8_t image[2049];
                    return AT88RF256_12_ReadDataCard(image);
                  },
                  TAVOR32_ERR_COMM},
        EarlyCase{"MagneticRead", MagReadAnswer("EARLY"), Bytes{0x1B, 0x73, 0x3F, 0x1C, 0x1B, 0x54, 0x72, 0x45},
                  [] {
                    EXPECT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
                    std::uint8_t data[60];
                    std::uint8_t count = 0;
                    return MG_CardRead(data, &count);
                  },
                  TAVOR32_ERR_MISMATCH}),
    [](const auto& info) { return info.param.name; });

// Through the handle face the same: the early bytes never reach a caller.
TEST_F(PurgeTest, EarlyAnswerIsNotTakenThroughTheHandleFaceEither) {
  tavor32_reader* reader = nullptr;
  ASSERT_EQ(tavor32_open("COM1", 2400, &reader), TAVOR32_OK);
  Serve(kBeepOk, true);
  Serve(kBeepRefused);
  EXPECT_EQ(tavor32_beep(reader, 1), TAVOR32_ERR_REFUSED);
  EXPECT_EQ(tavor32_last_status(reader), 0x84);
  tavor32_close(reader);
}

// What the reader sent before a request (the rest of an earlier reply that
// the host did not read) is gone once the request is written: the send
// purges first. Checked right after the send, before any receive is
// prepared, since that preparation purges too.
TEST_F(PurgeTest, SendThrowsAwayWhatCameBeforeTheRequest) {
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  Bytes reply_and_rest = kBeepOk;
  reply_and_rest.insert(reply_and_rest.end(), kBeepRefused.begin(), kBeepRefused.end());
  Serve(reply_and_rest);
  ASSERT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);  // reads its frame; the second stays on the line

  tavor32::CommLink& link = tavor32::DefaultLink();
  const tavor32::Call call(link, tavor32::WhenGone::kFailEachTransfer);
  const std::uint8_t request[] = {0x53, 0x02, 0x0B, 0x01, 0x0C};
  ASSERT_TRUE(tavor32::CommSend(link, request, sizeof request).Ok());
  EXPECT_TRUE(tavor32::CommAwaitFirstByte(link, 100) == tavor32::Outcome::kNoAnswer)
      << "bytes from before the request are left";
}

// The same rest of an earlier reply, through whole exchanges: the next call
// gets its own reply. (Either purge alone would do here.)
TEST_F(PurgeTest, RestOfAnEarlierReplyIsNotTakenForTheNextOne) {
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  Bytes reply_and_rest = kBeepOk;
  reply_and_rest.insert(reply_and_rest.end(), kBeepRefused.begin(), kBeepRefused.end());
  Serve(reply_and_rest);
  Serve(kBeepOk);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_Beep(2), TAVOR32_OK);
}

}  // namespace
