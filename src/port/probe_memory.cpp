// SPDX-License-Identifier: Apache-2.0
// What a probe keeps of the memory port of the tests: nothing, since every
// open sets it up afresh.
#include "port/probe.h"

namespace tavor32::port {

bool BeforeProbeOpen(Kept&, const char*, OpenFailure&) { return true; }

bool AfterProbeOpen(Kept&, Port&, OpenFailure&) { return true; }

void PutBack(Kept&, Port&) {}

}  // namespace tavor32::port
