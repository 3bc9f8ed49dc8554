// SPDX-License-Identifier: Apache-2.0
// Locks and cancel signals on Linux: a pthread mutex and condition variable
// under each turn lock, and an eventfd as the cancel signal, which the
// backends' ppoll sets watch beside the port.
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "os/sync.h"

namespace tavor32::sync {

namespace {

struct Guard {
  pthread_mutex_t mutex;
  pthread_cond_t wake;
};
static_assert(sizeof(Guard) <= sizeof(TurnLock::guard));
static_assert(alignof(Guard) <= kRoomAlignment);
static_assert(sizeof(pthread_t) <= sizeof(ThreadId));

Guard& Native(TurnLock& lock) { return *std::launder(reinterpret_cast<Guard*>(lock.guard)); }

int Descriptor(SignalHandle signal) { return static_cast<int>(signal); }

}  // namespace

ThreadId CurrentThread() {
  const pthread_t self = pthread_self();
  ThreadId id = kNoThread;
  std::memcpy(&id, &self, sizeof self);
  return id;
}

void GuardInit(TurnLock& lock) {
  Guard* guard = new (lock.guard) Guard;
  pthread_mutex_init(&guard->mutex, nullptr);
  pthread_cond_init(&guard->wake, nullptr);
}

void GuardDestroy(TurnLock& lock) {
  pthread_cond_destroy(&Native(lock).wake);
  pthread_mutex_destroy(&Native(lock).mutex);
}

void GuardEnter(TurnLock& lock) { pthread_mutex_lock(&Native(lock).mutex); }
void GuardLeave(TurnLock& lock) { pthread_mutex_unlock(&Native(lock).mutex); }
void GuardWait(TurnLock& lock) { pthread_cond_wait(&Native(lock).wake, &Native(lock).mutex); }
void GuardWakeAll(TurnLock& lock) { pthread_cond_broadcast(&Native(lock).wake); }
void LetOthersRun() { sched_yield(); }

SignalHandle SignalCreate() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? kNoSignal : fd;
}

void SignalDestroy(SignalHandle signal) {
  if (signal != kNoSignal) close(Descriptor(signal));
}

void SignalRaise(SignalHandle signal) {
  if (signal == kNoSignal) return;
  const eventfd_t one = 1;
  // write(2) is async-signal-safe; errno is kept for the interrupted code.
  const int saved = errno;
  [[maybe_unused]] const ssize_t ignored = write(Descriptor(signal), &one, sizeof one);
  errno = saved;
}

void SignalClear(SignalHandle signal) {
  if (signal == kNoSignal) return;
  eventfd_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(Descriptor(signal), &count, sizeof count);
}

}  // namespace tavor32::sync
