// SPDX-License-Identifier: Apache-2.0
// Bad input from the caller, over the memory port, whose record is exact:
// every out-of-range number is refused with -8 (-9 for Command57's mode)
// before anything is sent or received, and arguments documented as unused
// change nothing.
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

class CallerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memport::Reset();
    ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  }
  void TearDown() override { AT88RF256_12_CloseCommPort(); }

  // Nothing went out and nothing was awaited.
  static void ExpectPortUntouched() {
    EXPECT_EQ(memport::WriteCount(), 0u);
    EXPECT_EQ(memport::ReceiveCount(), 0u);
  }
};

struct RangeCase {
  std::string name;
  int first_bad;  // every value from here to `last_bad` is out of range
  int last_bad;
  std::function<int16_t(int value)> call;  // pointers it gets are null: a refused call must not touch them
  int16_t result;
};

class OutOfRangeTest : public CallerInputTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(OutOfRangeTest, IsRefusedBeforeAnythingIsSent) {
  const RangeCase& c = GetParam();
  for (int value = c.first_bad; value <= c.last_bad; ++value) {
    SCOPED_TRACE(value);
    ASSERT_EQ(c.call(value), c.result);
  }
  ExpectPortUntouched();
}

uint8_t U8(int value) { return static_cast<uint8_t>(value); }

INSTANTIATE_TEST_SUITE_P(
    Ranges, OutOfRangeTest,
    ::testing::Values(
        RangeCase{"WritePageAbove6", 7, 255, [](int v) { return AT88RF256_12_WritePage(nullptr, U8(v)); },
                  TAVOR32_ERR_RANGE},
        RangeCase{"ReadPageAbove7", 8, 255, [](int v) { return AT88RF256_12_ReadPage(nullptr, U8(v)); },
                  TAVOR32_ERR_RANGE},
        RangeCase{"WriteDataFromPageAbove6", 7, 255,
                  [](int v) {
                    const uint8_t run[4] = {1, 2, 3, 4};
                    return AT88RF256_12_WriteData(run, U8(v), 4);
                  },
                  TAVOR32_ERR_RANGE},
        RangeCase{"ReadDataFromPageAbove7", 8, 255,
                  [](int v) {
                    uint8_t data[4];
                    return AT88RF256_12_ReadData(data, U8(v), 4);
                  },
                  TAVOR32_ERR_RANGE},
        RangeCase{"CrcCountAbove16", 17, 255, [](int v) { return TI0036_CalCRC16(nullptr, U8(v), nullptr, nullptr); },
                  TAVOR32_ERR_RANGE},
        RangeCase{"BlockWriteAbove7", 8, 255, [](int v) { return Command57(0, 0, 0, 0, 2, U8(v), nullptr); },
                  TAVOR32_ERR_RANGE},
        RangeCase{"BlockReadAbove7", 8, 255, [](int v) { return Command57(0, 0, 0, 0, 3, U8(v), nullptr); },
                  TAVOR32_ERR_RANGE},
        RangeCase{"ModeBelow2", 0, 1,
                  [](int v) {
                    for (int block = 0; block <= 255; ++block) {
                      if (Command57(0, 0, 0, 0, U8(v), U8(block), nullptr) != TAVOR32_ERR_MODE) return int16_t{0};
                    }
                    return int16_t{TAVOR32_ERR_MODE};
                  },
                  TAVOR32_ERR_MODE},
        RangeCase{"ModeAbove3", 4, 255,
                  [](int v) {
                    for (int block = 0; block <= 255; ++block) {
                      if (Command57(0, 0, 0, 0, U8(v), U8(block), nullptr) != TAVOR32_ERR_MODE) return int16_t{0};
                    }
                    return int16_t{TAVOR32_ERR_MODE};
                  },
                  TAVOR32_ERR_MODE}),
    [](const auto& info) { return info.param.name; });

// Ports outside 1 to 4, every other 16-bit value: -8, and no open is tried;
// the open link stays open.
TEST_F(CallerInputTest, PortsOutsideOneToFourAreRefusedWithoutAnOpen) {
  const std::size_t opens = memport::OpenCount();
  for (int port = -32768; port <= 32767; ++port) {
    if (port >= 1 && port <= 4) continue;
    ASSERT_EQ(AT88RF256_12_OpenCommPort(static_cast<int16_t>(port)), TAVOR32_ERR_RANGE) << port;
    ASSERT_EQ(MG_OpenCommPort(static_cast<int16_t>(port)), TAVOR32_ERR_RANGE) << port;
  }
  // InitCommDev's index 4 to 255 names no port: nothing is opened or closed.
  for (int index = 4; index <= 255; ++index) ASSERT_EQ(InitCommDev(U8(index)), TAVOR32_OK_ZERO) << index;
  EXPECT_EQ(memport::OpenCount(), opens);
  EXPECT_EQ(memport::CloseCount(), 0u);
  EXPECT_TRUE(memport::IsOpen());
  ExpectPortUntouched();
}

// Command57's four unused arguments, whatever they hold (values that would
// be null or wild pointers included), change neither the bytes sent nor the
// result.
TEST_F(CallerInputTest, Command57UnusedArgumentsChangeNothing) {
  const std::uint32_t values[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu};
  const Bytes reply{0x53, 0x01, 0x01, 0x01};
  Bytes first_request;
  for (const std::uint32_t value : values) {
    SCOPED_TRACE(value);
    memport::Reset();
    memport::Reply served;
    served.bytes = reply.data();
    served.count = reply.size();
    ASSERT_TRUE(memport::QueueReply(served));
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(Command57(value, ~value, value ^ 0x5A5A5A5Au, value + 1, 2, 5, data), TAVOR32_OK_ZERO);
    ASSERT_EQ(memport::WriteCount(), 1u);
    const memport::WriteRecord write = memport::WriteAt(0);
    const Bytes request(memport::WrittenBytes() + write.offset, memport::WrittenBytes() + write.offset + write.count);
    EXPECT_EQ(request, (Bytes{0x53, 0x06, 0x24, 0x05, 1, 2, 3, 4, 0x33}));
  }
}

// CloseCommDev's argument, whatever it holds: the link closes, 0 comes
// back, and with nothing open nothing happens.
TEST_F(CallerInputTest, CloseCommDevArgumentChangesNothing) {
  const std::uint32_t values[] = {0u, 1u, 0x80000000u, 0xFFFFFFFFu};
  for (const std::uint32_t value : values) {
    SCOPED_TRACE(value);
    ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
    const std::size_t closes = memport::CloseCount();
    EXPECT_EQ(CloseCommDev(value), TAVOR32_OK_ZERO);
    EXPECT_FALSE(memport::IsOpen());
    EXPECT_EQ(CloseCommDev(value), TAVOR32_OK_ZERO);
    EXPECT_EQ(memport::CloseCount(), closes + 1);
  }
  EXPECT_EQ(memport::WriteCount(), 0u);
}

}  // namespace
