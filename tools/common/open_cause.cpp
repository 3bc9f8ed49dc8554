#include "open_cause.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavor::tools {

std::string OpenFailureCause(const std::string& path, const std::string& missing_hint) {
  if (path.find("://") != std::string::npos) {
    return "no serial server took the connection to " + path +
           " within 3 s, or it did not agree the options and line settings, or the string is not "
           "rfc2217://HOST:PORT or socket://HOST:PORT (see docs/network.md)";
  }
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

}  // namespace tavor::tools
