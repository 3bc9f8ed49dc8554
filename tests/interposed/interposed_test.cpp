// What only the system calls show: the ports a reader opens, and a write
// whose bytes never leave the output queue.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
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

}  // namespace
