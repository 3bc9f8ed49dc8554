// SPDX-License-Identifier: Apache-2.0
// A pseudo-terminal of a test's own that nobody answers on: a port for a
// probe to find silent, or one that shows whether anything was sent to it
// (what reaches it stays there to be looked at).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

class SilentPty {
 public:
  SilentPty() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~SilentPty() { close(master_); }
  SilentPty(const SilentPty&) = delete;
  SilentPty& operator=(const SilentPty&) = delete;

  // The terminal's path, /dev/pts/N.
  const std::string& Path() const { return path_; }
  // What was written to it since the last look.
  std::vector<std::uint8_t> Received() const {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[256];
    for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
  }

 private:
  int master_;
  std::string path_;
};
