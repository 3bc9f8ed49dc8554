// SPDX-License-Identifier: Apache-2.0
// The simulator's pty host, driven through the library: recording, line
// timing, hang-up, early and overlapping replies, and the stable link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tavor32.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim_fixture.h"

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kBeepCode = 0x0B;

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class SimHostTest : public SimFixture {};

TEST_F(SimHostTest, BeepReachesTheReaderAndIsRecordedWithItsSpeed) {
  OpenReader();
  EXPECT_EQ(AT88RF256_12_Beep(5), 1);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{{0x53, 0x02, 0x0B, 0x05, 0x10}}));
  EXPECT_EQ(sim().Requests().at(0).baud, 2400u);
  EXPECT_EQ(sim().ReceivedBytes(), (Bytes{0x53, 0x02, 0x0B, 0x05, 0x10}));
  EXPECT_EQ(sim().Snapshot().beeps, 1u);
  EXPECT_EQ(sim().Snapshot().last_beep, 5);
}

TEST_F(SimHostTest, MagneticSequencesAreRecordedAtTheModuleSpeed) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.mag_data = {0x31, 0x32}; });
  OpenMagstripe();
  Bytes data(60, 0);
  std::uint8_t count = 0;
  EXPECT_EQ(MG_CardRead(data.data(), &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{{0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41},
                                                {0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A}}));
  for (const auto& request : sim().Requests()) EXPECT_EQ(request.baud, 9600u);
}

// The version exchange is 4 request and 9 reply bytes: 13 byte times of
// 10 bits at 2400 baud, plus the 2 ms processing delay.
TEST_F(SimHostTest, PacedReplyEndsAfterTheLineTimeOfBothFrames) {
  OpenReader();
  std::uint8_t version[7] = {};
  EXPECT_EQ(GetRfRwVersion_1(version), 1);
  const auto requests = sim().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto last_byte = sim().LastReplyByteWritten();
  ASSERT_TRUE(last_byte.has_value());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(*last_byte - requests[0].arrived);
  const auto line = std::chrono::microseconds(13 * 10 * 1'000'000 / 2400 + 2000);
  EXPECT_GE(took, line);
  // Loose: on a busy machine the simulator's own thread may run late.
  EXPECT_LE(took, line + milliseconds{2000});
}

// An image paced at 2400 baud takes about 8.5 s; unpaced it is one write.
class UnpacedSimHostTest : public UnpacedSimFixture {};

TEST_F(UnpacedSimHostTest, UnpacedCardImageIsFarFasterThanTheLine) {
  OpenReader();
  Bytes image(2049);
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_ReadDataCard(image.data()), 1);
  EXPECT_LT(Since(start), milliseconds{2000});
}

TEST_F(SimHostTest, HangUpMakesThePortFailPromptlyAndVanish) {
  OpenReader();
  sim().HangUp();
  const auto start = Clock::now();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);  // the legacy face: a vanished device fails the read
  EXPECT_LT(Since(start), milliseconds{500});
  AT88RF256_12_CloseCommPort();
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_ERR_OPEN);
  EXPECT_TRUE(sim().Requests().empty());
}

// An early reply is lost to the host's purge, and leaves nothing behind that
// the next exchange could mistake for its own reply.
TEST_F(SimHostTest, EarlyReplyIsLostAndTheNextExchangeIsClean) {
  OpenReader();
  sim().Script(kBeepCode, 1, Fault{FaultKind::kEarly, 0, {}});
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NO_REPLY);
  EXPECT_EQ(AT88RF256_12_Beep(2), 1);
  EXPECT_EQ(sim().Requests().size(), 2u);
}

// A request that arrives while a reply is still going out cuts that reply
// short: the flood (about 4 s at 2400 baud) stops and the new request gets
// its own answer at once.
TEST_F(SimHostTest, NewRequestCutsShortTheReplyStillGoingOut) {
  OpenReader();
  sim().Script(kBeepCode, 1, Fault{FaultKind::kFlood, 1000, {}});
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);  // the hunt gives up after 124 bytes without an 'S'
  std::uint8_t byte = 0;
  EXPECT_EQ(eeReadByte(0x00, 0x10, &byte), 1);
  EXPECT_EQ(byte, 0xFF);
}

