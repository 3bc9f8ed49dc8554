// SPDX-License-Identifier: Apache-2.0
#include "open_cause.h"

#include <cctype>

#include "tavor32.h"

namespace tavor::tools {

// Offers advice only when the open failed for TAVOR32_OPEN_MISSING; for any other reason both hint
// functions return an empty string. The texts begin with a space because the caller appends them
// to the library's own sentence.
std::string ToolOpenHint(std::int32_t reason, int /*port*/, bool device) {
  if (reason != TAVOR32_OPEN_MISSING) return "";
  return device ? " Device Manager lists the ports under Ports (COM & LPT), and 'tavor ports' lists the serial ports"
                : " Device Manager lists the ports under Ports (COM & LPT), and 'tavor ports' lists the serial ports; "
                  "choose one with --device COMn";
}

std::string ServiceOpenHint(std::int32_t reason, const std::string& /*port*/, const std::string& reader) {
  if (reason != TAVOR32_OPEN_MISSING) return "";
  return " Device Manager lists the ports under Ports (COM & LPT); name the port with --reader " + reader + "=COMn";
}

std::string ResolvedDevice(const std::string& name) {
  std::string device = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : device) c = char(std::toupper(static_cast<unsigned char>(c)));
  return device;
}

}  // namespace tavor::tools
