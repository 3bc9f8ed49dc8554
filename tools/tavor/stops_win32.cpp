// SPDX-License-Identifier: Apache-2.0
// Stops on Windows: the console's control events, which Windows hands to a
// thread of its own. A Ctrl-C or Ctrl-Break lets the command end as after a
// failure; when the console window is closed or the user logs off, Windows
// ends the process as soon as the handler returns, so the handler waits
// (up to the few seconds Windows allows) while the command ends itself. Its
// output file, marked for deletion until it is complete, goes with the
// process in any case.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "stops.h"
#include "win32_console.h"

namespace tavor::stops {

namespace {

std::atomic<int> g_number{0};
std::atomic<const char*> g_name{"a stop"};
std::atomic<tavor32_reader*> g_reader{nullptr};
HANDLE g_stopped = nullptr;  // set by the first stop

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const tools::win32::ConsoleStop* stop = tools::win32::FindConsoleStop(event);
  if (stop == nullptr) return FALSE;
  g_name.store(stop->name);
  g_number.store(stop->number);
  if (tavor32_reader* reader = g_reader.load()) tavor32_cancel(reader);
  SetEvent(g_stopped);
  // The command ends the process first, by returning from main.
  tools::win32::WaitWhileTheProgramEnds(event);
  return TRUE;
}

}  // namespace

void Catch() {
  g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int Number() { return g_number.load(); }

const char* Name(int) { return g_name.load(); }

const char* ExitCodesHelp() {
  return "  128+N  stopped from the console: Ctrl-C 130, Ctrl-Break 131, the window closed 129,\n"
         "         logging off or shutting down 143; the port is released, no partial file left\n";
}

void Watch(tavor32_reader* reader) { g_reader.store(reader); }

std::optional<std::int16_t> OpenWatching(const std::string& name, std::uint32_t baud, tavor32_reader** reader,
                                         OpenFailure* failure) {
  struct Opening {
    std::mutex mutex;
    std::int16_t status = TAVOR32_ERR_OPEN;
    tavor32_reader* reader = nullptr;
    OpenFailure failure;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Opening() { CloseHandle(done); }
  };
  auto opening = std::make_shared<Opening>();
  if (opening->done == nullptr) return OpenTellingWhy(name, baud, reader, failure);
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
    SetEvent(opening->done);
  }).detach();
  const HANDLE waited[] = {opening->done, g_stopped};
  if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  std::lock_guard lock(opening->mutex);
  *reader = opening->reader;
  *failure = opening->failure;
  return opening->status;
}

// ExitProcess would first stop the other threads wherever they are and then
// run the libraries' detach code, which waits for good on a lock that the
// stopped open thread held (seen under Wine: one exit in three after a
// Ctrl-C during a network open never ended). Nothing is left to clean up.
void EndNow(int code) {
  TerminateProcess(GetCurrentProcess(), UINT(code));
  ExitProcess(UINT(code));
}

}  // namespace tavor::stops
