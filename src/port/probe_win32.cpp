// What a probe keeps of a Windows COM port: its line settings and time-outs,
// which the driver keeps from one opener to the next. A COM port admits one
// opener, so they are read through the probe's own handle once the port is
// open and before anything is changed, and written back before it closes;
// another program's hold makes the open fail, and the port is left alone.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>

#include "port/probe.h"

namespace tavor32::port {

namespace {

struct Win32Kept {
  bool kept;
  DCB LineSettings;
  COMMTIMEOUTS Timeouts;
};

// The serial backend's handle of an open port is its Windows HANDLE
// (port_win32.cpp).
HANDLE PortHandle(const Port& port) { return reinterpret_cast<HANDLE>(port.handle); }

}  // namespace

bool BeforeProbeOpen(Kept& kept, const char* name) {
  // Only a COM port: "COMn" or a device path; network ports are not probed.
  if (_strnicmp(name, "COM", 3) != 0 && std::strncmp(name, "\\\\.\\", 4) != 0) return false;
  new (kept.state) Win32Kept{};
  return true;
}

bool AfterProbeOpen(Kept& kept, Port& port) {
  Win32Kept& state = KeptOf<Win32Kept>(kept);
  state.LineSettings.DCBlength = sizeof(DCB);
  state.kept = GetCommState(PortHandle(port), &state.LineSettings) != 0 &&
               GetCommTimeouts(PortHandle(port), &state.Timeouts) != 0;
  return state.kept;
}

void PutBack(Kept& kept, Port& port) {
  Win32Kept& state = KeptOf<Win32Kept>(kept);
  if (state.kept && port.backend != nullptr) {
    SetCommState(PortHandle(port), &state.LineSettings);
    SetCommTimeouts(PortHandle(port), &state.Timeouts);
  }
  state.~Win32Kept();
}

}  // namespace tavor32::port
