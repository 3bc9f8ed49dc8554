// SPDX-License-Identifier: Apache-2.0
// Readers behind the network through the DLL's Winsock sockets: ser2net on
// the Linux side in front of the simulator, over rfc2217://; a cancel and a
// server that stops, in the middle of a wait; and a server inside this
// program that never answers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

// RFC 2217 runs over telnet, where 0xFF opens a command, so a 0xFF in the data has to cross the
// connection doubled and come out single. The tests put it in both directions for that reason.
constexpr std::uint8_t kFF = 0xFF;


// Runs `work` on a thread of its own after `delay_ms`; joined by the
// destructor.
class Later {
 public:
  // The thread starts in the body, after delay_ms_ and work_ are initialised, because Run reads
  // both through `this`.
  Later(DWORD delay_ms, std::function<void()> work) : delay_ms_(delay_ms), work_(std::move(work)) {
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  // Blocks until `work` has returned, so what `work` captures by reference need only outlive this
  // object. The tests hold it in an inner block so that the join comes before their next check.
  ~Later() {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  // The thread keeps the address of this object, and a copy would wait on and close the same
  // handle a second time.
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

 private:
  static DWORD WINAPI Run(void* self) {
    auto* later = static_cast<Later*>(self);
    Sleep(later->delay_ms_);
    later->work_();
    return 0;
  }
  DWORD delay_ms_;
  std::function<void()> work_;
  HANDLE thread_;
};

class NetworkWineTest : public WineSimTest {
 protected:
  // An empty URL is only recorded as a failure here: a fatal assertion needs a function that
  // returns void. The tests stop at their own ASSERT_TRUE on the reader.
  std::string StartServer(std::uint32_t baud) {
    const std::string url = sim().StartSer2net(baud);
    EXPECT_FALSE(url.empty()) << "no ser2net on the Linux side";
    return url;
  }
};

TEST_F(NetworkWineTest, TagCommandsWithFFOverRfc2217) {
  const std::string url = StartServer(2400);
  sim().Set("page 3 ff00ffff");
  const ReaderPtr reader = Open(url.c_str(), 2400);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tavor32_beep(reader.get(), kFF), TAVOR32_OK);
  uint8_t page[4] = {};
  EXPECT_EQ(tavor32_page_read(reader.get(), 3, page), TAVOR32_OK);
  EXPECT_EQ(Bytes(page, page + 4), (Bytes{kFF, 0x00, kFF, kFF}));
  const uint8_t written[4] = {kFF, kFF, 0x01, kFF};
  EXPECT_EQ(tavor32_page_write(reader.get(), 1, written), TAVOR32_OK);
  EXPECT_EQ(sim().Get("page 1"), "ffff01ff");
  const auto requests = sim().Requests();
  ASSERT_FALSE(requests.empty());
  // The beep is the first request the simulator sees, so the open itself sends none. Its 0xFF
  // argument stands here once, not doubled.
  EXPECT_EQ(requests[0].bytes, (Bytes{0x53, 0x02, 0x0B, kFF, 0x0A}));
  for (const auto& request : requests) EXPECT_EQ(request.baud, 2400u);
}

TEST_F(NetworkWineTest, TheModuleAndACardImageAt9600) {
  const std::string url = StartServer(2400);
  Bytes image(2048);
  // Counts down from 0xFF at index 0 to 0x00 at index 255 and starts again at 256, so the 2048
  // bytes hold every value eight times.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(255 - i % 256);
  sim().Set("card_image " + ToHex(image));
  sim().Set("mag_data 31ff32");
  const ReaderPtr reader = Open(url.c_str(), 9600);
  ASSERT_TRUE(reader);
  // The server was started at 2400, so 9600 here shows that the open carried the new speed through
  // to the simulator's line.
  EXPECT_EQ(sim().Baud(), 9600u);
  Bytes read(2048);
  EXPECT_EQ(tavor32_card_image_read(reader.get(), read.data(), nullptr, nullptr), TAVOR32_OK);
  EXPECT_EQ(read, image);
  uint8_t data[64] = {};
  size_t length = 0;
  EXPECT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_OK);
  EXPECT_EQ(Bytes(data, data + length), (Bytes{0x31, kFF, 0x32}));
}

