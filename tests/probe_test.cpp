// SPDX-License-Identifier: Apache-2.0
// The probe on pseudo-terminals in real time: it finds the simulated reader
// with exactly the version query at 2400 baud; a silent pty and one that
// answers something else are "no reader" within their bounds (300 ms, and
// 500 ms for any answer: tight on the library's side, loose on the
// machine's); it puts the line settings back and leaves a port that another
// program holds alone. It takes only device paths: no legacy port name and
// no network port is ever probed, so no test here reaches a real device.
// (tests/memory/probe_test.cpp judges every kind of answer on the memory
// port's virtual clock.)
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavor32.h>

#include "reader_handle.h"
#include "simulator.h"

namespace {

namespace sim = tavor32::sim;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes kVersionQuery{0x53, 0x01, 0x0A, 0x0A};
constexpr milliseconds kSilentBound{300};
constexpr milliseconds kAnswerBound{500};
// What a busy machine may add to a bound: open, close and scheduling.
constexpr milliseconds kMachineSlack{1500};

struct Probed {
  std::int16_t result;
  Bytes version;
  milliseconds took;
};

Probed Probe(const std::string& port) {
  std::uint8_t version[5] = {};
  const auto start = Clock::now();
  const std::int16_t result = tavor32_probe(port.c_str(), version);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return {result, Bytes(version, version + 5), took};
}

// A terminal's settings, field by field, as the probe must leave them.
struct LineSettings {
  tcflag_t iflag, oflag, cflag, lflag;
  speed_t ispeed, ospeed;
  std::vector<cc_t> cc;
  bool operator==(const LineSettings&) const = default;
};

LineSettings SettingsOf(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t), Bytes(t.c_cc, t.c_cc + NCCS)};
}

int ExclusiveFlag(int fd) {
  int exclusive = -1;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  return exclusive;
}

class ProbeTest : public ::testing::Test {
 protected:
  sim::Simulator& Sim() { return simulator_; }
  std::string Path() { return simulator_.Path(); }

 private:
  sim::Simulator simulator_;
};

TEST_F(ProbeTest, FindsTheReaderWithOnlyTheVersionQuery) {
  const Probed probed = Probe(Path());
  ASSERT_EQ(probed.result, TAVOR32_OK) << tavor32_strerror(probed.result);
  const auto version = Sim().Snapshot().reader_version;
  EXPECT_EQ(probed.version, Bytes(version.begin(), version.end()));
  EXPECT_LT(probed.took, kAnswerBound + kMachineSlack);
  const auto requests = Sim().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bytes, kVersionQuery);
  EXPECT_EQ(requests[0].baud, 2400u);
  EXPECT_EQ(Sim().ReceivedBytes(), kVersionQuery);
}

TEST_F(ProbeTest, SilentReaderIsNoReaderAfterThreeTenthsOfASecond) {
  Sim().Script(sim::kAnyCommand, 1, {sim::FaultKind::kSilence, 0, {}});
  const Probed probed = Probe(Path());
  EXPECT_EQ(probed.result, TAVOR32_ERR_NO_REPLY);
  EXPECT_GE(probed.took, kSilentBound);
  EXPECT_LT(probed.took, kSilentBound + kMachineSlack);
}

TEST(ProbeSilentPty, PtyWithNobodyOnItIsNoReaderAfterThreeTenthsOfASecond) {
  int master = -1;
  int slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  const Probed probed = Probe(name);
  EXPECT_EQ(probed.result, TAVOR32_ERR_NO_REPLY);
  EXPECT_GE(probed.took, kSilentBound);
  EXPECT_LT(probed.took, kSilentBound + kMachineSlack);
  close(master);
}

struct GarbageCase {
  std::string name;
  sim::Fault fault;
};

void PrintTo(const GarbageCase& c, std::ostream* out) { *out << c.name; }

