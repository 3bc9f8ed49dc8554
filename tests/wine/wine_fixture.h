// Test fixture of the Windows suite: a fresh simulator on COM1 for every
// test, the link closed after it. COM2 to COM4 lead to an empty directory
// and fail to open like absent ports (run-wine-test maps them).
#pragma once

#include <gtest/gtest.h>
#include <tavor32.h>

#include <chrono>

#include "remote_sim.h"

namespace tavor32::wine {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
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
