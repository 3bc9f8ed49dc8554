// What a probe keeps of a POSIX serial port. The line settings belong to the
// terminal, not to a descriptor, so a descriptor of the probe's own, opened
// before the port and closed after it, reads them first and writes them back
// at the end. It also tells whether another program holds the terminal
// exclusively: root may open such a terminal all the same, but the probe
// leaves it alone, since its close would take the other program's hold away.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "port/probe.h"

namespace tavor32::port {

namespace {

struct PosixKept {
  int fd;
  termios LineSettings;
};

}  // namespace

bool BeforeProbeOpen(Kept& kept, const char* name) {
  // Only a device path: the legacy names and the network ports are not
  // probed.
  if (name[0] != '/') return false;
  const int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int exclusive = 0;
  termios settings{};
  if (!isatty(fd) || (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) || tcgetattr(fd, &settings) != 0) {
    close(fd);
    return false;
  }
  new (kept.state) PosixKept{fd, settings};
  return true;
}

bool AfterProbeOpen(Kept&, Port&) { return true; }

void PutBack(Kept& kept, Port& port) {
  PosixKept& state = KeptOf<PosixKept>(kept);
  // Only a probe that got the port has changed its settings. One that did
  // not (another opener came first, another probe among them) writes
  // nothing: it would undo the settings of the one that holds the port.
  if (port.backend != nullptr) tcsetattr(state.fd, TCSANOW, &state.LineSettings);
  close(state.fd);
  state.~PosixKept();
}

}  // namespace tavor32::port
