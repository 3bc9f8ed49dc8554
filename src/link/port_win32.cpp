// The serial backend for Windows: KERNEL32 communications calls in
// overlapped mode, so that every wait for the reader can be bounded, and the
// USER32 wait cursor.
//
// Port n is the Windows COM port of that number, opened through the device
// namespace ("\\.\COMn"); a reader may also name "COMn" for any n up to 255,
// or a "\\.\..." device path. The line-settings record, the time-out record,
// the two completion records, the event-mask word and the byte a read lands
// in live in the port's backend state, one per reader; nothing of Windows
// leaves this file.
//
// Completion events: each send and each receive gets a fresh manual-reset
// event. A send's event is released as soon as its write has ended; a
// receive's event when the next receive is prepared or the port is closed.
// Every wait also watches the reader's cancel event. A transfer whose wait
// gives up, for a time-out or a cancel, is ended and collected before the
// call returns, so no transfer is ever left running between calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "link/port.h"

namespace tavor32::port {

namespace {

struct Win32PortState {
  HANDLE handle;
  DCB LineSettings;
  COMMTIMEOUTS ReadTimeouts;
  OVERLAPPED RxCompletion;  // the first-character wait and the one-byte reads
  OVERLAPPED TxCompletion;  // the write of a send
  DWORD EventMask;          // what a first-character wait reports, not examined
  std::uint8_t ReadTarget;  // where a one-byte read lands
};

// Purge: end outstanding reads and writes and empty both driver queues.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// The port event a first-character wait waits for.
constexpr DWORD kReceiveCharacterMask = EV_RXCHAR;
constexpr BYTE kDataBits = 8;
constexpr int kHighestComPort = 255;
constexpr int kLegacyPorts = 4;

Win32PortState& State(Port& port) { return StateOf<Win32PortState>(port); }

// A zeroed completion record with a fresh, unsignalled, unnamed manual-reset
// event. A failed CreateEventA leaves the event null; the wait on it then
// fails and reports the failure.
void Renew(OVERLAPPED* record) {
  *record = OVERLAPPED{};
  record->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Releases the event of a record whose transfer is over.
void Release(OVERLAPPED* record) {
  if (record->hEvent != nullptr) CloseHandle(record->hEvent);
  record->hEvent = nullptr;
}

enum class Woken { kCompleted, kTimedOut, kCancelled, kFailed };

// Waits for a transfer's event, or the reader's cancel, up to `milliseconds`
// (INFINITE for transfers that end by themselves).
Woken AwaitTransfer(Port& port, HANDLE event, DWORD milliseconds) {
  sync::Cancel* cancel = port.cancel;
  const HANDLE cancel_event =
      cancel != nullptr ? reinterpret_cast<HANDLE>(cancel->signal.load(std::memory_order_acquire)) : nullptr;
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    if (cancel != nullptr && cancel->Requested()) return Woken::kCancelled;
    DWORD wait = milliseconds;
    if (milliseconds != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    const HANDLE events[2] = {event, cancel_event};
    const DWORD count = cancel_event != nullptr ? 2 : 1;
    const DWORD outcome = WaitForMultipleObjects(count, events, FALSE, wait);
    if (outcome == WAIT_OBJECT_0) return Woken::kCompleted;
    if (outcome == WAIT_TIMEOUT) return Woken::kTimedOut;
    if (outcome == WAIT_OBJECT_0 + 1) {
      if (sync::ClearStaleCancel(*cancel)) return Woken::kCancelled;
      continue;
    }
    return Woken::kFailed;
  }
}

// Ends a transfer that is still pending on `record` and waits until it has
// completed, so that neither the record nor its buffer is written to once
// this returns.
void EndTransfer(HANDLE handle, OVERLAPPED* record) {
  CancelIo(handle);
  DWORD ignored = 0;
  GetOverlappedResult(handle, record, &ignored, TRUE);
}

// Ends a WaitCommEvent that is still pending on the receive record. Setting
// the mask again ends a pending wait; should the port refuse that (a device
// that has gone), the pending I/O is cancelled instead.
void EndPendingWait(Win32PortState& state) {
  if (SetCommMask(state.handle, kReceiveCharacterMask) == 0) CancelIo(state.handle);
  DWORD ignored = 0;
  GetOverlappedResult(state.handle, &state.RxCompletion, &ignored, TRUE);
}

bool SetQueueSizes(Port& port, std::uint32_t input_bytes, std::uint32_t output_bytes) {
  return SetupComm(State(port).handle, input_bytes, output_bytes) != 0;
}

void SetReadTimeout(Port& port, std::uint32_t milliseconds) {
  // Each one-byte read waits up to `milliseconds` in total; the write fields
  // stay 0, so writes have no time-out.
  Win32PortState& state = State(port);
  state.ReadTimeouts = COMMTIMEOUTS{};
  state.ReadTimeouts.ReadIntervalTimeout = 0;
  state.ReadTimeouts.ReadTotalTimeoutMultiplier = 0;
  state.ReadTimeouts.ReadTotalTimeoutConstant = milliseconds;
  SetCommTimeouts(state.handle, &state.ReadTimeouts);
}

bool LoadLineSettings(Port& port) {
  Win32PortState& state = State(port);
  state.LineSettings = DCB{};
  state.LineSettings.DCBlength = sizeof(DCB);
  return GetCommState(state.handle, &state.LineSettings) != 0;
}

bool StoreLineSettings(Port& port, std::uint32_t baud) {
  // Exactly these five: flow control, DTR/RTS control, the XON/XOFF limits
  // and the special characters keep what the port reported.
  Win32PortState& state = State(port);
  DCB& settings = state.LineSettings;
  settings.BaudRate = baud;
  settings.fBinary = 1;
  settings.ByteSize = kDataBits;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  return SetCommState(state.handle, &settings) != 0;
}

void Purge(Port& port) { PurgeComm(State(port).handle, kPurgeAll); }

Transfer Write(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  Win32PortState& state = State(port);
  Renew(&state.TxCompletion);
  DWORD done = 0;
  Transfer outcome = Transfer::kFailed;
  if (WriteFile(state.handle, bytes, static_cast<DWORD>(count), &done, &state.TxCompletion) != 0) {
    outcome = Transfer::kDone;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    // Writes have no time-out: the wait ends when the port has taken the
    // bytes, or when the call is cancelled.
    switch (AwaitTransfer(port, state.TxCompletion.hEvent, INFINITE)) {
      case Woken::kCompleted:
        if (GetOverlappedResult(state.handle, &state.TxCompletion, &done, TRUE) != 0) outcome = Transfer::kDone;
        break;
      case Woken::kCancelled:
        EndTransfer(state.handle, &state.TxCompletion);
        outcome = Transfer::kCancelled;
        break;
      case Woken::kTimedOut:
      case Woken::kFailed:
        EndTransfer(state.handle, &state.TxCompletion);
        break;
    }
  }
  // Either way the write has ended here, and its event is done with.
  Release(&state.TxCompletion);
  *written = done;
  return outcome;
}

void RenewReceive(Port& port) {
  Win32PortState& state = State(port);
  Release(&state.RxCompletion);
  Renew(&state.RxCompletion);
}

void ArmReceiveCharacter(Port& port) { SetCommMask(State(port).handle, kReceiveCharacterMask); }

CharWait AwaitCharacter(Port& port, std::uint32_t milliseconds) {
  Win32PortState& state = State(port);
  state.EventMask = 0;
  if (WaitCommEvent(state.handle, &state.EventMask, &state.RxCompletion) != 0) return CharWait::kArrived;
  // A port that fails at once cannot deliver either; the read that follows
  // reports it.
  if (GetLastError() != ERROR_IO_PENDING) return CharWait::kArrived;

  switch (AwaitTransfer(port, state.RxCompletion.hEvent, milliseconds)) {
    case Woken::kCompleted: {
      DWORD ignored = 0;
      GetOverlappedResult(state.handle, &state.RxCompletion, &ignored, TRUE);
      return CharWait::kArrived;
    }
    case Woken::kTimedOut:
      // The wait gave up with the WaitCommEvent still pending: end it here,
      // so that the reads and waits that reuse the record find it free.
      EndPendingWait(state);
      return CharWait::kTimedOut;
    case Woken::kCancelled:
      EndPendingWait(state);
      return CharWait::kCancelled;
    case Woken::kFailed:
      break;
  }
  EndPendingWait(state);
  return CharWait::kFailed;
}

ByteRead ReadByte(Port& port, std::uint8_t* out) {
  Win32PortState& state = State(port);
  DWORD got = 0;
  if (ReadFile(state.handle, &state.ReadTarget, 1, &got, &state.RxCompletion) == 0) {
    if (GetLastError() != ERROR_IO_PENDING) return ByteRead::kFailed;
    // The read ends by itself when the byte has come or the read time-out
    // has run out; a cancel ends it early.
    switch (AwaitTransfer(port, state.RxCompletion.hEvent, INFINITE)) {
      case Woken::kCompleted:
        break;
      case Woken::kCancelled:
        EndTransfer(state.handle, &state.RxCompletion);
        return ByteRead::kCancelled;
      case Woken::kTimedOut:
      case Woken::kFailed:
        EndTransfer(state.handle, &state.RxCompletion);
        return ByteRead::kFailed;
    }
    if (GetOverlappedResult(state.handle, &state.RxCompletion, &got, TRUE) == 0) return ByteRead::kFailed;
  }
  // A read whose time-out runs out succeeds with no byte.
  if (got == 0) return ByteRead::kNoByte;
  *out = state.ReadTarget;
  return ByteRead::kByte;
}

// Each byte is its own overlapped read, bounded by the port's time-out.
void ExpectRun(Port&, std::size_t) {}

void ClearError(Port& port) {
  DWORD errors = 0;
  COMSTAT status{};
  ClearCommError(State(port).handle, &errors, &status);
}

void Close(Port& port) {
  Win32PortState& state = State(port);
  CloseHandle(state.handle);
  Release(&state.RxCompletion);
  Release(&state.TxCompletion);
  state.~Win32PortState();
}

constexpr Backend kWin32Backend = {
    SetQueueSizes,       SetReadTimeout, LoadLineSettings, StoreLineSettings, Purge,     Write,
    RenewReceive,        ArmReceiveCharacter, AwaitCharacter, ReadByte,      ExpectRun, ClearError,
    Close,
};

OpenResult OpenDevice(Port& port, const char* device) {
  const HANDLE handle = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OpenResult::kFailed;
  Win32PortState* state = new (port.state) Win32PortState{};
  state->handle = handle;
  port.backend = &kWin32Backend;
  port.handle = reinterpret_cast<Handle>(handle);
  return OpenResult::kOpened;
}

OpenResult OpenComPort(Port& port, int number) {
  // The device-namespace form names every COM port, whatever its number.
  char device[16];
  std::snprintf(device, sizeof device, "\\\\.\\COM%d", number);
  return OpenDevice(port, device);
}

// The number of a "COMn" name (1 to 255, no leading zero), or 0.
int ComNumber(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0) return 0;
  int number = 0;
  const char* digit = name + 3;
  if (*digit < '1' || *digit > '9') return 0;
  for (; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return 0;
    number = number * 10 + (*digit - '0');
    if (number > kHighestComPort) return 0;
  }
  return number;
}

}  // namespace

OpenResult OpenNumbered(Port& port, int number) {
  if (number < 1 || number > kLegacyPorts) return OpenResult::kFailed;
  return OpenComPort(port, number);
}

OpenResult OpenNamed(Port& port, const char* name) {
  if (OpenResult network = OpenResult::kFailed; OpenNetworkPort(port, name, &network)) return network;
  if (const int number = ComNumber(name)) return OpenComPort(port, number);
  if (std::strncmp(name, "\\\\.\\", 4) == 0 && name[4] != '\0') return OpenDevice(port, name);
  return OpenResult::kFailed;
}

void ShowWaitCursor() { SetCursor(LoadCursorA(nullptr, IDC_WAIT)); }

void Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace tavor32::port
