// SPDX-License-Identifier: Apache-2.0
// A reader that lies, stalls or vanishes, through the real POSIX backend on a
// pseudo-terminal: each case asserts the result and that the call ends within
// its time limit (loose bounds on the monotonic clock).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::kMagRead;
using tavor32::sim::Simulator;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kDisableCode = 0x06;     // reply time-out 3 s
constexpr uint8_t kBeepCode = 0x0B;        // reply time-out 1 s
constexpr uint8_t kEepromReadCode = 0x15;  // reply time-out 1 s
constexpr uint8_t kEepromFirst = 0x00;
constexpr uint8_t kEepromSecond = 0x10;
constexpr uint8_t kEepromValue = 0x55;
// The reply frame of a successful EEPROM read of kEepromValue.
const Bytes kEepromReply{0x53, 0x02, 0x01, kEepromValue, 0x56};

// A call that gets what it needs ends well before any time-out; one that
// waits out a time-out of T seconds takes T s and a little more.
const milliseconds kPrompt{400};
milliseconds AtLeast(int seconds) { return milliseconds{seconds * 1000 - 10}; }
milliseconds AtMost(int seconds) { return milliseconds{seconds * 1000 + 800}; }

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Runs `call`, checks its result and that it took between the bounds.
void ExpectResultWithin(const std::function<int16_t()>& call, int16_t result, milliseconds at_least,
                        milliseconds at_most) {
  const auto start = Clock::now();
  EXPECT_EQ(call(), result);
  const milliseconds took = Since(start);
  EXPECT_GE(took, at_least);
  EXPECT_LE(took, at_most);
}

int16_t ReadEeprom(uint8_t* data) { return eeReadByte(kEepromFirst, kEepromSecond, data); }

class FaultTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    sim().Edit([](tavor32::sim::DeviceState& state) { state.eeprom[kEepromFirst << 8 | kEepromSecond] = kEepromValue; });
  }
};

// ---------------------------------------------------------------------------
// The device vanishes (the simulator closes the pty master): the call fails
// at once, not after a time-out, and once the device is back at the same
// path (a stable link to the pty, as a udev name is to a USB adapter) the
// next open works.

struct VanishCase {
  std::string name;
  bool magstripe;
  int bytes_before;  // reply bytes that go out before the device vanishes
};

class VanishTest : public FaultTest, public ::testing::WithParamInterface<VanishCase> {
 protected:
  static std::unique_ptr<Simulator> DeviceAt(const std::string& link) {
    tavor32::sim::SimulatorOptions options;
    options.link_path = link;
    return std::make_unique<Simulator>(options);
  }
};

TEST_P(VanishTest, FailsPromptlyAndTheNextOpenWorksOnceTheDeviceIsBack) {
  const VanishCase& c = GetParam();
  const std::string link = "/tmp/tavor32-fault-" + std::to_string(getpid()) + "-" + c.name;
  std::unique_ptr<Simulator> device = DeviceAt(link);
  setenv("TAVOR32_COM1", link.c_str(), 1);
  Bytes data(60, 0);
  uint8_t count = 0;
  std::function<int16_t()> call;
  if (c.magstripe) {
    OpenMagstripe();
    device->Script(kMagRead, 1, Fault{FaultKind::kHangUp, c.bytes_before, {}});
    call = [&] { return MG_CardRead(data.data(), &count); };
  } else {
    OpenReader();
    device->Script(kDisableCode, 1, Fault{FaultKind::kHangUp, c.bytes_before, {}});
    call = [] { return AT88RF256_12_DisableChip(); };
  }
  ExpectResultWithin(call, TAVOR32_ERR_COMM, milliseconds{0}, kPrompt);
  // The link still holds the vanished device: exchanges fail at once.
  ExpectResultWithin(AT88RF256_12_PowerOn, TAVOR32_ERR_COMM, milliseconds{0}, kPrompt);

  // The device comes back, on a new pseudo-terminal behind the same path.
  device.reset();
  device = DeviceAt(link);
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  ExpectResultWithin(AT88RF256_12_PowerOn, TAVOR32_OK, milliseconds{0}, kPrompt);
  AT88RF256_12_CloseCommPort();
}

