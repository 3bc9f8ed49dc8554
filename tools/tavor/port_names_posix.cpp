// SPDX-License-Identifier: Apache-2.0
#include "port_names.h"

#include <unistd.h>

#include <cstdlib>

namespace tavor::port_names {

namespace {

// Maps the tool's port options to device paths on a POSIX system: a relative device name is
// completed with the current directory, and a port number is looked up in the environment before a
// ttyS name is used. No path is opened or checked for existence here.
std::string Variable(int port) { return "TAVOR32_COM" + std::to_string(port); }

}  // namespace

const char* OptionsHelp() {
  return "  --port N       port 1 to 4 (default 1): COMN; on Linux the path in TAVOR32_COMN,\n"
         "                 else /dev/ttyS<N-1>\n"
         "  --device PATH  open the serial device PATH instead, or a reader behind a serial server:\n"
         "                 rfc2217://HOST:PORT or socket://HOST:PORT; --device auto: the one reader\n"
         "                 that a probe of the USB serial ports finds (see 'tavor ports --help')\n";
}

std::string DevicePath(const std::string& value) {
  // The library opens a device by its absolute path; a network port goes to
  // it as it is.
  if (value.empty() || value[0] == '/' || value.find("://") != std::string::npos) return value;
  // With a null buffer getcwd allocates the result, which is why it is freed below. If it fails,
  // the relative name is passed on unchanged.
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return value;
  std::string path = std::string(here) + "/" + value;
  std::free(here);
  return path;
}

std::string PortPath(int port) {
  const char* value = std::getenv(Variable(port).c_str());
  // The ttyS names count from 0, so port 1 falls back to /dev/ttyS0.
  return value != nullptr ? value : "/dev/ttyS" + std::to_string(port - 1);
}

}  // namespace tavor::port_names
