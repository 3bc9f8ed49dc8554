// SPDX-License-Identifier: Apache-2.0
#include "autostart.h"

#include "output.h"
#include "service.h"

namespace tavor::serve {

namespace {

// Both autostart operations end in the same StartError with the usage exit code, and the empty
// help text leaves the options unlisted.
[[noreturn]] void Refuse() {
  throw StartError{"--install-autostart and --remove-autostart are for Windows; on Linux start tavor-serve "
                   "from a systemd user unit (docs/serve.md)",
                   output::kExitUsage};
}

}  // namespace

const char* AutostartHelp() { return ""; }

// Needs no return value, since Refuse is [[noreturn]].
std::string InstallAutostart(const std::vector<std::string>&) { Refuse(); }

std::string RemoveAutostart() { Refuse(); }

}  // namespace tavor::serve