INSTANTIATE_TEST_SUITE_P(Faults, VanishTest,
                         ::testing::Values(VanishCase{"FrameBeforeItsFirstByte", false, 0},
                                           VanishCase{"FrameAfterTheLengthByte", false, 2},
                                           VanishCase{"ModuleBeforeItsAnswer", true, 0},
                                           VanishCase{"ModuleAnswerAfterItsHead", true, 2}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Silence after each byte position of a reply frame: nothing at all is no
// reply after the 1 s first-byte wait; silence after byte k costs one reply
// time-out (T s), whatever k is.

struct SilenceCase {
  std::string name;
  bool three_second_command;
  int bytes_sent;
  int16_t result;
  int wait_s;
};

class SilenceTest : public FaultTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, EndsAfterOneTimeOut) {
  const SilenceCase& c = GetParam();
  OpenReader();
  uint8_t data = 0xA5;
  if (c.three_second_command) {
    sim().Script(kDisableCode, 1, Fault{FaultKind::kCutOff, c.bytes_sent, {}});
    ExpectResultWithin(AT88RF256_12_DisableChip, c.result, AtLeast(c.wait_s), AtMost(c.wait_s));
  } else {
    sim().Script(kEepromReadCode, 1, Fault{FaultKind::kCutOff, c.bytes_sent, {}});
    ExpectResultWithin([&] { return ReadEeprom(&data); }, c.result, AtLeast(c.wait_s), AtMost(c.wait_s));
    EXPECT_EQ(data, 0xA5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SilenceTest,
    ::testing::Values(SilenceCase{"NothingIsNoReply", false, 0, TAVOR32_ERR_NO_REPLY, 1},
                      SilenceCase{"AfterTheStart", false, 1, TAVOR32_ERR_COMM, 1},
                      SilenceCase{"AfterTheLength", false, 2, TAVOR32_ERR_COMM, 1},
                      SilenceCase{"AfterTheStatus", false, 3, TAVOR32_ERR_COMM, 1},
                      SilenceCase{"BeforeTheSum", false, 4, TAVOR32_ERR_COMM, 1},
                      SilenceCase{"ThreeSecondCommandAfterTheLength", true, 2, TAVOR32_ERR_COMM, 3}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A reply frame with one byte dropped or duplicated, as a bad adapter would
// deliver it. A frame left short waits out one reply time-out; one that
// reads as a wrong frame fails at once; an extra byte after a whole frame is
// harmless, and the purge before the next exchange throws it away.

struct DamageCase {
  std::string name;
  Bytes reply;
  int16_t result;
  bool waits;  // one 1 s reply time-out
};

class DamageTest : public FaultTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, GivesItsResultAndTheNextExchangeIsClean) {
  const DamageCase& c = GetParam();
  OpenReader();
  uint8_t data = 0xA5;
  sim().Script(kEepromReadCode, 1, Fault{FaultKind::kRaw, 0, c.reply});
  ExpectResultWithin([&] { return ReadEeprom(&data); }, c.result, c.waits ? AtLeast(1) : milliseconds{0},
                     c.waits ? AtMost(1) : kPrompt);
  EXPECT_EQ(data, c.result == TAVOR32_OK ? kEepromValue : 0xA5);
  data = 0;
  EXPECT_EQ(ReadEeprom(&data), TAVOR32_OK);
  EXPECT_EQ(data, kEepromValue);
}

Bytes Dropped(std::size_t at) {
  Bytes reply = kEepromReply;
  reply.erase(reply.begin() + static_cast<std::ptrdiff_t>(at));
  return reply;
}

Bytes Doubled(std::size_t at) {
  Bytes reply = kEepromReply;
  reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(at), reply[at]);
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamageTest,
    ::testing::Values(DamageCase{"StartDropped", Dropped(0), TAVOR32_ERR_COMM, true},
                      DamageCase{"LengthDropped", Dropped(1), TAVOR32_ERR_COMM, false},
                      DamageCase{"StatusDropped", Dropped(2), TAVOR32_ERR_COMM, true},
                      DamageCase{"DataDropped", Dropped(3), TAVOR32_ERR_COMM, true},
                      DamageCase{"SumDropped", Dropped(4), TAVOR32_ERR_COMM, true},
                      DamageCase{"StartDoubled", Doubled(0), TAVOR32_ERR_COMM, false},
                      DamageCase{"LengthDoubled", Doubled(1), TAVOR32_ERR_COMM, false},
                      DamageCase{"StatusDoubled", Doubled(2), TAVOR32_ERR_COMM, false},
                      DamageCase{"DataDoubled", Doubled(3), TAVOR32_ERR_COMM, false},
                      DamageCase{"SumDoubled", Doubled(4), TAVOR32_OK, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Replies that are not the answer to the request just sent.

// The reply to a request that gave up (no reply within 1 s) arrives late,
// before the next request: the purge that starts the next exchange throws
// it away, so the next call gets its own answer, not the stale one.
TEST_F(FaultTest, LateReplyToAnEarlierRequestIsThrownAwayBeforeTheNextExchange) {
  OpenReader();
  constexpr uint8_t kOtherSecond = 0x20;
  constexpr uint8_t kOtherValue = 0x66;
  sim().Edit([](tavor32::sim::DeviceState& state) { state.eeprom[kEepromFirst << 8 | kOtherSecond] = kOtherValue; });
  sim().Script(kEepromReadCode, 1, Fault{FaultKind::kLate, 1300, {}});
  uint8_t data = 0xA5;
  ExpectResultWithin([&] { return ReadEeprom(&data); }, TAVOR32_ERR_NO_REPLY, AtLeast(1), AtMost(1));
  EXPECT_EQ(data, 0xA5);
  const auto deadline = Clock::now() + milliseconds{3000};
  while (!sim().LastReplyByteWritten() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds{10});
  ASSERT_TRUE(sim().LastReplyByteWritten()) << "the late reply never went out";

  ExpectResultWithin([&] { return eeReadByte(kEepromFirst, kOtherSecond, &data); }, TAVOR32_OK, milliseconds{0},
                     kPrompt);
  EXPECT_EQ(data, kOtherValue);
}

// A stale frame that reaches the host after it has prepared its receive is
// taken as the reply (the frames carry nothing that ties a reply to its
// request); the real reply behind it is thrown away before the next
// exchange, so the calls after it are in step again.
TEST_F(FaultTest, StaleFrameAheadOfTheReplyIsTakenAndTheLinkIsInStepAfterIt) {
  OpenReader();
  const Bytes stale_then_real{0x53, 0x01, 0x83, 0x83, 0x53, 0x01, 0x01, 0x01};
  sim().Script(kBeepCode, 1, Fault{FaultKind::kRaw, 0, stale_then_real});
  ExpectResultWithin([] { return AT88RF256_12_Beep(1); }, -3, milliseconds{0}, kPrompt);
  uint8_t data = 0;
  EXPECT_EQ(ReadEeprom(&data), TAVOR32_OK);
  EXPECT_EQ(data, kEepromValue);
}

// ---------------------------------------------------------------------------
// Floods and impossible lengths at full speed (the simulator unpaced).

class FullSpeedFaultTest : public UnpacedSimFixture {};

TEST_F(FullSpeedFaultTest, FloodWithoutStartEndsTheHuntAtOnceAndThePurgeClearsTheRest) {
  OpenReader();
  // Small enough to sit in the pty's input whole, so none of it can come in
  // after the next exchange's purge.
  sim().Script(kBeepCode, 1, Fault{FaultKind::kFlood, 3000, {}});
  ExpectResultWithin([] { return AT88RF256_12_Beep(1); }, TAVOR32_ERR_COMM, milliseconds{0}, kPrompt);
  ExpectResultWithin(AT88RF256_12_PowerOn, TAVOR32_OK, milliseconds{0}, kPrompt);
}

TEST_F(FullSpeedFaultTest, EveryLengthByteFrom60To255IsRefusedAtOnce) {
  OpenReader();
  for (int length = 60; length <= 255; ++length) {
    SCOPED_TRACE(length);
    sim().Script(kBeepCode, 1, Fault{FaultKind::kLengthByte, length, {}});
    ExpectResultWithin([] { return AT88RF256_12_Beep(1); }, TAVOR32_ERR_COMM, milliseconds{0}, kPrompt);
    // What followed the length byte is thrown away before the next exchange.
    ASSERT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  }
}

// ---------------------------------------------------------------------------
// Ports that cannot be opened: -11 at once, and the link stays closed. Run
// in a child process: one holds the port in a process that is not using the
// library, the others drop root (who ignores permissions) for the
// unprivileged user nobody before opening a device whose mode forbids it.

struct OpenCase {
  std::string name;
  int mode;              // of the device; kKeepMode leaves it
  bool held_elsewhere;   // another process holds an exclusive lock on it
  bool as_nobody;
  int16_t result;
};

constexpr int kKeepMode = -1;

class OpenFaultTest : public FaultTest, public ::testing::WithParamInterface<OpenCase> {};

// Exit codes of the child.
constexpr int kChildOk = 0;
constexpr int kChildWrongResult = 1;
constexpr int kChildTooSlow = 2;
constexpr int kChildNoUser = 3;
constexpr int kChildStillOpen = 4;

// The user to drop to, looked up before the fork: a forked copy of this
// threaded process may only make async-signal-safe calls.
struct User {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

int OpenInChild(const OpenCase& c, const User& nobody) {
  if (c.as_nobody) {
    if (!nobody.found || setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0 ||
        getuid() == 0) {
      return kChildNoUser;
    }
  }
  const auto start = Clock::now();
  const int16_t opened = AT88RF256_12_OpenCommPort(1);
  if (Since(start) > kPrompt) return kChildTooSlow;
  if (opened != c.result) return kChildWrongResult;
  if (opened != TAVOR32_OK && AT88RF256_12_PowerOn() != TAVOR32_ERR_NOT_OPEN) return kChildStillOpen;
  AT88RF256_12_CloseCommPort();
  return kChildOk;
}

TEST_P(OpenFaultTest, OpenGivesItsResultAtOnce) {
  const OpenCase& c = GetParam();
  if (c.as_nobody && getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  if (c.mode != kKeepMode) {
    ASSERT_EQ(chmod(sim().Path().c_str(), static_cast<mode_t>(c.mode)), 0);
  }
  // The holder is this process; the opener is the child, whose own open of
  // the device is a file of its own, refused by the holder's lock.
  int holder = -1;
  if (c.held_elsewhere) {
    holder = open(sim().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  User nobody;
  if (const passwd* entry = getpwnam("nobody"); entry != nullptr) nobody = User{true, entry->pw_uid, entry->pw_gid};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (holder >= 0) close(holder);
    _exit(OpenInChild(c, nobody));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (holder >= 0) close(holder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildOk) << "1 wrong result, 2 too slow, 3 could not drop root, 4 link left open";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenFaultTest,
    ::testing::Values(OpenCase{"HeldByAnotherProcess", kKeepMode, true, false, TAVOR32_ERR_OPEN},
                      OpenCase{"NoReadPermission", 0222, false, true, TAVOR32_ERR_OPEN},
                      OpenCase{"NoWritePermission", 0444, false, true, TAVOR32_ERR_OPEN},
                      OpenCase{"NoPermissionAtAll", 0000, false, true, TAVOR32_ERR_OPEN},
                      OpenCase{"ReadAndWritePermittedOpens", 0666, false, true, TAVOR32_OK}),
    [](const auto& info) { return info.param.name; });

// Closing with nothing open (this process has never opened a port) reports
// what each close always reports, at once, and touches no device.
TEST_F(FaultTest, CloseWhileNothingIsOpen) {
  ExpectResultWithin(AT88RF256_12_CloseCommPort, TAVOR32_OK, milliseconds{0}, kPrompt);
  ExpectResultWithin(MG_CloseCommPort, TAVOR32_OK, milliseconds{0}, kPrompt);
  ExpectResultWithin([] { return CloseCommDev(0xFFFFFFFFu); }, TAVOR32_OK_ZERO, milliseconds{0}, kPrompt);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  OpenReader();
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
}

}  // namespace
