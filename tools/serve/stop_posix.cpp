// SPDX-License-Identifier: Apache-2.0
#include "stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tavor::serve {

namespace {

// Added to the signal's number as shells do: SIGINT (2) gives 130, SIGTERM (15) gives 143.
constexpr int kInterrupted = 128;

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

int Next(const sigset_t& signals) {
  int number = 0;
  while (sigwait(&signals, &number) != 0) {
  }
  return number;
}

}  // namespace

void PrepareStops() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

// Uses write and _exit, which take no stdio locks and run no destructors or atexit handlers, so a
// stop still in progress on another thread can't hold up the end.
void EndAtOnce(int number) {
  static const char kLine[] = "tavor-serve: stopping at once (a second signal)\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  _exit(kInterrupted + number);
}

int StopOnRequest(const std::function<void(const char* name)>& stopping, const std::function<void()>& stop,
                  const std::function<void(int number)>& end_now) {
  const sigset_t signals = StopSignals();
  const int first = Next(signals);
  // The set holds just two signals, so whatever isn't SIGINT is SIGTERM.
  stopping(first == SIGINT ? "SIGINT" : "SIGTERM");
  std::atomic<bool> stopped{false};
  std::thread second([&] {
    const int number = Next(signals);
    if (!stopped.load()) end_now(number);
  });
  stop();
  // Must precede the pthread_kill: the helper reads the flag after waking and skips end_now.
  stopped.store(true);
  // The waiting thread takes this one (sent to it alone) and leaves.
  pthread_kill(second.native_handle(), first);
  second.join();
  return first;
}

}  // namespace tavor::serve
