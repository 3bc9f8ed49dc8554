// SPDX-License-Identifier: Apache-2.0
// The long time limits, on the memory port's virtual clock: each byte of the
// card image after its start byte may take up to 30 s, the magnetic-stripe
// module's answer may take up to 5 s to begin and 1 s a byte after that. A
// byte just inside a limit is taken, one just outside is not, and the call
// ends after exactly the one wait that ran out. (The card image and the
// magnetic tests keep one real-time case each on the simulator's pty.)
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/memory_port.h"
#include "tavor32.h"

namespace {

namespace memport = tavor32::port::memory;
using Bytes = std::vector<std::uint8_t>;

Bytes CardImageReply() {
  Bytes reply{0x53};
  reply.insert(reply.end(), 2048, 0x01);
  reply.push_back(0x00);  // 2048 bytes of 1: the sum is 0 modulo 256
  return reply;
}

const Bytes kMagReadAnswer{0x1B, 0x73, 'O', 'K', 0x3F, 0x1C, 0x1B, 0x54, 0x72, 0x70};
const Bytes kMagWriteAnswer{0x1B, 0x54, 0x72, 0x70};

enum class Family { kImage, kMagRead, kMagWrite };

struct LimitCase {
  std::string name;
  Family family;
  std::uint32_t start_delay_ms;
  std::size_t stall_at;  // SIZE_MAX: no stall
  std::uint32_t stall_ms;
  std::int16_t result;
  std::uint64_t elapsed_ms;  // on the virtual clock, from the call's start
};

class TimeLimitTest : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override { memport::Reset(); }
  void TearDown() override { AT88RF256_12_CloseCommPort(); }
};

TEST_P(TimeLimitTest, ByteJustInsideIsTakenJustOutsideEndsTheCall) {
  const LimitCase& c = GetParam();
  const Bytes served = c.family == Family::kImage     ? CardImageReply()
                       : c.family == Family::kMagRead ? kMagReadAnswer
                                                      : kMagWriteAnswer;
  memport::Reply reply;
  reply.bytes = served.data();
  reply.count = served.size();
  reply.start_delay_ms = c.start_delay_ms;
  reply.stall_at = c.stall_at == SIZE_MAX ? served.size() : c.stall_at;
  reply.stall_ms = c.stall_ms;
  ASSERT_TRUE(memport::QueueReply(reply));

  std::int16_t result = 0;
  std::uint64_t started = 0;
  if (c.family == Family::kImage) {
    ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
    static std::uint8_t image[2049];
    started = memport::NowMs();
    result = AT88RF256_12_ReadDataCard(image);
  } else {
    ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
    std::uint8_t data[60] = {'O', 'K'};
    std::uint8_t count = 0;
    started = memport::NowMs();
    result = c.family == Family::kMagRead ? MG_CardRead(data, &count) : MG_CardWrite(data, 2);
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(memport::NowMs() - started, c.elapsed_ms);
}

constexpr std::size_t kNone = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Memory, TimeLimitTest,
    ::testing::Values(
        // The image: the start byte within 1 s, every later byte within 30 s of the one before.
        LimitCase{"ImageByteAfter30sExactly", Family::kImage, 0, 100, 30000, TAVOR32_OK, 30000},
        LimitCase{"ImageByteAfterMoreThan30s", Family::kImage, 0, 100, 30001, TAVOR32_ERR_COMM, 30000},
        LimitCase{"ImageSumByteAfterMoreThan30s", Family::kImage, 0, 2049, 30001, TAVOR32_ERR_COMM, 30000},
        LimitCase{"ImageStartAfterOneSecondExactly", Family::kImage, 1000, kNone, 0, TAVOR32_OK, 1000},
        LimitCase{"ImageStartAfterMoreThanOneSecond", Family::kImage, 1001, kNone, 0, TAVOR32_ERR_NO_REPLY, 1010},
        // The magnetic-stripe module: the answer begins within 5 s, every later byte within 1 s.
        LimitCase{"MagReadAnswerAfter5sExactly", Family::kMagRead, 5000, kNone, 0, TAVOR32_OK, 5000},
        LimitCase{"MagReadAnswerAfterMoreThan5s", Family::kMagRead, 5001, kNone, 0, TAVOR32_ERR_NO_ANSWER, 5010},
        LimitCase{"MagReadByteAfterMoreThan1s", Family::kMagRead, 0, 3, 1001, TAVOR32_ERR_COMM, 1000},
        LimitCase{"MagWriteAnswerAfter5sExactly", Family::kMagWrite, 5000, kNone, 0, TAVOR32_OK, 5000},
        LimitCase{"MagWriteAnswerAfterMoreThan5s", Family::kMagWrite, 5001, kNone, 0, TAVOR32_ERR_NO_ANSWER, 5010}),
    [](const auto& info) { return info.param.name; });

}  // namespace
