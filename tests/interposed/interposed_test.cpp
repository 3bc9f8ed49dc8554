// SPDX-License-Identifier: Apache-2.0
// What only the system calls show: the ports a reader opens, a write whose
// bytes never leave the output queue, and a host whose purge lands at the
// worst moment of the simulator's writes.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "simulator.h"
#include "system_calls.h"
#include "tavor32.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class InterposedTest : public SimFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(interposed::InPlace()) << "the test program's open, openat and ioctl are not the ones in use";
    SimFixture::SetUp();
  }
  void TearDown() override {
    interposed::HoldOutput(false);
    interposed::StopRecordingOpens();
    SimFixture::TearDown();
  }
};

std::string Joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += path + "\n";
  return text;
}

// A port variable that is set but empty is a port that is not there: no
// opener of either face falls back to the machine's own /dev/ttyS<n-1>, or
// tries any other terminal device.
TEST_F(InterposedTest, AnEmptyPortVariableNeverLeadsToATerminalDevice) {
  // The recorder sees the library's opens: the simulator's port is there.
  interposed::StartRecordingOpens();
  tavor32_reader* reader = nullptr;
  ASSERT_EQ(tavor32_open("COM1", 2400, &reader), TAVOR32_OK);
  tavor32_close(reader);
  const std::vector<std::string> good = interposed::StopRecordingOpens();
  EXPECT_NE(std::find(good.begin(), good.end(), sim().Path()), good.end()) << Joined(good);

  for (int port = 1; port <= 4; ++port) setenv(("TAVOR32_COM" + std::to_string(port)).c_str(), "", 1);
  interposed::StartRecordingOpens();
  for (const char* name : {"COM1", "COM2", "COM3", "COM4"}) {
    EXPECT_EQ(tavor32_open(name, 2400, &reader), TAVOR32_ERR_OPEN) << name;
    EXPECT_EQ(reader, nullptr);
  }
  for (std::int16_t port = 1; port <= 4; ++port) {
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_OPEN) << port;
    EXPECT_EQ(MG_OpenCommPort(port), TAVOR32_ERR_OPEN) << port;
    EXPECT_EQ(InitCommDev(static_cast<std::uint8_t>(port - 1)), TAVOR32_OK_ZERO) << port;
    EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN) << port;
  }
  const std::vector<std::string> tried = interposed::StopRecordingOpens();
  for (const std::string& path : tried) EXPECT_NE(path.rfind("/dev/tty", 0), 0u) << path;
}

// A line held by flow control keeps the request in the output queue. The
// write waits for it up to twice the line time of its bytes plus a second,
// and then fails: a command never hangs on a held line. The port stays
// usable once the line lets go.
TEST_F(InterposedTest, AWriteThatNeverDrainsFailsAtItsBound) {
  // The beep's request is 5 bytes: 2 × 20.8 ms of line time at 2400 baud.
  constexpr milliseconds kWriteBound{1000 + 41};
  // Loose on the machine's side: the call may end late on a busy machine,
  // and a call that has not ended by then never would.
  constexpr milliseconds kMachineSlack{10000};
  struct Face {
    const char* name;
    tavor32_reader* (*open)(const char* path);
    std::int16_t (*beep)(tavor32_reader*);
  };
  const Face faces[] = {
      {"handle",
       [](const char* path) {
         tavor32_reader* reader = nullptr;
         EXPECT_EQ(tavor32_open(path, 2400, &reader), TAVOR32_OK);
         return reader;
       },
       [](tavor32_reader* r) { return tavor32_beep(r, 1); }},
      {"legacy",
       [](const char*) {
         EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
         return tavor32_default_reader();
       },
       [](tavor32_reader*) { return AT88RF256_12_Beep(1); }},
  };
  for (const Face& face : faces) {
    SCOPED_TRACE(face.name);
    tavor32_reader* reader = face.open(sim().Path().c_str());
    ASSERT_NE(reader, nullptr);
    interposed::HoldOutput(true);
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, face.beep, reader);
    if (call.wait_for(kWriteBound + kMachineSlack) != std::future_status::ready) {
      ADD_FAILURE() << "the write waits for ever on a held line";
      tavor32_cancel(reader);
    }
    const std::int16_t result = call.get();
    const auto took = Clock::now() - start;
    interposed::HoldOutput(false);
    EXPECT_EQ(result, TAVOR32_ERR_COMM);
    EXPECT_GE(took, kWriteBound);
    EXPECT_EQ(face.beep(reader), TAVOR32_OK);
    tavor32_close(reader);
  }
}