// The host side driven by hand, to put its purge exactly where a test wants it.
class RawHostTest : public UnpacedSimFixture {
 protected:
  void SetUp() override {
    UnpacedSimFixture::SetUp();
    fd_ = open(sim().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    UnpacedSimFixture::TearDown();
  }
  void Send(const Bytes& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void Purge(int queues = TCIFLUSH) { ASSERT_EQ(tcflush(fd_, queues), 0); }
  // A request as the library makes it: written, then the input purged.
  void Ask(const Bytes& request) {
    Send(request);
    Purge();
  }
  // Bytes that have arrived and not been read.
  int Unread() {
    int count = -1;
    ioctl(fd_, FIONREAD, &count);
    return count;
  }
  // Every byte that arrives within `limit`.
  Bytes ReadFor(milliseconds limit) {
    Bytes got;
    const auto deadline = Clock::now() + limit;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1) <= 0) break;
      std::uint8_t byte = 0;
      if (read(fd_, &byte, 1) == 1) got.push_back(byte);
    }
    return got;
  }
  void AwaitReplyWritten() {
    const auto deadline = Clock::now() + milliseconds{1000};
    while (!sim().LastReplyByteWritten() && Clock::now() < deadline) usleep(1000);
    ASSERT_TRUE(sim().LastReplyByteWritten().has_value());
    usleep(20000);  // and on its way through the pty
  }
  int fd_ = -1;
};

const Bytes kBeepRequest{0x53, 0x02, 0x0B, 0x05, 0x10};
const Bytes kBeepReply{0x53, 0x01, 0x01, 0x01};

// A host held up between its write and its receive purge loses the reply to
// its own purge; the device sends it once more, and only once.
TEST_F(RawHostTest, ReplyLostToALateReceivePurgeComesAgainOnce) {
  Send(kBeepRequest);
  AwaitReplyWritten();
  Purge();
  EXPECT_EQ(ReadFor(milliseconds{500}), kBeepReply);
  Purge();
  EXPECT_EQ(ReadFor(milliseconds{300}), Bytes{});
}

// A reply goes out again only to a host that has read none of it and purged
// its input alone: a host that has taken the reply, or a line that is closed
// or reset (a serial server flushes both directions when its client leaves),
// gets nothing it did not ask for, and neither does the next client.
struct NoResendCase {
  const char* name;
  bool read_reply;  // the host takes the reply before it purges
  int queues;       // what it purges
};

class NoResendTest : public RawHostTest, public ::testing::WithParamInterface<NoResendCase> {};

