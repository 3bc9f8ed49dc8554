// SPDX-License-Identifier: Apache-2.0
// tavor-spy: sits between an application and a real reader. It opens the
// reader's serial device, offers the application a pseudo-terminal instead,
// relays every byte both ways unchanged, gives the device the line settings
// the application sets on the pseudo-terminal, and prints the traffic
// decoded, with timestamps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pty_link.h"
#include "tavor32.h"
#include "trace_decode.h"

namespace {

using tavor::trace::Decoder;
using tavor::trace::Direction;

enum ExitCode : int {
  kExitOk = 0,         // stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT
  kExitInternal = 1,   // the pseudo-terminal could not be made
  kExitUsage = 2,
  kExitOpen = 3,       // the device could not be opened or configured
  kExitDeviceGone = 4, // the device hung up or failed while relaying
};

constexpr const char* kUsage =
    "usage: tavor-spy [--link PATH] [--show-passwords] DEVICE\n"
    "       tavor-spy --version\n"
    "\n"
    "Opens the reader's serial DEVICE (e.g. /dev/ttyUSB0), prints the path of a\n"
    "pseudo-terminal on the first line of standard output, and relays every byte\n"
    "between the two unchanged while printing the traffic decoded, one line per\n"
    "request or reply. The device follows the line settings (speed, data bits,\n"
    "parity, stop bits) that the application sets on the pseudo-terminal. Point\n"
    "the application at the pseudo-terminal, e.g. TAVOR32_COM1=/dev/pts/N.\n"
    "\n"
    "  --link PATH        also make the symlink PATH to the pseudo-terminal\n"
    "  --show-passwords   show password bytes in the trace (hidden by default)\n"
    "\n"
    "Stops on SIGINT, SIGTERM or SIGHUP (exit 0). Exit codes: 2 usage, 3 the\n"
    "device could not be opened, 4 the device hung up, 1 the pseudo-terminal could\n"
    "not be made.\n";

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// An application that does not read within this long loses what the device
// sends meanwhile, instead of holding the spy.
constexpr auto kApplicationWriteLimit = std::chrono::milliseconds(200);
// A unit still incomplete after this much silence is shown as it is: longer
// than the reader's own 1 s wait for a reply.
constexpr auto kIdleFlush = std::chrono::milliseconds(1500);
// The trace may fall this far behind before lines are dropped, and is given
// this long to get out when the spy stops.
constexpr std::size_t kTraceQueueBytes = 4 << 20;
constexpr auto kTraceDrainLimit = std::chrono::milliseconds(500);

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct LineSettings {
  speed_t speed = B0;
  tcflag_t cflag_bits = 0;  // CSIZE, CSTOPB, PARENB, PARODD, CRTSCTS
  bool operator==(const LineSettings&) const = default;
};

constexpr tcflag_t kMirroredFlags = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;

long SpeedValue(speed_t speed) {
  switch (speed) {
    case B300: return 300;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return -1;
  }
}

std::string Describe(const LineSettings& line) {
  const tcflag_t size = line.cflag_bits & CSIZE;
  const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
  const char parity = (line.cflag_bits & PARENB) ? ((line.cflag_bits & PARODD) ? 'O' : 'E') : 'N';
  std::string text = std::to_string(SpeedValue(line.speed)) + " baud " + std::to_string(bits) + parity +
                     ((line.cflag_bits & CSTOPB) ? "2" : "1");
  if (line.cflag_bits & CRTSCTS) text += " RTS/CTS";
  return text;
}

// The trace goes to standard output from a thread of its own, through a
// bounded queue: a reader of the trace that stalls (a full pipe, a paused
// terminal) never holds up the relay or a stop signal. What does not fit
// the queue is dropped, and the count is shown once there is room again.
class TraceOutput {
 public:
  TraceOutput() {
    // Started with the stop signals blocked, so that they reach the relay.
    sigset_t signals, previous;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    writer_ = std::thread([this] { Write(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~TraceOutput() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  void Line(std::string line) {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + line.size() > kTraceQueueBytes) {
      ++dropped_;
      return;
    }
    if (dropped_ != 0) {
      const std::string note =
          "-- " + std::to_string(dropped_) + " trace lines dropped: standard output did not take them";
      dropped_ = 0;
      queued_bytes_ += note.size() + 1;
      queue_.push_back(note + "\n");
    }
    queued_bytes_ += line.size() + 1;
    queue_.push_back(std::move(line) + "\n");
    changed_.notify_all();
  }
  // Waits up to `limit` until everything queued has been written; false
  // when standard output would not take it.
  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return (queue_.empty() && !writing_) || failed_; }) && !failed_;
  }

