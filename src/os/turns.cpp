// SPDX-License-Identifier: Apache-2.0
// The tickets of a reader's turn lock. A call takes the next ticket under
// the guard and sleeps on the guard's condition until `serving` reaches it;
// ending a turn moves `serving` on and wakes every sleeper, and each looks
// whether the turn is its own. Waking them all costs a few wake-ups per call
// when several threads share a reader, nothing beside a call's time on the
// line, and needs no record per waiter.
#include "os/sync.h"

namespace tavor32::sync {

namespace {

// Tickets wrap around: `a` comes before `b` when it is less than half the
// range behind it (the tickets in use at once are never more than the
// threads waiting).
bool Before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

}  // namespace

void LockInit(TurnLock& lock) {
  GuardInit(lock);
  lock.next_ticket = 0;
  lock.serving = 0;
  lock.voided_end = 0;
  lock.voiding = false;
  lock.holder.store(kNoThread, std::memory_order_relaxed);
}

void LockDestroy(TurnLock& lock) { GuardDestroy(lock); }

Turn TakeTurn(TurnLock& lock, Cancel* closing) {
  const ThreadId self = CurrentThread();
  // Only this thread writes its own id there, so no guard is needed to see it.
  if (lock.holder.load(std::memory_order_relaxed) == self) return Turn::kReentered;
  GuardEnter(lock);
  const std::uint32_t ticket = lock.next_ticket++;
  if (closing != nullptr) {
    if (ticket != lock.serving) {
      lock.voided_end = ticket;
      lock.voiding = true;
    }
    RequestCancel(*closing);
  }
  while (ticket != lock.serving) GuardWait(lock);
  lock.holder.store(self, std::memory_order_relaxed);
  const bool voided = lock.voiding && Before(ticket, lock.voided_end);
  GuardLeave(lock);
  return voided ? Turn::kVoided : Turn::kTaken;
}

void EndTurn(TurnLock& lock) {
  GuardEnter(lock);
  lock.holder.store(kNoThread, std::memory_order_relaxed);
  ++lock.serving;
  if (lock.voiding && !Before(lock.serving, lock.voided_end)) lock.voiding = false;
  GuardWakeAll(lock);
  GuardLeave(lock);
}

}  // namespace tavor32::sync
