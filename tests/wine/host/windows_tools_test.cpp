// SPDX-License-Identifier: Apache-2.0
// The Windows programs as a user runs them: tavor.exe, tavor-serve.exe and
// tavor-sim.exe under Wine, driven from Linux. Run by run-wine-test --driver
// (the prefix, its port map and the Wine server ready): Wine's COM1 leads to
// a pseudo-terminal of this program's own simulator, every other COM port
// to an empty directory. tavor.exe is compared with the Linux tavor built
// from the same sources, command by command; tavor-serve.exe is asked from
// Linux clients; tavor-sim.exe answers the Linux library.
//
//   tavor32-wine-tools WINDOWS-PROGRAMS-FOLDER [GTEST OPTIONS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tavor32.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network_host.h"
#include "simulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::NetworkHost;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Bytes = std::vector<std::uint8_t>;

std::string g_programs;  // the folder of the Windows programs

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The Windows path of a Linux one, through Wine's drive Z:.
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A Windows program's lines as Linux programs write them: the console's
// CR LF taken back to LF, and the loader's note about the preloaded shim of
// the other word size left out.
std::string Lines(const std::string& text) {
  std::string lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("wrong ELF class") != std::string::npos) continue;
    lines += line + "\n";
  }
  return lines;
}

// A program started with its standard streams in files (Wine's services
// inherit them and may outlive the program: a pipe would stay open).
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::string& input, bool wine) {
    static int count = 0;
    base_ = Env("TAVOR32_WINE_WORK") + "/run" + std::to_string(getpid()) + "-" + std::to_string(++count);
    {
      std::ofstream(base_ + ".in", std::ios::binary) << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, (base_ + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words = argv;
    if (wine) words.insert(words.begin(), Env("TAVOR32_WINE_LOADER"));
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string(*entry).rfind("LD_PRELOAD=", 0) != 0) environment.emplace_back(*entry);
    }
    if (wine) environment.push_back("LD_PRELOAD=" + Env("TAVOR32_WINE_PRELOAD"));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const char* end : {".in", ".out", ".err"}) std::remove((base_ + end).c_str());
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status; nothing when the program had not ended after `limit`
  // (it is killed then).
  std::optional<int> Wait(milliseconds limit = milliseconds(60000)) {
    if (code_) return code_;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  // Ctrl-C: Wine hands SIGINT to the program's console control handler.
  void Interrupt() const { kill(pid_, SIGINT); }
  std::string Out() const { return Lines(ReadFile(base_ + ".out")); }
  std::string RawOut() const { return ReadFile(base_ + ".out"); }
  std::string Err() const { return Lines(ReadFile(base_ + ".err")); }
  // Line `n` (from 0) of standard output, once it is there.
  std::optional<std::string> OutLine(std::size_t n, milliseconds limit = milliseconds(30000)) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::istringstream in(Out());
      std::string line;
      for (std::size_t i = 0; std::getline(in, line); ++i) {
        // A line is whole once the next one, or its end, is there.
        if (i == n && !in.eof()) return line;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

 private:
  std::string base_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome RunProgram(const std::vector<std::string>& argv, bool wine, const std::string& input = "") {
  Program program(argv, input, wine);
  const std::optional<int> code = program.Wait();
  return {code.value_or(-1), program.Out(), program.Err()};
}

std::string Exe(const std::string& name) { return g_programs + "/" + name; }

Outcome Windows(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{Exe(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, true, input);
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

std::vector<std::string> With(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// A folder of the test's own for files, removed at its end.
class Folder {
 public:
  Folder() {
    std::string pattern = Env("TAVOR32_WINE_WORK") + "/filesXXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A simulator on Wine's COM1: its pseudo-terminal is where the COM1 link
// leads.
std::unique_ptr<Simulator> SimulatorOnCom1(bool pacing) {
  SimulatorOptions options;
  options.pacing = pacing;
  options.link_path = Env("TAVOR32_WINE_COM1");
  return std::make_unique<Simulator>(options);
}

class WindowsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("TAVOR32_WINE_LOADER").empty()) << "run through run-wine-test --driver";
    sim_ = SimulatorOnCom1(false);
  }
  Simulator& sim() { return *sim_; }
  Outcome Tavor(const std::string& words, const std::string& input = "") {
    return Windows("tavor.exe", With({"--port", "1"}, Words(words)), input);
  }

  std::unique_ptr<Simulator> sim_;
};

// ---------------------------------------------------------------------------
// tavor.exe
// ---------------------------------------------------------------------------

// Every command of the table, in an order in which each one finds what the
// ones before left: the same words to tavor.exe on COM1 and to the Linux
// tavor on a simulator of its own give the same output, exit code and
// requests on the line, and leave the two devices in the same state.
TEST_F(WindowsToolsTest, EveryCommandAnswersAsTheLinuxToolDoes) {
  const std::vector<std::string> commands = {
      "version", "reader-version", "beep 1", "power on", "power off", "ee write 1 2 0x5A", "ee read 1 2",
      "page write 3 11223344", "page read 3", "data write 4 AABBCCDDEE", "data read 4 5", "rom",
      "password check 00000000", "image", "ti read", "ti write 0102030405060708090A", "ti read", "ti crc 0102",
      "ti rom 3", "em4100", "block write 2 01020304", "block read 2", "mag clear", "mag write HELLO", "mag read",
      "mag write --hex 414243", "mag read", "password write 01020304", "password check 01020304", "config 00A000",
      "lock 0x7F", "disable", "rom", "page read 9", "frobnicate"};
  SimulatorOptions options;
  options.pacing = false;
  Simulator linux_sim(options);
  Bytes image(2048);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  for (Simulator* each : {&sim(), &linux_sim}) each->Edit([&](DeviceState& s) { s.card_image = image; });

  // Every command the tool lists is in the sequence; the ports, which are
  // the machine's own, have a test of their own.
  const Outcome help = Windows("tavor.exe", {"--help"});
  ASSERT_EQ(help.code, 0) << help.err;
  std::istringstream listed(help.out.substr(help.out.find("commands:\n") + 10));
  for (std::string line; std::getline(listed, line) && !line.empty();) {
    const std::string name = line.substr(2, line.find("  ", 2) - 2);
    const std::string first = Words(name).front();
    bool covered = first == "ports";
    for (const std::string& command : commands) covered = covered || command.rfind(first, 0) == 0;
    EXPECT_TRUE(covered) << "no case for '" << name << "'";
  }

  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    sim().ClearRecord();
    linux_sim.ClearRecord();
    for (const char* json : {"--json", ""}) {
      const std::vector<std::string> words = With(json[0] ? std::vector<std::string>{json} : std::vector<std::string>{},
                                                  Words(command));
      const Outcome windows = Windows("tavor.exe", With({"--port", "1"}, words));
      const Outcome linux = RunProgram(With({LINUX_TAVOR, "--device", linux_sim.Path()}, words), false);
      EXPECT_EQ(windows.code, linux.code) << windows.err;
      EXPECT_EQ(windows.out, linux.out);
      EXPECT_EQ(windows.err, linux.err);
      if (json[0]) break;  // the text form once more for the commands that change nothing
      if (command.find("write") != std::string::npos || command == "disable" || command.rfind("lock", 0) == 0 ||
          command.rfind("config", 0) == 0 || command.rfind("ee", 0) == 0) {
        break;
      }
    }
    const auto windows_requests = sim().Requests();
    const auto linux_requests = linux_sim.Requests();
    ASSERT_EQ(windows_requests.size(), linux_requests.size());
    for (std::size_t i = 0; i < windows_requests.size(); ++i) {
      EXPECT_EQ(windows_requests[i].bytes, linux_requests[i].bytes) << "request " << i;
      EXPECT_EQ(windows_requests[i].baud, linux_requests[i].baud) << "request " << i;
    }
  }
  const DeviceState windows_state = sim().Snapshot();
  const DeviceState linux_state = linux_sim.Snapshot();
  EXPECT_EQ(windows_state.beeps, linux_state.beeps);
  EXPECT_EQ(windows_state.at88.pages, linux_state.at88.pages);
  EXPECT_EQ(windows_state.at88.password, linux_state.at88.password);
  EXPECT_EQ(windows_state.mag_data, linux_state.mag_data);
  EXPECT_EQ(windows_state.eeprom, linux_state.eeprom);
  EXPECT_EQ(windows_state.blocks, linux_state.blocks);
  EXPECT_EQ(windows_state.ti.block, linux_state.ti.block);
}

struct ExitCase {
  const char* name;
  const char* words;
  int command_code;  // the request that gets the fault; 0: none
  Fault fault;
  int exit_code;
  const char* message;
};

// Each class of failure has its exit code and says what happened.
TEST_F(WindowsToolsTest, EachClassOfFailureHasItsExitCode) {
  Folder folder;
  const std::string missing = WindowsPath(folder / "no-such-folder") + "\\card.bin";
  const ExitCase cases[] = {
      {"usage", "page read 8", 0, {}, 2, "page number must be 0 to 7"},
      {"no port", "--port 3 beep 1", 0, {}, 3, "cannot open port 3 (COM3): -11"},
      {"no port by name", "--device \\\\.\\COM12 beep 1", 0, {}, 3, "cannot open \\\\.\\COM12: -11"},
      {"no reply", "beep 1", 0x0B, {FaultKind::kSilence, 0, {}}, 4, "-2 (the reader did not reply within 1 s"},
      {"refused", "page read 1", 0x02, {FaultKind::kStatus, 0x83, {}}, 5, "status byte 0x83: no tag answered"},
      {"output file", nullptr, 0, {}, 6, "cannot write "},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearScript();
    sim().ClearRecord();
    if (c.command_code != 0) sim().Script(c.command_code, 1, c.fault);
    const std::vector<std::string> words = c.words ? Words(c.words) : std::vector<std::string>{"image", "-o", missing};
    const Outcome run = Windows("tavor.exe", c.words && std::string(c.words).rfind("--", 0) == 0
                                                 ? words
                                                 : With({"--port", "1"}, words));
    EXPECT_EQ(run.code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exit_code == 2 || c.exit_code == 3 || c.exit_code == 6) {
      EXPECT_TRUE(sim().Requests().empty());
    }
  }
}

// COM1 by its number, its name and its device-namespace name reach the same
// reader, and so does a reader behind a serial server.
TEST_F(WindowsToolsTest, EveryFormOfAPortNameReachesItsReader) {
  for (const char* port : {"--port 1", "--device COM1", "--device \\\\.\\COM1"}) {
    const Outcome run = Windows("tavor.exe", With(Words(port), {"beep", "3"}));
    EXPECT_EQ(run.code, 0) << port << ": " << run.err;
  }
  EXPECT_EQ(sim().Snapshot().beeps, 3u);
  SimulatorOptions unpaced;
  unpaced.pacing = false;
  NetworkHost server(tavor32::sim::ListenAddress{"127.0.0.1", 0}, unpaced);
  const Outcome run = Windows("tavor.exe", {"--device", server.Url(), "--json", "page", "read", "7"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"command\":\"page read\",\"ok\":true,\"status\":1,\"exit\":0,\"page\":7,\"data\":\"A825612C\"}\n");
}

// The card image goes to a new file that is moved into place: a link at the
// path is replaced, never written through, and standard output takes the
// bytes as they are (no line ends added).
TEST_F(WindowsToolsTest, AnImageIsMovedIntoPlaceAndStandardOutputTakesItsBytesAsTheyAre) {
  Bytes image(2048);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  sim().Edit([&](DeviceState& s) { s.card_image = image; });
  Folder folder;
  std::ofstream(folder / "target.bin") << "keep me";
  ASSERT_EQ(symlink((folder / "target.bin").c_str(), (folder / "card.bin").c_str()), 0);
  const Outcome run = Tavor("image -o " + WindowsPath(folder / "card.bin"));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "wrote the 2048-byte card image to the file (sum 00)\n");
  EXPECT_FALSE(fs::is_symlink(folder / "card.bin"));
  const std::string written = ReadFile(folder / "card.bin");
  EXPECT_EQ(Bytes(written.begin(), written.end()), image);
  EXPECT_EQ(ReadFile(folder / "target.bin"), "keep me");

  Program to_stdout({Exe("tavor.exe"), "--port", "1", "image", "-o", "-"}, "", true);
  ASSERT_EQ(to_stdout.Wait(), 0) << to_stdout.Err();
  const std::string raw = to_stdout.RawOut();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), image);
  // Nothing but the files named is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"card.bin", "target.bin"}));
}

// Ctrl-C cancels the call in progress: the 8.6 s card image ends at once,
// the file it was to replace keeps what it had, no partial file is left, and
// the port is free for the next command.
TEST_F(WindowsToolsTest, CtrlCEndsTheCallAndLeavesNoPartialFile) {
  sim_.reset();
  sim_ = SimulatorOnCom1(true);
  Folder folder;
  std::ofstream(folder / "card.bin") << "the last card";
  Program read({Exe("tavor.exe"), "--port", "1", "image", "-o", WindowsPath(folder / "card.bin")}, "", true);
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(30000)));
  std::this_thread::sleep_for(milliseconds(500));  // some of the image is on its way
  const auto interrupted = Clock::now();
  read.Interrupt();
  EXPECT_EQ(read.Wait(milliseconds(30000)), 130) << read.Err();
  // Far less than the 8.6 s the image takes (loose for a busy machine).
  EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(6));
  EXPECT_NE(read.Err().find("interrupted by Ctrl-C; the port is closed and no partial output is left"),
            std::string::npos)
      << read.Err();
  EXPECT_EQ(ReadFile(folder / "card.bin"), "the last card");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1u);
  const Outcome next = Tavor("beep 1");
  EXPECT_EQ(next.code, 0) << next.err;
}

