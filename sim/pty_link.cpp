// SPDX-License-Identifier: Apache-2.0
#include "pty_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavor32::sim {

namespace {

// Where the symlink `path` points, or nothing when it is no symlink.
std::optional<std::string> LinkTarget(const std::string& path) {
  std::array<char, PATH_MAX> target{};
  // readlink adds no terminator, so the returned length bounds the string; a missing path and a
  // plain file both give -1.
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  if (length < 0) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(length));
}

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void MakePtyLink(const std::string& link, const std::string& pty) {
  struct stat info{};
  // lstat examines the link itself, so a dangling symlink still counts as present; stat would
  // report it absent.
  if (lstat(link.c_str(), &info) == 0) {
    const std::optional<std::string> target = LinkTarget(link);
    constexpr std::string_view kPts = "/dev/pts/";
    struct stat gone{};
    // stat follows the link, and only ENOENT proves the terminal gone: a target failing with
    // EACCES is kept and refused.
    const bool stale = target && target->rfind(kPts, 0) == 0 && stat(target->c_str(), &gone) != 0 && errno == ENOENT;
    if (!stale) Fail(EEXIST, link + " is taken; not replacing it");
    if (unlink(link.c_str()) != 0) Fail(errno, "cannot remove the stale link " + link);
  }
  // symlink never overwrites, so a name created since the check fails here with EEXIST.
  if (symlink(pty.c_str(), link.c_str()) != 0) Fail(errno, "cannot make the symlink " + link);
}

void RemovePtyLink(const std::string& link, const std::string& pty) {
  // With no symlink there, the empty optional differs from any `pty` and nothing is removed.
  if (LinkTarget(link) == pty) unlink(link.c_str());
}

}  // namespace tavor32::sim
