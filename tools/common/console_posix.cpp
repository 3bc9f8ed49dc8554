// SPDX-License-Identifier: Apache-2.0
#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace tavor::tools {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::string ReadSecretLine(const char* prompt) {
  termios before{};
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &before) == 0;
  if (terminal) {
    termios quiet = before;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a line ended by CR LF
  return line;
}

}  // namespace tavor::tools
