// SPDX-License-Identifier: Apache-2.0
// Test fixture for library tests against the reader simulator: port 1 is the
// simulator's pseudo-terminal, ports 2 to 4 are paths that cannot exist, so
// no test ever reaches a real serial device.
//
//   class BeepTest : public SimFixture {};
//   TEST_F(BeepTest, ...) { OpenReader(); EXPECT_EQ(AT88RF256_12_Beep(5), 1); }
//
// Bulk tests that do not look at timing run unpaced: replies go out at once
// after the processing delay instead of at the line's speed.
//
//   class ImageTest : public UnpacedSimFixture {};
// or, in a fixture of its own, SimFixture(Pacing::kOff).
#pragma once

#include <gtest/gtest.h>
#include <tavor32.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"

class SimFixture : public ::testing::Test {
 protected:
  enum class Pacing { kOn, kOff };
  explicit SimFixture(Pacing pacing = Pacing::kOn) : pacing_(pacing) {}

  virtual tavor32::sim::SimulatorOptions SimOptions() const {
    tavor32::sim::SimulatorOptions options;
    options.pacing = pacing_ == Pacing::kOn;
    return options;
  }

  void SetUp() override {
    sim_ = std::make_unique<tavor32::sim::Simulator>(SimOptions());
    setenv("TAVOR32_COM1", sim_->Path().c_str(), 1);
    for (int port = 2; port <= 4; ++port) {
      setenv(Variable(port).c_str(), ("/nonexistent/tavor32/COM" + std::to_string(port)).c_str(), 1);
    }
    for (int port = 1; port <= 4; ++port) {
      const std::string path = std::getenv(Variable(port).c_str());
      ASSERT_NE(path.rfind("/dev/ttyS", 0), 0u) << "port " << port << " maps to a real device";
      ASSERT_NE(path.rfind("/dev/ttyUSB", 0), 0u) << "port " << port << " maps to a real device";
    }
  }

  void TearDown() override {
    AT88RF256_12_CloseCommPort();
    for (int port = 1; port <= 4; ++port) unsetenv(Variable(port).c_str());
  }

  tavor32::sim::Simulator& sim() { return *sim_; }

  void OpenReader() { ASSERT_EQ(AT88RF256_12_OpenCommPort(1), 1); }
  void OpenMagstripe() { ASSERT_EQ(MG_OpenCommPort(1), 1); }

  // The bytes of every request the simulator has received, in order.
  std::vector<std::vector<std::uint8_t>> RequestBytes() const {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& request : sim_->Requests()) bytes.push_back(request.bytes);
    return bytes;
  }

 private:
  static std::string Variable(int port) { return "TAVOR32_COM" + std::to_string(port); }

  const Pacing pacing_;
  std::unique_ptr<tavor32::sim::Simulator> sim_;
};

class UnpacedSimFixture : public SimFixture {
 protected:
  UnpacedSimFixture() : SimFixture(Pacing::kOff) {}
};
