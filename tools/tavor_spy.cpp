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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tavor32.h"
#include "trace_decode.h"

namespace {

using tavor::trace::Decoder;
using tavor::trace::Direction;

enum ExitCode : int {
  kExitOk = 0,         // stopped by SIGINT or SIGTERM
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
    "Stops on SIGINT or SIGTERM (exit 0). Exit codes: 2 usage, 3 the device could\n"
    "not be opened, 4 the device hung up, 1 the pseudo-terminal could not be made.\n";

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A unit still incomplete after this much silence is shown as it is: longer
// than the reader's own 1 s wait for a reply.
constexpr auto kIdleFlush = std::chrono::milliseconds(1500);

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

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void PrintEvents(const std::vector<tavor::trace::Event>& events) {
  for (const auto& event : events) Print(tavor::trace::Format(event));
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      poll(&waiting, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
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
    if (!link_.empty()) unlink(link_.c_str());
    if (device_ >= 0) {
      ioctl(device_, TIOCNXCL);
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
    // reader in the middle of the application's exchanges.
    if (ioctl(device_, TIOCEXCL) != 0 || flock(device_, LOCK_EX | LOCK_NB) != 0) {
      std::fprintf(stderr, "tavor-spy: %s is held by another program\n", path.c_str());
      return kExitOpen;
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
      struct stat existing{};
      if (lstat(link.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
          std::fprintf(stderr, "tavor-spy: %s exists and is not a symlink; not replacing it\n", link.c_str());
          return kExitUsage;
        }
        unlink(link.c_str());
      }
      if (symlink(path_.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "tavor-spy: cannot make the symlink %s: %s\n", link.c_str(), std::strerror(errno));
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
          if (!WriteAll(device_, buffer, std::size_t(n))) return DeviceGone(decoder, std::strerror(errno));
          PrintEvents(decoder.Feed(Direction::kToDevice, {buffer, std::size_t(n)}));
          last_traffic = now;
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = read(device_, buffer, sizeof buffer);
        if (n == 0) return DeviceGone(decoder, "end of file");
        if (n < 0 && errno != EAGAIN && errno != EINTR) return DeviceGone(decoder, std::strerror(errno));
        if (n > 0) {
          WriteAll(master_, buffer, std::size_t(n));
          PrintEvents(decoder.Feed(Direction::kFromDevice, {buffer, std::size_t(n)}));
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
  int DeviceGone(Decoder& decoder, const std::string& why) {
    PrintEvents(decoder.Flush());
    std::fprintf(stderr, "tavor-spy: the device went away (%s)\n", why.c_str());
    return kExitDeviceGone;
  }

  int device_ = -1, master_ = -1, slave_ = -1;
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
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Spy spy;
  if (int code = spy.OpenDevice(device); code != kExitOk) return code;
  if (int code = spy.OpenTerminal(link); code != kExitOk) return code;
  Print(spy.Path());
  Decoder decoder(decoder_options);
  return spy.Relay(decoder);
}
