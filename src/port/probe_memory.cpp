// What a probe keeps of the memory port of the tests: nothing, since every
// open sets it up afresh; its clock is the port's virtual one.
#include "link/memory_port.h"
#include "port/probe.h"

namespace tavor32::port {

bool BeforeProbeOpen(Kept&, const char*) { return true; }

bool AfterProbeOpen(Kept&, Port&) { return true; }

void PutBack(Kept&, Port&) {}

std::uint64_t MonotonicMs() { return memory::NowMs(); }

}  // namespace tavor32::port
