// SPDX-License-Identifier: Apache-2.0
#include "stops.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace tavor::stops {

namespace {

struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGPIPE, "SIGPIPE"}};

volatile sig_atomic_t g_signal = 0;
std::atomic<tavor32_reader*> g_reader{nullptr};
static_assert(std::atomic<tavor32_reader*>::is_always_lock_free, "the signal handler reads it");

extern "C" void OnStopSignal(int number) {
  g_signal = number;
  // Async-signal-safe; a call that has not begun yet is caught by the
  // traffic hook or by the checks around the call.
  if (tavor32_reader* reader = g_reader.load()) tavor32_cancel(reader);
}

// Blocks the stop signals on the calling thread, `previous` receiving the
// mask before; a thread started meanwhile keeps them blocked, so that they
// reach this one.
void BlockStopSignals(sigset_t* previous) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const StopSignal& stop : kStopSignals) sigaddset(&signals, stop.number);
  pthread_sigmask(SIG_BLOCK, &signals, previous);
}

}  // namespace

void Catch() {
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read of standard input ends at once
  for (const StopSignal& stop : kStopSignals) sigaction(stop.number, &action, nullptr);
}

int Number() { return g_signal; }

const char* Name(int number) {
  for (const StopSignal& stop : kStopSignals) {
    if (stop.number == number) return stop.name;
  }
  return "a signal";
}

const char* ExitCodesHelp() {
  return "  128+N  stopped by signal N: SIGHUP 129, SIGINT (Ctrl-C) 130, SIGQUIT 131, SIGPIPE 141,\n"
         "         SIGTERM 143; the port is released, no partial file left\n";
}

void Watch(tavor32_reader* reader) { g_reader.store(reader); }

std::optional<std::int16_t> OpenWatching(const std::string& name, std::uint32_t baud, tavor32_reader** reader,
                                         OpenFailure* failure) {
  struct Opening {
    std::mutex mutex;
    std::int16_t status = TAVOR32_ERR_OPEN;
    tavor32_reader* reader = nullptr;
    OpenFailure failure;
    int done[2] = {-1, -1};
  };
  auto opening = std::make_shared<Opening>();
  if (pipe2(opening->done, O_CLOEXEC) != 0) return OpenTellingWhy(name, baud, reader, failure);
  sigset_t previous;
  BlockStopSignals(&previous);
  std::thread([opening, name, baud] {
    tavor32_reader* opened = nullptr;
    OpenFailure failure;
    const std::int16_t status = OpenTellingWhy(name, baud, &opened, &failure);
    {
      std::lock_guard lock(opening->mutex);
      opening->status = status;
      opening->reader = opened;
      opening->failure = failure;
    }
    [[maybe_unused]] const ssize_t ignored = write(opening->done[1], "", 1);
  }).detach();
  // The signals are let in only during the wait, so none slips in between
  // the look at g_signal and the wait.
  for (;;) {
    if (g_signal != 0) return std::nullopt;
    pollfd done{opening->done[0], POLLIN, 0};
    if (ppoll(&done, 1, nullptr, &previous) > 0) break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The byte is taken before the pipe is closed: the read is what orders the
  // opening thread's write before the close (for ThreadSanitizer too, which
  // does not count a poll).
  char done_byte = 0;
  [[maybe_unused]] const ssize_t taken = read(opening->done[0], &done_byte, 1);
  close(opening->done[0]);
  close(opening->done[1]);
  std::lock_guard lock(opening->mutex);
  *reader = opening->reader;
  *failure = opening->failure;
  return opening->status;
}

void EndNow(int code) { std::_Exit(code); }

}  // namespace tavor::stops