// The host side of the simulator's pseudo-terminal, driven by hand, with
// the simulator pacing at the line's speed.
class LatePurgeTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<std::uint8_t>;

  void SetUp() override {
    ASSERT_TRUE(interposed::InPlace());
    fd_ = open(sim_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    interposed::BeforeNextDeviceWrite({});
    close(fd_);
  }
  void Send(const Bytes& bytes) { EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void Purge() { EXPECT_EQ(tcflush(fd_, TCIFLUSH), 0); }
  // Waits for the simulator to finish writing a reply after `since` (the
  // time of the reply before, or none).
  void AwaitReplyWrittenAfter(std::optional<Clock::time_point> since) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sim_.LastReplyByteWritten() == since && Clock::now() < deadline) usleep(1000);
    ASSERT_NE(sim_.LastReplyByteWritten(), since);
  }
  // The next `count` bytes, or fewer when they do not come within 10 s.
  Bytes Take(std::size_t count) {
    Bytes got;
    pollfd entry{fd_, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.size() < count && Clock::now() < deadline && poll(&entry, 1, 100) >= 0) {
      std::uint8_t byte = 0;
      if (read(fd_, &byte, 1) == 1) got.push_back(byte);
    }
    return got;
  }
  // Every byte that comes until the line has been quiet for `quiet`.
  Bytes ReadUntilQuiet(milliseconds quiet = milliseconds(300)) {
    Bytes got;
    pollfd entry{fd_, POLLIN, 0};
    while (poll(&entry, 1, static_cast<int>(quiet.count())) > 0) {
      std::uint8_t byte = 0;
      if (read(fd_, &byte, 1) != 1) break;
      got.push_back(byte);
    }
    return got;
  }

  tavor32::sim::Simulator sim_;
  int fd_ = -1;
};

const std::vector<std::uint8_t> kBeepRequest{0x53, 0x02, 0x0B, 0x05, 0x10};
const std::vector<std::uint8_t> kBeepReply{0x53, 0x01, 0x01, 0x01};
const std::vector<std::uint8_t> kCardImageRequest{0x53, 0x01, 0x09, 0x09};  // 2050 bytes back, 8.5 s

// A host held up between its request and its receive purge, whose purge
// lands just before the reply's first byte goes out: after the look at its
// input that would have seen the purge, before its write. The device sends
// the reply once more, and the host gets it whole with nothing before it:
// not the reply's first 'S' twice, which would read as a length of 0x53.
TEST_F(LatePurgeTest, AReplyWhoseFirstByteFollowsThePurgeComesAgainWithNothingBeforeIt) {
  interposed::BeforeNextDeviceWrite([this] { Purge(); });
  Send(kBeepRequest);
  AwaitReplyWrittenAfter(std::nullopt);
  ASSERT_TRUE(interposed::DeviceWriteActionRan());
  // The reply that went out whole is the one sent again.
  EXPECT_EQ(ReadUntilQuiet(), kBeepReply);
}

// A host that gives up on a reply still going out (a cancelled card image
// read) and sends its next request stops it at once. When the request and
// its receive purge land just before the device's next byte of the old
// reply, that byte comes after the purge: it is taken back with the rest of
// what the host has not read, and the host reads its new reply alone.
TEST_F(LatePurgeTest, AReplyCutShortByTheNextRequestLeavesNothingOfItBehind) {
  Send(kCardImageRequest);
  Purge();
  ASSERT_EQ(Take(3).size(), 3u) << "the image never began";
  interposed::BeforeNextDeviceWrite([this] {
    Send(kBeepRequest);
    Purge();
  });
  AwaitReplyWrittenAfter(std::nullopt);  // the image never ends: this is the beep's reply
  ASSERT_TRUE(interposed::DeviceWriteActionRan());
  EXPECT_EQ(ReadUntilQuiet(), kBeepReply);
}

}  // namespace
