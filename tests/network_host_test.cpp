// SPDX-License-Identifier: Apache-2.0
// The simulator's own network host (tavor-sim --listen): what a serial
// server owes its clients beyond the command table that network_test.cpp runs
// through it. The Telnet answers byte for byte to a raw client; the line
// speed the client sets pacing the replies; one client at a time; a device
// that vanishes; and the tool that serves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network_host.h"
#include "reader_handle.h"
#include "tavor32.h"
#ifdef TAVOR_SIM_TOOL
#include "tool_process.h"
#endif

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::ListenAddress;
using tavor32::sim::NetworkHost;
using tavor32::test::OpenHandle;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kIac = 255, kWill = 251, kWont = 252, kDo = 253, kDont = 254, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinary = 0, kEcho = 1, kTerminalType = 24, kComPort = 44;
constexpr std::uint32_t kTagBaud = 2400;
constexpr std::uint32_t kModuleBaud = 9600;

Bytes ComPort(std::uint8_t command, Bytes value) {
  Bytes bytes{kIac, kSb, kComPort, command};
  bytes.insert(bytes.end(), value.begin(), value.end());
  bytes.insert(bytes.end(), {kIac, kSe});
  return bytes;
}

// A plain TCP client that sends bytes and reads back exactly what it expects.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Connected() const { return connected_; }

  void Send(const Bytes& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Up to `count` bytes, within `limit`; fewer when the host closes first.
  Bytes Read(std::size_t count, milliseconds limit = milliseconds(5000)) {
    Bytes got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, int(left)) <= 0) break;
      std::uint8_t chunk[512];
      const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  // True when the host closes the connection within `limit`.
  bool ClosedWithin(milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    std::uint8_t byte = 0;
    return poll(&ready, 1, int(limit.count())) == 1 && recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class NetworkHostTest : public ::testing::Test {
 protected:
  static tavor32::sim::SimulatorOptions Paced() { return {}; }
  NetworkHost host_{ListenAddress{"127.0.0.1", 0}, Paced()};
};

// --- Telnet and COM-PORT, byte for byte ------------------------------------

struct Exchange {
  const char* what;
  Bytes sent;
  Bytes answer;
};

TEST_F(NetworkHostTest, AnswersTelnetAndComPortRequestsByteForByte) {
  const std::vector<Exchange> exchanges = {
      {"COM-PORT on the client's side", {kIac, kWill, kComPort}, {kIac, kDo, kComPort}},
      // A request that changes nothing is not answered: only the refusal of
      // ECHO follows the DO BINARY.
      {"BINARY both ways, asked twice",
       {kIac, kWill, kBinary, kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kDo, kEcho},
       {kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kWont, kEcho}},
      {"an option the host takes no part in", {kIac, kWill, kTerminalType}, {kIac, kDont, kTerminalType}},
      {"COM-PORT on the host's side", {kIac, kDo, kComPort}, {kIac, kWont, kComPort}},
      {"signature", ComPort(0, {}), ComPort(100, {'t', 'a', 'v', 'o', 'r', '-', 's', 'i', 'm'})},
      {"speed query: 2400 at first", ComPort(1, {0, 0, 0, 0}), ComPort(101, {0x00, 0x00, 0x09, 0x60})},
      {"speed set", ComPort(1, {0x00, 0x00, 0x25, 0x80}), ComPort(101, {0x00, 0x00, 0x25, 0x80})},
      {"speed query after the set", ComPort(1, {0, 0, 0, 0}), ComPort(101, {0x00, 0x00, 0x25, 0x80})},
      {"a speed with 0xFF, doubled both ways", ComPort(1, {0x00, 0x00, kIac, kIac, 0x01}),
       ComPort(101, {0x00, 0x00, kIac, kIac, 0x01})},
      {"data size query", ComPort(2, {0}), ComPort(102, {8})},
      {"data size out of range: unchanged", ComPort(2, {9}), ComPort(102, {8})},
      {"parity", ComPort(3, {1}), ComPort(103, {1})},
      {"stop size query", ComPort(4, {0}), ComPort(104, {1})},
      {"flow control query", ComPort(5, {0}), ComPort(105, {1})},
      {"DTR on", ComPort(5, {8}), ComPort(105, {8})},
      {"line-state mask", ComPort(10, {kIac, kIac}), ComPort(110, {kIac, kIac})},
      {"purge both buffers", ComPort(12, {3}), ComPort(112, {3})},
      // A beep with parameter 0xFF: 53 02 0B FF 0A, its 0xFF doubled.
      {"a request with 0xFF, and its reply", {0x53, 0x02, 0x0B, kIac, kIac, 0x0A}, {0x53, 0x01, 0x01, 0x01}},
  };
  RawClient client(host_.Port());
  ASSERT_TRUE(client.Connected());
  for (const Exchange& exchange : exchanges) {
    client.Send(exchange.sent);
    EXPECT_EQ(client.Read(exchange.answer.size()), exchange.answer) << exchange.what;
  }
  ASSERT_EQ(host_.Requests().size(), 1u);
  EXPECT_EQ(host_.Requests()[0].bytes, (Bytes{0x53, 0x02, 0x0B, kIac, 0x0A}));
  EXPECT_EQ(host_.Snapshot().last_beep, kIac);
}

TEST_F(NetworkHostTest, ReplyBytes0xFFGoDoubled) {
  host_.Edit([](auto& d) { d.at88.pages[3] = {kIac, 0x00, kIac, kIac}; });
  RawClient client(host_.Port());
  ASSERT_TRUE(client.Connected());
  // Read page 3: 53 02 02 34 36; the reply 53 05 01 FF 00 FF FF FE.
  client.Send({0x53, 0x02, 0x02, 0x34, 0x36});
  EXPECT_EQ(client.Read(11), (Bytes{0x53, 0x05, 0x01, kIac, kIac, 0x00, kIac, kIac, kIac, kIac, 0xFE}));
}

// --- The line speed ----------------------------------------------------------

// The replies come at the speed the client set, never faster: a page read is
// two exchanges of 5 + 8 bytes, 108 ms at 2400 baud; a card image is 4 + 2050
// bytes, 2.14 s at 9600 baud and 8.56 s at 2400. The bound above is loose
// (the machine's side); the one below is the line's own.
TEST_F(NetworkHostTest, RepliesArePacedAtTheSpeedTheClientSets) {
  const auto line_time = [](std::size_t bytes, std::uint32_t baud) {
    return std::chrono::microseconds(bytes * 10 * 1'000'000 / baud);
  };
  {
    const auto reader = OpenHandle(host_.Url(), kTagBaud);
    ASSERT_TRUE(reader);
    std::uint8_t page[4] = {};
    const auto start = Clock::now();
    ASSERT_EQ(tavor32_page_read(reader.get(), 3, page), TAVOR32_OK);
    EXPECT_GE(Clock::now() - start, line_time(26, kTagBaud));
    EXPECT_EQ(host_.Line().baud, kTagBaud);
  }
  host_.ClearRecord();
  const auto reader = OpenHandle(host_.Url(), kModuleBaud);
  ASSERT_TRUE(reader);
  const auto line = host_.Line();
  EXPECT_EQ(line.baud, kModuleBaud);
  EXPECT_EQ(line.data_bits, 8);
  EXPECT_EQ(line.parity, 1);
  EXPECT_EQ(line.stop_bits, 1);
  Bytes image(2048);
  const auto start = Clock::now();
  ASSERT_EQ(tavor32_card_image_read(reader.get(), image.data(), nullptr, nullptr), TAVOR32_OK);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, line_time(4 + 2050, kModuleBaud));
  EXPECT_LT(took, line_time(4 + 2050, kTagBaud));
  ASSERT_EQ(host_.Requests().size(), 1u);
  EXPECT_EQ(host_.Requests()[0].baud, kModuleBaud);
}

