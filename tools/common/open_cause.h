// Why opening a reader's port most likely failed, for a tool to tell its
// user after the library's open refused: found by looking at the path and
// trying it as the library does, without writing to it. One file per
// platform (open_cause_posix.cpp, open_cause_win32.cpp).
#pragma once

#include <string>

namespace tavor::tools {

// `path` is the device (or rfc2217://, socket:// address) the library
// opened; `missing_hint` ends the sentence for a path that does not exist
// (how to name another, in the tool's own terms; may be empty).
std::string OpenFailureCause(const std::string& path, const std::string& missing_hint);

// The device `name` leads to, through its links (on Windows: its device
// name, "\\.\COM3" and "com3" as COM3); the name itself when it leads
// nowhere.
std::string ResolvedDevice(const std::string& name);

// Why the port of tavor-serve's reader `reader` would not open: `port` is
// as the service was given it (COM1, a device path, a network address).
std::string ServicePortOpenFailureCause(const std::string& port, const std::string& reader);

// For a network port (rfc2217://, socket://), on every platform.
inline std::string NetworkOpenFailureCause(const std::string& port) {
  return "no serial server took the connection to " + port +
         " within 3 s, or it did not agree the options and line settings, or the string is not "
         "rfc2217://HOST:PORT or socket://HOST:PORT (see docs/network.md)";
}

}  // namespace tavor::tools