// The ports are Wine's, from the registry's map: COM1 is there and opens
// nothing until it is probed, and a probe of it finds the simulated reader.
TEST_F(WindowsToolsTest, PortsListsWinesPortsAndAProbeFindsTheReader) {
  const Outcome listed = Windows("tavor.exe", {"--json", "ports"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"name\":\"COM1\""), std::string::npos) << listed.out;
  EXPECT_TRUE(sim().Requests().empty());
  const Outcome probed = Windows("tavor.exe", {"ports", "--probe", "COM1"});
  EXPECT_EQ(probed.code, 0) << probed.err;
  EXPECT_NE(probed.out.find("COM1"), std::string::npos) << probed.out;
  EXPECT_NE(probed.out.find("TV3.2"), std::string::npos) << probed.out;
  EXPECT_EQ(sim().Requests().size(), 1u);
}

// Ctrl-C while a network open waits for the server (which takes the
// connection and never answers) ends it at once: the open runs on a thread
// of its own, waited for together with the console's stop.
TEST_F(WindowsToolsTest, CtrlCEndsANetworkOpenInProgress) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Program tavor({Exe("tavor.exe"), "--json", "--device", url, "beep", "1"}, "", true);
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 30000), 1) << "tavor.exe did not connect";
  const int connection = accept(listener, nullptr, nullptr);
  const auto interrupted = Clock::now();
  tavor.Interrupt();
  EXPECT_EQ(tavor.Wait(milliseconds(30000)), 130) << tavor.Err();
  // Well inside the open's own 3 s limit (loose for a busy machine).
  EXPECT_LT(Clock::now() - interrupted, milliseconds(2500));
  EXPECT_NE(tavor.Out().find("\"exit\":130"), std::string::npos) << tavor.Out();
  close(connection);
  close(listener);
}

