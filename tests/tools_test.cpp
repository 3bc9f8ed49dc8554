// SPDX-License-Identifier: Apache-2.0
// The command-line tools as a user runs them: the built tavor, tavor-sim and
// tavor-spy are started as programs against a simulator in this process (or
// one that tavor-sim starts), never against a real device.
#ifdef TAVOR_TOOL

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tool_process.h"

#define TAVOR32_TEST_TEXT(x) #x
#define TAVOR32_TEST_VERSION(major, minor, patch) TAVOR32_TEST_TEXT(major) "." TAVOR32_TEST_TEXT(minor) "." TAVOR32_TEST_TEXT(patch)
#define TAVOR32_VERSION_TEXT TAVOR32_TEST_VERSION(TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH)

namespace {

using namespace tool_process;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;

class ToolTest : public UnpacedSimFixture {
 protected:
  // tavor with the words of `command`, pointed at the simulator.
  Outcome Tavor(const std::string& command, const std::string& input = "") {
    std::vector<std::string> argv{TAVOR_TOOL, "--device", sim().Path()};
    for (auto& word : Words(command)) argv.push_back(word);
    return RunProgram(argv, input);
  }
};

// ---------------------------------------------------------------------------
// tavor: argument errors
// ---------------------------------------------------------------------------

struct ArgumentCase {
  const char* command;
  const char* message;
};

class ToolArgumentTest : public ToolTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ToolArgumentTest, SaysWhatIsWrongExitsTwoAndSendsNothing) {
  const Outcome run = Tavor(GetParam().command);
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

const std::string k17Bytes(17 * 2, 'A');
const std::string k60Bytes(60 * 2, 'B');
const std::string k60Text(60, 'x');

INSTANTIATE_TEST_SUITE_P(
    Tavor, ToolArgumentTest,
    ::testing::Values(ArgumentCase{"page write 7 11223344", "page number must be 0 to 6"},
                      ArgumentCase{"page read 8", "page number must be 0 to 7"},
                      ArgumentCase{"page write 3 112233", "must be exactly 4 bytes of hex, got 3"},
                      ArgumentCase{"page write 3 1122334G", "is not hex"},
                      ArgumentCase{"page write 3 112", "odd number of hex digits"},
                      ArgumentCase{"page write 3", "missing page data HEX"},
                      ArgumentCase{"data read 6 9", "length must be 1 to 8"},
                      ArgumentCase{"data write 5 000000000000000000", "must be 1 to 8 bytes"},
                      ArgumentCase{"data write 7 00", "first page must be 0 to 6"},
                      ArgumentCase{"config 0102", "exactly 3 bytes"},
                      ArgumentCase{"password write 010203", "exactly 4 bytes"},
                      ArgumentCase{"ti write 0102030405060708090A0B", "exactly 10 bytes"},
                      ArgumentCase{"ti crc 0x", "has no hex digits"},
                      ArgumentCase{"ti rom 0", "ATTEMPTS must be 1 to 255"},
                      ArgumentCase{"block write 8 00000000", "block number must be 0 to 7"},
                      ArgumentCase{"block read x", "must be a number"},
                      ArgumentCase{"beep 256", "beep parameter must be 0 to 255"},
                      ArgumentCase{"ee read 1", "missing second location byte"},
                      ArgumentCase{"page read 3 4", "unexpected argument '4'"},
                      ArgumentCase{"power up", "'power' needs one of: on, off"},
                      ArgumentCase{"frobnicate", "unknown command 'frobnicate'"},
                      ArgumentCase{"--port 5 beep 1", "--port must be 1 to 4"},
                      ArgumentCase{"--bogus version", "unknown option '--bogus'"}));

// A magnetic card holds what one read returns: up to 59 bytes, ended by the
// end mark '?'. The tool refuses more, and a '?', before anything is sent, as
// the simulated module refuses them.
TEST_F(ToolTest, ArgumentsBeyondTheDevicesLimitsAreRefusedBeforeAnythingIsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"ti crc " + k17Bytes, "0 to 16 bytes"},
      {"mag write --hex " + k60Bytes, "must be 0 to 59 bytes"},
      {"mag write " + k60Text, "at most 59 bytes, got 60"},
      {"mag write what?", "cannot hold '?'"},
      {"mag write --hex 41 3F 42", "cannot hold '?'"},
  };
  for (const auto& [command, message] : cases) {
    const Outcome run = Tavor(command);
    EXPECT_EQ(run.code, 2) << command;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

TEST_F(ToolTest, MagneticDataUpToTheCardsCapacityIsWrittenAndReadBack) {
  const std::string data(59, 'M');
  const Outcome write = Tavor("mag write " + data);
  ASSERT_EQ(write.code, 0) << write.err;
  const Outcome read = Tavor("mag read");
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("59 bytes"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find('"' + data + '"'), std::string::npos) << read.out;
}

TEST_F(ToolTest, HelpForTheToolAndForEachCommand) {
  const Outcome all = Tavor("--help");
  EXPECT_EQ(all.code, 0);
  for (const char* word : {"page write P HEX", "mag write TEXT|--hex HEX", "exit codes:", "--device PATH"}) {
    EXPECT_NE(all.out.find(word), std::string::npos) << word;
  }
  const Outcome one = Tavor("ti rom --help");
  EXPECT_EQ(one.code, 0);
  EXPECT_NE(one.out.find("usage: tavor [OPTIONS] ti rom ATTEMPTS"), std::string::npos) << one.out;

  // The first word of a family: its commands only.
  for (const char* family : {"page --help", "help page"}) {
    const Outcome page = Tavor(family);
    EXPECT_EQ(page.code, 0) << family;
    EXPECT_NE(page.out.find("page read P"), std::string::npos) << page.out;
    EXPECT_NE(page.out.find("page write P HEX"), std::string::npos) << page.out;
    EXPECT_EQ(page.out.find("beep"), std::string::npos) << page.out;
  }

  // A topic that is not a command is a usage error.
  for (const char* unknown : {"help frobnicate", "frobnicate --help"}) {
    const Outcome help = Tavor(unknown);
    EXPECT_EQ(help.code, 2) << unknown;
    EXPECT_TRUE(help.out.empty()) << help.out;
    EXPECT_NE(help.err.find("unknown command 'frobnicate'"), std::string::npos) << help.err;
  }
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

// The man page has an entry for every command that --help lists, its tag on
// one line with the command's arguments: a tag too long for its .TP line
// would be broken into the text.
TEST_F(ToolTest, ManPageHasAWholeTagForEveryCommand) {
  const Outcome help = Tavor("--help");
  ASSERT_EQ(help.code, 0);
  const Outcome page = RunProgram({"/bin/sh", "-c", "groff -man -Tutf8 -P-cbou -ww " TAVOR_MAN_PAGE " 2>&1"});
  ASSERT_EQ(page.code, 0) << page.out;
  EXPECT_EQ(page.out.find("warning"), std::string::npos) << page.out;
  auto without_spaces_around_bars = [](std::string text) {
    for (std::size_t at; (at = text.find(" | ")) != std::string::npos;) text.replace(at, 3, "|");
    return text;
  };
  std::vector<std::string> tags;  // the rendered tag lines: indented by exactly 7
  std::size_t start = 0;
  for (std::size_t end; (end = page.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = page.out.substr(start, end - start);
    if (line.rfind("       ", 0) == 0 && line.size() > 7 && line[7] != ' ') tags.push_back(without_spaces_around_bars(line.substr(7)));
  }
  // Command lines of --help: two spaces, the name and synopsis, two or more spaces, the summary.
  const std::string list = help.out.substr(help.out.find("commands:\n") + 10, help.out.find("\noptions:") - help.out.find("commands:\n") - 10);
  start = 0;
  int commands = 0;
  for (std::size_t end; (end = list.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = list.substr(start, end - start);
    if (line.size() < 3) continue;
    const std::string usage = line.substr(2, line.find("  ", 2) - 2);
    ++commands;
    const bool found = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return tag.rfind(usage, 0) == 0 || tag.find("|" + usage) != std::string::npos;
    });
    EXPECT_TRUE(found) << "no whole tag for '" << usage << "' in docs/tavor.1";
  }
  EXPECT_GT(commands, 25);
}

// docs/tools.md shows each tool's synopsis with every option its --help
// lists, and names every man page.
TEST(ToolDocsTest, ToolsPageShowsEveryOptionAndEveryManPage) {
  std::ifstream file(TAVOR_TOOLS_PAGE);
  const std::string page((std::istreambuf_iterator<char>(file)), {});
  ASSERT_FALSE(page.empty());
  for (const char* man : {"tavor(1)", "tavor-sim(1)", "tavor-spy(1)", "tavor-serve(1)"}) {
    EXPECT_NE(page.find(man), std::string::npos) << man;
  }
  EXPECT_EQ(page.find("hree programs"), std::string::npos) << "the page counts the programs wrong";
  for (const auto& [tool, name] : {std::pair{TAVOR_TOOL, "tavor"}, {TAVOR_SIM_TOOL, "tavor-sim"}, {TAVOR_SPY_TOOL, "tavor-spy"}}) {
    const Outcome help = RunProgram({tool, "--help"});
    ASSERT_EQ(help.code, 0) << name;
    // The synopsis: the first code block after the tool's heading.
    const std::size_t heading = page.find(std::string("\n## ") + name + "\n");
    ASSERT_NE(heading, std::string::npos) << name;
    const std::size_t open = page.find("```", heading);
    const std::string synopsis = page.substr(open, page.find("```", open + 3) - open);
    // The options: from "options:" on where the help has that heading, up to the exit codes.
    const std::size_t from = help.out.find("options:") == std::string::npos ? 0 : help.out.find("options:");
    const std::string options = help.out.substr(from, help.out.find("xit codes") - from);
    for (std::size_t at = 0; (at = options.find("--", at)) != std::string::npos;) {
      std::size_t end = at + 2;
      while (end < options.size() && (std::isalnum(static_cast<unsigned char>(options[end])) || options[end] == '-')) ++end;
      const std::string option = options.substr(at, end - at);
      at = end;
      if (option.size() <= 2 || option == "--help") continue;
      EXPECT_NE(synopsis.find(option), std::string::npos) << name << " " << option << " is missing from\n" << synopsis;
    }
  }
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The man pages carry the project's version, the tools' pages and the
// library's page point at every tool, and tavor(1) names the network ports.
TEST(ToolDocsTest, ManPagesCarryTheVersionAndPointAtEveryTool) {
  const std::string docs = std::string(TAVOR_TOOLS_PAGE).substr(0, std::string(TAVOR_TOOLS_PAGE).rfind('/') + 1);
  const char* tools[] = {"tavor", "tavor\\-sim", "tavor\\-spy", "tavor\\-serve"};
  struct Page {
    const char* file;
    const char* own;           // the tool it describes, as troff writes it
    bool points_at_the_tools;  // its SEE ALSO names every other tool
  };
  for (const Page& man : {Page{"tavor.1", "tavor", true}, Page{"tavor-sim.1", "tavor\\-sim", true},
                          Page{"tavor-spy.1", "tavor\\-spy", true}, Page{"tavor-serve.1", "tavor\\-serve", false},
                          Page{"tavor32.3", "", true}}) {
    const std::string page = ReadText(docs + man.file);
    ASSERT_FALSE(page.empty()) << man.file;
    // The title line (.TH), after the comments that may open the page.
    const std::size_t title_at = page.find(".TH ");
    ASSERT_NE(title_at, std::string::npos) << man.file;
    const std::string title = page.substr(title_at, page.find('\n', title_at) - title_at);
    EXPECT_NE(title.find("\"tavor32 " TAVOR32_VERSION_TEXT "\""), std::string::npos) << man.file << ": " << title;
    if (!man.points_at_the_tools) continue;
    const std::string see_also = page.substr(page.find(".SH SEE ALSO"));
    for (const char* tool : tools) {
      if (std::string(tool) == man.own) continue;
      EXPECT_NE(see_also.find(std::string(".BR ") + tool + " (1)"), std::string::npos) << man.file << " lacks " << tool;
    }
  }
  const std::string tavor = ReadText(TAVOR_MAN_PAGE);
  for (const char* scheme : {"rfc2217://", "socket://"}) EXPECT_NE(tavor.find(scheme), std::string::npos) << scheme;
}

// docs/windows.md names every DLL the Windows build may import (the list
// the DLL's check allows).
TEST(ToolDocsTest, WindowsPageNamesEveryImportOfTheDll) {
  const std::string docs = std::string(TAVOR_TOOLS_PAGE).substr(0, std::string(TAVOR_TOOLS_PAGE).rfind('/') + 1);
  const std::string check = ReadText(docs + "../tests/wine/check-dll.cmake");
  const std::string windows = Lower(ReadText(docs + "windows.md"));
  const std::size_t from = check.find("set(allowed ");
  ASSERT_NE(from, std::string::npos);
  const std::string allowed = check.substr(from + 12, check.find(')', from) - from - 12);
  int names = 0;
  for (const std::string& dll : Words(allowed)) {
    ++names;
    EXPECT_NE(windows.find("`" + Lower(dll) + "`"), std::string::npos) << dll << " is missing from docs/windows.md";
  }
  EXPECT_GT(names, 2);
}

// ---------------------------------------------------------------------------
// tavor: what goes on the wire and what comes out
// ---------------------------------------------------------------------------

// Each case is the hex as the shell hands it over: one argument, or several.
class ToolHexTest : public ToolTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ToolHexTest, EveryHexSpellingWritesTheSamePage) {
  std::vector<std::string> argv{TAVOR_TOOL, "--device", sim().Path(), "page", "write", "2"};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  const Outcome run = RunProgram(argv);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "wrote page 2: 0A 1B 2C 3D\n");
  ASSERT_FALSE(RequestBytes().empty());
  EXPECT_EQ(RequestBytes()[0], Frame({0x01, 0x28, 0x0A, 0x1B, 0x2C, 0x3D}));
}

INSTANTIATE_TEST_SUITE_P(Tavor, ToolHexTest,
                         ::testing::Values(std::vector<std::string>{"0A1B2C3D"},
                                           std::vector<std::string>{"0a 1b 2c 3d"},
                                           std::vector<std::string>{"0x0A,0x1B,0x2C,0x3D"},
                                           std::vector<std::string>{"0a", "1b", "2c", "3d"},
                                           std::vector<std::string>{"0a1b", "0x2C:3d"}));

TEST_F(ToolTest, PasswordFromStandardInputStaysOffTheCommandLine) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88.password = {0x01, 0x02, 0x03, 0x04}; });
  const Outcome run = Tavor("--trace password check -", "0x01,0x02,0x03,0x04\n");
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_FALSE(RequestBytes().empty());
  EXPECT_EQ(RequestBytes()[0], Frame({0x07, 0x70, 0x01, 0x02, 0x03, 0x04}));
  // The trace shows the call and the traffic without the password.
  EXPECT_NE(run.err.find("tavor32_password_check(r, {** ** ** **}) = 1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("-> check-password password=** ** ** **  [53 06 07 70 ** ** ** ** **]"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("01 02 03 04"), std::string::npos) << run.err;
}

TEST_F(ToolTest, PasswordLineEndedByCrLfIsTaken) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88.password = {0x01, 0x02, 0x03, 0x04}; });
  const Outcome run = Tavor("password check -", "01020304\r\n");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "password accepted\n");
}

