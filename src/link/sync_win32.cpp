// Locks and cancel signals on Windows: a slim reader/writer lock used
// exclusively, and a manual-reset event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "link/sync.h"

namespace tavor32::sync {

namespace {

// MutexInit builds the lock inside the caller's 64 bytes, so a larger one must stop the build.
static_assert(sizeof(SRWLOCK) <= sizeof(Mutex::storage));

// Valid only after MutexInit has constructed the lock in `storage`.
SRWLOCK& Native(Mutex& mutex) { return *std::launder(reinterpret_cast<SRWLOCK*>(mutex.storage)); }

HANDLE Event(SignalHandle signal) { return reinterpret_cast<HANDLE>(signal); }

}  // namespace

void MutexInit(Mutex& mutex) { InitializeSRWLock(new (mutex.storage) SRWLOCK); }
void MutexDestroy(Mutex&) {}
// Not recursive: a thread that locks again while holding it deadlocks.
void MutexLock(Mutex& mutex) { AcquireSRWLockExclusive(&Native(mutex)); }
void MutexUnlock(Mutex& mutex) { ReleaseSRWLockExclusive(&Native(mutex)); }
void LetOthersRun() { SwitchToThread(); }

SignalHandle SignalCreate() {
  // Manual reset, initially unsignalled: a raise made before a wait starts stays visible until
  // SignalClear.
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Failure comes back as null, but callers test for kNoSignal, which is -1.
  return event == nullptr ? kNoSignal : reinterpret_cast<SignalHandle>(event);
}

void SignalDestroy(SignalHandle signal) {
  if (signal != kNoSignal) CloseHandle(Event(signal));
}

void SignalRaise(SignalHandle signal) {
  if (signal != kNoSignal) SetEvent(Event(signal));
}

void SignalClear(SignalHandle signal) {
  // The event keeps no count, so one reset takes back several raises.
  if (signal != kNoSignal) ResetEvent(Event(signal));
}

}  // namespace tavor32::sync