TEST_P(NoResendTest, NothingComesThatWasNotAskedFor) {
  Ask(kBeepRequest);
  if (GetParam().read_reply) {
    EXPECT_EQ(ReadFor(milliseconds{200}), kBeepReply);
  } else {
    AwaitReplyWritten();
  }
  Purge(GetParam().queues);
  EXPECT_EQ(ReadFor(milliseconds{300}), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Sim, NoResendTest,
                         ::testing::Values(NoResendCase{"ReadThenInputPurged", true, TCIFLUSH},
                                           NoResendCase{"ReadThenLineReset", true, TCIOFLUSH},
                                           NoResendCase{"UnreadWhenTheLineIsReset", false, TCIOFLUSH}),
                         [](const auto& info) { return std::string(info.param.name); });

// The purge before a new request is no sign of a lost reply.
TEST_F(RawHostTest, PurgeBeforeTheNextRequestBringsBackNoOldReply) {
  Ask(kBeepRequest);
  AwaitReplyWritten();
  EXPECT_EQ(ReadFor(milliseconds{100}), kBeepReply);
  Purge();
  Ask({0x53, 0x03, 0x15, 0x00, 0x10, 0x25});
  EXPECT_EQ(ReadFor(milliseconds{300}), (Bytes{0x53, 0x02, 0x01, 0xFF, 0x00}));
}

// A client that drops out in the middle of a request leaves the device's
// receiver with part of a frame or a sequence; like a real receiver it
// forgets it after the line has been idle for a while (20 byte times, at
// least 100 ms), and the next client's request is answered.
struct PartialCase {
  const char* name;
  Bytes partial;
};

class PartialRequestTest : public RawHostTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialRequestTest, IsForgottenAfterAnIdleLineAndTheNextRequestIsAnswered) {
  Send(GetParam().partial);
  usleep(300000);
  Ask(kBeepRequest);
  EXPECT_EQ(ReadFor(milliseconds{300}), kBeepReply);
  EXPECT_EQ(sim().Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, PartialRequestTest,
    ::testing::Values(PartialCase{"FrameAnnouncing255Bytes", {0x53, 0xFF, 0x01}},
                      PartialCase{"FrameWithoutItsSum", {0x53, 0x02, 0x0B, 0x05}},
                      PartialCase{"MagneticWriteWithoutItsTrailer", {0x1B, 0x25, 0x42, 0x1B, 0x74, 0x41, 0x42}},
                      PartialCase{"MagneticSequenceCutShort", {0x1B, 0x25, 0x42}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request whose bytes come with short pauses between them is still one
// request.
TEST_F(RawHostTest, ShortPausesInsideARequestKeepItWhole) {
  for (const std::uint8_t byte : kBeepRequest) {
    Send({byte});
    usleep(15000);
  }
  Purge();
  EXPECT_EQ(ReadFor(milliseconds{300}), kBeepReply);
}

// A host that speaks while the device is still answering has given up on
// the answer (a cancelled call): the device stops at the request's first
// byte, not only once the request is whole, so that what the host reads
// next belongs to its new request.
class PacedRawHostTest : public RawHostTest {
 protected:
  tavor32::sim::SimulatorOptions SimOptions() const override {
    auto options = RawHostTest::SimOptions();
    options.pacing = true;
    return options;
  }
};

TEST_F(PacedRawHostTest, ReplyStopsAtTheFirstByteOfTheNextRequest) {
  Ask({0x53, 0x01, 0x09, 0x09});  // the card image: 2050 bytes, 8.5 s
  ASSERT_EQ(ReadFor(milliseconds{200}).empty(), false);
  // The next request's first byte; 60 ms are about 14 byte times of the image
  // (and less than the idle gap after which a partial request is forgotten).
  Send({kBeepRequest[0]});
  usleep(60000);
  EXPECT_LE(Unread(), 2) << "the image went on while the host spoke";
  Send(Bytes(kBeepRequest.begin() + 1, kBeepRequest.end()));
  Purge();
  EXPECT_EQ(ReadFor(milliseconds{300}), kBeepReply);
}

class SimLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavor32-sim-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    link_ = dir_ + "/reader";
  }
  void TearDown() override {
    unlink(link_.c_str());
    rmdir(dir_.c_str());
  }
  SimulatorOptions Options() const {
    SimulatorOptions options;
    options.link_path = link_;
    return options;
  }
  // Where the link points now ("" when it is no link).
  std::string Target() const {
    char target[256] = {};
    return readlink(link_.c_str(), target, sizeof target - 1) > 0 ? target : "";
  }
  std::string dir_;
  std::string link_;
};

TEST_F(SimLinkTest, LinkPointsAtTheSlaveWhileServingAndIsRemovedAfter) {
  {
    Simulator sim(Options());
    EXPECT_EQ(Target(), sim.Path());
  }
  struct stat info{};
  EXPECT_NE(lstat(link_.c_str(), &info), 0);
}

// A second simulator on the same link would take over the first one's live
// link, and the first would delete it on exit.
TEST_F(SimLinkTest, LiveLinkOfAnotherSimulatorIsRefusedAndKept) {
  Simulator first(Options());
  EXPECT_THROW(Simulator{Options()}, std::system_error);
  EXPECT_EQ(Target(), first.Path());
}

TEST_F(SimLinkTest, DanglingLinkOfAnEarlierRunIsReplaced) {
  ASSERT_EQ(symlink("/dev/pts/999999", link_.c_str()), 0);
  Simulator sim(Options());
  EXPECT_EQ(Target(), sim.Path());
}

TEST_F(SimLinkTest, LinkThatNoLongerPointsAtThisSimulatorIsLeftAtTheEnd) {
  {
    Simulator sim(Options());
    ASSERT_EQ(unlink(link_.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link_.c_str()), 0);  // someone else's now
  }
  EXPECT_EQ(Target(), "/dev/null");
}

TEST_F(SimLinkTest, PathTakenByAnythingButAnOldLinkIsRefusedAndKept) {
  std::ofstream(link_) << "keep";
  EXPECT_THROW(Simulator{Options()}, std::system_error);
  std::ifstream kept(link_);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
