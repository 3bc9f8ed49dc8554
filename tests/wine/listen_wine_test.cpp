// The DLL against the simulator's network host (tavor-sim --listen), with
// no serial port and no serial server: the Linux simulator's host, reached
// from Wine over the loopback interface, and the host built for Windows
// inside this program, as tavor-sim.exe serves it.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "network_host.h"
#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

constexpr std::uint8_t kFF = 0xFF;

// The first things a program tries, at both speeds, with 0xFF both ways.
// `bauds` gives the line speed the host recorded for each request.
void TryTheReader(const std::string& url, const std::function<std::vector<std::uint32_t>()>& bauds) {
  {
    const ReaderPtr reader = Open(url.c_str(), 2400);
    ASSERT_TRUE(reader);
    uint8_t version[5] = {};
    EXPECT_EQ(tavor32_reader_version(reader.get(), version), TAVOR32_OK);
    EXPECT_EQ(Bytes(version, version + 5), (Bytes{'T', 'V', '3', '.', '2'}));
    const uint8_t written[4] = {kFF, kFF, 0x01, kFF};
    EXPECT_EQ(tavor32_page_write(reader.get(), 1, written), TAVOR32_OK);
    uint8_t page[4] = {};
    EXPECT_EQ(tavor32_page_read(reader.get(), 1, page), TAVOR32_OK);
    EXPECT_EQ(Bytes(page, page + 4), Bytes(written, written + 4));
  }
  const ReaderPtr reader = Open(url.c_str(), 9600);
  ASSERT_TRUE(reader);
  const uint8_t data[4] = {'A', kFF, 'B', kFF};
  EXPECT_EQ(tavor32_mag_write(reader.get(), data, sizeof data), TAVOR32_OK);
  uint8_t read[64] = {};
  size_t length = 0;
  EXPECT_EQ(tavor32_mag_read(reader.get(), read, sizeof read, &length), TAVOR32_OK);
  EXPECT_EQ(Bytes(read, read + length), Bytes(data, data + sizeof data));
  const auto recorded = bauds();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front(), 2400u);
  EXPECT_EQ(recorded.back(), 9600u);
}

TEST(ListenWineTest, TheDllReachesTheLinuxSimulatorsNetworkHost) {
  RemoteSim sim;
  const std::string url = sim.Listen();
  ASSERT_FALSE(url.empty());
  TryTheReader(url, [&] {
    std::vector<std::uint32_t> bauds;
    for (const auto& request : sim.Requests()) bauds.push_back(request.baud);
    return bauds;
  });
  EXPECT_EQ(sim.Get("page 1"), "ffff01ff");
}

TEST(ListenWineTest, TheNetworkHostBuiltForWindowsServesTheDll) {
  sim::NetworkHost host(sim::ListenAddress{"127.0.0.1", 0});
  TryTheReader(host.Url(), [&] {
    std::vector<std::uint32_t> bauds;
    for (const auto& request : host.Requests()) bauds.push_back(request.baud);
    return bauds;
  });
  EXPECT_EQ(host.Snapshot().at88.pages[1], (std::array<std::uint8_t, 4>{kFF, kFF, 0x01, kFF}));
  EXPECT_EQ(host.Line().baud, 9600u);
}

// One client at a time, and a program that closes and opens again at once
// is served: its close comes ahead of its new connection.
TEST(ListenWineTest, AReaderClosedAndOpenedAgainAtOnceIsServed) {
  sim::NetworkHost host(sim::ListenAddress{"127.0.0.1", 0});
  for (int round = 0; round < 20; ++round) {
    const ReaderPtr reader = Open(host.Url().c_str(), round % 2 == 0 ? 2400 : 9600);
    ASSERT_TRUE(reader) << "round " << round;
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
    if (round == 0) {
      tavor32_reader* second = nullptr;
      EXPECT_EQ(tavor32_open(host.Url().c_str(), 2400, &second), TAVOR32_ERR_OPEN);
    }
  }
  EXPECT_EQ(host.Snapshot().beeps, 20u);
}

}  // namespace
}  // namespace tavor32::wine
