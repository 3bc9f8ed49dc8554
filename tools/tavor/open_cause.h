// SPDX-License-Identifier: Apache-2.0
// What a tool adds to the library's reason for a failed open
// (tavor32_last_open_failure): how to name another port, in the tool's own
// terms and the platform's port names. One file per platform
// (open_cause_posix.cpp, open_cause_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace tavor::tools {

// For tavor: the open of port `port` (--port N), or of the device given with
// --device when `device`, failed for `reason`. Appended to the library's
// sentence; empty when there is nothing to add.
std::string ToolOpenHint(std::int32_t reason, int port, bool device);

// For tavor-serve: the open of reader `reader`'s port `port` (COM1, a device
// path, a network address, as the service was given it) failed for
// `reason`.
std::string ServiceOpenHint(std::int32_t reason, const std::string& port, const std::string& reader);

// The device `name` leads to, through its links (on Windows: its device
// name, "\\.\COM3" and "com3" as COM3); the name itself when it leads
// nowhere.
std::string ResolvedDevice(const std::string& name);

}  // namespace tavor::tools
