#include "port_names.h"

#include "open_cause.h"

namespace tavor::ports {

const char* OptionsHelp() {
  return "  --port N       port 1 to 4 (default 1): COMN\n"
         "  --device NAME  open the port NAME instead: COM7 (any number), \\\\.\\COM12, or a reader\n"
         "                 behind a serial server: rfc2217://HOST:PORT or socket://HOST:PORT\n";
}

std::string DevicePath(const std::string& value) { return value; }

std::string PortPath(int port) { return "COM" + std::to_string(port); }

std::string OpenFailureCause(int port, const std::optional<std::string>& device) {
  return tools::OpenFailureCause(device ? *device : PortPath(port),
                                 device ? "" : "choose another port with --port N or --device COMn");
}

}  // namespace tavor::ports