 private:
  void Write() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      std::size_t done = 0;
      bool failed = false;
      while (done < line.size() && !failed) {
        const ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n > 0) {
          done += std::size_t(n);
        } else if (n < 0 && errno != EINTR) {
          failed = true;  // nobody reads it any more: the rest is dropped
        }
      }
      lock.lock();
      writing_ = false;
      queued_bytes_ -= line.size();
      if (failed) {
        failed_ = true;
        queue_.clear();
        queued_bytes_ = 0;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  bool ending_ = false;
  std::thread writer_;
};

TraceOutput* g_trace = nullptr;

void Print(const std::string& line) { g_trace->Line(line); }

void PrintEvents(const std::vector<tavor::trace::Event>& events) {
  for (const auto& event : events) Print(tavor::trace::Format(event));
}

// Writes what `fd` takes within `limit`, and stops early when the spy is
// asked to stop: a side that does not take bytes (an application that does
// not read, a device held by flow control) must not hold the spy. Returns how
// many bytes went, or -1 when the write failed.
long WriteWithin(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < size && g_stop == 0) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLOUT, 0};
    poll(&waiting, 1, int(std::min<long>(left.count(), kPollInterval.count())));
  }
  return long(done);
}

void Note(const std::string& text) {
  Print(tavor::trace::FormatTime(std::chrono::system_clock::now()) + " -- " + text);
}

// Raw binary mode: what the reader's protocol needs on both sides.
void MakeRaw(termios& settings) {
  cfmakeraw(&settings);
  settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
}

