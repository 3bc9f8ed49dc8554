#include "token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hex.h"

namespace tavor::serve {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
constexpr mode_t kTokenMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kOthersBits = 0077;

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Makes every missing directory of `dir`, each readable by its owner only.
void MakeDirectories(const std::string& dir) {
  for (std::size_t slash = 1; slash <= dir.size(); ++slash) {
    if (slash != dir.size() && dir[slash] != '/') continue;
    const std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), kDirectoryMode) != 0 && errno != EEXIST) throw TokenError{Why("cannot make", part)};
  }
}

std::string NewToken() {
  std::vector<std::uint8_t> bytes(kTokenBytes);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TokenError{std::string("no random bytes for a token: ") + std::strerror(errno)};
    got += std::size_t(n);
  }
  return tools::FormatHex(bytes, false);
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
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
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
  std::string text(kMaxTokenLength + 2, '\0');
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
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() < kMinTokenLength || text.size() > kMaxTokenLength) {
    throw TokenError{"the token file " + path + " must hold one line of " + std::to_string(kMinTokenLength) + " to " +
                     std::to_string(kMaxTokenLength) + " characters"};
  }
  for (const char c : text) {
    if (c <= ' ' || c > '~') throw TokenError{"the token in " + path + " holds a character that is not visible ASCII"};
  }
  return text;
}

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : "";
}

}  // namespace

std::string DefaultTokenPath() {
  std::string config = AbsoluteVariable("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = AbsoluteVariable("HOME");
    if (home.empty()) throw TokenError{"neither XDG_CONFIG_HOME nor HOME is set; give --token-file"};
    config = home + "/.config";
  }
  return config + "/tavor32/serve-token";
}

std::string LoadOrCreateToken(const std::string& path, bool& created) {
  created = false;
  struct stat about {};
  if (lstat(path.c_str(), &about) != 0) {
    if (errno != ENOENT) throw TokenError{Why("cannot look at the token file", path)};
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
    created = Publish(path, NewToken());
  }
  return ReadToken(path);
}

bool SameToken(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= unsigned(std::uint8_t(given[i]) ^ std::uint8_t(expected[i % expected.size()]));
  }
  return difference == 0;
}

}  // namespace tavor::serve
