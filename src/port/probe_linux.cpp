// SPDX-License-Identifier: Apache-2.0
// What a probe keeps of a Linux serial port. The line settings belong to the
// terminal, not to a descriptor, so a descriptor of the probe's own, opened
// before the port and closed after it, reads them first and writes them back
// at the end. It also tells whether another program holds the terminal
// exclusively: root may open such a terminal all the same, but the probe
// leaves it alone, since its close would take the other program's hold away.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "port/linux_open_errors.h"
#include "port/probe.h"

namespace tavor32::port {

namespace {

struct LinuxKept {
  int fd;
  termios line_settings;
};

}  // namespace

bool BeforeProbeOpen(Kept& kept, const char* name, OpenFailure& why) {
  why.Trying(name);
  // Only a device path: the legacy names and the network ports are not
  // probed.
  if (name[0] != '/') {
    why.Fail(OpenReason::kName, OpenStage::kName, 0);
    why.SetDetail("only a device path is probed");
    return false;
  }
  const int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    DescribeOpenError(errno, why);
    return false;
  }
  int exclusive = 0;
  termios settings{};
  bool fit = false;
  if (!isatty(fd)) {
    why.Fail(OpenReason::kNotSerial, OpenStage::kTerminal, errno);
  } else if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    why.Fail(OpenReason::kHeld, OpenStage::kExclusive, EBUSY);
  } else if (tcgetattr(fd, &settings) != 0) {
    why.Fail(OpenReason::kSetup, OpenStage::kReadSettings, errno);
  } else {
    fit = true;
  }
  if (!fit) {
    close(fd);
    return false;
  }
  new (kept.state) LinuxKept{fd, settings};
  return true;
}

bool AfterProbeOpen(Kept&, Port&, OpenFailure&) { return true; }

void PutBack(Kept& kept, Port& port) {
  LinuxKept& state = KeptOf<LinuxKept>(kept);
  // Only a probe that got the port has changed its settings. One that did
  // not (another opener came first, another probe among them) writes
  // nothing: it would undo the settings of the one that holds the port.
  if (port.backend != nullptr) tcsetattr(state.fd, TCSANOW, &state.line_settings);
  close(state.fd);
  state.~LinuxKept();
}

}  // namespace tavor32::port