// --- Connections ---------------------------------------------------------------

TEST_F(NetworkHostTest, OneClientAtATime) {
  {
    const auto first = OpenHandle(host_.Url(), kTagBaud);
    ASSERT_TRUE(first);
    RawClient second(host_.Port());
    ASSERT_TRUE(second.Connected());
    const std::string busy = "tavor-sim: the reader is in use by another client\r\n";
    const Bytes told = second.Read(busy.size());
    EXPECT_EQ(std::string(told.begin(), told.end()), busy);
    EXPECT_TRUE(second.ClosedWithin(milliseconds(5000)));
    std::int16_t opened = 0;
    EXPECT_FALSE(OpenHandle(host_.Url(), kTagBaud, &opened));
    EXPECT_EQ(opened, TAVOR32_ERR_OPEN);
    EXPECT_EQ(tavor32_beep(first.get(), 1), TAVOR32_OK);
  }
  // A program that closes and opens again at once (the tag reader's port,
  // then the magnetic module's) is served: its close came first.
  for (int round = 0; round < 20; ++round) {
    const auto next = OpenHandle(host_.Url(), round % 2 == 0 ? kModuleBaud : kTagBaud);
    ASSERT_TRUE(next) << "round " << round;
    EXPECT_EQ(tavor32_beep(next.get(), 2), TAVOR32_OK);
  }
  EXPECT_EQ(host_.Snapshot().beeps, 21u);
}

