// The serial backend for Windows: KERNEL32 communications calls in
// overlapped mode, so that every wait for the reader can be bounded, and the
// USER32 wait cursor.
//
// Port n is the Windows COM port of that number, opened through the device
// namespace ("\\.\COMn"). The line-settings record, the time-out record, the
// two completion records and the event-mask word live here; nothing of
// Windows leaves this file.
//
// Completion events: each send and each receive gets a fresh manual-reset
// event. A send's event is released as soon as its write has ended; a
// receive's event when the next receive is prepared or the port is closed.
// A first-character wait that gives up is ended and collected before the
// call returns, so no transfer is ever left running between calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "link/port.h"

namespace tavor32::port {

namespace {

// What the backend keeps of the open port. One port is open at a time per
// process; the records are static, zero at load, and reused by every
// transfer.
struct Win32PortState {
  DCB LineSettings;
  COMMTIMEOUTS ReadTimeouts;
  OVERLAPPED RxCompletion;  // the first-character wait and the one-byte reads
  OVERLAPPED TxCompletion;  // the write of a send
  DWORD EventMask;          // what a first-character wait reports, not examined
};
Win32PortState state;

// Purge: end outstanding reads and writes and empty both driver queues.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// The port event a first-character wait waits for.
constexpr DWORD kReceiveCharacterMask = EV_RXCHAR;
constexpr BYTE kDataBits = 8;

HANDLE ToWin32(Handle port) { return reinterpret_cast<HANDLE>(port); }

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

// Ends a WaitCommEvent that is still pending on the receive record and waits
// until it has completed, so that neither the record nor the event-mask word
// is written to once this returns. Setting the mask again ends a pending
// wait; should the port refuse that (a device that has gone), the pending
// I/O is cancelled instead.
void EndPendingWait(HANDLE handle) {
  if (SetCommMask(handle, kReceiveCharacterMask) == 0) CancelIo(handle);
  DWORD ignored = 0;
  GetOverlappedResult(handle, &state.RxCompletion, &ignored, TRUE);
}

}  // namespace

Handle Open(int number) {
  if (number < 1 || number > 9) return kNoPort;
  // The device-namespace form names every COM port, whatever its number.
  char name[] = "\\\\.\\COM0";
  name[sizeof name - 2] = static_cast<char>('0' + number);
  const HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kNoPort;
  state = Win32PortState{};
  return reinterpret_cast<Handle>(handle);
}

bool SetQueueSizes(Handle port, std::uint32_t input_bytes, std::uint32_t output_bytes) {
  return SetupComm(ToWin32(port), input_bytes, output_bytes) != 0;
}

void SetReadTimeout(Handle port, std::uint32_t milliseconds) {
  // Each one-byte read waits up to `milliseconds` in total; the write fields
  // stay 0, so writes have no time-out.
  state.ReadTimeouts = COMMTIMEOUTS{};
  state.ReadTimeouts.ReadIntervalTimeout = 0;
  state.ReadTimeouts.ReadTotalTimeoutMultiplier = 0;
  state.ReadTimeouts.ReadTotalTimeoutConstant = milliseconds;
  SetCommTimeouts(ToWin32(port), &state.ReadTimeouts);
}

bool LoadLineSettings(Handle port) {
  state.LineSettings = DCB{};
  state.LineSettings.DCBlength = sizeof(DCB);
  return GetCommState(ToWin32(port), &state.LineSettings) != 0;
}

bool StoreLineSettings(Handle port, std::uint32_t baud) {
  // Exactly these five: flow control, DTR/RTS control, the XON/XOFF limits
  // and the special characters keep what the port reported.
  DCB& settings = state.LineSettings;
  settings.BaudRate = baud;
  settings.fBinary = 1;
  settings.ByteSize = kDataBits;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  return SetCommState(ToWin32(port), &settings) != 0;
}

void ShowWaitCursor() { SetCursor(LoadCursorA(nullptr, IDC_WAIT)); }

void Purge(Handle port) { PurgeComm(ToWin32(port), kPurgeAll); }

bool Write(Handle port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  const HANDLE handle = ToWin32(port);
  Renew(&state.TxCompletion);
  DWORD done = 0;
  bool ok = false;
  if (WriteFile(handle, bytes, static_cast<DWORD>(count), &done, &state.TxCompletion) != 0) {
    ok = true;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    // Returns once the port has taken the bytes: writes have no time-out.
    ok = GetOverlappedResult(handle, &state.TxCompletion, &done, TRUE) != 0;
  }
  // Either way the write has ended here, and its event is done with.
  Release(&state.TxCompletion);
  *written = done;
  return ok;
}

void RenewReceive(Handle) {
  Release(&state.RxCompletion);
  Renew(&state.RxCompletion);
}

void ArmReceiveCharacter(Handle port) { SetCommMask(ToWin32(port), kReceiveCharacterMask); }

CharWait AwaitCharacter(Handle port, std::uint32_t milliseconds) {
  const HANDLE handle = ToWin32(port);
  state.EventMask = 0;
  if (WaitCommEvent(handle, &state.EventMask, &state.RxCompletion) != 0) return CharWait::kArrived;
  // A port that fails at once cannot deliver either; the read that follows
  // reports it.
  if (GetLastError() != ERROR_IO_PENDING) return CharWait::kArrived;

  const DWORD outcome = WaitForSingleObject(state.RxCompletion.hEvent, milliseconds);
  if (outcome == WAIT_OBJECT_0) {
    DWORD ignored = 0;
    GetOverlappedResult(handle, &state.RxCompletion, &ignored, TRUE);
    return CharWait::kArrived;
  }
  // The wait gave up with the WaitCommEvent still pending: end it here, so
  // that the reads and waits that reuse the record find it free.
  EndPendingWait(handle);
  return outcome == WAIT_TIMEOUT ? CharWait::kTimedOut : CharWait::kFailed;
}

ByteRead ReadByte(Handle port, std::uint8_t* out) {
  const HANDLE handle = ToWin32(port);
  std::uint8_t byte = 0;
  DWORD got = 0;
  if (ReadFile(handle, &byte, 1, &got, &state.RxCompletion) == 0) {
    if (GetLastError() != ERROR_IO_PENDING) return ByteRead::kFailed;
    // Returns when the byte has come or the read time-out has run out.
    if (GetOverlappedResult(handle, &state.RxCompletion, &got, TRUE) == 0) return ByteRead::kFailed;
  }
  // A read whose time-out runs out succeeds with no byte.
  if (got == 0) return ByteRead::kNoByte;
  *out = byte;
  return ByteRead::kByte;
}

void ClearError(Handle port) {
  DWORD errors = 0;
  COMSTAT status{};
  ClearCommError(ToWin32(port), &errors, &status);
}

void Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

void Close(Handle port) {
  CloseHandle(ToWin32(port));
  Release(&state.RxCompletion);
  Release(&state.TxCompletion);
}

}  // namespace tavor32::port
