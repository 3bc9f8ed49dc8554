// SPDX-License-Identifier: Apache-2.0
// Opening and closing the port link, against the simulator on a pty and
// against ports that do not exist.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::Simulator;

// Adds nothing to SimFixture; deriving from it only gives these tests a suite name of their own.
class LinkTest : public SimFixture {};

TEST_F(LinkTest, ReaderOpenSetsLineTo2400Baud) {
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(sim().Baud(), 2400u);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
  // Exactly one request means that opening the port sent none itself; the assertion also guards
  // the index below.
  ASSERT_EQ(sim().Requests().size(), 1u);
  EXPECT_EQ(sim().Requests()[0].baud, 2400u);
}

TEST_F(LinkTest, MagstripeOpenSetsLineTo9600Baud) {
  ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(sim().Baud(), 9600u);
}

TEST_F(LinkTest, PortsOutsideOneToFourAreOutOfRangeAndLeaveTheLinkAsItWas) {
  // 0 and 5 sit just outside the valid range, while 32767 and -32768 are the limits of the 16-bit
  // argument.
  for (const int16_t port : {int16_t{0}, int16_t{-1}, int16_t{5}, int16_t{32767}, int16_t{-32768}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(MG_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);  // a closed link stays closed
  }
  OpenReader();
  // The range check has to come before the earlier port is released; otherwise a bad number would
  // close a working link.
  for (const int16_t port : {int16_t{0}, int16_t{-1}, int16_t{5}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);  // an open link stays open
  }
}

TEST_F(LinkTest, MissingDeviceFailsToOpenAndLaterExchangesReportNotOpen) {
  EXPECT_EQ(AT88RF256_12_OpenCommPort(2), TAVOR32_ERR_OPEN);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
}

TEST_F(LinkTest, APathThatIsNotATerminalIsRefused) {
  char path[] = "/tmp/tavor32-not-a-tty-XXXXXX";
  // mkstemp replaces the X's in place, so the path must be a writable array. The file exists, so
  // the refusal cannot come from a missing path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("TAVOR32_COM3", path, 1);
  EXPECT_EQ(AT88RF256_12_OpenCommPort(3), TAVOR32_ERR_OPEN);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  unlink(path);
}

TEST_F(LinkTest, PortHeldByAnotherProcessCannotBeOpened) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The child opens the port after the fork, so the lock is its own and not one shared with the
  // parent. It reports through one pipe and holds the port until a byte arrives on the other.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int16_t opened = AT88RF256_12_OpenCommPort(1);
    const char verdict = opened == TAVOR32_OK ? 'y' : 'n';
    (void)!write(ready[1], &verdict, 1);
    char byte;
    (void)!read(release[0], &byte, 1);
    AT88RF256_12_CloseCommPort();
    // _exit ends the child without running the fixture's teardown or the exit handlers it
    // inherited from the test program.
    _exit(0);
  }
  char verdict = 0;
  // Blocks until the child has tried its open, so the parent's attempt cannot come first.
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  ASSERT_EQ(verdict, 'y');
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_ERR_OPEN);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child to end ensures that its descriptors are closed before the port is tried
  // again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Once the holder has gone, the port opens.
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(LinkTest, SecondOpenerInThisProcessIsRefusedWhileTheLibraryHoldsThePort) {
  OpenReader();
  const int fd = open(sim().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);  // root may open it; the lock still holds
  // flock ties a lock to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes the call fail at once instead of waiting.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(LinkTest, OpeningAgainWhileOpenReleasesTheEarlierPort) {
  OpenReader();
  // Without the earlier port released, the second open of the same device
  // would fail against our own lock.
  EXPECT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(sim().Baud(), 9600u);
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
}

TEST_F(LinkTest, FailedReopenLeavesTheLinkNotOpen) {
  OpenReader();
  // Port 2 is in range, so unlike a refused number it gets past the check and costs the caller the
  // earlier link.
  EXPECT_EQ(AT88RF256_12_OpenCommPort(2), TAVOR32_ERR_OPEN);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
  // The earlier port was released: it opens again.
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
}

TEST_F(LinkTest, CloseAlwaysReportsSuccessAndLeavesTheLinkClosed) {
  OpenReader();
  EXPECT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(MG_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(LinkTest, MagstripeCloseIsTheSameClose) {
  OpenMagstripe();
  EXPECT_EQ(MG_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(MG_CLE(), TAVOR32_ERR_NOT_OPEN);
}

TEST_F(LinkTest, InitCommDevOpensByZeroBasedIndexAndAlwaysReportsZero) {
  // Index 0 is port 1. The result is 0 even on failure, so only the line speed and the next
  // command show whether the link opened.
  EXPECT_EQ(InitCommDev(0), TAVOR32_OK_ZERO);
  EXPECT_EQ(sim().Baud(), 2400u);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  EXPECT_EQ(CloseCommDev(0xDEADBEEF), TAVOR32_OK_ZERO);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);

  EXPECT_EQ(InitCommDev(1), TAVOR32_OK_ZERO);  // COM2 does not exist
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(InitCommDev(4), TAVOR32_OK_ZERO);  // there is no COM5
  EXPECT_EQ(InitCommDev(255), TAVOR32_OK_ZERO);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(CloseCommDev(0), TAVOR32_OK_ZERO);
}

TEST_F(LinkTest, ThePortVariableIsReadAtEachOpen) {
  // The same port number fails and then succeeds within one process, so the earlier lookup cannot
  // have been cached.
  EXPECT_EQ(AT88RF256_12_OpenCommPort(4), TAVOR32_ERR_OPEN);
  setenv("TAVOR32_COM4", sim().Path().c_str(), 1);
  EXPECT_EQ(AT88RF256_12_OpenCommPort(4), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
}

}  // namespace
