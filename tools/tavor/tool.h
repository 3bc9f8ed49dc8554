// SPDX-License-Identifier: Apache-2.0
// tavor as a function: the program (main.cpp) runs it with the library's
// list of the machine's ports; a test runs it with a list of its own ports,
// so that `--device auto` and `tavor ports --probe` see only those.
#pragma once

#include "ports.h"

namespace tavor {

// Runs tavor with its command line; returns the exit code.
int RunTool(int argc, char** argv, ports::Lister lister);

}  // namespace tavor
