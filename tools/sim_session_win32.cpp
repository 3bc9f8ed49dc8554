// SPDX-License-Identifier: Apache-2.0
// A tavor-sim session on Windows: the simulator serves over the network
// only (--listen), and the console's control events stop it. When the
// console window is closed or the user logs off, Windows ends the process as
// soon as the handler returns: the handler waits (up to the few seconds
// Windows allows) while the session saves its state and ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "sim_session.h"
#include "win32_console.h"

namespace tavor::sim_session {

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (tools::win32::FindConsoleStop(event) == nullptr) return FALSE;
  SetEvent(g_stop);
  tools::win32::WaitWhileTheProgramEnds(event);
  return TRUE;
}

}  // namespace

const char* UsageHead() {
  return "usage: tavor-sim --listen HOST:PORT [OPTIONS]  serve until Ctrl-C or the console closes\n"
         "       tavor-sim --version                     print the version of tavor-sim\n"
         "\n"
         "Simulates the tavor32 reader with its AT88RF256-12, TI and EM4100 tags, its\n"
         "card image and its magnetic-stripe module, served on a TCP port as a serial\n"
         "server serves a reader; programs open the port string that is the first line\n"
         "on standard output. On Windows that is the simulator's only link.\n"
         "\n";
}

const char* UsageTail() {
  return "Exit codes: 0 stopped; 2 usage; 6 a file could not be read; 1 the simulator\n"
         "could not start or the state could not be saved.\n";
}

const char* ProgramRefusal() {
  return "-- PROGRAM is not available on Windows: give the program the port string the simulator prints "
         "(rfc2217://127.0.0.1:PORT)";
}

const char* PtyRefusal() {
  return "on Windows the simulator serves over the network only: give --listen 127.0.0.1:PORT (PORT 0 for any "
         "free port)";
}

std::unique_ptr<tavor32::sim::DeviceHost> PtyHost(const tavor32::sim::SimulatorOptions&, std::string&) {
  return nullptr;
}

Session::Session() {
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Session::~Session() = default;

bool Session::Start(const std::vector<std::string>&, const std::string&, std::string& error) {
  error = ProgramRefusal();
  return false;
}

Event Session::Wait(std::chrono::milliseconds limit) {
  return WaitForSingleObject(g_stop, DWORD(limit.count())) == WAIT_OBJECT_0 ? Event::kStop : Event::kNone;
}

void Session::StopProgram() {}

}  // namespace tavor::sim_session
