// SPDX-License-Identifier: Apache-2.0
#include "port_names.h"

namespace tavor::port_names {

// Port names need no path work on Windows: a device value is passed on unchanged and port 3
// becomes COM3. No environment variable is read, and the number is not checked against the range
// in the help.
const char* OptionsHelp() {
  return "  --port N       port 1 to 4 (default 1): COMN\n"
         "  --device NAME  open the port NAME instead: COM7 (any number), \\\\.\\COM12, or a reader\n"
         "                 behind a serial server: rfc2217://HOST:PORT or socket://HOST:PORT;\n"
         "                 --device auto: the one reader that a probe of the USB serial ports finds\n"
         "                 (see 'tavor ports --help')\n";
}

std::string DevicePath(const std::string& value) { return value; }

std::string PortPath(int port) { return "COM" + std::to_string(port); }

}  // namespace tavor::port_names