// A password that is not hex is refused without being repeated: not in the
// message, not in the JSON error.
TEST_F(ToolTest, APasswordThatIsNotHexIsNeverShown) {
  const std::pair<std::string, std::string> cases[] = {{"--json password check -", "s3cr3t-word\n"},
                                                       {"--json password write 5ecre7Zz", ""}};
  for (const auto& [command, input] : cases) {
    const Outcome run = Tavor(command, input);
    EXPECT_EQ(run.code, 2) << command;
    for (const std::string& secret : {std::string("s3cr3t"), std::string("5ecre7")}) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    }
    EXPECT_NE(run.err.find("the value is not shown"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

// On a terminal the password is asked for and not echoed, and the terminal
// gets its echo back afterwards.
TEST_F(ToolTest, PasswordTypedOnATerminalIsNotEchoed) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88.password = {0x01, 0x02, 0x03, 0x04}; });
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const std::string device = sim().Path();
  std::vector<char*> argv{const_cast<char*>(TAVOR_TOOL), const_cast<char*>("--device"),
                          const_cast<char*>(device.c_str()), const_cast<char*>("password"),
                          const_cast<char*>("check"), const_cast<char*>("-"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, TAVOR_TOOL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);

  // The prompt on standard error, then the password typed.
  std::string prompt;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       prompt.find("not shown") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd waiting{err[0], POLLIN, 0};
    char chunk[256];
    if (poll(&waiting, 1, 100) == 1) {
      const ssize_t n = read(err[0], chunk, sizeof chunk);
      if (n <= 0) break;
      prompt.append(chunk, std::size_t(n));
    }
  }
  EXPECT_NE(prompt.find("password (hex; not shown)"), std::string::npos) << prompt;
  ASSERT_EQ(write(master, "01020304\n", 9), 9);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string echoed;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char chunk[256];
  for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) echoed.append(chunk, std::size_t(n));
  EXPECT_EQ(echoed.find("01020304"), std::string::npos) << "the terminal echoed the password";
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal's echo was not given back";
  close(err[0]);
  close(terminal);
  close(master);
}

