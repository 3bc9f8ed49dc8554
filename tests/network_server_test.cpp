// SPDX-License-Identifier: Apache-2.0
// Readers behind the network, against servers of the tests' own: servers that
// never finish negotiating or refuse what the reader needs, port strings that
// must never reach a server, and a server that splits every byte into its
// own segment with Telnet commands between the data bytes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/telnet.h"
#include "reader_handle.h"
#include "sim_fixture.h"
#include "tavor32.h"
#include "telnet_test_server.h"

namespace {

using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using tavor32::test::TestServer;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace telnet = tavor32::port::telnet;

constexpr std::uint8_t kFF = 0xFF;

long SinceMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

using tavor32::test::Reader;
using tavor32::test::OpenHandle;

// --- Servers that do not let the open finish --------------------------------

struct RefusingCase {
  std::string name;
  TestServer::Handler handler;
  long at_least_ms;  // how long the open is expected to wait first
  long at_most_ms;
};

class RefusingServerTest : public ::testing::TestWithParam<RefusingCase> {};

TEST_P(RefusingServerTest, TheOpenFailsInTime) {
  TestServer server(GetParam().handler);
  tavor32_reader* reader = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(tavor32_open(server.Url().c_str(), 9600, &reader), TAVOR32_ERR_OPEN);
  const long took = SinceMs(start);
  EXPECT_EQ(reader, nullptr);
  EXPECT_GE(took, GetParam().at_least_ms);
  EXPECT_LE(took, GetParam().at_most_ms);
  EXPECT_EQ(server.Accepted(), 1);
}

// The negotiation has 3 s; loose upper bounds for a loaded machine.
INSTANTIATE_TEST_SUITE_P(
    Servers, RefusingServerTest,
    ::testing::Values(RefusingCase{"NeverAnswers", tavor32::test::SilentServer, 2900, 7000},
                      RefusingCase{"NeverAnswersTheSettings", tavor32::test::AgreeingServer(false), 2900, 7000},
                      RefusingCase{"RefusesComPort", tavor32::test::ComPortRefusingServer, 0, 2000},
                      RefusingCase{"SetsAnotherSpeed", tavor32::test::AgreeingServer(true, 2400), 0, 2000}),
    [](const auto& info) { return info.param.name; });

// What a server had already sent when it purged comes ahead of its answer to
// the purge, and is never taken for the reply: here 'S' bytes and a doubled
// 0xFF that would make a frame of their own.
TEST(NetworkPurgeTest, BytesAheadOfThePurgesAnswerAreNotTheReply) {
  TestServer server(tavor32::test::StaleBeforePurgeAnswerServer({0x53, 0x53, 0x53, kFF, 0x53, 0x01, 0x01, 0x01}));
  Reader reader = OpenHandle(server.Url(), 9600);
  ASSERT_TRUE(reader);
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
  }
}

TEST(NetworkOpenTest, AServerThatAnswersEverythingOpens) {
  TestServer server(tavor32::test::AgreeingServer(true));
  EXPECT_TRUE(OpenHandle(server.Url(), 9600));
  EXPECT_TRUE(OpenHandle(server.Url("socket"), 9600));
}

TEST(NetworkOpenTest, AClosedPortIsRefusedAtOnce) {
  std::uint16_t closed = 0;
  {
    TestServer server(tavor32::test::SilentServer);
    closed = server.Port();
  }
  tavor32_reader* reader = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(tavor32_open(("rfc2217://127.0.0.1:" + std::to_string(closed)).c_str(), 2400, &reader),
            TAVOR32_ERR_OPEN);
  EXPECT_LT(SinceMs(start), 2000);
}

