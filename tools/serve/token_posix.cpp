// SPDX-License-Identifier: Apache-2.0
#include "token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavor::serve {

namespace {

constexpr mode_t kTokenMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kOthersBits = 0077;
constexpr mode_t kOthersWrite = 0022;

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Each directory on the way to `dir` (and `dir` itself) must be a directory,
// not a symbolic link to one: a link could send the token elsewhere, and the
// path the user gave would not be the one used. The one that holds the
// token, when it exists, must be the user's (or root's), and writable by its
// owner alone, or someone else could put another file in the token's place.
void CheckDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    struct stat about {};
    if (lstat(part.c_str(), &about) != 0) {
      if (errno == ENOENT) return;  // made, safely, when the token is
      throw TokenError{Why("cannot look at the token's directory", part)};
    }
    if (S_ISLNK(about.st_mode)) {
      throw TokenError{"the token's path goes through the symbolic link " + part +
                       "; give the path without links (--token-file, e.g. the output of realpath)"};
    }
    if (!S_ISDIR(about.st_mode)) throw TokenError{"the token's path goes through " + part + ", which is not a directory"};
    if (slash == std::string::npos) {
      if (about.st_uid != geteuid() && about.st_uid != 0) {
        throw TokenError{"the token's directory " + part + " belongs to another user"};
      }
      if ((about.st_mode & kOthersWrite) != 0) {
        throw TokenError{"the token's directory " + part + " may be written by others; keep the token in a "
                         "private directory (chmod 700 " + part + ")"};
      }
      return;
    }
  }
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes every missing directory of `dir`, each readable by its owner only.
void MakeDirectories(const std::string& dir) {
  for (std::size_t slash = 1; slash <= dir.size(); ++slash) {
    if (slash != dir.size() && dir[slash] != '/') continue;
    const std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), kDirectoryMode) != 0 && errno != EEXIST) throw TokenError{Why("cannot make", part)};
  }
}

// Writes the token to a file of its own beside `path` and links it in place:
// two first starts at once cannot both make a token, and none ever reads a
// half-written file.
bool Publish(const std::string& path, const std::string& token) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw TokenError{Why("cannot write a token beside", path)};
  const std::string line = token + "\n";
  const bool written = fchmod(fd, kTokenMode) == 0 && write(fd, line.data(), line.size()) == ssize_t(line.size()) &&
                       fsync(fd) == 0;
  close(fd);
  const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
  const int link_error = errno;
  unlink(temporary.c_str());
  if (!written) throw TokenError{"cannot write the token file " + path};
  if (!linked && link_error != EEXIST) {
    errno = link_error;
    throw TokenError{Why("cannot make the token file", path)};
  }
  return linked;
}

std::string ReadToken(const std::string& path) {
  // Not blocking: if a FIFO took the file's place since it was looked at,
  // the open returns at once, and the check below refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw TokenError{"the token file " + path + " is a symbolic link; give the file itself"};
    throw TokenError{Why("cannot read the token file", path)};
  }
  struct stat about {};
  if (fstat(fd, &about) != 0) {
    close(fd);
    throw TokenError{Why("cannot read the token file", path)};
  }
  if (!S_ISREG(about.st_mode)) {
    close(fd);
    throw TokenError{"the token file " + path + " is not a regular file"};
  }
  if (about.st_uid != geteuid()) {
    close(fd);
    throw TokenError{"the token file " + path + " belongs to another user"};
  }
  if ((about.st_mode & kOthersBits) != 0) {
    close(fd);
    throw TokenError{"the token file " + path + " may be read or written by others; make it private with chmod 600"};
  }
  std::string text(kMaxTokenFileBytes, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
    if (got == text.size()) break;
  }
  close(fd);
  text.resize(got);
  return CheckedToken(std::move(text), path);
}

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : "";
}

}  // namespace

const char* TokenFileHelp() {
  return "  --token-file PATH      the token's file (default $XDG_CONFIG_HOME/tavor32/serve-token);\n"
         "                         made with a new token when missing\n";
}

void FillRandom(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TokenError{std::string("no random bytes for a token: ") + std::strerror(errno)};
    got += std::size_t(n);
  }
}

std::string DefaultTokenPath() {
  std::string config = AbsoluteVariable("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = AbsoluteVariable("HOME");
    if (home.empty()) throw TokenError{"neither XDG_CONFIG_HOME nor HOME is set; give --token-file"};
    config = home + "/.config";
  }
  return config + "/tavor32/serve-token";
}

std::optional<std::string> LoadToken(const std::string& path) {
  CheckDirectories(DirectoryOf(path));
  struct stat about {};
  if (lstat(path.c_str(), &about) != 0) {
    if (errno != ENOENT) throw TokenError{Why("cannot look at the token file", path)};
    return std::nullopt;
  }
  if (S_ISLNK(about.st_mode)) throw TokenError{"the token file " + path + " is a symbolic link; give the file itself"};
  if (!S_ISREG(about.st_mode)) throw TokenError{"the token file " + path + " is not a regular file"};
  return ReadToken(path);
}

std::string CreateToken(const std::string& path, bool& created) {
  const std::string dir = DirectoryOf(path);
  MakeDirectories(dir);
  CheckDirectories(dir);
  created = Publish(path, NewToken());
  return ReadToken(path);
}

}  // namespace tavor::serve