// --trace decodes what the library itself reports it sent and received.
TEST_F(ToolTest, TraceShowsTheTrafficDecoded) {
  const Outcome run = Tavor("--trace beep 5");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "beep 5\n");
  EXPECT_NE(run.err.find(" -> beep param=05  [53 02 0B 05 10]\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" <- reply status=01 ok  [53 01 01 01]\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("trace: tavor32_beep(r, 5) = 1 ("), std::string::npos) << run.err;
}

struct JsonCase {
  const char* command;
  const char* json;
};

class ToolJsonTest : public ToolTest, public ::testing::WithParamInterface<JsonCase> {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    sim().Edit([](tavor32::sim::DeviceState& state) {
      state.at88.pages[3] = {0x11, 0x22, 0x33, 0x44};
      state.eeprom[0x0010] = 0x5A;
      state.mag_data = {'H', 'I'};
    });
  }
};

TEST_P(ToolJsonTest, PrintsExactlyOneObject) {
  const Outcome run = Tavor(std::string("--json ") + GetParam().command);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, std::string(GetParam().json) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tavor, ToolJsonTest,
    ::testing::Values(
        JsonCase{"page read 3", R"({"command":"page read","ok":true,"status":1,"exit":0,"page":3,"data":"11223344"})"},
        JsonCase{"reader-version",
                 R"({"command":"reader-version","ok":true,"status":1,"exit":0,"version":"5456332E32","version_text":"TV3.2"})"},
        JsonCase{"ee read 0 0x10",
                 R"({"command":"ee read","ok":true,"status":1,"exit":0,"location":"0010","data":"5A"})"},
        JsonCase{"block write 1 01020304",
                 R"({"command":"block write","ok":true,"status":1,"exit":0,"block":1,"data":"01020304"})"},
        JsonCase{"mag read", R"({"command":"mag read","ok":true,"status":1,"exit":0,"count":2,"data":"4849","data_text":"HI"})"},
        JsonCase{"version", R"({"command":"version","ok":true,"status":1,"exit":0,"version":")" TAVOR32_VERSION_TEXT
                            R"json(","legacy_text":"V1.01 5/5/2002 (Tavor.dll)"})json"}));