// A password given as "-" is read from standard input, never from the
// command line.
TEST_F(WindowsToolsTest, APasswordComesFromStandardInput) {
  const Outcome run = Tavor("--json password check -", "00000000\r\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"command\":\"password check\",\"ok\":true,\"status\":1,\"exit\":0,\"accepted\":true}\n");
}

// ---------------------------------------------------------------------------
// tavor-serve.exe
// ---------------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a connection of its own; the whole answer once the service
// closes it, or what came within `limit`.
// A connection to 127.0.0.1:`port` that has sent `request`, or -1.
int SendTo(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

Reply Http(int port, const std::string& request, milliseconds limit = milliseconds(15000)) {
  Reply reply;
  const int fd = SendTo(port, request);
  if (fd < 0) return reply;
  std::string text;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, int(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, std::size_t(n));
  }
  close(fd);
  const std::size_t end = text.find("\r\n\r\n");
  reply.head = text.substr(0, end);
  reply.body = end == std::string::npos ? "" : text.substr(end + 4);
  if (text.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(text.c_str() + 9);
  return reply;
}

class ServeExeTest : public WindowsToolsTest {
 protected:
  // tavor-serve.exe on COM1's reader, its token in `token_file` (a Linux
  // path); false when it did not start.
  bool StartServe(const std::string& token_file, const std::vector<std::string>& more = {}) {
    serve_ = std::make_unique<Program>(
        With({Exe("tavor-serve.exe"), "--reader", "desk=COM1", "--port", "0", "--token-file", WindowsPath(token_file),
              "--print-url"},
             more),
        "", true);
    const std::optional<std::string> listening = serve_->OutLine(0);
    const std::optional<std::string> opened = serve_->OutLine(2);
    if (!listening || !opened) return false;
    port_ = std::atoi(listening->c_str() + listening->rfind(':') + 1);
    token_ = opened->substr(opened->find("#token=") + 7);
    return port_ > 0;
  }
  std::string Request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::vector<std::string>& headers = {}, bool token = true, bool host = true) const {
    std::string text = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
    if (host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (token) text += "Authorization: Bearer " + token_ + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }
  // Stops the service with Ctrl-C; its exit status.
  std::optional<int> StopServe() {
    serve_->Interrupt();
    return serve_->Wait(milliseconds(30000));
  }

  std::unique_ptr<Program> serve_;
  int port_ = 0;
  std::string token_;
};

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
  const char* logged;
};

