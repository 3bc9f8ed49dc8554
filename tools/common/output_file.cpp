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

bool SameFile(int fd, const struct stat& info) {
  struct stat other{};
  return fstat(fd, &other) == 0 && other.st_dev == info.st_dev && other.st_ino == info.st_ino;
}

}  // namespace

std::string OutputFile::Refusal(const std::string& path, Streams streams) {
  const bool pipes = streams == Streams::kDevicesAndPipes;
  if (path.empty()) return "no output path given";
  if (path == "-") return pipes ? "" : "cannot write to standard output here: give a file";
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) return "";
  if (S_ISFIFO(info.st_mode) && pipes) return "";
  return "cannot write " + path + ": it is " + Kind(info.st_mode) + ", not a regular file";
}

OutputFile::OutputFile(std::string path, mode_t mode, Streams streams) : path_(std::move(path)) {
  error_ = Refusal(path_, streams);
  if (!error_.empty()) return;
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    stream_ = standard_output_ = true;
    return;
  }
  struct stat info{};
  if (stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Non-blocking, so that a FIFO without a reader is refused (ENXIO)
    // instead of waiting for one.
    fd_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "cannot write " + path_ + ": " +
               (errno == ENXIO ? std::string("no program reads the FIFO") : std::strerror(errno));
      return;
    }
    struct stat opened{};
    if (fstat(fd_, &opened) != 0 || S_ISREG(opened.st_mode)) {
      // It changed between the look and the open: write nothing into it.
      close(fd_);
      fd_ = -1;
      error_ = "cannot write " + path_ + ": it changed while being opened";
      return;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    stream_ = true;
    standard_output_ = SameFile(STDOUT_FILENO, info);
    return;
  }
  // A regular file or nothing yet: a new file beside it, never one that is
  // there already and never through a symlink planted in its place.
  temp_ = path_ + ".part" + std::to_string(getpid());
  fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    temp_.clear();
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
