// How tavor names the port it opens on this platform: what --port N and
// --device give the library, how the help describes them, and why a local
// port would not open. One file per platform (port_names_posix.cpp,
// port_names_win32.cpp).
#pragma once

#include <optional>
#include <string>

namespace tavor::port_names {

// The help's lines for --port and --device.
const char* OptionsHelp();

// What --device VALUE opens, as the library takes it. A network port
// (rfc2217://, socket://) is left as it is.
std::string DevicePath(const std::string& value);

// What --port N opens, for messages.
std::string PortPath(int port);

// Why opening the local port (--port `port`, or `device` when given) most
// likely failed.
std::string OpenFailureCause(int port, const std::optional<std::string>& device);

}  // namespace tavor::port_names
