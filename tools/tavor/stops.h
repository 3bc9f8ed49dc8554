// SPDX-License-Identifier: Apache-2.0
// What stops tavor from outside, and what a stop does: the call in progress
// is cancelled and the command ends as after a failure (the port closed, a
// partial output file removed), with exit code 128 + the stop's number.
//
// On Linux the stops are SIGINT, SIGTERM, SIGHUP, SIGQUIT, and SIGPIPE from a
// reader of the output that went away. On Windows they are the console's
// events, numbered as the signals they stand for: Ctrl-C (SIGINT, 2),
// Ctrl-Break (SIGQUIT, 3), the console window closed (SIGHUP, 1), and the
// user logging off or the system shutting down (SIGTERM, 15). One file per
// platform (stops_posix.cpp, stops_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "open_failure.h"
#include "tavor32.h"

namespace tavor::stops {

// Takes the stops from now on; once, at the start.
void Catch();

// 0 until a stop came; then its number.
int Number();

// The stop's name for a message ("SIGINT", "Ctrl-C").
const char* Name(int number);

// The lines of the help that list the stops' exit codes.
const char* ExitCodesHelp();

// The reader a stop cancels the call of; nullptr for none.
void Watch(tavor32_reader* reader);

// tavor32_open of `name` at `baud`, on a thread of its own, waited for
// together with a stop: a network open can take seconds (the connection, the
// negotiation), and there is no reader to cancel yet. Nothing local is held
// meanwhile, so on a stop the tool may end at once: the connection closes
// with the process. The library's result, or nothing when a stop came first;
// a failed open's reason, which is the opening thread's, in `failure`.
std::optional<std::int16_t> OpenWatching(const std::string& name, std::uint32_t baud, tavor32_reader** reader,
                                         OpenFailure* failure);

// Ends the process at once with `code`, with no clean-up of the run-time or
// the libraries (the open may still be running on its thread); standard
// output and error must be flushed first.
[[noreturn]] void EndNow(int code);

}  // namespace tavor::stops
