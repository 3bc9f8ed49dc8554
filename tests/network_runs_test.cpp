// SPDX-License-Identifier: Apache-2.0
// The tavor tool against readers behind a serial server. Back-to-back runs
// against one reader behind ser2net, as a script drives a reader in a gate:
// each run connects, runs one command and leaves, and the next one follows:
// 50 of each family of commands. Every answer must be the device's answer to
// that run's own request: the device state changes from round to round and
// the commands take turns, so a reply left over from an earlier run (or sent
// twice) shows as a wrong answer. And what tavor says when a server refuses
// a client or closes the connection.
#ifdef TAVOR_TOOL

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "ser2net.h"
#include "simulator.h"
#include "tool_process.h"

namespace {

using tavor32::sim::DeviceState;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using tavor32::test::Ser2net;
using tool_process::Outcome;
using tool_process::RunProgram;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRounds = 50;
// Every other run starts after a pause, as a script's next command does: a
// device's unasked bytes have time to reach the server by then.
constexpr auto kPause = std::chrono::milliseconds(100);

std::string Hex(const Bytes& bytes) { return tavor::tools::FormatHex(bytes); }
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}
std::uint8_t U8(int value) { return static_cast<std::uint8_t>(value); }

// What round r puts in the device.
void Prepare(DeviceState& d, int r) {
  for (int p = 0; p < 7; ++p) d.at88.pages[p] = {U8(r), U8(p), U8(~r), U8(0x5A ^ p)};
  d.at88.pages[7] = {0xA8, U8(r), 0x61, 0x2C};
  d.eeprom[0x0102] = U8(r);
  d.reader_version = {'T', 'V', U8('0' + r % 10), '.', U8('0' + r / 10)};
  d.em4100_code = {U8(r), 0x34, 0x56, 0x78};
  for (int b = 0; b < 8; ++b) d.blocks[b] = {U8(r), U8(b), 0x00, 0xEE};
  d.ti.block = tavor32::sim::TiBlockWithCrc({0x54, 0x49, U8(r), 0x36, 0x10, 0x20, 0x30, 0x40});
  d.mag_data = {'R', U8('0' + r % 10), U8('0' + r / 10)};
}

// One run: the command's words, the text it must print for round r's
// state, and what the device must hold after it (may be empty).
struct ToolRun {
  std::string words;
  std::string expected;
  std::function<void(const DeviceState&)> check;
};

// The tag reader's families, one run of each per round; which command of a
// family runs turns with the round.
std::vector<ToolRun> TagRuns(int r, const DeviceState& d) {
  const int p = r % 7;
  const int b = r % 8;
  const Bytes page = {U8(0xC0 | p), U8(r), 0x11, 0x22};
  const Bytes block = {U8(r), 0x0B, 0x10, U8(0xB0 | b)};
  const std::vector<ToolRun> pages = {
      {"page read " + std::to_string(p), "page " + std::to_string(p) + ": " + Hex(B(d.at88.pages[p])), {}},
      {"rom", "ROM page 7: " + Hex(B(d.at88.pages[7])), {}},
      {"data read 1 6", "pages 1-2: " + Hex(Bytes{U8(r), 1, U8(~r), 0x5B, U8(r), 2}), {}},
      {"page write " + std::to_string(p) + " " + Hex(page), "wrote page " + std::to_string(p) + ": " + Hex(page),
       [=](const DeviceState& after) { EXPECT_EQ(B(after.at88.pages[p]), page) << "round " << r; }},
  };
  const std::vector<ToolRun> reader = {
      {"reader-version", "reader version: " + Hex(B(d.reader_version)) + "  \"TV" + char('0' + r % 10) + "." +
                             char('0' + r / 10) + "\"",
       {}},
      {"ee read 1 2", "EEPROM 01 02: " + Hex({U8(r)}), {}},
  };
  const std::vector<ToolRun> ti = {
      {"ti read", "block: " + Hex(B(d.ti.block)) + "\ntype:  52  \"R\"", {}},
      {"ti rom 1", "block: " + Hex(B(d.ti.block)) + " (CRC checked)", {}},
  };
  const std::vector<ToolRun> em4100_and_blocks = {
      {"em4100", "EM4100 code: " + Hex(B(d.em4100_code)), {}},
      {"block read " + std::to_string(b), "block " + std::to_string(b) + ": " + Hex(B(d.blocks[b])), {}},
      {"block write " + std::to_string(b) + " " + Hex(block), "wrote block " + std::to_string(b) + ": " + Hex(block),
       [=](const DeviceState& after) { EXPECT_EQ(B(after.blocks[b]), block) << "round " << r; }},
  };
  std::vector<ToolRun> runs;
  for (const auto* family : {&pages, &reader, &ti, &em4100_and_blocks}) runs.push_back((*family)[r % family->size()]);
  return runs;
}

