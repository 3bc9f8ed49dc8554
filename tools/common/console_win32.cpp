// SPDX-License-Identifier: Apache-2.0
// The console on Windows: a stream goes to one when its handle is a console
// handle; a secret is read with the console's echo turned off.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <iostream>

#include "console.h"

namespace tavor::tools {

bool IsTerminal(std::FILE* stream) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE;
}

std::string ReadSecretLine(const char* prompt) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool console = input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &before) != FALSE;
  if (console) {
    SetConsoleMode(input, before & ~DWORD(ENABLE_ECHO_INPUT));
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  std::string line;
  std::getline(std::cin, line);
  if (console) {
    SetConsoleMode(input, before);
    std::fputs("\n", stderr);  // the line end the user typed, not echoed
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a line ended by CR LF
  return line;
}

}  // namespace tavor::tools