class Spy {
 public:
  ~Spy() {
    if (!link_.empty()) tavor32::sim::RemovePtyLink(link_, path_);
    if (device_ >= 0) {
      if (set_exclusive_) ioctl(device_, TIOCNXCL);
      close(device_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  int OpenDevice(const std::string& path) {
    device_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_ < 0) {
      const int error = errno;
      std::string cause = std::strerror(error);
      if (error == EACCES) {
        cause += ": add your user to the device's group, usually 'dialout' (sudo usermod -aG dialout $USER), "
                 "then log in again";
      } else if (error == ENOENT) {
        cause += ": is the reader (or its USB adapter) plugged in?";
      }
      std::fprintf(stderr, "tavor-spy: cannot open %s: %s\n", path.c_str(), cause.c_str());
      return kExitOpen;
    }
    // Exclusive, as the library holds a port: nothing else may talk to the
    // reader in the middle of the application's exchanges. The lock comes
    // first, so that a port another program holds is left exactly as it is;
    // the exclusive flag is cleared at the end only if this spy set it.
    if (flock(device_, LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "tavor-spy: %s is held by another program\n", path.c_str());
      return kExitOpen;
    }
    int exclusive = 0;
    if (ioctl(device_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
      if (ioctl(device_, TIOCEXCL) != 0) {
        std::fprintf(stderr, "tavor-spy: %s is not a serial device: %s\n", path.c_str(), std::strerror(errno));
        return kExitOpen;
      }
      set_exclusive_ = true;
    }
    termios settings{};
    if (tcgetattr(device_, &settings) != 0) {
      std::fprintf(stderr, "tavor-spy: %s is not a serial device: %s\n", path.c_str(), std::strerror(errno));
      return kExitOpen;
    }
    MakeRaw(settings);
    cfsetispeed(&settings, B2400);
    cfsetospeed(&settings, B2400);
    if (tcsetattr(device_, TCSANOW, &settings) != 0) {
      std::fprintf(stderr, "tavor-spy: cannot configure %s: %s\n", path.c_str(), std::strerror(errno));
      return kExitOpen;
    }
    return kExitOk;
  }

  int OpenTerminal(const std::string& link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      std::fprintf(stderr, "tavor-spy: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
      return kExitInternal;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) return kExitInternal;
    path_ = name;
    // Holding the slave open keeps the master readable while no application
    // has it open, and lets the spy put it in raw mode before the first
    // application arrives: in the default cooked mode the line discipline
    // would echo the device's bytes back to the device.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave_ < 0 || tcgetattr(slave_, &settings) != 0) {
      std::fprintf(stderr, "tavor-spy: cannot set up %s: %s\n", path_.c_str(), std::strerror(errno));
      return kExitInternal;
    }
    MakeRaw(settings);
    cfsetispeed(&settings, B2400);
    cfsetospeed(&settings, B2400);
    tcsetattr(slave_, TCSANOW, &settings);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (!link.empty()) {
      try {
        tavor32::sim::MakePtyLink(link, path_);
      } catch (const std::system_error& error) {
        std::fprintf(stderr, "tavor-spy: %s\n", error.what());
        return kExitUsage;
      }
      link_ = link;
    }
    return kExitOk;
  }

  const std::string& Path() const { return path_; }

  // The application's settings on the pseudo-terminal, given to the device
  // when they change. A pty master reports the slave's settings.
  bool FollowLineSettings() {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) return true;
    const LineSettings wanted{cfgetospeed(&settings), settings.c_cflag & kMirroredFlags};
    if (applied_ && wanted == *applied_) return true;
    termios device{};
    if (tcgetattr(device_, &device) != 0) return false;
    cfsetispeed(&device, wanted.speed);
    cfsetospeed(&device, wanted.speed);
    device.c_cflag = (device.c_cflag & ~kMirroredFlags) | wanted.cflag_bits;
    if (tcsetattr(device_, TCSANOW, &device) != 0) {
      std::fprintf(stderr, "tavor-spy: the device refused %s: %s\n", Describe(wanted).c_str(), std::strerror(errno));
    }
    applied_ = wanted;
    Print("line: " + Describe(wanted));
    return true;
  }

  int Relay(Decoder& decoder) {
    std::uint8_t buffer[4096];
    auto last_traffic = std::chrono::steady_clock::now();
    while (g_stop == 0) {
      FollowLineSettings();
      pollfd fds[2] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}};
      const int ready = poll(fds, 2, int(kPollInterval.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return kExitInternal;
      }
      const auto now = std::chrono::steady_clock::now();
      if (ready == 0) {
        if (decoder.Pending() && now - last_traffic >= kIdleFlush) PrintEvents(decoder.Flush());
        continue;
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          // The request goes out at the speed the application set just before it.
          FollowLineSettings();
          const long sent = WriteWithin(device_, buffer, std::size_t(n), DeviceWriteLimit(std::size_t(n)));
          if (sent < 0) return DeviceGone(decoder, std::strerror(errno));
          PrintEvents(decoder.Feed(Direction::kToDevice, {buffer, std::size_t(sent)}));
          if (sent < n) Note("dropped " + std::to_string(n - sent) + " bytes for the device: it did not take them");
          last_traffic = now;
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = read(device_, buffer, sizeof buffer);
        if (n == 0) return DeviceGone(decoder, "end of file");
        if (n < 0 && errno != EAGAIN && errno != EINTR) return DeviceGone(decoder, std::strerror(errno));
        if (n > 0) {
          // The trace shows what the device sent, delivered or not.
          const long delivered = WriteWithin(master_, buffer, std::size_t(n), kApplicationWriteLimit);
          PrintEvents(decoder.Feed(Direction::kFromDevice, {buffer, std::size_t(n)}));
          if (delivered < n) {
            Note("dropped " + std::to_string(n - std::max(delivered, 0L)) +
                 " bytes from the device: the application did not read them");
          }
          last_traffic = now;
        }
      } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        return DeviceGone(decoder, "hang-up");
      }
    }
    PrintEvents(decoder.Flush());
    return kExitOk;
  }

 private:
  // The device takes bytes at its line speed: twice their line time, and a
  // second more.
  std::chrono::milliseconds DeviceWriteLimit(std::size_t count) const {
    const long baud = applied_ ? SpeedValue(applied_->speed) : 2400;
    return std::chrono::milliseconds(1000 + long(count) * 10 * 2 * 1000 / (baud > 0 ? baud : 2400));
  }

  int DeviceGone(Decoder& decoder, const std::string& why) {
    PrintEvents(decoder.Flush());
    std::fprintf(stderr, "tavor-spy: the device went away (%s)\n", why.c_str());
    return kExitDeviceGone;
  }

  int device_ = -1, master_ = -1, slave_ = -1;
  bool set_exclusive_ = false;
  std::string path_, link_;
  std::optional<LineSettings> applied_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string link, device;
  tavor::trace::DecoderOptions decoder_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("tavor-spy %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);
      return kExitOk;
    }
    if (arg == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else if (arg == "--show-passwords") {
      decoder_options.show_passwords = true;
    } else if (!arg.empty() && arg[0] != '-' && device.empty()) {
      device = arg;
    } else {
      std::fprintf(stderr, "tavor-spy: unexpected argument '%s'\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    }
  }
  if (device.empty()) {
    std::fprintf(stderr, "tavor-spy: no DEVICE given\n%s", kUsage);
    return kExitUsage;
  }

  struct sigaction stop{};
  stop.sa_handler = OnStop;
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(number, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TraceOutput trace;
  g_trace = &trace;
  int code = kExitOk;
  {
    Spy spy;
    code = spy.OpenDevice(device);
    if (code == kExitOk) code = spy.OpenTerminal(link);
    if (code == kExitOk) {
      Print(spy.Path());
      Decoder decoder(decoder_options);
      code = spy.Relay(decoder);
    }
  }
  // The device and the link are released; a trace that standard output will
  // not take does not keep the spy.
  if (!trace.Drain(kTraceDrainLimit)) std::_Exit(code);
  return code;
}
