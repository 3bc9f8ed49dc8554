// SPDX-License-Identifier: Apache-2.0
// What a probe needs of the platform beside the port itself (probe_linux.cpp,
// probe_win32.cpp, probe_memory.cpp, one per serial backend, chosen by the
// build): to leave the port as it found it.
//
// A probe runs: BeforeProbeOpen, the port's open, AfterProbeOpen, the set-up
// and the exchange, PutBack, the port's close. Whatever the platform keeps
// lives in a Kept record on the probe's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "port/port.h"

namespace tavor32::port {

inline constexpr std::size_t kKeptBytes = 256;

struct Kept {
  alignas(sync::kRoomAlignment) unsigned char state[kKeptBytes];
};

template <typename State>
State& KeptOf(Kept& kept) {
  static_assert(sizeof(State) <= kKeptBytes && alignof(State) <= sync::kRoomAlignment);
  return *std::launder(reinterpret_cast<State*>(kept.state));
}

// Before the port `name` is opened: whether it may be probed at all (a local
// serial port of the platform's own naming, there, and not held by another
// program), and what must be put back afterwards where the port's settings
// can be read before it is opened. False, with `why` filled in, leaves
// nothing to put back.
bool BeforeProbeOpen(Kept& kept, const char* name, OpenFailure& why);

// The port is open and nothing has changed yet: keeps what must be put back
// where it can be read only now. False when it cannot be read: the port is
// not a serial port.
bool AfterProbeOpen(Kept& kept, Port& port, OpenFailure& why);

// Puts back what was kept and lets go of it. `port` is still open, or it
// never opened.
void PutBack(Kept& kept, Port& port);

}  // namespace tavor32::port
