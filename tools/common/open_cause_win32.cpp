// Why a port would not open on Windows: the port is looked at as the library
// opens it (the device namespace, exclusively), and closed again at once.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>

#include "open_cause.h"
#include "win32_security.h"

namespace tavor::tools {

std::string OpenFailureCause(const std::string& path, const std::string& missing_hint) {
  if (path.find("://") != std::string::npos) return NetworkOpenFailureCause(path);
  const std::string device = path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
  const HANDLE port = CreateFileW(win32::Wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return path + " does not exist: is the reader (or its USB adapter) plugged in? Device Manager lists the "
                    "ports under Ports (COM & LPT)" +
             (missing_hint.empty() ? "" : "; " + missing_hint);
    }
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      return path + " is held by another program (a serial port takes one program at a time)";
    }
    return "cannot open " + path + ": " + win32::ErrorText(error);
  }
  DCB settings{};
  settings.DCBlength = sizeof settings;
  const bool serial = GetCommState(port, &settings) != FALSE;
  CloseHandle(port);
  if (!serial) return path + " is not a serial port";
  return path + " could not be set up as a serial port, or was held by another program at the time";
}

std::string ResolvedDevice(const std::string& name) {
  std::string device = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
  for (char& c : device) c = char(std::toupper(static_cast<unsigned char>(c)));
  return device;
}

std::string ServicePortOpenFailureCause(const std::string& port, const std::string& reader) {
  return OpenFailureCause(port, "name the port with --reader " + reader + "=COMn");
}

}  // namespace tavor::tools
