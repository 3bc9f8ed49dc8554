// SPDX-License-Identifier: Apache-2.0
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavor::tools {

namespace {

const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  return "not a regular file";
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool IsStandardOutput(const struct stat& info) {
  struct stat output{};
  return fstat(STDOUT_FILENO, &output) == 0 && SameFile(info, output);
}

// What a path is, for an output.
enum class Place {
  kNew,             // nothing there, or a dangling symlink
  kRegular,         // a regular file
  kLinkToRegular,   // a symlink to a regular file
  kStandardOutput,  // "-", or a path that leads to descriptor 1
  kStream,          // a character device or a FIFO, named directly
  kRefused,
};

struct Look {
  Place place = Place::kNew;
  struct stat info {};  // of the path itself (not followed), for kRegular and kStream
  std::string refusal;
};

Look LookAt(const std::string& path, OutputFile::Streams streams) {
  const bool pipes = streams == OutputFile::Streams::kDevicesAndPipes;
  Look look;
  const auto refuse = [&](const std::string& why) {
    look.place = Place::kRefused;
    look.refusal = why;
    return look;
  };
  if (path.empty()) return refuse("no output path given");
  if (path == "-") {
    if (!pipes) return refuse("cannot write to standard output here: give a file");
    look.place = Place::kStandardOutput;
    return look;
  }
  if (lstat(path.c_str(), &look.info) != 0) return look;  // nothing there: the open says why if it fails
  if (S_ISLNK(look.info.st_mode)) {
    struct stat target{};
    if (stat(path.c_str(), &target) != 0) return look;  // dangling: replaced
    if (IsStandardOutput(target)) {
      look.place = Place::kStandardOutput;
      return look;
    }
    if (S_ISREG(target.st_mode)) {
      look.place = Place::kLinkToRegular;
      return look;
    }
    return refuse("cannot write " + path + ": it is a symbolic link to " + Kind(target.st_mode) +
                  "; name the device or FIFO itself");
  }
  if (S_ISREG(look.info.st_mode)) {
    look.place = Place::kRegular;
    return look;
  }
  if (S_ISCHR(look.info.st_mode) || (S_ISFIFO(look.info.st_mode) && pipes)) {
    look.place = IsStandardOutput(look.info) ? Place::kStandardOutput : Place::kStream;
    return look;
  }
  return refuse("cannot write " + path + ": it is " + Kind(look.info.st_mode) + ", not a regular file");
}

}  // namespace

std::string OutputFile::Refusal(const std::string& path, Streams streams) { return LookAt(path, streams).refusal; }

bool OutputFile::NamesStandardOutput(const std::string& path) {
  return LookAt(path, Streams::kDevicesAndPipes).place == Place::kStandardOutput;
}

OutputFile::OutputFile(std::string path, mode_t mode, Streams streams) : path_(std::move(path)) {
  const Look look = LookAt(path_, streams);
  switch (look.place) {
    case Place::kRefused:
      error_ = look.refusal;
      return;
    case Place::kStandardOutput:
      fd_ = STDOUT_FILENO;
      stream_ = standard_output_ = true;
      return;
    case Place::kStream: {
      // Non-blocking, so that a FIFO without a reader is refused (ENXIO)
      // instead of waiting for one; never through a symlink put in its place
      // since the look.
      fd_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) {
        error_ = "cannot write " + path_ + ": " +
                 (errno == ENXIO   ? std::string("no program reads the FIFO")
                  : errno == ELOOP ? std::string("it changed while being opened")
                                   : std::strerror(errno));
        return;
      }
      struct stat opened{};
      if (fstat(fd_, &opened) != 0 || !SameFile(opened, look.info)) {
        // It changed between the look and the open: write nothing into it.
        close(fd_);
        fd_ = -1;
        error_ = "cannot write " + path_ + ": it changed while being opened";
        return;
      }
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      stream_ = true;
      return;
    }
    case Place::kNew:
    case Place::kRegular:
    case Place::kLinkToRegular:
      break;
  }
  // A new file beside the path, never one that is there already and never
  // through a symlink planted in its place.
  temp_ = path_ + ".part" + std::to_string(getpid());
  fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    temp_.clear();
    return;
  }
  if (look.place == Place::kRegular) {
    // The file that is replaced keeps its mode, and its owner where this
    // process may give it.
    [[maybe_unused]] const int owned = fchown(fd_, look.info.st_uid, look.info.st_gid);
    fchmod(fd_, look.info.st_mode & 0777);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
  Discard();
}

void OutputFile::Discard() noexcept {
  if (!done_ && !temp_.empty()) unlink(temp_.c_str());
}

void OutputFile::Fail(const std::string& why) {
  error_ = "cannot write " + (path_ == "-" ? std::string("standard output") : path_) + ": " + why;
  Discard();
  done_ = true;
}

bool OutputFile::Commit(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || done_) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(std::strerror(n < 0 ? errno : EIO));
      return false;
    }
    written += std::size_t(n);
  }
  if (stream_) {
    done_ = true;
    return true;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || rename(temp_.c_str(), path_.c_str()) != 0) {
    Fail(std::strerror(errno));
    return false;
  }
  done_ = true;
  return true;
}

}  // namespace tavor::tools
