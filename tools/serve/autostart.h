// SPDX-License-Identifier: Apache-2.0
// tavor-serve started at the user's logon, so that web applications find it
// whenever the user is there. On Windows a value of the user's Run key
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run) holds
// the program's quoted path and the service's arguments, each quoted; Linux
// has its own ways (a systemd user unit), which the options point to. One
// file per platform (autostart_posix.cpp, autostart_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace tavor::serve {

// The help's lines for the options; empty where they do not exist.
const char* AutostartHelp();

// Starts tavor-serve with `arguments` (the service's own, checked) at each
// logon of the user, in place of an entry made before; what was done, for
// the user. Throws StartError.
std::string InstallAutostart(const std::vector<std::string>& arguments);

// Removes the entry; what was done, for the user. Throws StartError.
std::string RemoveAutostart();

}  // namespace tavor::serve
