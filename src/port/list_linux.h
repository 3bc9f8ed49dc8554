// SPDX-License-Identifier: Apache-2.0
// The Linux lister over a tree of the caller's choosing, for the tests: they
// build a small sysfs and /dev of their own under a folder and list it. The
// library itself lists the machine's own tree ("" below).
#pragma once

#include "port/list.h"

namespace tavor32::port {

// Lists the serial ports of the system whose /sys and /dev are under `root`
// ("" for the machine's own). The names and device nodes in the records are
// the system's own (/dev/ttyUSB0), as seen from inside `root`. False when
// `root`/sys/class/tty cannot be read.
bool ListPortsUnder(const char* root, PortList& list);

}  // namespace tavor32::port
