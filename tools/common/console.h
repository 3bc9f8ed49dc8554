// SPDX-License-Identifier: Apache-2.0
// The terminal a tool talks to: whether a stream goes to one, and a secret
// read from it without echo. One file per platform (console_posix.cpp,
// console_win32.cpp).
#pragma once

#include <cstdio>
#include <string>

namespace tavor::tools {

// True when `stream` (stdout, stderr) goes to a terminal or a console.
bool IsTerminal(std::FILE* stream);

// One line of standard input, its line end taken off; on a terminal with
// `prompt` on standard error and without echo, which comes back however the
// read ends (a stop ends it at once).
std::string ReadSecretLine(const char* prompt);

}  // namespace tavor::tools
