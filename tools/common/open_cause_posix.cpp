#include "open_cause.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tavor::tools {

std::string OpenFailureCause(const std::string& path, const std::string& missing_hint) {
  if (path.find("://") != std::string::npos) return NetworkOpenFailureCause(path);
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return path + " does not exist: is the reader (or its USB adapter) plugged in?" +
             (missing_hint.empty() ? "" : " " + missing_hint);
    }
    if (errno == EACCES) return "no permission to reach " + path + ": " + std::strerror(errno);
    return "cannot reach " + path + ": " + std::strerror(errno);
  }
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    std::string group = "dialout";
    if (const struct group* owner = getgrgid(info.st_gid); owner != nullptr) group = owner->gr_name;
    return "no permission to open " + path + " (group '" + group +
           "'): add your user to the group, e.g. 'sudo usermod -aG " + group + " $USER', then log in again";
  }
  if (!S_ISCHR(info.st_mode)) return path + " is not a serial device";
  // A character device may still be no terminal (/dev/null); a terminal held
  // exclusively refuses other users' opens (EBUSY), or holds its lock.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY) return path + " is held by another program (the library opens ports exclusively)";
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  std::string cause;
  if (isatty(fd) != 1) {
    cause = path + " is not a serial device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    cause = path + " is held by another program (the library opens ports exclusively)";
  } else {
    cause = path + " could not be set up as a serial port, or was held by another program at the time";
  }
  close(fd);
  return cause;
}

std::string ResolvedDevice(const std::string& name) {
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// The port names tavor32_open takes: COM1 to COM4 (the variables
// TAVOR32_COMn, else the machine's own ports), a device path, or a network
// address.
std::string ServicePortOpenFailureCause(const std::string& port, const std::string& reader) {
  const std::string give = "; name the device with --reader " + reader + "=PATH";
  const bool numbered = port.size() == 4 && strncasecmp(port.c_str(), "COM", 3) == 0 && port[3] >= '1' &&
                        port[3] <= '4';
  if (numbered) {
    const std::string variable = "TAVOR32_COM" + port.substr(3);
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && value[0] == '\0') {
      return variable + " is set but empty, and an empty path opens nothing: set it to the reader's device" + give;
    }
    const std::string path = value != nullptr ? value : "/dev/ttyS" + std::to_string(port[3] - '1');
    return OpenFailureCause(path, port + " opens " + variable + " when set, else /dev/ttyS" +
                                      std::to_string(port[3] - '1') + give);
  }
  if (port.empty() || (port[0] != '/' && port.find("://") == std::string::npos)) {
    return "'" + port + "' names no port: give COM1 to COM4, a device path, or rfc2217://HOST:PORT";
  }
  return OpenFailureCause(port, "");
}

}  // namespace tavor::tools
