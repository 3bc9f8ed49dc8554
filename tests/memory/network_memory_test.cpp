// SPDX-License-Identifier: Apache-2.0
// The network backend over the memory socket layer: what a real server
// cannot show on demand, on a virtual clock. A reply that is already there
// when the receive is prepared, the exact bytes on the wire, the time limits
// of the open, and the refusals of options the reader takes no part in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/memory_socket.h"
#include "net/telnet.h"
#include "tavor32.h"

namespace {

namespace memsock = tavor32::port::net::memory;
namespace telnet = tavor32::port::telnet;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRfc2217 = "rfc2217://reader.example:4001";
constexpr std::uint8_t kFF = 0xFF;
const Bytes kOkFrame = {0x53, 0x01, 0x01, 0x01};

Bytes Agreement() {
  return {telnet::kIac, telnet::kDo,   telnet::kOptionComPort,        telnet::kIac, telnet::kWill,
          telnet::kOptionBinary,       telnet::kIac, telnet::kDo,     telnet::kOptionBinary};
}

Bytes SettingAnswers(std::uint32_t baud) {
  Bytes out = {telnet::kIac, telnet::kSb, telnet::kOptionComPort, telnet::kServerAnswer + telnet::kSetBaudRate,
               static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
               static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud), telnet::kIac, telnet::kSe};
  const std::uint8_t values[] = {telnet::kDataBits8, telnet::kParityNone, telnet::kStopBitsOne};
  for (std::uint8_t setting = telnet::kSetDataSize; setting <= telnet::kSetStopSize; ++setting) {
    const Bytes answer = {telnet::kIac,
                          telnet::kSb,
                          telnet::kOptionComPort,
                          static_cast<std::uint8_t>(telnet::kServerAnswer + setting),
                          values[setting - telnet::kSetDataSize],
                          telnet::kIac,
                          telnet::kSe};
    out.insert(out.end(), answer.begin(), answer.end());
  }
  return out;
}

void Queue(const Bytes& bytes, std::size_t after_sends, std::uint32_t delay_ms = 0) {
  ASSERT_TRUE(memsock::QueueSegment({bytes.data(), bytes.size(), after_sends, delay_ms, false}));
}

// A server that agrees the options after the client's first send and
// answers the settings after its second.
void QueueNegotiation(std::uint32_t baud) {
  Queue(Agreement(), 1);
  Queue(SettingAnswers(baud), 2);
}

class NetworkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { memsock::Reset(); }
  void TearDown() override { tavor32_close(reader_); }

  int16_t Open(const char* port = kRfc2217, std::uint32_t baud = 2400) {
    return tavor32_open(port, baud, &reader_);
  }
  Bytes Sent() const { return Bytes(memsock::SentBytes(), memsock::SentBytes() + memsock::SentCount()); }

  tavor32_reader* reader_ = nullptr;
};

Bytes Escaped(const Bytes& bytes) {
  Bytes out;
  for (const std::uint8_t byte : bytes) {
    out.push_back(byte);
    if (byte == telnet::kIac) out.push_back(byte);
  }
  return out;
}

// Each reply is there the very moment its request has gone (send 3 is the
// first request): the purge that prepares the receive must not take it.
TEST_F(NetworkMemoryTest, AReplyAlreadyInWhenTheReceiveIsPreparedIsKept) {
  QueueNegotiation(2400);
  const Bytes page_reply = {0x53, 0x05, 0x01, kFF, kFF, kFF, kFF, 0xFD};
  Queue(kOkFrame, 3);
  Queue(Escaped(page_reply), 4);
  Queue(Escaped(page_reply), 5);
  ASSERT_EQ(Open(), TAVOR32_OK);
  EXPECT_EQ(tavor32_beep(reader_, 1), TAVOR32_OK);
  uint8_t page[4] = {};
  EXPECT_EQ(tavor32_page_read(reader_, 3, page), TAVOR32_OK);
  EXPECT_EQ(Bytes(page, page + 4), (Bytes{kFF, kFF, kFF, kFF}));
  EXPECT_EQ(memsock::UnreadSegments(), 0u);
}

