// SPDX-License-Identifier: Apache-2.0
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
// `bauds`, when given, gives the line speed the host recorded for each
// request.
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
  if (!bauds) return;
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

// tavor-sim.exe, built beside this program, as a developer starts it: the
// port string is its first line, and the DLL reaches the reader there.
TEST(ListenWineTest, TavorSimExeServesTheDll) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring program(path, length);
  program = program.substr(0, program.find_last_of(L'\\') + 1) + L"tavor-sim.exe";
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no tavor-sim.exe here";
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherited, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"\"" + program + L"\" --listen 127.0.0.1:0";
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &started));
  CloseHandle(write_end);
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (line.find('\n') == std::string::npos && ReadFile(read_end, &c, 1, &got, nullptr) && got == 1) line += c;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  ASSERT_EQ(line.rfind("rfc2217://127.0.0.1:", 0), 0u) << line;
  TryTheReader(line, nullptr);
  TerminateProcess(started.hProcess, 0);
  WaitForSingleObject(started.hProcess, INFINITE);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  CloseHandle(read_end);
}

}  // namespace
}  // namespace tavor32::wine
