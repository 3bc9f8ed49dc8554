// SPDX-License-Identifier: Apache-2.0
// The console's control events that stop the tools on Windows (only the
// *_win32.cpp files include this), numbered as the signals they stand for
// on Linux, so that exit codes (128 + the number) and messages agree.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tavor::tools::win32 {

struct ConsoleStop {
  DWORD event;
  int number;  // the signal it stands for
  const char* name;
};

inline constexpr ConsoleStop kConsoleStops[] = {
    {CTRL_C_EVENT, 2, "Ctrl-C"},
    {CTRL_BREAK_EVENT, 3, "Ctrl-Break"},
    {CTRL_CLOSE_EVENT, 1, "the console window closing"},
    {CTRL_LOGOFF_EVENT, 15, "the user logging off"},
    {CTRL_SHUTDOWN_EVENT, 15, "the system shutting down"},
};

// The stop `event` is, or nullptr.
inline const ConsoleStop* FindConsoleStop(DWORD event) {
  for (const ConsoleStop& stop : kConsoleStops) {
    if (stop.event == event) return &stop;
  }
  return nullptr;
}

// After these events Windows ends the process as soon as the handler
// returns, and allows it about five seconds: a handler waits this long for
// the program to end itself first.
inline void WaitWhileTheProgramEnds(DWORD event) {
  constexpr DWORD kEndingWait = 4500;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(kEndingWait);
}

}  // namespace tavor::tools::win32
