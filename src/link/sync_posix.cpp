// Locks and cancel signals on POSIX: a pthread mutex, and an eventfd where
// the system has one (a non-blocking pipe elsewhere would do the same).
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "link/sync.h"

namespace tavor32::sync {

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(Mutex));

pthread_mutex_t& Native(Mutex& mutex) { return *std::launder(reinterpret_cast<pthread_mutex_t*>(mutex.storage)); }

int Descriptor(SignalHandle signal) { return static_cast<int>(signal); }

}  // namespace

void MutexInit(Mutex& mutex) { pthread_mutex_init(new (mutex.storage) pthread_mutex_t, nullptr); }
void MutexDestroy(Mutex& mutex) { pthread_mutex_destroy(&Native(mutex)); }
void MutexLock(Mutex& mutex) { pthread_mutex_lock(&Native(mutex)); }
void MutexUnlock(Mutex& mutex) { pthread_mutex_unlock(&Native(mutex)); }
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
