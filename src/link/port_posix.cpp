// The serial backend for Linux and other POSIX systems: termios and poll.
//
// Port n opens the path in the environment variable TAVOR32_COMn when it is
// set (read at each open), otherwise /dev/ttyS<n-1>. Every wait runs against a
// deadline on the monotonic clock. There is no wait cursor on these systems,
// so showing it does nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "link/port.h"

namespace tavor32::port {

namespace {

// What the backend keeps of the open port: the line settings read last and
// the read time-out applied last. One port is open at a time per process.
struct PosixPortState {
  termios LineSettings;
  std::uint32_t ReadTimeoutMs;
  std::uint32_t Baud;
};
PosixPortState state;

// A write may take the line time of its bytes twice over, plus this much,
// before it counts as failed: writes wait for the line, never forever.
constexpr std::int64_t kWriteSlackNs = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

int Descriptor(Handle port) { return static_cast<int>(port - 1); }

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec ToTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

enum class Ready { kReady, kHangUp, kTimedOut, kError };

// Waits until `fd` is ready for `events` or the deadline passes.
Ready PollUntil(int fd, short events, std::int64_t deadline_ns) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const timespec remaining = ToTimespec(deadline_ns - NowNs());
    const int ready = ppoll(&entry, 1, &remaining, nullptr);
    if (ready > 0) {
      // A hung-up terminal also reports POLLIN; the hang-up comes first.
      if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) return Ready::kHangUp;
      return Ready::kReady;
    }
    if (ready == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kError;
  }
}

speed_t SpeedFor(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

}  // namespace

Handle Open(int number) {
  char variable[] = "TAVOR32_COM0";
  variable[sizeof variable - 2] = static_cast<char>('0' + number);
  char fallback[] = "/dev/ttyS0";
  fallback[sizeof fallback - 2] = static_cast<char>('0' + number - 1);
  const char* configured = std::getenv(variable);
  const char* path = (configured != nullptr && configured[0] != '\0') ? configured : fallback;

  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kNoPort;
  // Only a terminal device is a serial port: anything else (a regular file,
  // a directory, a pipe) is refused before a byte could be written to it.
  // flock holds against every other opener, root included; TIOCEXCL keeps
  // other users from opening the device at all while it is ours.
  if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kNoPort;
  }
  ioctl(fd, TIOCEXCL);
  state = PosixPortState{};
  return static_cast<Handle>(fd) + 1;
}

bool SetQueueSizes(Handle port, std::uint32_t, std::uint32_t) {
  // The kernel sizes its own tty queues; there is nothing to set, only a
  // port that must still be there.
  return fcntl(Descriptor(port), F_GETFL) != -1;
}

void SetReadTimeout(Handle, std::uint32_t milliseconds) { state.ReadTimeoutMs = milliseconds; }

bool LoadLineSettings(Handle port) { return tcgetattr(Descriptor(port), &state.LineSettings) == 0; }

bool StoreLineSettings(Handle port, std::uint32_t baud) {
  const speed_t speed = SpeedFor(baud);
  if (speed == B0) return false;
  termios& settings = state.LineSettings;
  // Binary mode is raw mode: no line editing, echo, signals, CR/NL
  // translation, output processing or XON/XOFF (which would swallow the
  // reply bytes 0x11 and 0x13). Hardware flow control keeps what the port had.
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                             IXON | IXOFF | IXANY | INPCK);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return false;

  const int fd = Descriptor(port);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
  termios applied{};
  if (tcgetattr(fd, &applied) != 0) return false;
  const bool took = cfgetospeed(&applied) == speed && cfgetispeed(&applied) == speed &&
                    (applied.c_cflag & CSIZE) == CS8 && (applied.c_cflag & (PARENB | CSTOPB)) == 0 &&
                    (applied.c_lflag & ICANON) == 0;
  if (took) state.Baud = baud;
  return took;
}

void ShowWaitCursor() {}

void Purge(Handle port) {
  // Only the input side: the output has already drained after each write,
  // and on a pseudo-terminal an output flush would discard a request that
  // the far side has not read yet.
  tcflush(Descriptor(port), TCIFLUSH);
}

bool Write(Handle port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  const int fd = Descriptor(port);
  const std::uint32_t baud = state.Baud != 0 ? state.Baud : 2400;
  const std::int64_t line_ns = static_cast<std::int64_t>(count) * kBitsPerByte * kNsPerSecond / baud;
  const std::int64_t deadline = NowNs() + kWriteSlackNs + 2 * line_ns;

  *written = 0;
  while (*written < count) {
    const ssize_t n = write(fd, bytes + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (PollUntil(fd, POLLOUT, deadline) != Ready::kReady) return false;
  }

  // Wait until the bytes are on the line. The driver's queue is watched
  // against the deadline so that a line held by flow control fails the write
  // instead of hanging it; once it is empty, tcdrain waits out the last
  // characters in the transmitter.
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    const std::int64_t now = NowNs();
    if (now >= deadline) return false;
    std::int64_t wait = static_cast<std::int64_t>(queued) * kBitsPerByte * kNsPerSecond / baud;
    if (wait < kNsPerMs) wait = kNsPerMs;
    if (wait > deadline - now) wait = deadline - now;
    const timespec pause = ToTimespec(wait);
    nanosleep(&pause, nullptr);
  }
  while (tcdrain(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void RenewReceive(Handle) {}

void ArmReceiveCharacter(Handle) {}

CharWait AwaitCharacter(Handle port, std::uint32_t milliseconds) {
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(milliseconds) * kNsPerMs;
  switch (PollUntil(Descriptor(port), POLLIN, deadline)) {
    case Ready::kReady:
    case Ready::kHangUp:  // the read that follows reports the failure
      return CharWait::kArrived;
    case Ready::kTimedOut:
      return CharWait::kTimedOut;
    case Ready::kError:
      break;
  }
  return CharWait::kFailed;
}

ByteRead ReadByte(Handle port, std::uint8_t* out) {
  const int fd = Descriptor(port);
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(state.ReadTimeoutMs) * kNsPerMs;
  // The wait comes first: at line speed the bytes arrive one at a time, so a
  // read tried before it would mostly find nothing and cost a system call
  // per byte. A byte already there ends the wait at once.
  for (;;) {
    switch (PollUntil(fd, POLLIN, deadline)) {
      case Ready::kReady:
        break;
      case Ready::kTimedOut:
        return ByteRead::kNoByte;
      case Ready::kHangUp:
      case Ready::kError:
        return ByteRead::kFailed;
    }
    // With VMIN = VTIME = 0 a terminal answers 0 while no byte is there yet;
    // a device that is gone shows as a hang-up in the next wait.
    const ssize_t n = read(fd, out, 1);
    if (n == 1) return ByteRead::kByte;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return ByteRead::kFailed;
  }
}

void ClearError(Handle) {}

void Pause(std::uint32_t milliseconds) {
  timespec remaining = ToTimespec(static_cast<std::int64_t>(milliseconds) * kNsPerMs);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void Close(Handle port) {
  const int fd = Descriptor(port);
  // The exclusive flag of a pseudo-terminal outlives the descriptor while its
  // master stays open; cleared here, the next opener is not locked out.
  ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace tavor32::port
