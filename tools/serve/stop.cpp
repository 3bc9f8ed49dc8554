/*
 * Takes SIGINT and SIGTERM synchronously through sigwait rather than in handlers: the first runs
 * the caller's stop, another during it calls end_now. Block the signals before starting any
 * thread, since threads inherit the mask.
 */
#include "stop.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace tavor::serve {

namespace {

int Next(const sigset_t& signals) {
  int number = 0;
  while (sigwait(&signals, &number) != 0) {
  }
  return number;
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int StopOnSignal(const sigset_t& signals, const std::function<void(int)>& stopping, const std::function<void()>& stop,
                 const std::function<void(int)>& end_now) {
  const int first = Next(signals);
  stopping(first);
  std::atomic<bool> stopped{false};
  std::thread second([&] {
    const int number = Next(signals);
    if (!stopped.load()) end_now(number);
  });
  stop();
  // Set before the wake-up signal below, so the helper thread doesn't take that signal for a
  // second request and call end_now.
  stopped.store(true);
  // The waiting thread takes this one (sent to it alone) and leaves.
  pthread_kill(second.native_handle(), first);
  second.join();
  return first;
}

}  // namespace tavor::serve
