// How tavor-serve stops: the first SIGINT or SIGTERM stops the service in
// order; a second one while it stops ends the process at once.
#pragma once

#include <signal.h>

#include <functional>

namespace tavor::serve {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from then on; the set, for StopOnSignal.
sigset_t BlockStopSignals();

// Waits for one of `signals` (blocked in every thread), tells `stopping` its
// number and runs `stop`. A second signal while `stop` runs calls `end_now`
// with its number at once, on a thread of its own. Returns the first
// signal's number.
int StopOnSignal(const sigset_t& signals, const std::function<void(int)>& stopping, const std::function<void()>& stop,
                 const std::function<void(int)>& end_now);

}  // namespace tavor::serve