TEST(NetworkOpenTest, MalformedStringsNeverConnect) {
  TestServer server(tavor32::test::AgreeingServer(true));
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> malformed = {
      "rfc2217://127.0.0.1:" + port + "/",
      "rfc2217://127.0.0.1:" + port + "?ign_set_control",
      "rfc2217://127.0.0.1:" + port + ":1",
      "rfc2217://127.0.0.1:0" + port,
      "rfc2217://127.0.0.1: " + port,
      "rfc2217://127.0.0.1",
      "rfc2217://127.0.0.1:",
      "rfc2217://:" + port,
      "rfc2217://127.0.0.1:0",
      "rfc2217://127.0.0.1:65536",
      "rfc2217://127.0.0.1:-1",
      "rfc2217://127.0.0 .1:" + port,
      "rfc2217://127.0.0.1;:" + port,
      "rfc2217://[127.0.0.1]:" + port,
      "rfc2217://[::1:" + port,
      "rfc2217://[]:" + port,
      "rfc2217://[::1]" + port,
      "rfc2217:127.0.0.1:" + port,
      "rfc2217//127.0.0.1:" + port,
      "telnet://127.0.0.1:" + port,
      "tcp://127.0.0.1:" + port,
      "socket://",
      "socket://127.0.0.1",
      "",
  };
  for (const std::string& name : malformed) {
    int16_t marker = 0;
    tavor32_reader* reader = reinterpret_cast<tavor32_reader*>(&marker);
    EXPECT_EQ(tavor32_open(name.c_str(), 2400, &reader), TAVOR32_ERR_OPEN) << name;
    EXPECT_EQ(reader, nullptr) << name;
  }
  EXPECT_EQ(server.Accepted(), 0);
  // The leading zero above was refused as a port; the same digits without
  // it, and the scheme in capitals, are fine.
  EXPECT_TRUE(OpenHandle("RFC2217://127.0.0.1:" + port, 2400));
  EXPECT_EQ(server.Accepted(), 1);
}

// --- A server that splits everything --------------------------------------

class SplittingServerTest : public ::testing::Test {
 protected:
  void Start(bool ipv6 = false) {
    SimulatorOptions options;
    options.pacing = true;
    sim_ = std::make_unique<Simulator>(options);
    server_ = std::make_unique<TestServer>(tavor32::test::SplittingBridge(sim_->Path(), &record_), ipv6);
  }

  std::unique_ptr<Simulator> sim_;
  tavor32::test::BridgeRecord record_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SplittingServerTest, CommandsBetweenDataBytesNeverBecomeData) {
  Start();
  Bytes image(2048);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(255 - i % 256);
  sim_->Edit([&](auto& d) {
    d.at88.pages[3] = {kFF, 0x00, kFF, kFF};
    d.card_image = image;
    d.mag_data = {kFF, '5', kFF};
  });
  {
    const Reader reader = OpenHandle(server_->Url(), 2400);
    ASSERT_TRUE(reader);
    EXPECT_EQ(tavor32_beep(reader.get(), kFF), TAVOR32_OK);
    uint8_t page[4] = {};
    EXPECT_EQ(tavor32_page_read(reader.get(), 3, page), TAVOR32_OK);
    EXPECT_EQ(Bytes(page, page + 4), (Bytes{kFF, 0x00, kFF, kFF}));
    uint8_t block[10] = {};
    EXPECT_EQ(tavor32_ti_read_checked(reader.get(), block, 1), TAVOR32_OK);
    EXPECT_EQ(sim_->Requests().back().baud, 2400u);
  }
  {
    const Reader reader = OpenHandle(server_->Url(), 9600);
    ASSERT_TRUE(reader);
    Bytes read(2048);
    EXPECT_EQ(tavor32_card_image_read(reader.get(), read.data(), nullptr, nullptr), TAVOR32_OK);
    EXPECT_EQ(read, image);
    uint8_t data[64] = {};
    size_t length = 0;
    EXPECT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_OK);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{kFF, '5', kFF}));
    EXPECT_EQ(sim_->Requests().back().baud, 9600u);
  }
  // Requests went out single on the line, each after a purge of the
  // server's buffer of device bytes.
  EXPECT_EQ(sim_->Requests().front().bytes, (Bytes{0x53, 0x02, 0x0B, kFF, 0x0A}));
  const std::lock_guard<std::mutex> guard(record_.lock);
  EXPECT_GE(record_.purges.size(), sim_->Requests().size());
  for (const Bytes& purge : record_.purges) EXPECT_EQ(purge, Bytes{telnet::kPurgeFromDevice});
  // Options the reader takes no part in were refused, each time they were
  // asked for, and nothing else was.
  constexpr std::uint8_t kEcho = 1;
  constexpr std::uint8_t kTerminalType = 24;
  const std::pair<std::uint8_t, std::uint8_t> refusals[] = {{telnet::kDont, kEcho}, {telnet::kWont, kTerminalType}};
  for (const auto& refusal : refusals) {
    EXPECT_NE(std::find(record_.answers.begin(), record_.answers.end(), refusal), record_.answers.end());
  }
  for (const auto& answer : record_.answers) {
    EXPECT_NE(std::find(std::begin(refusals), std::end(refusals), answer), std::end(refusals))
        << int(answer.first) << " " << int(answer.second);
  }
}

TEST_F(SplittingServerTest, AnIpv6AddressInBrackets) {
  Start(true);
  if (server_->Port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  const Reader reader = OpenHandle(server_->Url(), 2400);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

}  // namespace