// The API on Windows: what it serves with the token, what it refuses (the
// token, the origin and Host checks, the arguments), the event stream, and
// the stop by Ctrl-C.
TEST_F(ServeExeTest, ServesAndRefusesAsOnLinux) {
  Folder folder;
  ASSERT_TRUE(StartServe(folder / "token", {"--poll", "100"})) << serve_->Err();
  const std::string json = "Content-Type: application/json";

  const Reply listed = Http(port_, Request("GET", "/v1/readers"));
  EXPECT_EQ(listed.status, 200) << listed.head;
  EXPECT_NE(listed.body.find("\"name\":\"desk\""), std::string::npos) << listed.body;
  const Reply beep = Http(port_, Request("POST", "/v1/readers/desk/beep", R"({"parameter":2})", {json}));
  EXPECT_EQ(beep.status, 200) << beep.head << beep.body;
  EXPECT_NE(beep.body.find("\"ok\":true"), std::string::npos) << beep.body;
  EXPECT_EQ(sim().Snapshot().beeps, 1u);
  const Reply page = Http(port_, Request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  const std::string body = R"({"parameter":1})";
  const RefusalCase cases[] = {
      {"no token", Request("POST", "/v1/readers/desk/beep", body, {json}, false), 401, "no Authorization header"},
      {"wrong token",
       Request("POST", "/v1/readers/desk/beep", body, {json, "Authorization: Bearer " + std::string(64, 'f')}, false),
       401, "wrong token"},
      {"foreign origin", Request("POST", "/v1/readers/desk/beep", body, {json, "Origin: https://evil.example"}), 403,
       "origin 'https://evil.example' is not allowed"},
      {"foreign Host",
       Request("POST", "/v1/readers/desk/beep", body, {json, "Host: evil.example:" + std::to_string(port_)}, true,
               false),
       421, "Host 'evil.example:"},
      {"a command by GET", Request("GET", "/v1/readers/desk/beep"), 405, "commands are run with POST"},
      {"unknown reader", Request("POST", "/v1/readers/door/beep", body, {json}), 404, "no reader named 'door'"},
      {"argument out of range", Request("POST", "/v1/readers/desk/beep", R"({"parameter":256})", {json}), 400,
       "beep parameter must be 0 to 255"},
      {"not JSON", Request("POST", "/v1/readers/desk/beep", "parameter=1"), 415, "must be application/json"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Http(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    EXPECT_NE(reply.body.find("\"ok\":false"), std::string::npos) << reply.body;
  }
  // None reached the reader (the presence poll's requests do, between them).
  EXPECT_EQ(sim().Snapshot().beeps, 1u);

  // The event stream: the poll sees the tag go.
  const int events = SendTo(port_, Request("GET", "/v1/readers/desk/events"));
  ASSERT_GE(events, 0);
  std::string stream;
  const auto seen = [&](const std::string& text) {
    for (const auto deadline = Clock::now() + std::chrono::seconds(15); stream.find(text) == std::string::npos;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd entry{events, POLLIN, 0};
      if (left <= 0 || poll(&entry, 1, int(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t n = recv(events, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      stream.append(chunk, std::size_t(n));
    }
    return true;
  };
  EXPECT_TRUE(seen("event: tag-present")) << stream;
  sim().Edit([](DeviceState& s) { s.at88_present = false; });
  EXPECT_TRUE(seen("event: tag-removed")) << stream;
  close(events);

  EXPECT_EQ(StopServe(), 0);
  const std::string log = serve_->Err();
  for (const RefusalCase& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
  EXPECT_NE(log.find("stopping (Ctrl-C)"), std::string::npos) << log;
}

// A client that hangs up while its call runs frees the reader at once: the
// hang-up is seen on Windows too (the end of the stream, looked at without
// taking the data of a kept connection).
TEST_F(ServeExeTest, AClientThatHangsUpDuringTheImageReadCancelsIt) {
  sim_.reset();
  sim_ = SimulatorOnCom1(true);
  Folder folder;
  ASSERT_TRUE(StartServe(folder / "token")) << serve_->Err();
  const int client = SendTo(port_, Request("POST", "/v1/readers/desk/image"));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(30000)));
  std::this_thread::sleep_for(milliseconds(300));  // some of the image is on its way
  close(client);
  const auto hung_up = Clock::now();
  const Reply beep = Http(port_, Request("POST", "/v1/readers/desk/beep", R"({"parameter":1})",
                                         {"Content-Type: application/json"}));
  EXPECT_EQ(beep.status, 200) << beep.head << beep.body;
  // Long before the 8.5 s the image would have taken (loose for a busy machine).
  EXPECT_LT(Clock::now() - hung_up, std::chrono::seconds(6));
  EXPECT_EQ(StopServe(), 0);
  EXPECT_NE(serve_->Err().find("went away during 'image' on reader 'desk'; the call was cancelled"),
            std::string::npos)
      << serve_->Err();
}

// The token file is made for the user alone. Wine keeps no access list of
// its own: it turns the one given into the file's Unix mode and back, so what
// a test sees is that mode, and the list Wine makes of it.
TEST_F(ServeExeTest, TheTokenFileIsTheUsersAlone) {
  Folder folder;
  ASSERT_TRUE(StartServe(folder / "token")) << serve_->Err();
  EXPECT_EQ(StopServe(), 0);
  struct stat about {};
  ASSERT_EQ(stat((folder / "token").c_str(), &about), 0);
  EXPECT_TRUE(S_ISREG(about.st_mode));
  EXPECT_EQ(about.st_mode & 0007, 0u) << std::oct << about.st_mode;
  EXPECT_EQ(ReadFile(folder / "token"), token_ + "\n");
  // Started again, it reads the token it made.
  ASSERT_TRUE(StartServe(folder / "token")) << serve_->Err();
  EXPECT_EQ(serve_->OutLine(1), "token read from " + WindowsPath(folder / "token"));
  EXPECT_EQ(StopServe(), 0);

  // A token file that others may read (Wine lists Everyone for its mode) is
  // refused, and nothing is served.
  std::ofstream(folder / "shared") << std::string(64, 'a') << "\n";
  chmod((folder / "shared").c_str(), 0644);
  const Outcome shared = Windows("tavor-serve.exe", {"--reader", "desk=COM1", "--port", "0", "--token-file",
                                                      WindowsPath(folder / "shared")});
  EXPECT_EQ(shared.code, 1);
  EXPECT_NE(shared.err.find("is not private: its access list lets Everyone read or write it"), std::string::npos)
      << shared.err;
}

// Without --token-file the token lives in %LOCALAPPDATA%\tavor32, which
// is made for the user alone.
TEST_F(ServeExeTest, TheTokenLivesInTheUsersLocalAppDataByDefault) {
  // Wine names the Windows user after the Unix one.
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const std::string user = account->pw_name;
  const fs::path local = fs::path(Env("WINEPREFIX")) / "drive_c" / "users" / user / "AppData" / "Local";
  ASSERT_TRUE(fs::is_directory(local)) << local;
  const fs::path folder = local / "tavor32";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  serve_ = std::make_unique<Program>(
      std::vector<std::string>{Exe("tavor-serve.exe"), "--reader", "desk=COM1", "--port", "0"}, "", true);
  const std::optional<std::string> made = serve_->OutLine(1);
  ASSERT_TRUE(made) << serve_->Err();
  EXPECT_EQ(*made, "token made in C:\\users\\" + user + "\\AppData\\Local\\tavor32\\serve-token");
  EXPECT_EQ(StopServe(), 0);
  struct stat about {};
  ASSERT_EQ(stat((folder / "serve-token").c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0007, 0u) << std::oct << about.st_mode;
  ASSERT_EQ(stat(folder.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0007, 0u) << std::oct << about.st_mode;
  fs::remove_all(folder, ignored);
}

// The autostart entry holds the program's path and every argument quoted
// (a space in a path cannot split it), and goes again.
TEST_F(ServeExeTest, TheAutostartEntryIsQuotedAndRemoved) {
  Folder folder;
  const std::string token = WindowsPath(folder / "my token");
  const Outcome installed =
      Windows("tavor-serve.exe", {"--install-autostart", "--reader", "desk=COM1", "--token-file", token});
  ASSERT_EQ(installed.code, 0) << installed.err;
  const std::string command =
      "\"" + WindowsPath(Exe("tavor-serve.exe")) + "\" \"--reader\" \"desk=COM1\" \"--token-file\" \"" + token + "\"";
  EXPECT_EQ(installed.out, "tavor-serve starts when you log on, as: " + command + "\n");
  const std::vector<std::string> query{"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                       "tavor-serve"};
  const Outcome entry = RunProgram(With({Env("TAVOR32_WINE_LOADER")}, query), false);
  EXPECT_NE(entry.out.find("REG_SZ    " + command), std::string::npos) << entry.out << entry.err;

  const Outcome removed = Windows("tavor-serve.exe", {"--remove-autostart"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "tavor-serve no longer starts when you log on\n");
  EXPECT_EQ(RunProgram(With({Env("TAVOR32_WINE_LOADER")}, query), false).out.find("tavor-serve.exe"), std::string::npos);
  EXPECT_EQ(Windows("tavor-serve.exe", {"--remove-autostart"}).out, "tavor-serve was not set to start at logon\n");
}

// ---------------------------------------------------------------------------
// tavor-sim.exe
// ---------------------------------------------------------------------------

// The simulator on Windows serves the Linux library over RFC 2217, keeps
// the device's state across connections, stops on Ctrl-C and saves the
// state for the next session.
TEST(SimExeTest, ServesTheLinuxLibraryAndSavesItsState) {
  Folder folder;
  Program sim({Exe("tavor-sim.exe"), "--listen", "127.0.0.1:0", "--state", WindowsPath(folder / "state")}, "", true);
  const std::optional<std::string> url = sim.OutLine(0);
  ASSERT_TRUE(url) << sim.Err();
  ASSERT_EQ(url->rfind("rfc2217://127.0.0.1:", 0), 0u) << *url;
  for (int round = 0; round < 2; ++round) {
    tavor32_reader* reader = nullptr;
    ASSERT_EQ(tavor32_open(url->c_str(), 2400, &reader), TAVOR32_OK);
    const std::uint8_t written[4] = {0xFF, 0x11, 0x0D, 0x0A};
    std::uint8_t page[4] = {};
    if (round == 0) {
      EXPECT_EQ(tavor32_page_write(reader, 5, written), TAVOR32_OK);
    }
    EXPECT_EQ(tavor32_page_read(reader, 5, page), TAVOR32_OK);
    EXPECT_EQ(Bytes(page, page + 4), Bytes(written, written + 4));
    EXPECT_EQ(tavor32_beep(reader, 1), TAVOR32_OK);
    tavor32_close(reader);
  }
  sim.Interrupt();
  EXPECT_EQ(sim.Wait(milliseconds(30000)), 0) << sim.Err();
  EXPECT_NE(ReadFile(folder / "state").find("at88-page 5 FF 11 0D 0A"), std::string::npos) << ReadFile(folder / "state");
}

TEST(SimExeTest, ServesOverTheNetworkOnly) {
  const Outcome pty = Windows("tavor-sim.exe", {});
  EXPECT_EQ(pty.code, 2);
  EXPECT_NE(pty.err.find("on Windows the simulator serves over the network only"), std::string::npos) << pty.err;
  const Outcome program = Windows("tavor-sim.exe", {"--listen", "127.0.0.1:0", "--", "tavor.exe", "beep", "1"});
  EXPECT_EQ(program.code, 2);
  EXPECT_NE(program.err.find("-- PROGRAM is not available on Windows"), std::string::npos) << program.err;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavor32-wine-tools WINDOWS-PROGRAMS-FOLDER [GTEST OPTIONS]\n");
    return 2;
  }
  g_programs = argv[1];
  return RUN_ALL_TESTS();
}
