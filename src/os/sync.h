// SPDX-License-Identifier: Apache-2.0
// The two pieces of thread machinery a reader needs: the lock that
// serialises the calls on one reader (turns.cpp, over the platform's mutex
// and condition variable), and the cancel signal that wakes the waits of the
// call in progress (cancel.cpp). The platform's parts are one file per
// platform: sync_linux.cpp, sync_win32.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavor32::sync {

// The alignment of the fixed-size room that the library's records keep for a
// platform's own objects (the lock's mutex, a port backend's state). Not
// std::max_align_t: 32-bit MinGW-w64 makes that 8 or 16 bytes depending on
// which of the C library's headers a file includes first, and two files that
// laid out one record differently would each find the other's fields in the
// wrong place.
inline constexpr std::size_t kRoomAlignment = 16;

// A thread, as the platform names it; kNoThread names none.
using ThreadId = std::uintptr_t;
inline constexpr ThreadId kNoThread = 0;
ThreadId CurrentThread();

// The lock that serialises the calls on one reader, first come, first
// served: a call takes a ticket as it arrives and waits until the lock serves
// that ticket. With N calls waiting, a new call waits for those N and no
// more, however quickly their threads come back for another turn. The
// platform's mutex and condition variable (in `guard`) protect the tickets;
// they are held for a few instructions at a time, never during a call.
struct TurnLock {
  alignas(kRoomAlignment) unsigned char guard[128];
  std::uint32_t next_ticket;   // the ticket of the next call to arrive
  std::uint32_t serving;       // the ticket whose turn it is
  std::uint32_t voided_end;    // while voiding: the tickets before it are void
  bool voiding;
  std::atomic<ThreadId> holder;  // the thread whose turn it is; written under guard
};

void LockInit(TurnLock& lock);
// No thread may hold or wait for the lock.
void LockDestroy(TurnLock& lock);

enum class Turn : std::uint8_t {
  kTaken,      // the caller holds the lock
  kVoided,     // the caller holds the lock, but a close came while it waited:
               // it ends its call at once, sending nothing
  kReentered,  // this thread holds the lock already (a call from inside one
               // of its own call's callbacks): nothing is held, since waiting
               // would be waiting for itself
};

struct Cancel;

// Waits for the caller's turn. With `closing` (a close, and its reader's
// cancel request), the calls waiting before it get kVoided: each takes its
// turn in order and passes it on at once, so nobody's turn is lost and the
// close is not held up by calls that would run for nobody. The call in
// progress is cancelled once the close holds its ticket, not before: a call
// that arrives meanwhile comes after the close and finds the port closed,
// instead of taking the turn that the cancelled call gives up.
Turn TakeTurn(TurnLock& lock, Cancel* closing = nullptr);
// Ends the turn of kTaken or kVoided; the next ticket is served.
void EndTurn(TurnLock& lock);
// Whether the calling thread holds the lock.
inline bool HeldByThisThread(const TurnLock& lock) {
  return lock.holder.load(std::memory_order_relaxed) == CurrentThread();
}

// The platform's part, for the functions above: the guard's mutex, a wait
// on its condition (the mutex is released while waiting), and a wake of
// every waiter.
void GuardInit(TurnLock& lock);
void GuardDestroy(TurnLock& lock);
void GuardEnter(TurnLock& lock);
void GuardLeave(TurnLock& lock);
void GuardWait(TurnLock& lock);
void GuardWakeAll(TurnLock& lock);

// Lets another thread run.
void LetOthersRun();

// A waitable object that any thread, or a signal handler, can raise: an
// eventfd on Linux, a manual-reset event on Windows. The waits of the serial
// backends watch it beside the port.
using SignalHandle = std::intptr_t;
inline constexpr SignalHandle kNoSignal = -1;

// Makes the waitable object; kNoSignal when the system refuses.
SignalHandle SignalCreate();
void SignalDestroy(SignalHandle signal);
// Async-signal-safe.
void SignalRaise(SignalHandle signal);
// Takes back every raise so far.
void SignalClear(SignalHandle signal);

// A reader's cancel request. Each call on the reader gets an id while it runs;
// a cancel names the call it found running, so it ends that call and no
// later one, and a cancel with no call running does nothing. The signal is
// made once per reader and kept as long as the reader, so a cancel from
// another thread never raises an object that is being closed.
struct Cancel {
  std::atomic<SignalHandle> signal{kNoSignal};
  std::atomic<std::uint32_t> running{0};    // id of the call in progress, 0: none
  std::atomic<std::uint32_t> cancelled{0};  // id of the call a cancel was meant for
  std::atomic<std::uint32_t> raises{0};     // every raise of the signal so far
  std::uint32_t last_id = 0;                // under the reader's lock
  std::uint32_t raises_taken = 0;           // raises taken back so far; under the reader's lock

  // True while the call in progress has been cancelled.
  bool Requested() const {
    const std::uint32_t call = running.load(std::memory_order_acquire);
    return call != 0 && cancelled.load(std::memory_order_acquire) == call;
  }
};

static_assert(std::atomic<SignalHandle>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "a cancel from a signal handler needs lock-free atomics");

// Marks a call as running (under the reader's lock); stale raises are taken
// back first, so a cancel meant for an earlier call does not reach this one.
// With no raise since the last were taken back, the signal is left alone:
// most calls never meet a cancel, and taking back costs a system call.
void BeginCall(Cancel& cancel);
void EndCall(Cancel& cancel);
// Cancels the call in progress, if any. Takes no lock; async-signal-safe.
void RequestCancel(Cancel& cancel);
// After a wait saw the signal raised for a call that is not the one running:
// takes the stale raise back. True when, after all, the running call has
// been cancelled in the meantime.
bool ClearStaleCancel(Cancel& cancel);

}  // namespace tavor32::sync
