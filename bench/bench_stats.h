// SPDX-License-Identifier: Apache-2.0
// Small helpers of the benchmarks: sample statistics, and one hop through a
// pseudo-terminal as the machine's own floor for a byte's delivery.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tavor32::bench {

// The line's own time: 10 bits a byte (start bit, 8 data bits, stop bit).
inline constexpr double kBitsPerByte = 10.0;

class Samples {
 public:
  void Add(double value) { values_.push_back(value); }
  std::size_t Count() const { return values_.size(); }
  double Median() const { return Percentile(50); }
  double Max() const { return values_.empty() ? 0.0 : *std::max_element(values_.begin(), values_.end()); }
  // Nearest rank: the smallest value with at least `percent` of the samples
  // at or below it.
  double Percentile(double percent) const {
    if (values_.empty()) return 0.0;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }

 private:
  std::vector<double> values_;
};

// A raw pseudo-terminal pair; the slave side non-blocking, as the library
// opens its port.
inline int OpenRawPty(int* master, int* slave, char* name, std::size_t) {
  termios raw{};
  cfmakeraw(&raw);
  cfsetispeed(&raw, B2400);
  cfsetospeed(&raw, B2400);
  if (openpty(master, slave, name, &raw, nullptr) != 0) return -1;
  fcntl(*slave, F_SETFL, fcntl(*slave, F_GETFL) | O_NONBLOCK);
  return 0;
}

// Microseconds from writing one byte on the master side until a poll on the
// slave side has woken and the byte is read.
inline double HopOnce(int master, int slave) {
  const unsigned char byte = 0x53;
  const auto t0 = std::chrono::steady_clock::now();
  if (write(master, &byte, 1) != 1) return 0.0;
  pollfd entry{slave, POLLIN, 0};
  unsigned char got = 0;
  for (;;) {
    if (read(slave, &got, 1) == 1) break;
    if (poll(&entry, 1, 1000) == 0) return -1.0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace tavor32::bench
