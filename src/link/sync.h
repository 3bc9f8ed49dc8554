// The two pieces of thread machinery a reader needs, with one implementation
// file per platform (sync_posix.cpp, sync_win32.cpp): the lock that serialises
// the calls on one reader, and the cancel signal that wakes the waits of the
// call in progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavor32::sync {

// The platform's own lock lives inside `storage`.
struct Mutex {
  alignas(std::max_align_t) unsigned char storage[64];
};

void MutexInit(Mutex& mutex);
void MutexDestroy(Mutex& mutex);
void MutexLock(Mutex& mutex);
void MutexUnlock(Mutex& mutex);
// Lets another thread run.
void LetOthersRun();

// A waitable object that any thread, or a signal handler, can raise: an
// eventfd (or a pipe) on POSIX, a manual-reset event on Windows. The waits of
// the serial backends watch it beside the port.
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
  std::uint32_t last_id = 0;                // under the reader's lock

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
void BeginCall(Cancel& cancel);
void EndCall(Cancel& cancel);
// Cancels the call in progress, if any. Takes no lock; async-signal-safe.
void RequestCancel(Cancel& cancel);
// After a wait saw the signal raised for a call that is not the one running:
// takes the stale raise back. True when, after all, the running call has
// been cancelled in the meantime.
bool ClearStaleCancel(Cancel& cancel);

}  // namespace tavor32::sync
