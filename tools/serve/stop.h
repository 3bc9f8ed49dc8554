// SPDX-License-Identifier: Apache-2.0
// How tavor-serve stops: the first stop request stops the service in order;
// a second one while it stops ends the process at once. On Linux the
// requests are SIGINT and SIGTERM; on Windows the console's events: Ctrl-C
// (numbered as SIGINT), Ctrl-Break (SIGQUIT), the console window closed
// (SIGHUP), the user logging off or the system shutting down (SIGTERM). One
// file per platform (stop_posix.cpp, stop_win32.cpp).
#pragma once

#include <functional>

namespace tavor::serve {

// Takes the stop requests from now on, before any thread starts: on Linux
// they are blocked in the calling thread, and so in every thread it starts,
// and a reader of the output that goes away (SIGPIPE) ends nothing.
void PrepareStops();

// Waits for the first stop request, tells `stopping` its name ("SIGINT",
// "Ctrl-C") and runs `stop`. A second request while `stop` runs calls
// `end_now` with its number at once, on a thread of its own. Returns the
// first request's number.
int StopOnRequest(const std::function<void(const char* name)>& stopping, const std::function<void()>& stop,
                  const std::function<void(int number)>& end_now);

// The end of a second request: a line on standard error, and the status
// 128 + `number`.
[[noreturn]] void EndAtOnce(int number);

}  // namespace tavor::serve
