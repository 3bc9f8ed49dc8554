// SPDX-License-Identifier: Apache-2.0
// Why an open failed, under Wine: the reason, the Win32 error and the words
// that tavor32_last_open_failure gives for a COM port that is absent, one
// that another program holds, a device that is no serial port and a name
// that names none; and the record is the thread's own, given back when the
// thread ends.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "wine_fixture.h"

namespace tavor32::wine {

namespace {

struct Told {
  std::int16_t result = 0;
  std::int32_t reason = -1;
  std::int32_t os_error = -1;
  std::string text;
};

Told OpenAndAsk(const std::string& port) {
  tavor32_reader* reader = nullptr;
  Told told;
  told.result = tavor32_open(port.c_str(), 2400, &reader);
  tavor32_close(reader);
  char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
  told.reason = tavor32_last_open_failure(text, sizeof text, &told.os_error);
  told.text = text;
  return told;
}

// A COM port that Wine maps to nothing at all, past the ones run-wine-test
// maps: "" when every number up to 255 leads somewhere.
std::string UnmappedComPort() {
  for (int number = 33; number <= 255; ++number) {
    const std::string name = "COM" + std::to_string(number);
    char target[512];
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return name;
  }
  return "";
}

class OpenFailureWineTest : public WineSimTest {};

TEST_F(OpenFailureWineTest, AnAbsentPortDoesNotExist) {
  const std::string port = UnmappedComPort();
  if (port.empty()) GTEST_SKIP() << "every COM port number leads somewhere in this prefix";
  const Told told = OpenAndAsk(port);
  EXPECT_EQ(told.result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(told.reason, TAVOR32_OPEN_MISSING) << told.text;
  EXPECT_EQ(told.os_error, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)) << told.text;
  EXPECT_NE(told.text.find(port + " does not exist"), std::string::npos) << told.text;
}

// The simulator's pty held exclusively on the Linux side, as by a Linux
// program that has it open: the Windows program meets a port in use.
TEST_F(OpenFailureWineTest, APortInUseIsHeldByAnotherProgram) {
  sim().Hold(true);
  const Told told = OpenAndAsk("COM1");
  sim().Hold(false);
  EXPECT_EQ(told.result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(told.reason, TAVOR32_OPEN_HELD) << told.text;
  EXPECT_NE(told.os_error, 0) << told.text;
  EXPECT_NE(told.text.find("COM1 is held by another program"), std::string::npos) << told.text;
  // Let go, it opens.
  ReaderPtr reader = Open("COM1", 2400);
  EXPECT_NE(reader, nullptr);
}

TEST_F(OpenFailureWineTest, ADeviceThatIsNoComPortIsNoSerialDevice) {
  const Told told = OpenAndAsk("\\\\.\\NUL");
  EXPECT_EQ(told.result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(told.reason, TAVOR32_OPEN_NOT_SERIAL) << told.text;
  EXPECT_NE(told.os_error, 0) << told.text;
  EXPECT_NE(told.text.find("\\\\.\\NUL is not a serial device"), std::string::npos) << told.text;
}

TEST_F(OpenFailureWineTest, ANameOfNoPortSaysWhatNamesAre) {
  const Told told = OpenAndAsk("COM256");
  EXPECT_EQ(told.result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(told.reason, TAVOR32_OPEN_NAME) << told.text;
  EXPECT_EQ(told.os_error, 0) << told.text;
  EXPECT_NE(told.text.find("'COM256' names no port: it takes COM1 to COM255"), std::string::npos) << told.text;
}

// The record is the thread's: another thread has none, and a success leaves
// it as it was.
TEST_F(OpenFailureWineTest, EachThreadHasItsOwn) {
  ASSERT_EQ(OpenAndAsk("COM256").reason, TAVOR32_OPEN_NAME);
  std::int32_t other = -1;
  std::thread([&] { other = tavor32_last_open_failure(nullptr, 0, nullptr); }).join();
  EXPECT_EQ(other, TAVOR32_OPEN_NONE);
  ReaderPtr reader = Open("COM1", 2400);
  EXPECT_EQ(tavor32_last_open_failure(nullptr, 0, nullptr), TAVOR32_OPEN_NAME);
}

// More threads than the library has records for, one after another: each
// keeps its own failure, and gives the record back as it ends.
TEST_F(OpenFailureWineTest, ARecordGoesBackWhenItsThreadEnds) {
  for (int i = 0; i < 300; ++i) {
    const std::string port = "COM" + std::to_string(256 + i);
    Told told;
    std::thread([&] { told = OpenAndAsk(port); }).join();
    ASSERT_EQ(told.reason, TAVOR32_OPEN_NAME) << "thread " << i << ": " << told.text;
    ASSERT_NE(told.text.find("'" + port + "' names no port"), std::string::npos) << told.text;
  }
}

// Threads that fail at the same time each read their own failure.
TEST_F(OpenFailureWineTest, ThreadsAtOnceEachReadTheirOwn) {
  constexpr int kThreads = 16;
  std::vector<Told> told(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&told, i] {
      for (int round = 0; round < 20; ++round) {
        told[i] = OpenAndAsk("COM" + std::to_string(300 + i));
        if (told[i].text.find("'COM" + std::to_string(300 + i) + "' names no port") == std::string::npos) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(told[i].reason, TAVOR32_OPEN_NAME) << told[i].text;
    EXPECT_NE(told[i].text.find("'COM" + std::to_string(300 + i) + "' names no port"), std::string::npos)
        << told[i].text;
  }
}

}  // namespace

}  // namespace tavor32::wine
