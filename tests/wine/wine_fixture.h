// SPDX-License-Identifier: Apache-2.0
// Test fixture of the Windows suite: a fresh simulator on COM1 for every
// test, the link closed after it. COM2 leads to a second simulator, which a
// test reaches through RemoteSim(2); COM3 to COM32 lead to an empty
// directory and fail to open like absent ports (run-wine-test maps them).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <tavor32.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "remote_sim.h"

namespace tavor32::wine {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The handles the process holds, found by asking each possible handle value
// about itself: Wine keeps no handle count for the process
// (GetProcessHandleCount answers 0). Values up to 16384 handles are asked,
// so a leak of thousands still shows.
inline unsigned OpenHandles() {
  constexpr std::uintptr_t kLastValue = 4 * 16384;
  unsigned count = 0;
  for (std::uintptr_t value = 4; value <= kLastValue; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0) ++count;
  }
  return count;
}

// A reader of the handle face, closed when it goes out of scope.
struct ReaderCloser {
  void operator()(tavor32_reader* reader) const { tavor32_close(reader); }
};
using ReaderPtr = std::unique_ptr<tavor32_reader, ReaderCloser>;

// Opens `port` at `baud` through the handle face; null, after recording the
// failure, when that fails.
inline ReaderPtr Open(const char* port, std::uint32_t baud) {
  tavor32_reader* reader = nullptr;
  EXPECT_EQ(tavor32_open(port, baud, &reader), TAVOR32_OK) << port;
  return ReaderPtr(reader);
}

class WineSimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.New(); }
  void TearDown() override { AT88RF256_12_CloseCommPort(); }

  void OpenReader() { ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK); }
  void OpenMagstripe() { ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK); }
  RemoteSim& sim() { return sim_; }

 private:
  RemoteSim sim_;
};

}  // namespace tavor32::wine
