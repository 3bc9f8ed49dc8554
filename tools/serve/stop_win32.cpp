// SPDX-License-Identifier: Apache-2.0
// tavor-serve's stop on Windows: the console's control events, which Windows
// hands to a thread of its own, queued for StopOnRequest. When the console
// window is closed or the user logs off, Windows ends the process as soon
// as the handler returns: the handler waits (up to the few seconds Windows
// allows) while the service stops.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "stop.h"
#include "win32_console.h"

namespace tavor::serve {

namespace {

using tools::win32::ConsoleStop;

constexpr int kInterrupted = 128;

std::mutex g_mutex;
std::condition_variable g_arrived;
std::deque<const ConsoleStop*> g_requests;

const ConsoleStop* Next() {
  std::unique_lock lock(g_mutex);
  g_arrived.wait(lock, [] { return !g_requests.empty(); });
  const ConsoleStop* stop = g_requests.front();
  g_requests.pop_front();
  return stop;
}

void Push(const ConsoleStop* stop) {
  {
    std::lock_guard lock(g_mutex);
    g_requests.push_back(stop);
  }
  g_arrived.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const ConsoleStop* stop = tools::win32::FindConsoleStop(event);
  if (stop == nullptr) return FALSE;
  Push(stop);
  tools::win32::WaitWhileTheProgramEnds(event);
  return TRUE;
}

}  // namespace

void PrepareStops() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void EndAtOnce(int number) {
  static const char kLine[] = "tavor-serve: stopping at once (a second signal)\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
  ExitProcess(UINT(kInterrupted + number));
}

int StopOnRequest(const std::function<void(const char* name)>& stopping, const std::function<void()>& stop,
                  const std::function<void(int number)>& end_now) {
  const ConsoleStop* first = Next();
  stopping(first->name);
  std::atomic<bool> stopped{false};
  std::thread second([&] {
    const ConsoleStop* next = Next();
    if (next != nullptr && !stopped.load()) end_now(next->number);
  });
  stop();
  stopped.store(true);
  Push(nullptr);  // the waiting thread takes it and leaves
  second.join();
  return first->number;
}

}  // namespace tavor::serve
