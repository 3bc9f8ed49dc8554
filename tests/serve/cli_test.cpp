// SPDX-License-Identifier: Apache-2.0
// tavor-serve as a program: its arguments, its start and its stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "simulator.h"
#include "stop.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using tool_process::Process;
using tool_process::RunProgram;
using std::chrono::milliseconds;

struct UsageCase {
  std::vector<std::string> args;
  int code;
  std::string says;
};

class ServeProgramTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    token_ = dir_ + "/token";
  }
  std::string token_;
};

TEST_F(ServeProgramTest, RefusesBadArgumentsAndPortsBeforeServing) {
  std::ofstream(dir_ + "/open-token") << "0123456789abcdef0123\n";
  chmod((dir_ + "/open-token").c_str(), 0644);
  const std::string absent = "desk=/nonexistent/tavor32/reader";
  const std::vector<UsageCase> cases = {
      {{"--version"}, 0, "tavor-serve 1."},
      {{}, 2, "name at least one reader"},
      {{"--reader", "desk"}, 2, "NAME=PORT[@BAUD]"},
      {{"--reader", "desk=/nonexistent/tavor32/reader@1200"}, 2, "BAUD is 2400"},
      {{"--reader", "de sk=/nonexistent/tavor32/reader", "--token-file", token_}, 2, "reader name 'de sk'"},
      {{"--reader", absent, "--reader", absent, "--token-file", token_}, 2, "given twice"},
      {{"--reader", absent, "--allow-origin", "null"}, 2, "--allow-origin wants an origin"},
      {{"--reader", absent, "--allow-origin", "https://a.example/page"}, 2, "no path"},
      {{"--reader", absent, "--poll", "10"}, 2, "--poll wants a number from 50"},
      {{"--reader", absent, "--bogus"}, 2, "unknown argument '--bogus'"},
      {{"--reader", absent, "--allow-host", "reader example"}, 2, "--allow-host wants a name"},
      {{"--reader", absent, "--token-file", token_},
       3,
       "reader desk: cannot open its port: the port could not be opened or configured\n"
       "  likely cause: /nonexistent/tavor32/reader does not exist"},
      {{"--reader", absent, "--token-file", dir_ + "/open-token"}, 1, "chmod 600"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {TAVOR_SERVE_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const auto outcome = RunProgram(argv);
    EXPECT_EQ(outcome.code, c.code) << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find(c.says), std::string::npos) << outcome.out << outcome.err;
  }
  // A start that failed made no token file.
  EXPECT_FALSE(std::filesystem::exists(token_));
}

TEST_F(ServeProgramTest, MakesItsTokenServesAndStopsOnSigterm) {
  tavor32::sim::Simulator sim;
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Process serve({TAVOR_SERVE_TOOL, "--reader", "desk=" + sim.Path(), "--port", "0"});
  unsetenv("XDG_CONFIG_HOME");
  // The limits on the machine's side are loose: a start under a sanitizer on
  // a busy machine may take seconds.
  const auto listening = serve.ReadLine(milliseconds(30000));
  ASSERT_TRUE(listening.has_value()) << serve.Stderr();
  EXPECT_EQ(listening->rfind("listening on http://127.0.0.1:", 0), 0u) << *listening;
  const auto token = serve.ReadLine(milliseconds(30000));
  ASSERT_TRUE(token.has_value());
  const std::string path = dir_ + "/tavor32/serve-token";
  EXPECT_EQ(*token, "token made in " + path);
  struct stat about {};
  ASSERT_EQ(stat(path.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0600u);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(milliseconds(30000)), 0) << serve.Stderr();
  EXPECT_NE(serve.Stderr().find("stopping (SIGTERM)"), std::string::npos);
}

TEST_F(ServeProgramTest, StopsAtOnceWithHalfSentRequestsOpen) {
  tavor32::sim::Simulator sim;
  Process serve({TAVOR_SERVE_TOOL, "--reader", "desk=" + sim.Path(), "--port", "0", "--token-file", token_});
  const auto listening = serve.ReadLine(milliseconds(30000));
  ASSERT_TRUE(listening.has_value()) << serve.Stderr();
  const int port = std::atoi(listening->substr(listening->rfind(':') + 1).c_str());
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, "GET /v1/re", 10, MSG_NOSIGNAL), 10);
    clients.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  serve.Signal(SIGTERM);
  // The connections' own deadlines are seconds long; the stop waits for none
  // of them (the bound is loose for a busy machine).
  EXPECT_EQ(serve.Wait(milliseconds(30000)), 0) << serve.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (const int fd : clients) close(fd);
}

TEST(StopOnSignalTest, ASecondSignalEndsItAtOnce) {
  tavor::serve::PrepareStops();
  kill(getpid(), SIGTERM);
  std::mutex mutex;
  std::condition_variable changed;
  std::string stopping;
  int ended = 0;
  const int first = tavor::serve::StopOnRequest(
      [&](const char* name) { stopping = name; },
      [&] {
        // A stop that would take long: a second signal must not wait for it.
        kill(getpid(), SIGINT);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended != 0; });
      },
      [&](int number) {
        std::lock_guard lock(mutex);
        ended = number;
        changed.notify_all();
      });
  EXPECT_EQ(first, SIGTERM);
  EXPECT_EQ(stopping, "SIGTERM");
  EXPECT_EQ(ended, SIGINT);
}

TEST(StopOnSignalTest, AStopThatEndsByItselfNeedsNoSecondSignal) {
  tavor::serve::PrepareStops();
  kill(getpid(), SIGINT);
  bool stopped = false;
  bool ended = false;
  EXPECT_EQ(tavor::serve::StopOnRequest([](const char*) {}, [&] { stopped = true; }, [&](int) { ended = true; }),
            SIGINT);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(ended);
}

}  // namespace
