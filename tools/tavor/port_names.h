// SPDX-License-Identifier: Apache-2.0
// How tavor names the port it opens on this platform: what --port N and
// --device give the library, and how the help describes them. One file per
// platform (port_names_posix.cpp, port_names_win32.cpp).
#pragma once

#include <string>

namespace tavor::port_names {

// The help's lines for --port and --device.
const char* OptionsHelp();

// What --device VALUE opens, as the library takes it. A network port
// (rfc2217://, socket://) is left as it is.
std::string DevicePath(const std::string& value);

// What --port N opens, for messages.
std::string PortPath(int port);

}  // namespace tavor::port_names