// What was there before the request is stale and goes; the server is asked
// to purge its own buffer in front of the request, and 0xFF goes doubled.
TEST_F(NetworkMemoryTest, StaleBytesGoAndTheRequestFollowsTheServersPurge) {
  QueueNegotiation(2400);
  Queue({0x53, 0x01, 0x02, 0x02}, 2);  // comes with the settings' answers
  Queue(kOkFrame, 3);
  ASSERT_EQ(Open(), TAVOR32_OK);
  const std::size_t before = memsock::SentCount();
  EXPECT_EQ(tavor32_beep(reader_, kFF), TAVOR32_OK);
  EXPECT_EQ(tavor32_last_status(reader_), 1);
  const Bytes sent = Sent();
  const Bytes request(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
  EXPECT_EQ(request, (Bytes{telnet::kIac, telnet::kSb, telnet::kOptionComPort, telnet::kPurgeData,
                            telnet::kPurgeFromDevice, telnet::kIac, telnet::kSe, 0x53, 0x02, 0x0B, kFF, kFF, 0x0A}));
}

TEST_F(NetworkMemoryTest, OptionsTheReaderTakesNoPartInAreRefused) {
  constexpr std::uint8_t kEcho = 1;
  constexpr std::uint8_t kTerminalType = 24;
  Queue({telnet::kIac, telnet::kWill, kEcho, telnet::kIac, telnet::kDo, kTerminalType}, 0);
  QueueNegotiation(2400);
  ASSERT_EQ(Open(), TAVOR32_OK);
  const Bytes sent = Sent();
  for (const Bytes& refusal : {Bytes{telnet::kIac, telnet::kDont, kEcho}, Bytes{telnet::kIac, telnet::kWont, kTerminalType}}) {
    EXPECT_NE(std::search(sent.begin(), sent.end(), refusal.begin(), refusal.end()), sent.end());
  }
}

TEST_F(NetworkMemoryTest, SocketPortsSendTheFrameAsItIs) {
  Queue({0x53, 0x01, 0x01, 0x01}, 1);
  ASSERT_EQ(Open("socket://reader.example:4001"), TAVOR32_OK);
  EXPECT_EQ(tavor32_beep(reader_, kFF), TAVOR32_OK);
  EXPECT_EQ(Sent(), (Bytes{0x53, 0x02, 0x0B, kFF, 0x0A}));
}

// A raw port has no purge on the server's side: what the server passes on
// in the first moments of a connection answered an earlier client (or none)
// and is dropped, however long it keeps coming, until the server has been
// quiet for 50 ms.
TEST_F(NetworkMemoryTest, ARawOpenDropsWhatTheServerSendsFirst) {
  const Bytes stale = {0x53, 0x05, 0x01, 0x07, 0x07, 0x07, 0x07, 0x1D};
  Queue(stale, 0);
  Queue(stale, 0, 40);
  const Bytes page_3 = {0x53, 0x05, 0x01, 0x03, 0x03, 0x03, 0x03, 0x0D};
  Queue(page_3, 1);  // a page read is two exchanges
  Queue(page_3, 2);
  ASSERT_EQ(Open("socket://reader.example:4001"), TAVOR32_OK);
  EXPECT_EQ(memsock::NowMs(), 40u + 50u);
  uint8_t page[4] = {};
  EXPECT_EQ(tavor32_page_read(reader_, 3, page), TAVOR32_OK);
  EXPECT_EQ(Bytes(page, page + 4), (Bytes{0x03, 0x03, 0x03, 0x03})) << "a stale page was taken for the reply";
}

// ser2net's answer to a second client: a line of text and a closed
// connection, which fails the open instead of the first command.
TEST_F(NetworkMemoryTest, ARawServerThatClosesAtOnceFailsTheOpen) {
  const std::string text = "Port already in use\r\n";
  ASSERT_TRUE(memsock::QueueSegment({reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, 0, true}));
  EXPECT_EQ(Open("socket://reader.example:4001"), TAVOR32_ERR_OPEN);
  EXPECT_EQ(reader_, nullptr);
  EXPECT_FALSE(memsock::IsConnected());
  EXPECT_EQ(memsock::SentCount(), 0u);
}

struct OpenLimitCase {
  std::string name;
  memsock::ConnectFault connect;
  Bytes agreement;             // after the client's option requests
  bool answers_settings;
  std::uint32_t answered_baud;
  std::uint64_t took_ms;       // on the virtual clock
};

class NetworkOpenLimitTest : public NetworkMemoryTest, public ::testing::WithParamInterface<OpenLimitCase> {};

TEST_P(NetworkOpenLimitTest, FailsWithinItsLimit) {
  const OpenLimitCase& c = GetParam();
  memsock::SetConnectFault(c.connect);
  if (!c.agreement.empty()) Queue(c.agreement, 1);
  if (c.answers_settings) Queue(SettingAnswers(c.answered_baud), 2);
  EXPECT_EQ(Open(kRfc2217, 9600), TAVOR32_ERR_OPEN);
  EXPECT_EQ(reader_, nullptr);
  EXPECT_EQ(memsock::NowMs(), c.took_ms);
  EXPECT_FALSE(memsock::IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Opens, NetworkOpenLimitTest,
    ::testing::Values(
        OpenLimitCase{"Refused", memsock::ConnectFault::kRefused, {}, false, 0, 0},
        OpenLimitCase{"NeverConnects", memsock::ConnectFault::kSilent, {}, false, 0, 3000},
        OpenLimitCase{"NeverNegotiates", memsock::ConnectFault::kNone, {}, false, 0, 3000},
        OpenLimitCase{"RefusesBinary", memsock::ConnectFault::kNone,
                      {telnet::kIac, telnet::kDo, telnet::kOptionComPort, telnet::kIac, telnet::kWont,
                       telnet::kOptionBinary},
                      false, 0, 0},
        OpenLimitCase{"NeverAnswersTheSettings", memsock::ConnectFault::kNone, Agreement(), false, 0, 3000},
        OpenLimitCase{"SetsAnotherSpeed", memsock::ConnectFault::kNone, Agreement(), true, 2400, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
