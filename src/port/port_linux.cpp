// SPDX-License-Identifier: Apache-2.0
// The serial backend for Linux: termios, ppoll, and the reader's cancel
// eventfd in every wait.
//
// Legacy port n opens the path in the environment variable TAVOR32_COMn when
// it is set (read at each open; an empty value is refused, never replaced by
// a default), otherwise /dev/ttyS<n-1>. A reader opened by name takes "COM1"
// to "COM4" the same way, or an absolute device path. Every wait runs against
// a deadline on the monotonic clock and watches the reader's cancel signal.
// There is no wait cursor on these systems, so showing it does nothing.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "port/line_time.h"
#include "port/linux_open_errors.h"
#include "port/port.h"
#include "port/read_ahead.h"

namespace tavor32::port {

namespace {

struct LinuxPortState {
  int fd;
  termios line_settings;
  std::uint32_t read_timeout_ms;
  std::uint32_t baud;
  // Bytes that have already arrived are taken in one read and served from
  // here; a purge empties it with the driver's queue.
  ReadAhead read_ahead;
};

// A write may take the line time of its bytes twice over, plus this much,
// before it counts as failed: writes wait for the line, never forever.
constexpr std::int64_t kWriteSlackNs = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr int kLegacyPorts = 4;

LinuxPortState& State(Port& port) { return StateOf<LinuxPortState>(port); }

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec ToTimespec(std::int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

enum class Ready { kReady, kHangUp, kTimedOut, kError, kCancelled };

// Waits until `fd` is ready for `events` (no events: only the cancel signal
// and the clock), the deadline passes, or the call is cancelled.
Ready PollUntil(Port& port, int fd, short events, std::int64_t deadline_ns) {
  sync::Cancel* cancel = port.cancel;
  const int cancel_fd = cancel != nullptr ? static_cast<int>(cancel->signal.load(std::memory_order_acquire)) : -1;
  for (;;) {
    if (cancel != nullptr && cancel->Requested()) return Ready::kCancelled;
    pollfd entries[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const timespec remaining = ToTimespec(deadline_ns - NowNs());
    const int ready = ppoll(entries, 2, &remaining, nullptr);
    if (ready > 0) {
      if (entries[1].revents & POLLIN) {
        if (sync::ClearStaleCancel(*cancel)) return Ready::kCancelled;
      }
      // A hung-up terminal also reports POLLIN; the hang-up comes first.
      if (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Ready::kHangUp;
      if (entries[0].revents & events) return Ready::kReady;
      continue;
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

// A terminal that has hung up, or whose adapter was removed, answers EIO.
bool DeviceGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

bool SetQueueSizes(Port& port, std::uint32_t, std::uint32_t, OpenFailure& why) {
  // The kernel sizes its own tty queues; there is nothing to set, only a
  // port that must still be there.
  if (fcntl(State(port).fd, F_GETFL) != -1) return true;
  why.Fail(OpenReason::kSetup, OpenStage::kQueueSizes, errno);
  return false;
}

void SetReadTimeout(Port& port, std::uint32_t milliseconds) { State(port).read_timeout_ms = milliseconds; }

bool LoadLineSettings(Port& port, OpenFailure& why) {
  if (tcgetattr(State(port).fd, &State(port).line_settings) == 0) return true;
  why.Fail(OpenReason::kSetup, OpenStage::kReadSettings, errno);
  return false;
}

bool StoreLineSettings(Port& port, std::uint32_t baud, OpenFailure& why) {
  const speed_t speed = SpeedFor(baud);
  if (speed == B0) {
    why.Fail(OpenReason::kSetup, OpenStage::kWriteSettings, EINVAL);
    return false;
  }
  LinuxPortState& state = State(port);
  termios& settings = state.line_settings;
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
  termios applied{};
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0 ||
      tcsetattr(state.fd, TCSANOW, &settings) != 0 || tcgetattr(state.fd, &applied) != 0) {
    why.Fail(OpenReason::kSetup, OpenStage::kWriteSettings, errno);
    return false;
  }
  const bool took = cfgetospeed(&applied) == speed && cfgetispeed(&applied) == speed &&
                    (applied.c_cflag & CSIZE) == CS8 && (applied.c_cflag & (PARENB | CSTOPB)) == 0 &&
                    (applied.c_lflag & ICANON) == 0;
  if (!took) {
    why.Fail(OpenReason::kSetup, OpenStage::kWriteSettings, 0);
    why.SetDetail("the port did not take them");
    return false;
  }
  state.baud = baud;
  return true;
}

void Purge(Port& port) {
  LinuxPortState& state = State(port);
  state.read_ahead.Forget();
  // Only the input side: the output has already drained after each write,
  // and on a pseudo-terminal an output flush would discard a request that
  // the far side has not read yet.
  tcflush(state.fd, TCIFLUSH);
}

void PrepareReceive(Port& port, std::uint32_t read_timeout_ms) {
  Purge(port);
  SetReadTimeout(port, read_timeout_ms);
}

Transfer Write(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  LinuxPortState& state = State(port);
  const int fd = state.fd;
  const std::uint32_t baud = state.baud;
  const std::int64_t line_ns = LineTimeNs(count, baud);
  const std::int64_t deadline = NowNs() + kWriteSlackNs + 2 * line_ns;

  *written = 0;
  while (*written < count) {
    const ssize_t n = write(fd, bytes + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && DeviceGone(errno)) return Transfer::kGone;
    if (n < 0 && errno != EAGAIN) return Transfer::kFailed;
    switch (PollUntil(port, fd, POLLOUT, deadline)) {
      case Ready::kReady: continue;
      case Ready::kHangUp: return Transfer::kGone;
      case Ready::kCancelled: return Transfer::kCancelled;
      case Ready::kTimedOut:
      case Ready::kError: return Transfer::kFailed;
    }
  }

  // Wait until the bytes are on the line. The driver's queue is watched
  // against the deadline so that a line held by flow control fails the write
  // instead of hanging it; once it is empty, tcdrain waits out the last
  // characters in the transmitter.
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    const std::int64_t now = NowNs();
    if (now >= deadline) return Transfer::kFailed;
    std::int64_t wait = LineTimeNs(static_cast<std::size_t>(queued), baud);
    if (wait < kNsPerMs) wait = kNsPerMs;
    if (wait > deadline - now) wait = deadline - now;
    if (PollUntil(port, -1, 0, now + wait) == Ready::kCancelled) return Transfer::kCancelled;
  }
  while (tcdrain(fd) != 0) {
    if (DeviceGone(errno)) return Transfer::kGone;
    if (errno != EINTR) return Transfer::kFailed;
  }
  return Transfer::kDone;
}

// Takes whatever has arrived, without waiting: the count read, 0 for none,
// or -1 with errno set. `gathered`: read after a sleep of the gathering, not
// as soon as a wait woke for the bytes.
ssize_t TakeArrived(LinuxPortState& state, bool gathered = false) {
  std::size_t room = 0;
  std::uint8_t* into = state.read_ahead.Room(&room);
  const ssize_t n = read(state.fd, into, room);
  if (n <= 0) return n;
  const auto taken = static_cast<std::size_t>(n);
  if (gathered) {
    state.read_ahead.TookGathered(taken, taken < room, NowNs(), state.baud);
  } else {
    state.read_ahead.Took(taken, taken < room, NowNs());
  }
  return n;
}

CharWait AwaitCharacter(Port& port, std::uint32_t milliseconds) {
  LinuxPortState& state = State(port);
  if (state.read_ahead.Holds()) return CharWait::kArrived;
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(milliseconds) * kNsPerMs;
  switch (PollUntil(port, state.fd, POLLIN, deadline)) {
    case Ready::kReady:
      // Taken at once: the first byte read is served from here, without a
      // wait of its own. A read that fails leaves it to that byte read.
      TakeArrived(state);
      return CharWait::kArrived;
    case Ready::kHangUp: return CharWait::kGone;
    case Ready::kTimedOut: return CharWait::kTimedOut;
    case Ready::kCancelled: return CharWait::kCancelled;
    case Ready::kError: break;
  }
  return CharWait::kFailed;
}

// Within a run of bytes that the line delivers back to back, sleeps until
// all but the run's last byte should be there (see RunGatheredAtNs) and
// takes them in one read. Bytes that may be there already are taken at once
// (ReadAhead::MayHaveMore; otherwise the read is saved). Returns the bytes
// taken; one that comes later than the line's time is waited for as usual,
// within the same read time-out.
ssize_t GatherRun(Port& port, LinuxPortState& state, std::int64_t deadline_ns) {
  if (state.read_ahead.MayHaveMore(NowNs(), state.baud)) {
    const ssize_t arrived = TakeArrived(state);
    if (arrived != 0) return arrived;
  }
  std::int64_t rest_due = state.read_ahead.GatherAtNs(state.baud);
  if (rest_due > deadline_ns) rest_due = deadline_ns;
  if (rest_due <= NowNs()) return 0;
  // A hang-up or a cancel ends the sleep early; the wait that follows tells.
  if (PollUntil(port, state.fd, 0, rest_due) != Ready::kTimedOut) return 0;
  return TakeArrived(state, true);
}

ByteRead Serve(LinuxPortState& state, std::uint8_t* out) {
  *out = state.read_ahead.Serve();
  return ByteRead::kByte;
}

ByteRead ReadByte(Port& port, std::uint8_t* out) {
  LinuxPortState& state = State(port);
  if (state.read_ahead.Holds()) return Serve(state, out);
  const std::int64_t deadline = NowNs() + static_cast<std::int64_t>(state.read_timeout_ms) * kNsPerMs;
  if (state.read_ahead.WorthGathering()) {
    const ssize_t n = GatherRun(port, state, deadline);
    if (n > 0) return Serve(state, out);
    if (n < 0 && DeviceGone(errno)) return ByteRead::kGone;
  }
  // Otherwise the wait comes first: at line speed the bytes arrive one at a
  // time, so a read tried before it would mostly find nothing and cost a
  // system call per byte. A byte already there ends the wait at once.
  for (;;) {
    switch (PollUntil(port, state.fd, POLLIN, deadline)) {
      case Ready::kReady: break;
      case Ready::kTimedOut: return ByteRead::kNoByte;
      case Ready::kHangUp: return ByteRead::kGone;
      case Ready::kCancelled: return ByteRead::kCancelled;
      case Ready::kError: return ByteRead::kFailed;
    }
    // With VMIN = VTIME = 0 a terminal answers 0 while no byte is there yet;
    // a device that is gone shows as a hang-up in the next wait.
    const ssize_t n = TakeArrived(state);
    if (n > 0) return Serve(state, out);
    if (n < 0 && DeviceGone(errno)) return ByteRead::kGone;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return ByteRead::kFailed;
  }
}

void ExpectRun(Port& port, std::size_t count) { State(port).read_ahead.Expect(count); }

void ClearError(Port&) {}

void Close(Port& port) {
  const int fd = State(port).fd;
  // The exclusive flag of a pseudo-terminal outlives the descriptor while its
  // master stays open; cleared here, the next opener is not locked out.
  ioctl(fd, TIOCNXCL);
  close(fd);
  State(port).~LinuxPortState();
}

constexpr Backend kLinuxBackend = {
    .set_queue_sizes = SetQueueSizes,
    .load_line_settings = LoadLineSettings,
    .store_line_settings = StoreLineSettings,
    .purge_for_request = Purge,
    .write = Write,
    .prepare_receive = PrepareReceive,
    .set_read_timeout = SetReadTimeout,
    .await_character = AwaitCharacter,
    .read_byte = ReadByte,
    .expect_run = ExpectRun,
    .clear_error = ClearError,
    .close = Close,
};

// The group that owns `path`, by name, into `name`; false when it cannot be
// told (the path cannot be reached, or the group has no name).
bool OwningGroup(const char* path, char (&name)[OpenFailure::kDetailBytes]) {
  struct stat info{};
  if (stat(path, &info) != 0) return false;
  group entry{};
  group* found = nullptr;
  char records[1024];
  if (getgrgid_r(info.st_gid, &entry, records, sizeof records, &found) != 0 || found == nullptr) return false;
  OpenFailure::SetTextOf(name, found->gr_name);
  return true;
}

bool OpenPath(Port& port, const char* path, OpenFailure& why) {
  why.Trying(path);
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    DescribeOpenError(errno, why);
    return false;
  }
  // Only a terminal device is a serial port: anything else (a regular file,
  // a directory, a pipe) is refused before a byte could be written to it.
  // flock holds against every other opener, root and this process included;
  // TIOCEXCL keeps other users from opening the device at all while it is
  // ours.
  if (!isatty(fd)) {
    why.Fail(OpenReason::kNotSerial, OpenStage::kTerminal, errno);
    close(fd);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    why.Fail(error == EWOULDBLOCK ? OpenReason::kHeld : OpenReason::kSystem, OpenStage::kExclusive, error);
    close(fd);
    return false;
  }
  ioctl(fd, TIOCEXCL);
  LinuxPortState* state = new (port.state) LinuxPortState{};
  state->fd = fd;
  port.backend = &kLinuxBackend;
  port.handle = static_cast<Handle>(fd) + 1;
  return true;
}

// The legacy number of a "COMn" name (1 to 4), or 0.
int LegacyNumber(const char* name) {
  if (strncasecmp(name, "COM", 3) != 0) return 0;
  const char digit = name[3];
  if (digit < '1' || digit > '0' + kLegacyPorts || name[4] != '\0') return 0;
  return digit - '0';
}

}  // namespace

void DescribeOpenError(int error, OpenFailure& why) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      why.Fail(OpenReason::kMissing, OpenStage::kOpen, error);
      return;
    case ENXIO:
    case ENODEV:
      why.Fail(OpenReason::kMissing, OpenStage::kOpen, error);
      why.SetDetail("no device behind it");
      return;
    case EACCES:
    case EPERM:
    case EROFS: {
      why.Fail(OpenReason::kPermission, OpenStage::kOpen, error);
      char group[OpenFailure::kDetailBytes];
      if (OwningGroup(why.tried, group)) why.SetDetail(group);
      return;
    }
    case EBUSY:
      // Held exclusively (TIOCEXCL) by another program.
      why.Fail(OpenReason::kHeld, OpenStage::kOpen, error);
      return;
    case EISDIR:
      why.Fail(OpenReason::kNotSerial, OpenStage::kOpen, error);
      return;
    default:
      why.Fail(OpenReason::kSystem, OpenStage::kOpen, error);
      return;
  }
}

bool OpenNumbered(Port& port, int number, OpenFailure& why) {
  char variable[] = "TAVOR32_COM0";
  variable[sizeof variable - 2] = static_cast<char>('0' + number);
  // A variable that is set is the path, even when it is empty: a user who
  // meant to point the port elsewhere never reaches the machine's own port.
  // It may name a reader behind the network as well.
  if (const char* configured = std::getenv(variable)) {
    if (configured[0] == '\0') {
      why.Set(OpenReason::kName, OpenStage::kVariable, 0, variable);
      return false;
    }
    bool opened = false;
    return OpenNetworkPort(port, configured, &opened, why) ? opened : OpenPath(port, configured, why);
  }
  char fallback[] = "/dev/ttyS0";
  fallback[sizeof fallback - 2] = static_cast<char>('0' + number - 1);
  return OpenPath(port, fallback, why);
}

bool OpenNamed(Port& port, const char* name, OpenFailure& why) {
  if (bool opened = false; OpenNetworkPort(port, name, &opened, why)) return opened;
  if (const int number = LegacyNumber(name)) return OpenNumbered(port, number, why);
  if (name[0] == '/') return OpenPath(port, name, why);
  why.Set(OpenReason::kName, OpenStage::kName, 0, name);
  return false;
}

const char* NamesTaken() { return "COM1 to COM4 (TAVOR32_COMn, else /dev/ttyS<n-1>), an absolute device path"; }

void ShowWaitCursor() {}

std::uint64_t MonotonicMs() { return static_cast<std::uint64_t>(NowNs() / kNsPerMs); }

void Pause(std::uint32_t milliseconds) {
  timespec remaining = ToTimespec(static_cast<std::int64_t>(milliseconds) * kNsPerMs);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace tavor32::port
