// SPDX-License-Identifier: Apache-2.0
// A reader opened by tavor32_open and closed when it goes out of scope, for
// the tests on Linux and under Wine.
#pragma once

#include <gtest/gtest.h>
#include <tavor32.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavor32::test {

struct ReaderCloser {
  void operator()(tavor32_reader* reader) const { tavor32_close(reader); }
};
using Reader = std::unique_ptr<tavor32_reader, ReaderCloser>;

// Opens `port` at `baud`. With `result`, the open's result goes there;
// without, any result but TAVOR32_OK fails the test.
inline Reader OpenHandle(const std::string& port, std::uint32_t baud, std::int16_t* result = nullptr) {
  tavor32_reader* reader = nullptr;
  const std::int16_t opened = tavor32_open(port.c_str(), baud, &reader);
  if (result != nullptr) {
    *result = opened;
  } else {
    EXPECT_EQ(opened, TAVOR32_OK) << port;
  }
  return Reader(reader);
}

}  // namespace tavor32::test