class ProbeGarbageTest : public ProbeTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(ProbeGarbageTest, PtyThatAnswersSomethingElseIsNoReaderInTime) {
  Sim().Script(sim::kAnyCommand, 1, GetParam().fault);
  const Probed probed = Probe(Path());
  EXPECT_EQ(probed.result, TAVOR32_ERR_COMM);
  EXPECT_EQ(probed.version, Bytes(5, 0));
  EXPECT_LT(probed.took, kAnswerBound + kMachineSlack);
  EXPECT_EQ(Sim().ReceivedBytes(), kVersionQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeGarbageTest,
    ::testing::Values(GarbageCase{"ModemText", {sim::FaultKind::kRaw, 0, {'\r', '\n', 'O', 'K', '\r', '\n'}}},
                      GarbageCase{"Echo", {sim::FaultKind::kRaw, 0, kVersionQuery}},
                      GarbageCase{"Flood", {sim::FaultKind::kFlood, 2000, {}}},
                      GarbageCase{"WrongSum", {sim::FaultKind::kWrongSum, 0, {}}},
                      GarbageCase{"CutOff", {sim::FaultKind::kCutOff, 4, {}}},
                      GarbageCase{"StartsTooLate", {sim::FaultKind::kJunkBefore, 0, Bytes(40, 0x00)}}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return info.param.name; });

// Set the way another program left the port: a speed, line editing, echo,
// XON/XOFF and output processing that the probe changes for its query.
void SetCookedSettings(int fd) {
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  t.c_iflag |= ICRNL | IXON | IXOFF;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_cflag |= HUPCL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  ASSERT_EQ(cfsetispeed(&t, B19200), 0);
  ASSERT_EQ(cfsetospeed(&t, B19200), 0);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

TEST_F(ProbeTest, PutsTheLineSettingsBackAndTakesNoHold) {
  // Through a stable name, as the list gives one.
  const std::string link = ::testing::TempDir() + "tavor32-probe-" + std::to_string(getpid());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(Path(), link);
  const int fd = open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  SetCookedSettings(fd);
  const LineSettings before = SettingsOf(fd);

  const Probed probed = Probe(link);
  EXPECT_EQ(probed.result, TAVOR32_OK);
  EXPECT_EQ(Sim().Requests().at(0).baud, 2400u);
  EXPECT_EQ(SettingsOf(fd), before);
  EXPECT_EQ(ExclusiveFlag(fd), 0);
  close(fd);
  // Nothing holds it: a reader opens it at once.
  EXPECT_NE(tavor32::test::OpenHandle(Path(), 2400), nullptr);
  std::filesystem::remove(link);
}

TEST_F(ProbeTest, PortHeldByAReaderIsLeftAlone) {
  const tavor32::test::Reader reader = tavor32::test::OpenHandle(Path(), 2400);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Probe(Path()).result, TAVOR32_ERR_OPEN);
  EXPECT_TRUE(Sim().ReceivedBytes().empty());
  std::uint8_t version[5] = {};
  EXPECT_EQ(tavor32_reader_version(reader.get(), version), TAVOR32_OK);
}

// Root may open a terminal that another program holds exclusively; the
// probe leaves it alone all the same, and its hold stays.
TEST_F(ProbeTest, PortHeldExclusivelyByAnotherProgramIsLeftAlone) {
  const int fd = open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
  const LineSettings before = SettingsOf(fd);
  EXPECT_EQ(Probe(Path()).result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(ExclusiveFlag(fd), 1);
  EXPECT_EQ(SettingsOf(fd), before);
  EXPECT_TRUE(Sim().ReceivedBytes().empty());
  ioctl(fd, TIOCNXCL);
  close(fd);
}

// A program that holds the port with a lock of its own and no exclusive
// mode (as pyserial's exclusive open does): the probe gets no further than
// the lock, sends nothing and writes nothing to the port.
TEST_F(ProbeTest, PortLockedByAnotherProgramIsLeftAlone) {
  const int fd = open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  SetCookedSettings(fd);
  const LineSettings before = SettingsOf(fd);
  EXPECT_EQ(Probe(Path()).result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(SettingsOf(fd), before);
  EXPECT_EQ(ExclusiveFlag(fd), 0);
  EXPECT_TRUE(Sim().ReceivedBytes().empty());
  close(fd);
}

TEST_F(ProbeTest, TakesOnlyDevicePathsOfSerialPorts) {
  // The legacy name would lead to the simulator here, and to /dev/ttyS0
  // elsewhere: it is not probed.
  setenv("TAVOR32_COM1", Path().c_str(), 1);
  EXPECT_EQ(Probe("COM1").result, TAVOR32_ERR_OPEN);
  unsetenv("TAVOR32_COM1");
  EXPECT_EQ(Probe("rfc2217://127.0.0.1:1").result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(Probe("").result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(Probe("/nonexistent/tavor32/port").result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(Probe(::testing::TempDir()).result, TAVOR32_ERR_OPEN);
  const std::string file = ::testing::TempDir() + "tavor32-probe-file-" + std::to_string(getpid());
  std::ofstream(file) << "not a port";
  EXPECT_EQ(Probe(file).result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(std::filesystem::file_size(file), 10u);
  std::filesystem::remove(file);
  EXPECT_TRUE(Sim().ReceivedBytes().empty());
  std::uint8_t version[5];
  EXPECT_EQ(tavor32_probe(nullptr, version), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_probe(Path().c_str(), nullptr), TAVOR32_ERR_RANGE);
}

// This machine's own ports, read from its sysfs (no port is opened): nothing
// that is no serial port, and no ttyS port without a UART behind it.
TEST(PortListThisMachine, ListsNothingMisleading) {
  std::size_t count = 0;
  ASSERT_EQ(tavor32_list_ports(nullptr, 0, &count), TAVOR32_OK);
  std::vector<tavor32_port_info> ports(count + 1);
  ASSERT_EQ(tavor32_list_ports(ports.data(), ports.size(), &count), TAVOR32_OK);
  ASSERT_LE(count, ports.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string device = ports[i].device;
    const std::string tty = device.substr(device.rfind('/') + 1);
    EXPECT_EQ(device.rfind("/dev/", 0), 0u) << device;
    EXPECT_EQ(device.rfind("/dev/pts/", 0), std::string::npos) << device;
    EXPECT_TRUE(std::filesystem::exists("/sys/class/tty/" + tty + "/device")) << device;
    if (tty.rfind("ttyS", 0) == 0) {
      std::string type;
      std::ifstream("/sys/class/tty/" + tty + "/type") >> type;
      EXPECT_NE(type, "0") << device << " has no UART";
      EXPECT_EQ(ports[i].kind, TAVOR32_PORT_PLATFORM) << device;
    }
  }
}

}  // namespace
