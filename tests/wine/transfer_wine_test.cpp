// SPDX-License-Identifier: Apache-2.0
// The serial transfers through the Win32 backend: the overlapped write, the
// bounded wait for the first character, one-byte reads against the read
// time-out, the purge, and what each leaves behind for the next transfer.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

using sim::FaultKind;
using sim::kAnyCommand;
using sim::MakeFrame;

class TransferTest : public WineSimTest {};

TEST_F(TransferTest, RequestsGoOutWholeAtTheLineSpeed) {
  OpenReader();
  uint8_t page[4] = {};
  ASSERT_EQ(AT88RF256_12_ReadPage(page, 3), TAVOR32_OK);
  const auto requests = sim().Requests();
  ASSERT_EQ(requests.size(), 2u);  // the read request goes out twice
  for (const auto& request : requests) {
    EXPECT_EQ(ToHex(request.bytes), "5302023436");
    EXPECT_EQ(request.baud, 2400u);
  }
}

// A wait that gave up is ended and collected before the next receive renews
// its record: the next exchange runs normally.
TEST_F(TransferTest, SilentReaderGivesNoReplyAfterOneSecondAndTheNextExchangeWorks) {
  OpenReader();
  sim().Script(kAnyCommand, 1, FaultKind::kSilence);
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NO_REPLY);
  const milliseconds waited = Since(start);
  EXPECT_GE(waited, milliseconds(990));
  EXPECT_LE(waited, milliseconds(2500));
  EXPECT_EQ(AT88RF256_12_Beep(2), TAVOR32_OK);
  EXPECT_EQ(sim().Requests().size(), 2u);
}

TEST_F(TransferTest, ReplyStartingWithinTheSecondIsTaken) {
  OpenReader();
  sim().Script(kAnyCommand, 1, FaultKind::kLate, 600);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

// A reply that stops part-way fails once that command's own read time-out
// has run out for the missing byte, and leaves the port fit for the next
// exchange. (Windows completes such a read with no byte; Wine reports it as a
// failed read. Both give the same result.)
struct CutOffCase {
  std::string name;
  std::function<int16_t()> command;
  milliseconds read_timeout;
};
void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class CutOffTest : public TransferTest, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(CutOffTest, FailsAfterTheReadTimeOutAndTheNextExchangeWorks) {
  const CutOffCase& c = GetParam();
  OpenReader();
  sim().Script(kAnyCommand, 1, FaultKind::kCutOff, 3);
  const auto start = Clock::now();
  EXPECT_EQ(c.command(), TAVOR32_ERR_COMM);
  const milliseconds waited = Since(start);
  EXPECT_GE(waited, c.read_timeout - milliseconds(10));
  EXPECT_LE(waited, c.read_timeout + milliseconds(1500));
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

INSTANTIATE_TEST_SUITE_P(Commands, CutOffTest,
                         ::testing::Values(CutOffCase{"Beep", [] { return AT88RF256_12_Beep(1); }, milliseconds(1000)},
                                           CutOffCase{"ReadPage",
                                                      [] {
                                                        uint8_t page[4];
                                                        return AT88RF256_12_ReadPage(page, 0);
                                                      },
                                                      milliseconds(3000)}),
                         [](const ::testing::TestParamInfo<CutOffCase>& info) { return info.param.name; });

// Bytes left over from one exchange are thrown away by the purge of the
// next: a stale frame is never taken for the next command's reply.
TEST_F(TransferTest, LeftoverBytesAreThrownAwayByTheNextExchange) {
  OpenReader();
  Bytes reply_and_stale = MakeFrame(Bytes{0x01});
  const Bytes stale = MakeFrame(Bytes{0x05});
  reply_and_stale.insert(reply_and_stale.end(), stale.begin(), stale.end());
  sim().Script(kAnyCommand, 1, FaultKind::kRaw, 0, reply_and_stale);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
  std::this_thread::sleep_for(milliseconds(100));  // the stale frame has arrived by now
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

TEST_F(TransferTest, JunkBeforeTheReplyIsSkipped) {
  OpenReader();
  sim().Script(kAnyCommand, 1, FaultKind::kJunkBefore, 0, Bytes{0x00, 0x11, 0x13, 0xFF});
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

// XON and XOFF are data on a port in binary mode.
TEST_F(TransferTest, FlowControlBytesPassBothWays) {
  OpenReader();
  const uint8_t written[4] = {0x11, 0x13, 0x11, 0x13};
  ASSERT_EQ(AT88RF256_12_WritePage(written, 2), TAVOR32_OK);
  uint8_t page[4] = {};
  ASSERT_EQ(AT88RF256_12_ReadPage(page, 2), TAVOR32_OK);
  EXPECT_EQ(ToHex(Bytes(page, page + 4)), "11131113");
  EXPECT_EQ(sim().Get("page 2"), "11131113");
}

TEST_F(TransferTest, DeviceThatVanishesMidReplyFailsWithoutHanging) {
  OpenReader();
  sim().Script(kAnyCommand, 1, FaultKind::kHangUp, 2);
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);
  EXPECT_LE(Since(start), milliseconds(2500));
}

// Each transfer's event is released once the transfer is over: many
// exchanges, failed ones among them, leave the process with no more handles
// than one.
TEST_F(TransferTest, TransfersReleaseTheirEvents) {
  OpenReader();
  ASSERT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
  const unsigned before = OpenHandles();
  ASSERT_GT(before, 0u);
  sim().Script(kAnyCommand, 3, FaultKind::kSilence);
  sim().Script(kAnyCommand, 6, FaultKind::kCutOff, 2);
  for (int i = 0; i < 20; ++i) AT88RF256_12_Beep(1);
  EXPECT_EQ(OpenHandles(), before);
  EXPECT_EQ(sim().Requests().size(), 21u);
}

TEST_F(TransferTest, SilentMagstripeModuleGivesNoAnswerAfterFiveSeconds) {
  OpenMagstripe();
  sim().Script(sim::kMagRead, 1, FaultKind::kSilence);
  uint8_t data[60] = {};
  uint8_t count = 0xA5;
  const auto start = Clock::now();
  EXPECT_EQ(MG_CardRead(data, &count), TAVOR32_ERR_NO_ANSWER);
  const milliseconds waited = Since(start);
  EXPECT_GE(waited, milliseconds(5000));
  EXPECT_LE(waited, milliseconds(7000));
  EXPECT_EQ(count, 0xA5);
  EXPECT_EQ(MG_CLE(), TAVOR32_OK);
}

}  // namespace
}  // namespace tavor32::wine