std::vector<ToolRun> ModuleRuns(int r, const DeviceState& d) {
  const std::string text = "W" + std::to_string(r);
  const Bytes bytes(text.begin(), text.end());
  if (r % 2 == 0) {
    return {{"mag read",
             "magnetic card: 3 bytes: " + Hex(d.mag_data) + "  \"" + std::string(d.mag_data.begin(), d.mag_data.end()) +
                 "\"",
             {}}};
  }
  return {{"mag write " + text,
           "wrote " + std::to_string(text.size()) + " bytes to the magnetic card: " + Hex(bytes) + "  \"" + text + "\"",
           [=](const DeviceState& after) { EXPECT_EQ(after.mag_data, bytes) << "round " << r; }}};
}

struct RunsCase {
  const char* name;
  bool raw;                 // socket:// instead of rfc2217://
  std::uint32_t line_baud;  // the server's speed (what a socket:// port keeps)
  std::vector<ToolRun> (*runs)(int round, const DeviceState& state);
};

class NetworkRunsTest : public ::testing::TestWithParam<RunsCase> {
 protected:
  void SetUp() override {
    if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    SimulatorOptions options;
    options.pacing = false;
    sim_ = std::make_unique<Simulator>(options);
    server_ = std::make_unique<Ser2net>(sim_->Path(), GetParam().line_baud);
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Ser2net> server_;
};

TEST_P(NetworkRunsTest, EveryRunGetsTheAnswerToItsOwnRequest) {
  const std::string url = GetParam().raw ? server_->RawUrl() : server_->RfcUrl();
  int count = 0;
  for (int round = 0; round < kRounds; ++round) {
    sim_->Edit([&](DeviceState& d) { Prepare(d, round); });
    for (const ToolRun& run : GetParam().runs(round, sim_->Snapshot())) {
      std::vector<std::string> argv{TAVOR_TOOL, "--device", url};
      for (auto& word : tool_process::Words(run.words)) argv.push_back(word);
      if (++count % 2 == 0) std::this_thread::sleep_for(kPause);
      const Outcome outcome = RunProgram(argv);
      ASSERT_EQ(outcome.code, 0) << "round " << round << ": tavor " << run.words << "\n" << outcome.err;
      ASSERT_EQ(outcome.out, run.expected + "\n") << "round " << round << ": tavor " << run.words;
      if (run.check) run.check(sim_->Snapshot());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ser2net, NetworkRunsTest,
                         ::testing::Values(RunsCase{"SocketTags", true, 2400, TagRuns},
                                           RunsCase{"SocketModule", true, 9600, ModuleRuns},
                                           RunsCase{"Rfc2217Tags", false, 2400, TagRuns},
                                           RunsCase{"Rfc2217Module", false, 9600, ModuleRuns}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second client while another holds the reader: ser2net says "Port already
// in use" and closes, and tavor says so at the open.
TEST(NetworkRefusalTest, ASecondClientIsToldThatTheServerClosedTheConnection) {
  if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
  Simulator sim;
  Ser2net server(sim.Path(), 2400);
  ASSERT_TRUE(server.Running()) << server.Log();
  for (const bool raw : {true, false}) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(raw ? server.RawPort() : server.RfcPort());
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has opened the device for it
    const Outcome run = RunProgram({TAVOR_TOOL, "--device", raw ? server.RawUrl() : server.RfcUrl(), "beep", "1"});
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_NE(run.err.find("the server closed the connection at once, saying \"Port already in use\""),
              std::string::npos)
        << run.err;
    close(holder);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the device is free again
  }
  EXPECT_TRUE(sim.Requests().empty());
}

// A server that closes the connection during a command: tavor says that it
// did, not that a device was unplugged.
TEST(NetworkRefusalTest, AServerThatClosesDuringACommandIsNamed) {
  std::uint16_t port = 0;
  const int listener = tavor32::test::ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  // Takes the connection, reads the request, and closes.
  std::thread server([listener] {
    const int connection = accept(listener, nullptr, nullptr);
    char request[16];
    [[maybe_unused]] const ssize_t got = recv(connection, request, sizeof request, 0);
    close(connection);
  });
  const Outcome run =
      RunProgram({TAVOR_TOOL, "--device", "socket://127.0.0.1:" + std::to_string(port), "beep", "1"});
  server.join();
  close(listener);
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_NE(run.err.find("-15 (the device is gone; the server closed the connection"), std::string::npos) << run.err;
}

}  // namespace

#endif  // TAVOR_TOOL
