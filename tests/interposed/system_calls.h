// The calls the library makes into the system, as the tests in this folder
// see them: every path the process opens is recorded while a test asks, a
// real terminal device is never opened at all, and a terminal's output queue
// can be made to hold its bytes for ever. The calls are defined in the test
// program itself, so they come before the C library's (and a sanitizer's)
// for the library too.
#pragma once

#include <string>
#include <vector>

namespace interposed {

// Records the path of every open and openat from now on, forgetting the
// paths recorded before.
void StartRecordingOpens();
// The paths opened since StartRecordingOpens, in order; recording stops.
std::vector<std::string> StopRecordingOpens();

// While held, every terminal reports bytes waiting in its output queue
// (TIOCOUTQ), as a real port whose flow control holds the line does.
void HoldOutput(bool held);

// True when the definitions here are the ones every object of the process
// calls, the library included.
bool InPlace();

}  // namespace interposed
