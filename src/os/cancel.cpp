// The cancel protocol between a reader's running call and tavor32_cancel.
// The order of the steps matters: a cancel stores the call it means before it
// raises the signal, and a wait that takes a raise back looks at the request
// again afterwards, so no cancel of the running call is ever lost.
#include "os/sync.h"

namespace tavor32::sync {

void BeginCall(Cancel& cancel) {
  std::uint32_t id = ++cancel.last_id;
  if (id == 0) id = ++cancel.last_id;
  SignalClear(cancel.signal.load(std::memory_order_acquire));
  cancel.running.store(id, std::memory_order_release);
}

void EndCall(Cancel& cancel) { cancel.running.store(0, std::memory_order_release); }

void RequestCancel(Cancel& cancel) {
  const std::uint32_t call = cancel.running.load(std::memory_order_acquire);
  if (call == 0) return;
  cancel.cancelled.store(call, std::memory_order_release);
  SignalRaise(cancel.signal.load(std::memory_order_acquire));
}

bool ClearStaleCancel(Cancel& cancel) {
  SignalClear(cancel.signal.load(std::memory_order_acquire));
  return cancel.Requested();
}

}  // namespace tavor32::sync