TEST_F(ToolTest, JsonOnFailureIsOneObjectToo) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88_present = false; });
  const Outcome refused = Tavor("--json page read 3");
  EXPECT_EQ(refused.code, 5);
  EXPECT_EQ(refused.out.rfind(R"({"command":"page read","ok":false,"status":)", 0), 0u) << refused.out;
  EXPECT_NE(refused.out.find(R"("exit":5,"error":"page read failed: )"), std::string::npos) << refused.out;
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 1);

  const Outcome usage = Tavor("--json page read 9");
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out.rfind(R"({"command":"page read","ok":false,"status":null,"exit":2,"error":"page number must be)", 0),
            0u)
      << usage.out;

  // No command: nothing to name.
  const Outcome unknown = Tavor("--json frobnicate");
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out.rfind(R"({"command":null,"ok":false,"status":null,"exit":2,"error":"unknown command)", 0), 0u)
      << unknown.out;
}

// A --json anywhere among the options makes a usage error JSON, even one in
// an option before it; --help and --version stay text.
TEST_F(ToolTest, JsonAnywhereMakesEveryUsageErrorJson) {
  for (const char* command : {"--port 9 --json version", "--bogus --json version", "--port --json"}) {
    const Outcome run = Tavor(command);
    EXPECT_EQ(run.code, 2) << command;
    EXPECT_EQ(run.out.rfind(R"({"command":null,"ok":false,"status":null,"exit":2,"error":)", 0), 0u)
        << command << ": " << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
  for (const char* command : {"--json --help", "--json --version"}) {
    const Outcome run = Tavor(command);
    EXPECT_EQ(run.code, 0) << command;
    EXPECT_FALSE(run.out.empty());
    EXPECT_NE(run.out[0], '{') << run.out;
  }
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

// True when `text` is well-formed UTF-8.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Arguments and paths come from the user as bytes; the JSON must stay valid
// whatever they are.
TEST_F(ToolTest, JsonStaysValidForArgumentsAndPathsThatAreNotUtf8) {
  const Outcome argument = Tavor("--json page write 3 \xFF\xFE");
  EXPECT_EQ(argument.code, 2);
  EXPECT_TRUE(IsUtf8(argument.out)) << argument.out;
  EXPECT_NE(argument.out.find(R"('\u00FF\u00FE' is not hex)"), std::string::npos) << argument.out;

  const Outcome path = RunProgram({TAVOR_TOOL, "--json", "--device", "/nonexistent/tavor32/caf\xE9 \xC3\xA9", "beep", "1"});
  EXPECT_EQ(path.code, 3);
  EXPECT_TRUE(IsUtf8(path.out)) << path.out;
  // Valid UTF-8 is kept as it is; the byte that is not is escaped.
  EXPECT_NE(path.out.find("caf\\u00E9 \xC3\xA9"), std::string::npos) << path.out;
}

// ---------------------------------------------------------------------------
// tavor: exit codes by class of failure
// ---------------------------------------------------------------------------

struct ExitCase {
  const char* name;
  const char* command;
  int command_code;  // the command whose request gets the fault
  Fault fault;
  int exit_code;
  const char* message;
  int times = 1;  // the fault meets this many requests in a row (a command that tries twice)
};

class ToolExitTest : public ToolTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ToolExitTest, ClassOfFailureGivesItsExitCode) {
  for (int time = 1; time <= GetParam().times; ++time) sim().Script(GetParam().command_code, time, GetParam().fault);
  const Outcome run = Tavor(GetParam().command);
  EXPECT_EQ(run.code, GetParam().exit_code) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tavor, ToolExitTest,
    ::testing::Values(
        ExitCase{"Silence", "beep 1", 0x0B, {FaultKind::kSilence, 0, {}}, 4,
                 "beep failed: -2 (the reader did not reply within 1 s; is it connected and powered"},
        ExitCase{"WrongSum", "em4100", 0x23, {FaultKind::kWrongSum, 0, {}}, 4, "-12 (communication with the reader failed"},
        ExitCase{"WrongPassword", "password check 01020304", 0x07, {FaultKind::kStatus, 0x87, {}}, 5,
                 "-14 (the reader refused the command; status byte 0x87: the tag did not accept the password)"},
        ExitCase{"NoTag", "page read 1", 0x02, {FaultKind::kStatus, 0x83, {}}, 5,
                 "-14 (the reader refused the command; status byte 0x83: no tag answered: is the tag in the field"},
        ExitCase{"BadRequest", "block read 1", 0x28, {FaultKind::kStatus, 0x84, {}}, 5,
                 "status byte 0x84: the reader did not take the request"},
        ExitCase{"ReadOnly", "page write 1 01020304", 0x01, {FaultKind::kStatus, 0x89, {}}, 5,
                 "status byte 0x89: the page is read-only", 2},
        ExitCase{"BadSum", "beep 1", 0x0B, {FaultKind::kStatus, 0x8C, {}}, 5,
                 "status byte 0x8C: the request arrived with a wrong sum"},
        // No longer taken for a missing reply, as the legacy mapping of 0x82 to -2 was.
        ExitCase{"StatusTwo", "power on", 0x0C, {FaultKind::kStatus, 0x82, {}}, 5,
                 "-14 (the reader refused the command; status byte 0x82)"},
        ExitCase{"EchoDiffers", "ti write 00112233445566778899", 0x1E,
                 {FaultKind::kPayload, 0, {0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x98}}, 5,
                 "-5 (the answer does not match what was written; the reader's echo differs"},
        ExitCase{"WrongType", "ti rom 3", 0x1F,
                 {FaultKind::kPayload, 0, {0x01, 'X', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 5, "type byte is not 'R'"},
        // Every attempt unanswered: the reader is silent, whatever -3 covers besides.
        ExitCase{"SilentTiRom", "ti rom 3", 0x1F, {FaultKind::kSilence, 0, {}}, 4,
                 "ti rom failed: -3 (every attempt failed: the reader answered none of them", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, MissingDeviceExitsThreeAndSaysWhy) {
  const Outcome run = RunProgram({TAVOR_TOOL, "--device", "/nonexistent/tavor32/reader", "beep", "1"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("-11 (the port could not be opened"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/nonexistent/tavor32/reader does not exist"), std::string::npos) << run.err;
  // The port variables and the default devices have nothing to do with --device.
  EXPECT_EQ(run.err.find("TAVOR32_COM"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("/dev/ttyS"), std::string::npos) << run.err;
}

// Something that opens but is no terminal is refused with -11 as well, and
// the message says why instead of blaming another program.
TEST_F(ToolTest, PathThatIsNoSerialDeviceExitsThreeAndSaysSo) {
  const std::string file = TempPath("not_a_device");
  std::ofstream(file) << "x";
  const std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {file, fifo, std::string("/dev/null")}) {
    const Outcome run = RunProgram({TAVOR_TOOL, "--device", path, "beep", "1"});
    EXPECT_EQ(run.code, 3) << path;
    EXPECT_NE(run.err.find(path + " is not a serial device"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("held by another program"), std::string::npos) << run.err;
  }
  std::remove(file.c_str());
  std::remove(fifo.c_str());
}

// A variable that is set names the device, even when empty: nothing falls
// back to the machine's own /dev/ttyS0.
TEST_F(ToolTest, EmptyPortVariableIsRefusedAndSaysSo) {
  setenv("TAVOR32_COM2", "", 1);
  const Outcome run = RunProgram({TAVOR_TOOL, "--port", "2", "beep", "1"});
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_NE(run.err.find("-11 (the port could not be opened"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("TAVOR32_COM2 is set but empty"), std::string::npos) << run.err;
}

TEST_F(ToolTest, RelativeDevicePathIsOpened) {
  const std::string link = "tools_test_reader_" + std::to_string(getpid());
  ASSERT_EQ(symlink(sim().Path().c_str(), link.c_str()), 0);
  const Outcome run = RunProgram({TAVOR_TOOL, "--device", link, "beep", "2"});
  unlink(link.c_str());
  EXPECT_EQ(run.code, 0) << run.err;
}

TEST_F(ToolTest, PortHeldByAnotherProgramExitsThreeAndSaysSo) {
  OpenReader();  // this process holds the port
  const Outcome run = Tavor("beep 1");
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("held by another program"), std::string::npos) << run.err;
}

TEST_F(ToolTest, ImageFileThatCannotBeWrittenExitsSixBeforeReading) {
  const Outcome run = Tavor("image -o /nonexistent/tavor32/card.bin");
  EXPECT_EQ(run.code, 6);
  EXPECT_NE(run.err.find("cannot write /nonexistent/tavor32/card.bin"), std::string::npos) << run.err;
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

TEST_F(ToolTest, ImageWritesTheCardsBytesAndShowsNoProgressOffATerminal) {
  Bytes image(2048);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  sim().Edit([&](tavor32::sim::DeviceState& state) { state.card_image = image; });
  const std::string path = TempPath("card.bin");
  const Outcome run = Tavor("image -o " + path);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), image);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// tavor-sim
// ---------------------------------------------------------------------------

TEST(ToolSimTest, RunsAProgramAgainstTheSimulatorAndExitsWithItsStatus) {
  const Outcome ok = RunProgram({TAVOR_SIM_TOOL, "--baud-pacing", "off", "--", TAVOR_TOOL, "beep", "7"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "beep 7\n");

  const Outcome status = RunProgram({TAVOR_SIM_TOOL, "--", "/bin/sh", "-c", "test -e \"$TAVOR32_COM1\" && exit 3"});
  EXPECT_EQ(status.code, 3) << status.err;

  const Outcome missing = RunProgram({TAVOR_SIM_TOOL, "--", "/nonexistent/tavor32/program"});
  EXPECT_EQ(missing.code, 127);
  EXPECT_NE(missing.err.find("cannot run /nonexistent/tavor32/program"), std::string::npos) << missing.err;
}

// The program starts as from a shell: no signal blocked, SIGPIPE at its
// default, and TAVOR32_COM1 naming the simulator once, whatever the
// simulator's own environment held.
TEST(ToolSimTest, ProgramStartsWithPlainSignalsAndThePortInItsEnvironment) {
  setenv("TAVOR32_COM1", "/nonexistent/tavor32/outer", 1);
  const Outcome run = RunProgram({TAVOR_SIM_TOOL, "--", "/bin/sh", "-c",
                                  "grep -E '^Sig(Blk|Ign)' /proc/self/status; env | grep -c '^TAVOR32_COM1=/dev/pts/'"});
  unsetenv("TAVOR32_COM1");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run.out;
  // The shell ignores nothing of its own here; SIGPIPE (bit 13) must not be inherited as ignored.
  const auto ignored = run.out.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << run.out;
  const unsigned long mask = std::stoul(run.out.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << run.out;
  EXPECT_NE(run.out.find("\n1\n"), std::string::npos) << run.out;
}

TEST(ToolSimTest, LogShowsEachRequestAndReplyDecoded) {
  const Outcome run =
      RunProgram({TAVOR_SIM_TOOL, "--baud-pacing", "off", "--log", "--", TAVOR_TOOL, "page", "write", "3", "01020304"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find(" -> write-page page=3 op=38 data=01 02 03 04  [53 06 01 38 01 02 03 04 43]"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" <- reply status=01 ok  [53 01 01 01]"), std::string::npos) << run.err;
}

TEST(ToolSimTest, TagsCardAndMagneticDataFromTheCommandLine) {
  const std::string card = TempPath("sim_card.bin");
  {
    std::ofstream file(card, std::ios::binary);
    file << std::string(2048, 'C');
  }
  const Outcome image = RunProgram({TAVOR_SIM_TOOL, "--baud-pacing", "off", "--card", card, "--", TAVOR_TOOL, "image"});
  EXPECT_EQ(image.code, 0) << image.err;
  EXPECT_NE(image.out.find("0000  43 43 43"), std::string::npos) << image.out;
  std::remove(card.c_str());

  const Outcome mag = RunProgram({TAVOR_SIM_TOOL, "--mag-data", "ABC", "--", TAVOR_TOOL, "mag", "read"});
  EXPECT_EQ(mag.code, 0) << mag.err;
  EXPECT_EQ(mag.out, "magnetic card: 3 bytes: 41 42 43  \"ABC\"\n");

  const Outcome none = RunProgram({TAVOR_SIM_TOOL, "--tag", "ti", "--", TAVOR_TOOL, "em4100"});
  EXPECT_EQ(none.code, 5) << none.err;
  const Outcome ti = RunProgram({TAVOR_SIM_TOOL, "--tag", "ti", "--", TAVOR_TOOL, "ti", "read"});
  EXPECT_EQ(ti.code, 0) << ti.err;
}

TEST(ToolSimTest, StateIsSavedAtTheEndAndLoadedNextTime) {
  const std::string state = TempPath("state.txt");
  std::remove(state.c_str());
  const Outcome write = RunProgram({TAVOR_SIM_TOOL, "--state", state, "--", "/bin/sh", "-c",
                                Quoted(TAVOR_TOOL) + " page write 1 01020304 && " + Quoted(TAVOR_TOOL) +
                                    " ee write 2 3 0x44 && " + Quoted(TAVOR_TOOL) + " mag write saved"});
  ASSERT_EQ(write.code, 0) << write.err;
  struct stat info {};
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds the tag's password

  const Outcome read = RunProgram({TAVOR_SIM_TOOL, "--state", state, "--", "/bin/sh", "-c",
                               Quoted(TAVOR_TOOL) + " page read 1 && " + Quoted(TAVOR_TOOL) + " ee read 2 3 && " +
                                   Quoted(TAVOR_TOOL) + " mag read"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "page 1: 01 02 03 04\nEEPROM 02 03: 44\nmagnetic card: 5 bytes: 73 61 76 65 64  \"saved\"\n");
  std::remove(state.c_str());
}

TEST(ToolSimTest, BadArgumentsAndBadStateFilesAreRefused) {
  const Outcome tag = RunProgram({TAVOR_SIM_TOOL, "--tag", "mifare", "--", "/bin/true"});
  EXPECT_EQ(tag.code, 2);
  EXPECT_NE(tag.err.find("unknown tag 'mifare'"), std::string::npos) << tag.err;

  const Outcome mag = RunProgram({TAVOR_SIM_TOOL, "--mag-data", "a?b", "--", "/bin/true"});
  EXPECT_EQ(mag.code, 2);

  // A card image that cannot be read is a file error, a directory too.
  const std::string directory = ::testing::TempDir();
  const Outcome card = RunProgram({TAVOR_SIM_TOOL, "--card", directory, "--", "/bin/true"});
  EXPECT_EQ(card.code, 6) << card.err;
  EXPECT_NE(card.err.find("it is a directory"), std::string::npos) << card.err;

  const std::string state = TempPath("bad_state.txt");
  {
    std::ofstream file(state);
    file << "at88-page 1 01 02 03 04\nat88-page 9 01 02 03 04\n";
  }
  const Outcome bad = RunProgram({TAVOR_SIM_TOOL, "--state", state, "--", "/bin/true"});
  EXPECT_EQ(bad.code, 6);
  EXPECT_NE(bad.err.find(state + ":2: index '9' out of range"), std::string::npos) << bad.err;
  std::remove(state.c_str());
}

TEST(ToolSimTest, ServesOnItsLinkUntilStoppedAndTakesTagsOutOnSignal) {
  const std::string link = TempPath("reader");
  Process sim({TAVOR_SIM_TOOL, "--baud-pacing", "off", "--link", link});
  const auto path = sim.ReadLine(milliseconds(5000));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->rfind("/dev/pts/", 0), 0u) << *path;
  EXPECT_EQ(RunProgram({TAVOR_TOOL, "--device", link, "rom"}).code, 0);

  sim.Signal(SIGUSR1);
  const auto refused = [&] { return RunProgram({TAVOR_TOOL, "--device", link, "rom"}).code == 5; };
  bool out = false;
  for (int attempt = 0; attempt < 50 && !out; ++attempt) out = refused();
  EXPECT_TRUE(out) << "the tag did not leave the field";
  sim.Signal(SIGUSR2);
  bool back = false;
  for (int attempt = 0; attempt < 50 && !back; ++attempt) back = RunProgram({TAVOR_TOOL, "--device", link, "rom"}).code == 0;
  EXPECT_TRUE(back) << "the tag did not come back";

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  struct stat info {};
  EXPECT_NE(lstat(link.c_str(), &info), 0) << "the link outlives the simulator";
}

// ---------------------------------------------------------------------------
// tavor-spy, with the simulator as the far side
// ---------------------------------------------------------------------------

class ToolSpyTest : public UnpacedSimFixture {
 protected:
  // The spy does not pass the application's input purges on to the device,
  // so the simulator never sees a receive purge that came late (the
  // application's thread held up between its write and its purge on a busy
  // machine) and cannot send the reply it took once more. The device here
  // takes 200 ms before each answer, longer than such a hold-up, so the
  // application's purge comes first.
  tavor32::sim::SimulatorOptions SimOptions() const override {
    auto options = UnpacedSimFixture::SimOptions();
    options.processing_delay = milliseconds(200);
    return options;
  }
  void SetUp() override {
    UnpacedSimFixture::SetUp();
    spy_.emplace(std::vector<std::string>{TAVOR_SPY_TOOL, sim().Path()});
    const auto path = spy_->ReadLine(milliseconds(5000));
    ASSERT_TRUE(path.has_value()) << spy_->Stderr();
    spy_path_ = *path;
  }
  Outcome Tavor(const std::string& command) {
    std::vector<std::string> argv{TAVOR_TOOL, "--device", spy_path_};
    for (auto& word : Words(command)) argv.push_back(word);
    return RunProgram(argv);
  }
  std::optional<Process> spy_;
  std::string spy_path_;
};

TEST_F(ToolSpyTest, RelaysBothWaysByteForByteAtTheApplicationsSpeed) {
  // Every byte value once in the image: the reply direction carries XON,
  // XOFF, CR, LF and NUL unchanged.
  Bytes image(2048);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  sim().Edit([&](tavor32::sim::DeviceState& state) { state.card_image = image; });
  const std::string path = TempPath("spy_card.bin");

  ASSERT_EQ(Tavor("beep 5").code, 0);
  ASSERT_EQ(Tavor("mag write --hex 00 11 13 0D 0A FF 7F 1B").code, 0);
  const Outcome card = Tavor("image -o " + path);
  ASSERT_EQ(card.code, 0) << card.err;
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), image);
  std::remove(path.c_str());

  Bytes expected = Frame({0x0B, 0x05});
  for (const Bytes& part : {Bytes{0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41}, Bytes{0x1B, 0x25, 0x42, 0x1B, 0x74},
                            Bytes{0x00, 0x11, 0x13, 0x0D, 0x0A, 0xFF, 0x7F, 0x1B},
                            Bytes{0x1D, 0x1B, 0x5C, 0x1B, 0x6A}, Frame({0x09})}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(sim().ReceivedBytes(), expected);

  // The device side followed the application's speed: 9600 baud for the
  // magnetic-stripe module, 2400 for the tag reader.
  const auto requests = sim().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].baud, 2400u);
  EXPECT_EQ(requests[1].baud, 9600u);
  EXPECT_EQ(requests[2].baud, 9600u);
  EXPECT_EQ(requests[3].baud, 2400u);

  spy_->Signal(SIGTERM);
  EXPECT_EQ(spy_->Wait(), 0);
  const std::string trace = spy_->Stdout();
  for (const char* line : {"line: 2400 baud 8N1", "-> beep param=05  [53 02 0B 05 10]", "<- reply status=01 ok",
                           "line: 9600 baud 8N1", "-> mag-write count=8 data=00 11 13 0D 0A FF 7F 1B",
                           "<- mag-write answer ok", "<- card-image 2048 bytes sum=00 ok"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

// A device that floods while no application reads fills the pty: the spy
// drops what it cannot deliver, says so, and still stops when told to.
TEST_F(ToolSpyTest, FloodNoOneReadsIsDroppedAndTheSpyStillStops) {
  sim().Script(tavor32::sim::kCmdBeep, 1, Fault{FaultKind::kFlood, 200000, {}});
  const int app = open(spy_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(app, 0);
  const Bytes beep = Frame({0x0B, 0x01});
  ASSERT_EQ(write(app, beep.data(), beep.size()), ssize_t(beep.size()));
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(5000)));
  usleep(500000);  // the flood is on its way, and nobody reads it
  const auto stopped = std::chrono::steady_clock::now();
  spy_->Signal(SIGTERM);
  EXPECT_EQ(spy_->Wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_NE(spy_->Stdout().find("dropped"), std::string::npos) << spy_->Stdout().substr(0, 2000);
  close(app);
}

// A reader of the trace that stalls (here nobody reads the spy's standard
// output, whose pipe holds 64 KB) holds up neither the relay nor a stop.
TEST_F(ToolSpyTest, AStalledTraceHoldsUpNeitherTheRelayNorAStop) {
  constexpr std::size_t kFlood = 300000;  // several times a pipe's worth of trace
  sim().Script(tavor32::sim::kCmdBeep, 1, Fault{FaultKind::kFlood, kFlood, {}});
  const int app = open(spy_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(app, 0);
  const Bytes beep = Frame({0x0B, 0x01});
  ASSERT_EQ(write(app, beep.data(), beep.size()), ssize_t(beep.size()));
  std::size_t received = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       received < kFlood && std::chrono::steady_clock::now() < until;) {
    pollfd waiting{app, POLLIN, 0};
    if (poll(&waiting, 1, 2000) != 1) break;  // the relay stopped
    std::uint8_t chunk[4096];
    const ssize_t n = read(app, chunk, sizeof chunk);
    if (n > 0) received += std::size_t(n);
  }
  EXPECT_EQ(received, kFlood) << "the relay stopped behind the trace";
  spy_->Signal(SIGTERM);
  EXPECT_EQ(spy_->ExitWithin(std::chrono::seconds(3)), std::optional<int>(0)) << "the spy did not stop";
  close(app);
}

TEST_F(ToolSpyTest, DeviceThatHangsUpEndsTheSpyWithExitFour) {
  sim().HangUp();
  EXPECT_EQ(spy_->Wait(), 4);
  EXPECT_NE(spy_->Stderr().find("the device went away"), std::string::npos) << spy_->Stderr();
}

// A spy that cannot have the port leaves it as the holder had it: still
// locked and still exclusive.
TEST_F(ToolTest, SpyOnAPortHeldByTheLibraryLeavesItExclusive) {
  OpenReader();
  const Outcome spy = RunProgram({TAVOR_SPY_TOOL, sim().Path()});
  EXPECT_EQ(spy.code, 3);
  EXPECT_NE(spy.err.find("held by another program"), std::string::npos) << spy.err;
  const int fd = open(sim().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);  // root may open an exclusive terminal; the flag is what counts
  int exclusive = 0;
  ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the spy cleared the holder's exclusive flag";
  close(fd);
}

// The link of a simulator that is serving is not the spy's to take.
TEST_F(ToolTest, SpyLeavesALiveLinkAlone) {
  const std::string link = TempPath("live_link");
  ASSERT_EQ(symlink(sim().Path().c_str(), link.c_str()), 0);
  const Outcome spy = RunProgram({TAVOR_SPY_TOOL, "--link", link, "/nonexistent/tavor32/reader"});
  EXPECT_NE(spy.code, 0);
  const Outcome taken = RunProgram({TAVOR_SPY_TOOL, "--link", link, sim().Path()});
  EXPECT_EQ(taken.code, 2) << taken.err;
  EXPECT_NE(taken.err.find(link + " is taken"), std::string::npos) << taken.err;
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), sim().Path());
  unlink(link.c_str());
}

TEST(ToolSpyStartTest, MissingDeviceExitsThree) {
  const Outcome run = RunProgram({TAVOR_SPY_TOOL, "/nonexistent/tavor32/reader"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("cannot open /nonexistent/tavor32/reader"), std::string::npos) << run.err;
}

}  // namespace

#endif  // TAVOR_TOOL
