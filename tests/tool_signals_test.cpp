// SPDX-License-Identifier: Apache-2.0
// Stopping tavor in the middle of a command, as Ctrl-C, a closed terminal or
// a service manager does: the call ends at once, the port is released (its
// exclusive flag cleared, so another user can open it), a partial output
// file is removed, and the exit code tells which signal it was. And the
// simulator's and the spy's own stops.
#ifdef TAVOR_TOOL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ser2net.h"
#include "sim_fixture.h"
#include "tool_process.h"

namespace {

using namespace tool_process;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

const char* Name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "SIGPIPE";
  }
}

// Whether the exclusive flag of the terminal at `path` is set.
bool Exclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int exclusive = -1;
  if (fd >= 0) {
    ioctl(fd, TIOCGEXCL, &exclusive);
    close(fd);
  }
  return exclusive != 0;
}

struct SignalCase {
  const char* name;
  std::vector<std::string> command;  // after --device PATH
  int fault_command;                 // the request that gets `fault` (kAnyCommand: none)
  Fault fault;
  int signal;
};

// Paced: the card image takes its 8.5 s, so the signal surely comes during it.
class ToolSignalTest : public SimFixture, public ::testing::WithParamInterface<SignalCase> {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    std::string pattern = ::testing::TempDir() + "tavor32-signal-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SimFixture::TearDown();
  }
  bool Exclusive() { return ::Exclusive(sim().Path()); }
  std::string dir_;
};