TEST_F(NetworkHostTest, ADeviceThatVanishesClosesTheConnectionAndTheHostListensOn) {
  host_.Edit([](auto& d) { d.at88.pages[2] = {1, 2, 3, 4}; });
  host_.Script(tavor32::sim::kCmdReadPage, 1, Fault{FaultKind::kHangUp, 3, {}});
  {
    const auto reader = OpenHandle(host_.Url(), kTagBaud);
    ASSERT_TRUE(reader);
    std::uint8_t page[4] = {};
    EXPECT_EQ(tavor32_page_read(reader.get(), 2, page), TAVOR32_ERR_GONE);
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
  }
  {
    const auto reader = OpenHandle(host_.Url(), kTagBaud);
    ASSERT_TRUE(reader);
    std::uint8_t page[4] = {};
    EXPECT_EQ(tavor32_page_read(reader.get(), 2, page), TAVOR32_OK);
    EXPECT_EQ(Bytes(page, page + 4), (Bytes{1, 2, 3, 4}));
    host_.HangUp();
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
  }
}

TEST(NetworkHostAddressTest, ListenAddressesAreParsedStrictly) {
  const auto parsed = [](const char* text) { return tavor32::sim::ParseListenAddress(text); };
  ASSERT_TRUE(parsed("127.0.0.1:4001"));
  EXPECT_EQ(parsed("127.0.0.1:4001")->host, "127.0.0.1");
  EXPECT_EQ(parsed("127.0.0.1:4001")->port, 4001);
  EXPECT_EQ(parsed("localhost:0")->port, 0);
  EXPECT_EQ(parsed("[::1]:65535")->host, "::1");
  for (const char* bad : {"", ":4001", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:40x1", "::1:4001",
                          "[::1]", "[]:4001", "[::1]4001", "127.0.0.1:123456"}) {
    EXPECT_FALSE(parsed(bad)) << bad;
  }
  EXPECT_EQ(NetworkHost(ListenAddress{"0.0.0.0", 0}).Url().rfind("rfc2217://127.0.0.1:", 0), 0u);
}

#ifdef TAVOR_SIM_TOOL
// --- tavor-sim --listen ---------------------------------------------------------

using tool_process::Process;
using tool_process::RunProgram;

TEST(ToolSimListenTest, ServesOnTheTcpPortUntilStopped) {
  Process sim({TAVOR_SIM_TOOL, "--listen", "127.0.0.1:0", "--mag-data", "ABC"});
  const auto url = sim.ReadLine(milliseconds(5000));
  ASSERT_TRUE(url.has_value()) << sim.Stderr();
  ASSERT_EQ(url->rfind("rfc2217://127.0.0.1:", 0), 0u) << *url;
  const auto page = RunProgram({TAVOR_TOOL, "--device", *url, "page", "write", "2", "ff00ff01"});
  EXPECT_EQ(page.code, 0) << page.err;
  const auto read = RunProgram({TAVOR_TOOL, "--device", *url, "page", "read", "2"});
  EXPECT_EQ(read.out, "page 2: FF 00 FF 01\n") << read.err;
  const auto mag = RunProgram({TAVOR_TOOL, "--mag", "--device", *url, "mag", "read"});
  EXPECT_EQ(mag.out, "magnetic card: 3 bytes: 41 42 43  \"ABC\"\n") << mag.err;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// The program after -- finds the network host's port string in TAVOR32_COM1,
// which the legacy names open on Linux.
TEST(ToolSimListenTest, RunsAProgramAgainstTheNetworkHost) {
  const auto run = RunProgram({TAVOR_SIM_TOOL, "--listen", "127.0.0.1:0", "--", "/bin/sh", "-c",
                               "case \"$TAVOR32_COM1\" in rfc2217://127.0.0.1:*) exec " +
                                   tool_process::Quoted(TAVOR_TOOL) + " page read 7;; esac; exit 9"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "page 7: A8 25 61 2C\n");
}

TEST(ToolSimListenTest, BadAddressesAndAPortInUseAreRefused) {
  for (const char* bad : {"4001", "localhost", "[::1]", "127.0.0.1:70000"}) {
    const auto run = RunProgram({TAVOR_SIM_TOOL, "--listen", bad});
    EXPECT_EQ(run.code, 2) << bad;
    EXPECT_NE(run.err.find("--listen takes HOST:PORT"), std::string::npos) << run.err;
  }
  const auto link = RunProgram({TAVOR_SIM_TOOL, "--listen", "127.0.0.1:0", "--link", "/nonexistent/tavor32/link"});
  EXPECT_EQ(link.code, 2) << link.err;

  const NetworkHost taken(ListenAddress{"127.0.0.1", 0});
  const auto busy = RunProgram({TAVOR_SIM_TOOL, "--listen", "127.0.0.1:" + std::to_string(taken.Port())});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1:" + std::to_string(taken.Port())), std::string::npos)
      << busy.err;
}
#endif

}  // namespace
