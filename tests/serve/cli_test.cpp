// tavor-serve as a program: its arguments, its start and its stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "simulator.h"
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
      {{"--reader", absent, "--token-file", token_}, 3, "reader desk: cannot open its port"},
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
}

TEST_F(ServeProgramTest, MakesItsTokenServesAndStopsOnSigterm) {
  tavor32::sim::Simulator sim;
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Process serve({TAVOR_SERVE_TOOL, "--reader", "desk=" + sim.Path(), "--port", "0"});
  unsetenv("XDG_CONFIG_HOME");
  const auto listening = serve.ReadLine(milliseconds(10000));
  ASSERT_TRUE(listening.has_value()) << serve.Stderr();
  EXPECT_EQ(listening->rfind("listening on http://127.0.0.1:", 0), 0u) << *listening;
  const auto token = serve.ReadLine(milliseconds(5000));
  ASSERT_TRUE(token.has_value());
  const std::string path = dir_ + "/tavor32/serve-token";
  EXPECT_EQ(*token, "token made in " + path);
  struct stat about {};
  ASSERT_EQ(stat(path.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0600u);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(milliseconds(10000)), 0) << serve.Stderr();
  EXPECT_NE(serve.Stderr().find("stopping (SIGTERM)"), std::string::npos);
}

}  // namespace
