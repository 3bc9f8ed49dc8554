// SPDX-License-Identifier: Apache-2.0
// The cancel protocol between a reader's running call and tavor32_cancel.
// The order of the steps matters: a cancel stores the call it means before it
// counts and raises the signal, and a wait that takes a raise back looks at
// the request again afterwards, so no cancel of the running call is ever
// lost.
#include "os/sync.h"

namespace tavor32::sync {

namespace {

// Takes back every raise so far. A raise counted after the count is read
// lands after the take-back, and the waits take it back as a stale one.
void TakeBackRaises(Cancel& cancel) {
  cancel.raises_taken = cancel.raises.load(std::memory_order_acquire);
  SignalClear(cancel.signal.load(std::memory_order_acquire));
}

}  // namespace

void BeginCall(Cancel& cancel) {
  std::uint32_t id = ++cancel.last_id;
  if (id == 0) id = ++cancel.last_id;
  if (cancel.raises.load(std::memory_order_acquire) != cancel.raises_taken) TakeBackRaises(cancel);
  cancel.running.store(id, std::memory_order_release);
}

void EndCall(Cancel& cancel) { cancel.running.store(0, std::memory_order_release); }

void RequestCancel(Cancel& cancel) {
  const std::uint32_t call = cancel.running.load(std::memory_order_acquire);
  if (call == 0) return;
  cancel.cancelled.store(call, std::memory_order_release);
  cancel.raises.fetch_add(1, std::memory_order_acq_rel);
  SignalRaise(cancel.signal.load(std::memory_order_acquire));
}

bool ClearStaleCancel(Cancel& cancel) {
  TakeBackRaises(cancel);
  return cancel.Requested();
}

}  // namespace tavor32::sync
