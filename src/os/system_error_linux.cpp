// SPDX-License-Identifier: Apache-2.0
// The text of the system's errors on Linux: strerror_r's.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/system_error.h"

namespace tavor32::os {

void SystemErrorText(std::int32_t error, char* text, std::size_t size) {
  if (size == 0) return;
  // The GNU strerror_r, which hands back its text (in `buffer`, or a static
  // one).
  char buffer[128];
  const char* said = strerror_r(error, buffer, sizeof buffer);
  std::snprintf(text, size, "%s", said != nullptr ? said : "unknown error");
}

}  // namespace tavor32::os
