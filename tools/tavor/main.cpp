// SPDX-License-Identifier: Apache-2.0
// tavor, the program: the tool (tool.cpp) over the machine's own ports.
#include "ports.h"
#include "tool.h"

int main(int argc, char** argv) { return tavor::RunTool(argc, argv, tavor::ports::ListMachinePorts); }
