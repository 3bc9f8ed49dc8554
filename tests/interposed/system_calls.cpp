// SPDX-License-Identifier: Apache-2.0
// The interposed system calls of system_calls.h. Each forwards to the next
// definition (the sanitizer's, then the C library's) found with
// dlsym(RTLD_NEXT).
#undef _FORTIFY_SOURCE  // the checked inline forms of open would clash with these
#include "system_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// What a held output queue reports: more than any request frame.
constexpr int kHeldBytes = 64;

std::mutex g_mutex;
bool g_recording = false;
std::vector<std::string> g_opened;
std::atomic<bool> g_output_held{false};

// The pty master multiplexer, /dev/ptmx: what every pty master's descriptor
// reports as its device.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;
std::mutex g_action_mutex;
std::function<void()> g_device_write_action;  // under g_action_mutex
std::atomic<bool> g_device_write_action_ran{false};

bool IsPtyMaster(int fd) {
  struct stat about {};
  return fstat(fd, &about) == 0 && S_ISCHR(about.st_mode) && major(about.st_rdev) == kPtmxMajor &&
         minor(about.st_rdev) == kPtmxMinor;
}

// The action armed for a write to `fd`, taken out so that it runs only
// once; empty when there is none.
std::function<void()> TakeDeviceWriteAction(int fd) {
  std::lock_guard lock(g_action_mutex);
  if (!g_device_write_action || !IsPtyMaster(fd)) return {};
  return std::exchange(g_device_write_action, {});
}

// A path below /dev/tty: the machine's UARTs (ttyS*, ttyUSB*, ttyACM*, ...),
// its consoles and the controlling terminal. Pseudo-terminals are /dev/pts/N.
bool IsRealTerminal(const char* path) { return path != nullptr && std::strncmp(path, "/dev/tty", 8) == 0; }

// Records `path` when recording; false, with errno EACCES, when it must not
// be opened.
bool MayOpen(const char* path) {
  {
    std::lock_guard lock(g_mutex);
    if (g_recording && path != nullptr) g_opened.emplace_back(path);
  }
  if (IsRealTerminal(path)) {
    errno = EACCES;
    return false;
  }
  return true;
}

mode_t ModeArgument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(arguments, int));
  return 0;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char*, int, ...);
using Ioctl = int (*)(int, unsigned long, ...);
using Write = ssize_t (*)(int, const void*, std::size_t);

int ForwardOpenAt(const char* name, int directory, const char* path, int flags, mode_t mode) {
  if (!MayOpen(path)) return -1;
  const OpenAt next = Next<OpenAt>(name);
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(directory, path, flags, mode);
}

}  // namespace

namespace interposed {

void StartRecordingOpens() {
  std::lock_guard lock(g_mutex);
  g_opened.clear();
  g_recording = true;
}

std::vector<std::string> StopRecordingOpens() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
  return g_opened;
}

void HoldOutput(bool held) { g_output_held.store(held); }

void BeforeNextDeviceWrite(std::function<void()> action) {
  std::lock_guard lock(g_action_mutex);
  g_device_write_action_ran.store(false);
  g_device_write_action = std::move(action);
}

bool DeviceWriteActionRan() { return g_device_write_action_ran.load(); }

bool InPlace() {
  return dlsym(RTLD_DEFAULT, "open") == reinterpret_cast<void*>(&open) &&
         dlsym(RTLD_DEFAULT, "openat") == reinterpret_cast<void*>(&openat) &&
         dlsym(RTLD_DEFAULT, "ioctl") == reinterpret_cast<void*>(&ioctl) &&
         dlsym(RTLD_DEFAULT, "write") == reinterpret_cast<void*>(&write);
}

}  // namespace interposed

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return ForwardOpenAt("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return ForwardOpenAt("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return ForwardOpenAt("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeArgument(flags, arguments);
  va_end(arguments);
  return ForwardOpenAt("openat64", directory, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCOUTQ && g_output_held.load() && isatty(fd)) {
    *static_cast<int*>(argument) = kHeldBytes;
    return 0;
  }
  const Ioctl next = Next<Ioctl>("ioctl");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, argument);
}

ssize_t write(int fd, const void* bytes, std::size_t count) {
  if (const std::function<void()> action = TakeDeviceWriteAction(fd)) {
    action();
    g_device_write_action_ran.store(true);
  }
  const Write next = Next<Write>("write");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, bytes, count);
}

}  // extern "C"
