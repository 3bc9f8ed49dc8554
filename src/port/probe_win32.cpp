// SPDX-License-Identifier: Apache-2.0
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
  DCB line_settings;
  COMMTIMEOUTS timeouts;
};

// The serial backend's handle of an open port is its Windows HANDLE
// (port_win32.cpp).
HANDLE PortHandle(const Port& port) { return reinterpret_cast<HANDLE>(port.handle); }

}  // namespace

bool BeforeProbeOpen(Kept& kept, const char* name, OpenFailure& why) {
  // Only a COM port: "COMn" or a device path; network ports are not probed.
  if (_strnicmp(name, "COM", 3) != 0 && std::strncmp(name, "\\\\.\\", 4) != 0) {
    why.Set(OpenReason::kName, OpenStage::kName, 0, name);
    why.SetDetail("only a COM port is probed");
    return false;
  }
  new (kept.state) Win32Kept{};
  return true;
}

bool AfterProbeOpen(Kept& kept, Port& port, OpenFailure& why) {
  Win32Kept& state = KeptOf<Win32Kept>(kept);
  state.line_settings.DCBlength = sizeof(DCB);
  state.kept = GetCommState(PortHandle(port), &state.line_settings) != 0 &&
               GetCommTimeouts(PortHandle(port), &state.timeouts) != 0;
  if (!state.kept) why.Fail(OpenReason::kNotSerial, OpenStage::kReadSettings, static_cast<std::int32_t>(GetLastError()));
  return state.kept;
}

void PutBack(Kept& kept, Port& port) {
  Win32Kept& state = KeptOf<Win32Kept>(kept);
  if (state.kept && port.backend != nullptr) {
    SetCommState(PortHandle(port), &state.line_settings);
    SetCommTimeouts(PortHandle(port), &state.timeouts);
  }
  state.~Win32Kept();
}

}  // namespace tavor32::port
