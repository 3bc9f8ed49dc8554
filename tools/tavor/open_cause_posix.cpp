// SPDX-License-Identifier: Apache-2.0
#include "open_cause.h"

#include <strings.h>

#include <cstdlib>

#include "tavor32.h"

namespace tavor::tools {

namespace {

// Port N of the legacy names: TAVOR32_COMN when set, else /dev/ttyS<N-1>.
std::string Variable(int port) { return "TAVOR32_COM" + std::to_string(port); }
std::string Fallback(int port) { return "/dev/ttyS" + std::to_string(port - 1); }

// COM1 to COM4, whatever the case: its number; 0 for any other name.
int NumberedPort(const std::string& port) {
  const bool numbered = port.size() == 4 && strncasecmp(port.c_str(), "COM", 3) == 0 && port[3] >= '1' &&
                        port[3] <= '4';
  return numbered ? port[3] - '0' : 0;
}

}  // namespace

std::string ToolOpenHint(std::int32_t reason, int port, bool device) {
  if (reason == TAVOR32_OPEN_NAME && !device) {
    // Port N's variable is set but empty.
    return ": set it to the reader's device, or choose the device with --device PATH";
  }
  if (reason != TAVOR32_OPEN_MISSING) return "";
  if (device) return " 'tavor ports' lists the serial ports";
  return " Port " + std::to_string(port) + " opens " + Variable(port) + " when set, else " + Fallback(port) +
         "; choose the device with --device PATH";
}

std::string ServiceOpenHint(std::int32_t reason, const std::string& port, const std::string& reader) {
  const int number = NumberedPort(port);
  if (number == 0) return "";
  const std::string give = "; name the device with --reader " + reader + "=PATH";
  if (reason == TAVOR32_OPEN_NAME) return ": set it to the reader's device" + give;
  if (reason == TAVOR32_OPEN_MISSING) {
    return " " + port + " opens " + Variable(number) + " when set, else " + Fallback(number) + give;
  }
  return "";
}

std::string ResolvedDevice(const std::string& name) {
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

}  // namespace tavor::tools
