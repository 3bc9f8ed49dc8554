// SPDX-License-Identifier: Apache-2.0
// What a failed open(2) of a device says of the port, for the Linux files
// that open one: the serial backend and the probe's own look at a port.
#pragma once

#include "port/open_failure.h"

namespace tavor32::port {

// Fills in `why` (whose `tried` names the device) for an open that failed
// with errno `error`.
void DescribeOpenError(int error, OpenFailure& why);

}  // namespace tavor32::port
