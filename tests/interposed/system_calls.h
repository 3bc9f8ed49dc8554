// SPDX-License-Identifier: Apache-2.0
// The calls the library and the simulator make into the system, as the
// tests in this folder see them: every path the process opens is recorded
// while a test asks, a real terminal device is never opened at all, a
// terminal's output queue can be made to hold its bytes for ever, and the
// host can be made to act at an exact point of the simulator's writes. The calls are defined in the test
// program itself, so they come before the C library's (and a sanitizer's)
// for the library too.
#pragma once

#include <functional>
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

// Runs `action` once, on the simulator's thread, just before the simulator
// next writes to a pseudo-terminal it serves (a write to a pty master): what
// the host does in `action` lands between the simulator's last look at its
// input and its write.
void BeforeNextDeviceWrite(std::function<void()> action);
// True once the action has run.
bool DeviceWriteActionRan();

// True when the definitions here are the ones every object of the process
// calls, the library included.
bool InPlace();

}  // namespace interposed
