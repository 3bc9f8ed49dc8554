// SPDX-License-Identifier: Apache-2.0
// Locks and cancel signals on Windows: a slim reader/writer lock, used
// exclusively, and a condition variable under each turn lock (the slim lock
// alone is not fair: a thread that releases it takes it again first), and a
// manual-reset event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "os/sync.h"

namespace tavor32::sync {

namespace {

struct Guard {
  SRWLOCK mutex;
  CONDITION_VARIABLE wake;
};
static_assert(sizeof(Guard) <= sizeof(TurnLock::guard) && alignof(Guard) <= kRoomAlignment);
static_assert(sizeof(DWORD) <= sizeof(ThreadId));

Guard& Native(TurnLock& lock) { return *std::launder(reinterpret_cast<Guard*>(lock.guard)); }

HANDLE Event(SignalHandle signal) { return reinterpret_cast<HANDLE>(signal); }

}  // namespace

// Thread ids are never 0 (kNoThread).
ThreadId CurrentThread() { return GetCurrentThreadId(); }

void GuardInit(TurnLock& lock) {
  Guard* guard = new (lock.guard) Guard;
  InitializeSRWLock(&guard->mutex);
  InitializeConditionVariable(&guard->wake);
}

void GuardDestroy(TurnLock&) {}
void GuardEnter(TurnLock& lock) { AcquireSRWLockExclusive(&Native(lock).mutex); }
void GuardLeave(TurnLock& lock) { ReleaseSRWLockExclusive(&Native(lock).mutex); }
void GuardWait(TurnLock& lock) { SleepConditionVariableSRW(&Native(lock).wake, &Native(lock).mutex, INFINITE, 0); }
void GuardWakeAll(TurnLock& lock) { WakeAllConditionVariable(&Native(lock).wake); }
void LetOthersRun() { SwitchToThread(); }

SignalHandle SignalCreate() {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event == nullptr ? kNoSignal : reinterpret_cast<SignalHandle>(event);
}

void SignalDestroy(SignalHandle signal) {
  if (signal != kNoSignal) CloseHandle(Event(signal));
}

void SignalRaise(SignalHandle signal) {
  if (signal != kNoSignal) SetEvent(Event(signal));
}

void SignalClear(SignalHandle signal) {
  if (signal != kNoSignal) ResetEvent(Event(signal));
}

}  // namespace tavor32::sync
