// Stopping tavor in the middle of a command, as Ctrl-C or a service manager
// does: the call ends at once, the port is released (its exclusive flag
// cleared, so another user can open it), a partial output file is removed,
// and the exit code tells which signal it was.
#ifdef TAVOR_TOOL

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tool_process.h"

namespace {

using namespace tool_process;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
  bool Exclusive() {
    const int fd = open(sim().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int exclusive = -1;
    if (fd >= 0) {
      ioctl(fd, TIOCGEXCL, &exclusive);
      close(fd);
    }
    return exclusive != 0;
  }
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
  EXPECT_NE(tavor.Stderr().find(c.signal == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"),
            std::string::npos)
      << tavor.Stderr();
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
                      SignalCase{"SilentReaderOnCtrlC", {"beep", "1"}, tavor32::sim::kCmdBeep, {FaultKind::kSilence, 0, {}}, SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif  // TAVOR_TOOL