TEST_F(NetworkWineTest, ACancelEndsTheWaitForASwipe) {
  const std::string url = StartServer(9600);
  sim().Script(sim::kMagRead, 1, sim::FaultKind::kSilence);
  const ReaderPtr reader = Open(url.c_str(), 9600);
  ASSERT_TRUE(reader);
  uint8_t data[64];
  size_t length = 0;
  const auto start = Clock::now();
  {
    // The cancel comes from the second thread while this one is inside the read, which the
    // scripted silence keeps waiting.
    Later cancel(300, [&] { tavor32_cancel(reader.get()); });
    EXPECT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_ERR_CANCELLED);
  }
  // The 300 ms before the cancel, plus 700 ms for the read to notice it and for the thread to be
  // joined.
  EXPECT_LT(Since(start).count(), 300 + 700);
  // The cancel ends that one wait only: the connection stays up, and the next command is not
  // cancelled in its turn.
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

TEST_F(NetworkWineTest, AServerThatStopsMidImageIsGone) {
  const std::string url = StartServer(9600);
  const ReaderPtr reader = Open(url.c_str(), 9600);
  ASSERT_TRUE(reader);
  Bytes image(2048);
  {
    // At 9600 baud and ten bits a byte, 2048 bytes take about 2.1 seconds on a serial line, so 600
    // ms falls inside a transfer at that pace.
    Later kill(600, [&] { sim().KillSer2net(); });
    EXPECT_EQ(tavor32_card_image_read(reader.get(), image.data(), nullptr, nullptr), TAVOR32_ERR_GONE);
  }
  // The loss lasts: a command begun after it gets the same answer, not a timeout.
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
}

// A listening socket of this program's own that takes the connection and
// never says a word.
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Binding port 0 lets the system pick a free port, which getsockname then reads back. Nothing
    // calls accept: the backlog is enough for a client's connect to succeed. If a step fails,
    // port_ stays 0.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { closesocket(listener_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET listener_;
  unsigned short port_ = 0;
};

TEST(NetworkOpenWineTest, AServerThatNeverNegotiatesFailsTheOpenAfterThreeSeconds) {
  SilentListener server;
  tavor32_reader* reader = nullptr;
  const auto start = Clock::now();
  // The connect succeeds, so it is the wait for the negotiation that has to run out.
  EXPECT_EQ(tavor32_open(server.Url().c_str(), 2400, &reader), TAVOR32_ERR_OPEN);
  EXPECT_EQ(reader, nullptr);
  EXPECT_GE(Since(start).count(), 2900);
  EXPECT_LE(Since(start).count(), 7000);
}

TEST(NetworkOpenWineTest, ClosedPortsAndMalformedStringsFailAtOnce) {
  std::string closed;
  {
    SilentListener server;
    // The listener closes at the end of this block, which leaves a well-formed URL whose port
    // nobody listens on.
    closed = server.Url();
  }
  // After the closed port come a URL without a port, an IPv6 one without a port, one with a path
  // after the port, and a scheme the DLL does not take.
  for (const std::string& name : {closed, std::string("rfc2217://127.0.0.1"), std::string("socket://[::1]"),
                                  std::string("rfc2217://127.0.0.1:4001/x"), std::string("telnet://127.0.0.1:23")}) {
    tavor32_reader* reader = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(tavor32_open(name.c_str(), 2400, &reader), TAVOR32_ERR_OPEN) << name;
    // Under the three seconds of the negotiation wait, so none of these names may get as far as
    // that wait.
    EXPECT_LT(Since(start).count(), 2000) << name;
  }
}

}  // namespace
}  // namespace tavor32::wine