TEST_P(ToolSignalTest, EndsTheCallReleasesThePortAndLeavesNoPartialFile) {
  const SignalCase& c = GetParam();
  if (c.fault_command != tavor32::sim::kAnyCommand) sim().Script(c.fault_command, 1, c.fault);
  std::vector<std::string> argv{TAVOR_TOOL, "--device", sim().Path()};
  for (const std::string& word : c.command) argv.push_back(word == "OUT" ? dir_ + "/out.bin" : word);
  Process tavor(argv);
  ASSERT_TRUE(tavor.Started());
  // The request is on the line: the command is in its wait for the answer.
  ASSERT_TRUE(sim().WaitForRequests(1, std::chrono::milliseconds(5000)));
  const auto signalled = Clock::now();
  tavor.Signal(c.signal);
  const int code = tavor.Wait(std::chrono::seconds(20));
  const auto took = Clock::now() - signalled;

  EXPECT_EQ(code, 128 + c.signal) << tavor.Stderr();
  EXPECT_LT(took, std::chrono::seconds(2)) << "the call was not cut short";
  EXPECT_NE(tavor.Stderr().find(std::string("interrupted by ") + Name(c.signal)), std::string::npos) << tavor.Stderr();
  EXPECT_TRUE(fs::is_empty(dir_)) << "a partial output file is left";
  EXPECT_FALSE(Exclusive()) << "the port's exclusive flag is still set";
  // And the port is free: the next command opens it and works.
  sim().ClearScript();
  const Outcome next = RunProgram({TAVOR_TOOL, "--device", sim().Path(), "beep", "1"});
  EXPECT_EQ(next.code, 0) << next.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tavor, ToolSignalTest,
    ::testing::Values(SignalCase{"CardImageToAFileOnCtrlC", {"image", "-o", "OUT"}, tavor32::sim::kAnyCommand, {}, SIGINT},
                      SignalCase{"CardImageOnSigterm", {"image"}, tavor32::sim::kAnyCommand, {}, SIGTERM},
                      SignalCase{"MagneticWaitOnSigterm",
                                 {"mag", "read"},
                                 tavor32::sim::kMagRead,
                                 {FaultKind::kSilence, 0, {}},
                                 SIGTERM},
                      SignalCase{"SilentReaderOnCtrlC", {"beep", "1"}, tavor32::sim::kCmdBeep, {FaultKind::kSilence, 0, {}}, SIGINT},
                      SignalCase{"CardImageToAFileOnHangUp", {"image", "-o", "OUT"}, tavor32::sim::kAnyCommand, {}, SIGHUP},
                      SignalCase{"SilentReaderOnSigquit", {"beep", "1"}, tavor32::sim::kCmdBeep, {FaultKind::kSilence, 0, {}}, SIGQUIT}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader of the output that is gone already: the result cannot be
// printed (SIGPIPE), and the port is free all the same.
TEST_F(ToolSignalTest, OutputToAClosedPipeEndsWithSigpipeAndThePortReleased) {
  // The shell reports tavor's own status on descriptor 3.
  const Outcome run = RunProgram({"/bin/sh", "-c",
                                  "exec 3>&1; { " + Quoted(TAVOR_TOOL) + " --device " + Quoted(sim().Path()) +
                                      " --json page read 1; echo $? >&3; } | true"});
  EXPECT_EQ(run.out, "141\n") << run.err;
  EXPECT_FALSE(Exclusive()) << "the port's exclusive flag is still set";
}

// A network open that a server never completes (a listener that takes the
// connection and never answers) ends at the signal, not at its time limit.
TEST(ToolOpenSignalTest, EndsANetworkOpenInProgress) {
  std::uint16_t port = 0;
  const int listener = tavor32::test::ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
  for (const int signal : {SIGINT, SIGTERM}) {
    Process tavor({TAVOR_TOOL, "--json", "--device", url, "beep", "1"});
    ASSERT_TRUE(tavor.Started());
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1) << "tavor did not connect";
    const int connection = accept(listener, nullptr, nullptr);
    const auto signalled = Clock::now();
    tavor.Signal(signal);
    const int code = tavor.Wait(std::chrono::seconds(10));
    EXPECT_EQ(code, 128 + signal) << tavor.Stderr();
    EXPECT_LT(Clock::now() - signalled, milliseconds(1000)) << "the open was not cut short";
    EXPECT_NE(tavor.Stdout().find("\"exit\":" + std::to_string(128 + signal)), std::string::npos) << tavor.Stdout();
    close(connection);
  }
  close(listener);
}

// tavor-sim stops on SIGHUP (its terminal went away) as on SIGTERM: the
// state is saved and its link removed.
TEST(ToolSimSignalTest, HangUpSavesTheStateAndRemovesTheLink) {
  const std::string dir = fs::temp_directory_path() / ("tavor32-sim-hup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string state = dir + "/state.txt";
  const std::string link = dir + "/reader";
  for (const int signal : {SIGHUP, SIGQUIT}) {
    Process sim({TAVOR_SIM_TOOL, "--baud-pacing", "off", "--state", state, "--link", link});
    ASSERT_TRUE(sim.ReadLine(milliseconds(5000)).has_value());
    const Outcome write = RunProgram({TAVOR_TOOL, "--device", link, "page", "write", "2", "0A0B0C0D"});
    ASSERT_EQ(write.code, 0) << write.err;
    sim.Signal(signal);
    EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0) << Name(signal) << ": " << sim.Stderr();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlives the simulator";
    std::ifstream saved(state);
    const std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("at88-page 2 0A 0B 0C 0D"), std::string::npos) << text;
    fs::remove(state);
  }
  fs::remove_all(dir);
}

// A program killed while it holds the simulator's port leaves the pty's
// exclusive flag set; the simulator clears it once nobody holds the port's
// lock, and leaves the flag of a holder alone.
TEST(ToolSimSignalTest, AnExclusiveFlagWhoseHolderIsGoneIsCleared) {
  Process sim({TAVOR_SIM_TOOL, "--baud-pacing", "off"});
  const auto path = sim.ReadLine(milliseconds(5000));
  ASSERT_TRUE(path.has_value());

  const int holder = open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  usleep(600000);  // three of the simulator's looks
  EXPECT_TRUE(Exclusive(*path)) << "the flag of a live holder was cleared";
  close(holder);  // as a killed program's descriptor goes: the flag stays

  bool cleared = false;
  for (const auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until && !cleared; usleep(20000)) {
    cleared = !Exclusive(*path);
  }
  EXPECT_TRUE(cleared) << "the abandoned exclusive flag stays set";
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace

#endif  // TAVOR_TOOL
