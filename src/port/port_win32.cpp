// SPDX-License-Identifier: Apache-2.0
// The serial backend for Windows: KERNEL32 communications calls in
// overlapped mode, so that every wait for the reader can be bounded and
// cancelled, and the USER32 wait cursor.
//
// Port n is the Windows COM port of that number, opened through the device
// namespace ("\\.\COMn"); a reader may also name "COMn" for any n up to 255,
// or a "\\.\..." device path.
//
// THE OVERLAPPED RULE. Every overlapped transfer (WriteFile, WaitCommEvent,
// ReadFile) ends inside the backend call that started it, whatever happens:
// it completes, its wait runs out, the port fails, the device goes, the call
// is cancelled from another thread, or the reader is being closed (close
// cancels the call in progress and waits for it). A wait that gives up ends
// its transfer and collects the completion with GetOverlappedResult(..., TRUE)
// before the call returns: a read by CancelIoEx on its own record; a
// WaitCommEvent by setting the port's mask again, which is what ends it under
// every driver and under Wine (whose CancelIoEx does not find it), and by
// CancelIoEx too, for a driver that refuses the mask of a device that has
// gone. So no transfer is outstanding between two backend calls: a record is
// cleared and reused only when it is idle, PurgeComm never has a transfer to
// abort, and Close has nothing to wait for.
//
// Each reader has its own two completion records (receive: the
// first-character wait and the one-byte reads, one at a time; send: the
// write), their two manual-reset events, made at open and closed at close,
// and the words a transfer writes into (the event mask, the byte read). All
// of them live in the port's backend state inside the reader, never on a
// stack; a write only reads its caller's bytes, and is collected before the
// caller's frame ends.
//
// A device that has gone. When a transfer, ClearCommError or
// GetCommModemStatus fails with one of the errors by which Windows reports a
// removed or dead device, the port is marked gone: the call ends at once with
// kGone, and every later call on the port does the same without touching it.
// A wait also asks the port whether the device is still there every
// kPresenceCheckMs and before it reports that nothing arrived, so a device
// that vanishes during a long wait is not taken for a silent one.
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

#include "port/line_time.h"
#include "port/port.h"

namespace tavor32::port {

namespace {

struct Win32PortState {
  HANDLE handle;
  DCB line_settings;
  COMMTIMEOUTS read_timeouts;
  OVERLAPPED rx_completion;  // the first-character wait and the one-byte reads
  OVERLAPPED tx_completion;  // the write of a send
  DWORD event_mask;          // what a first-character wait reports, not examined
  std::uint8_t read_target;  // where a one-byte read lands
  bool gone;                 // Windows has reported the device gone
};

// Purge: empty both driver queues (and abort transfers, of which there are
// none between calls).
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
// The port event a first-character wait waits for.
constexpr DWORD kReceiveCharacterMask = EV_RXCHAR;
constexpr BYTE kDataBits = 8;
constexpr int kHighestComPort = 255;
// How often a wait asks whether the device is still there.
constexpr DWORD kPresenceCheckMs = 100;
// A one-byte read ends by the port's own time-out; this much later the wait
// gives up on a driver that does not keep it.
constexpr DWORD kReadSlackMs = 1000;
// A write may take the line time of its bytes twice over, plus this much.
constexpr std::int64_t kWriteSlackNs = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

Win32PortState& State(Port& port) { return StateOf<Win32PortState>(port); }

// The errors by which Windows reports a device that has gone: a removed
// adapter, a driver that has let go of its port, a transfer the system ended.
bool IsGoneError(DWORD error) {
  switch (error) {
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
      return true;
    default:
      return false;
  }
}

// After a port call failed with `error`: true, and the port marked gone,
// when the error says that the device has gone.
bool GoneAfter(Win32PortState& state, DWORD error) {
  if (IsGoneError(error)) state.gone = true;
  return state.gone;
}

// The same for the error of the call that just failed.
bool GoneAfterFailure(Win32PortState& state) { return GoneAfter(state, GetLastError()); }

// Asks the port whether the device is still there. Its status queries fail
// with one of the gone errors once it is not; any other failure says nothing.
bool StillThere(Win32PortState& state) {
  if (state.gone) return false;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(state.handle, &errors, &status) == 0 && GoneAfterFailure(state)) return false;
  DWORD modem = 0;
  if (GetCommModemStatus(state.handle, &modem) == 0 && GoneAfterFailure(state)) return false;
  return true;
}

// Makes an idle record ready for its next transfer: cleared, with its own
// event kept and unsignalled.
void Prepare(OVERLAPPED& record) {
  const HANDLE event = record.hEvent;
  record = OVERLAPPED{};
  record.hEvent = event;
  ResetEvent(event);
}

enum class Woken { kCompleted, kTimedOut, kCancelled, kGone, kFailed };

// Waits up to `milliseconds` for the transfer on `record` to complete, while
// watching the reader's cancel signal and, every kPresenceCheckMs, whether
// the device is still there. The transfer is still running unless the
// outcome is kCompleted.
Woken AwaitTransfer(Port& port, const OVERLAPPED& record, DWORD milliseconds) {
  Win32PortState& state = State(port);
  sync::Cancel* cancel = port.cancel;
  const sync::SignalHandle signal =
      cancel != nullptr ? cancel->signal.load(std::memory_order_acquire) : sync::kNoSignal;
  const HANDLE events[2] = {record.hEvent, reinterpret_cast<HANDLE>(signal)};
  const DWORD count = signal != sync::kNoSignal ? 2 : 1;
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    if (cancel != nullptr && cancel->Requested()) return Woken::kCancelled;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return Woken::kTimedOut;
    const DWORD slice = deadline - now < kPresenceCheckMs ? static_cast<DWORD>(deadline - now) : kPresenceCheckMs;
    const DWORD outcome = WaitForMultipleObjects(count, events, FALSE, slice);
    if (outcome == WAIT_OBJECT_0) return Woken::kCompleted;
    if (outcome == WAIT_OBJECT_0 + 1) {
      if (sync::ClearStaleCancel(*cancel)) return Woken::kCancelled;
      continue;
    }
    if (outcome != WAIT_TIMEOUT) return Woken::kFailed;
    // Also the last slice's: a wait that runs out has just asked.
    if (!StillThere(state)) return Woken::kGone;
  }
}

// Ends the read or write on `record` if it is still running and collects its
// completion. True when it had completed with success after all; `done` then
// holds its byte count.
bool EndTransfer(Win32PortState& state, OVERLAPPED& record, DWORD* done) {
  CancelIoEx(state.handle, &record);
  return GetOverlappedResult(state.handle, &record, done, TRUE) != 0;
}

// Ends the first-character wait on the receive record if it is still running
// and collects its completion.
void EndCharacterWait(Win32PortState& state) {
  SetCommMask(state.handle, kReceiveCharacterMask);
  CancelIoEx(state.handle, &state.rx_completion);
  DWORD ignored = 0;
  GetOverlappedResult(state.handle, &state.rx_completion, &ignored, TRUE);
}

// How long a write of `count` bytes may take at the port's speed.
DWORD WriteAllowance(const Win32PortState& state, std::size_t count) {
  return static_cast<DWORD>((kWriteSlackNs + 2 * LineTimeNs(count, state.line_settings.BaudRate)) / kNsPerMs);
}

// A set-up step that failed with the error of the call that just failed: a
// device that is no COM port refuses the communications calls.
bool SetupFailed(OpenStage stage, OpenFailure& why) {
  const DWORD error = GetLastError();
  const bool not_serial = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
                          error == ERROR_INVALID_HANDLE;
  why.Fail(not_serial ? OpenReason::kNotSerial : OpenReason::kSetup, stage, static_cast<std::int32_t>(error));
  return false;
}

bool SetQueueSizes(Port& port, std::uint32_t input_bytes, std::uint32_t output_bytes, OpenFailure& why) {
  if (SetupComm(State(port).handle, input_bytes, output_bytes) != 0) return true;
  return SetupFailed(OpenStage::kQueueSizes, why);
}

void SetReadTimeout(Port& port, std::uint32_t milliseconds) {
  // Each one-byte read waits up to `milliseconds` in total; the write fields
  // stay 0, so the driver puts no time-out on writes (the wait does).
  Win32PortState& state = State(port);
  state.read_timeouts = COMMTIMEOUTS{};
  state.read_timeouts.ReadIntervalTimeout = 0;
  state.read_timeouts.ReadTotalTimeoutMultiplier = 0;
  state.read_timeouts.ReadTotalTimeoutConstant = milliseconds;
  if (state.gone) return;
  if (SetCommTimeouts(state.handle, &state.read_timeouts) == 0) GoneAfterFailure(state);
}

bool LoadLineSettings(Port& port, OpenFailure& why) {
  Win32PortState& state = State(port);
  state.line_settings = DCB{};
  state.line_settings.DCBlength = sizeof(DCB);
  if (GetCommState(state.handle, &state.line_settings) != 0) return true;
  return SetupFailed(OpenStage::kReadSettings, why);
}

bool StoreLineSettings(Port& port, std::uint32_t baud, OpenFailure& why) {
  // Exactly these five: flow control, DTR/RTS control, the XON/XOFF limits
  // and the special characters keep what the port reported.
  Win32PortState& state = State(port);
  DCB& settings = state.line_settings;
  settings.BaudRate = baud;
  settings.fBinary = 1;
  settings.ByteSize = kDataBits;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  if (SetCommState(state.handle, &settings) != 0) return true;
  return SetupFailed(OpenStage::kWriteSettings, why);
}

void Purge(Port& port) {
  Win32PortState& state = State(port);
  if (state.gone) return;
  if (PurgeComm(state.handle, kPurgeAll) == 0) GoneAfterFailure(state);
}

// Every transfer prepares its record when it starts, and none is left
// outstanding: there is no record to renew, only the purge, the read time-out
// and the receive-character mask.
void PrepareReceive(Port& port, std::uint32_t read_timeout_ms) {
  Purge(port);
  SetReadTimeout(port, read_timeout_ms);
  Win32PortState& state = State(port);
  if (state.gone) return;
  if (SetCommMask(state.handle, kReceiveCharacterMask) == 0) GoneAfterFailure(state);
}

Transfer Write(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  Win32PortState& state = State(port);
  *written = 0;
  if (state.gone) return Transfer::kGone;
  OVERLAPPED& record = state.tx_completion;
  Prepare(record);
  DWORD done = 0;
  if (WriteFile(state.handle, bytes, static_cast<DWORD>(count), &done, &record) != 0) {
    *written = done;
    return Transfer::kDone;
  }
  if (GetLastError() != ERROR_IO_PENDING) return GoneAfterFailure(state) ? Transfer::kGone : Transfer::kFailed;

  const Woken woken = AwaitTransfer(port, record, WriteAllowance(state, count));
  if (woken == Woken::kCompleted) {
    if (GetOverlappedResult(state.handle, &record, &done, TRUE) == 0) {
      return GoneAfterFailure(state) ? Transfer::kGone : Transfer::kFailed;
    }
    *written = done;
    return Transfer::kDone;
  }
  // The write is still running: end it, collect it, and count what went out.
  const bool finished = EndTransfer(state, record, &done);
  *written = finished ? done : 0;
  switch (woken) {
    case Woken::kCancelled:
      return Transfer::kCancelled;
    case Woken::kGone:
      return Transfer::kGone;
    case Woken::kTimedOut:
      return finished && done == count ? Transfer::kDone : Transfer::kFailed;
    case Woken::kCompleted:
    case Woken::kFailed:
      break;
  }
  return Transfer::kFailed;
}

CharWait AwaitCharacter(Port& port, std::uint32_t milliseconds) {
  Win32PortState& state = State(port);
  if (state.gone) return CharWait::kGone;
  Prepare(state.rx_completion);
  state.event_mask = 0;
  if (WaitCommEvent(state.handle, &state.event_mask, &state.rx_completion) != 0) return CharWait::kArrived;
  // A port that fails at once cannot deliver either; the read that follows
  // reports it.
  if (GetLastError() != ERROR_IO_PENDING) return GoneAfterFailure(state) ? CharWait::kGone : CharWait::kArrived;

  const Woken woken = AwaitTransfer(port, state.rx_completion, milliseconds);
  if (woken == Woken::kCompleted) {
    DWORD ignored = 0;
    if (GetOverlappedResult(state.handle, &state.rx_completion, &ignored, TRUE) == 0 && GoneAfterFailure(state)) {
      return CharWait::kGone;
    }
    return CharWait::kArrived;
  }
  EndCharacterWait(state);
  switch (woken) {
    case Woken::kTimedOut:
      return CharWait::kTimedOut;
    case Woken::kCancelled:
      return CharWait::kCancelled;
    case Woken::kGone:
      return CharWait::kGone;
    case Woken::kCompleted:
    case Woken::kFailed:
      break;
  }
  return CharWait::kFailed;
}

ByteRead ReadByte(Port& port, std::uint8_t* out) {
  Win32PortState& state = State(port);
  if (state.gone) return ByteRead::kGone;
  OVERLAPPED& record = state.rx_completion;
  Prepare(record);
  DWORD got = 0;
  bool read = ReadFile(state.handle, &state.read_target, 1, &got, &record) != 0;
  DWORD error = read ? ERROR_SUCCESS : GetLastError();
  if (error == ERROR_IO_PENDING) {
    // The read ends by itself when the byte has come or the read time-out
    // has run out; a cancel, a device that goes, or a driver that misses its
    // own time-out end it here.
    const Woken woken = AwaitTransfer(port, record, state.read_timeouts.ReadTotalTimeoutConstant + kReadSlackMs);
    if (woken == Woken::kCompleted) {
      read = GetOverlappedResult(state.handle, &record, &got, TRUE) != 0;
      error = read ? ERROR_SUCCESS : GetLastError();
    } else {
      // A byte that came just before the end still counts; the error of a
      // read that this call ended says nothing of the device.
      read = EndTransfer(state, record, &got);
      error = read ? ERROR_SUCCESS : ERROR_TIMEOUT;
      if (woken == Woken::kCancelled) return ByteRead::kCancelled;
      if (woken == Woken::kGone) return ByteRead::kGone;
      if (woken == Woken::kFailed) return ByteRead::kFailed;
    }
  }
  if (!read) {
    if (GoneAfter(state, error)) return ByteRead::kGone;
    // Windows completes a read whose time-out ran out with no byte; Wine
    // fails it with ERROR_TIMEOUT. Either way no byte came.
    if (error != ERROR_TIMEOUT) return ByteRead::kFailed;
    got = 0;
  }
  if (got == 0) return StillThere(state) ? ByteRead::kNoByte : ByteRead::kGone;
  *out = state.read_target;
  return ByteRead::kByte;
}

// Each byte is its own overlapped read, bounded by the port's time-out.
void ExpectRun(Port&, std::size_t) {}

void ClearError(Port& port) {
  Win32PortState& state = State(port);
  if (state.gone) return;
  DWORD errors = 0;
  COMSTAT status{};
  if (ClearCommError(state.handle, &errors, &status) == 0) GoneAfterFailure(state);
}

void Close(Port& port) {
  // By the rule above no transfer is outstanding: the handle and the events
  // can go at once.
  Win32PortState& state = State(port);
  CloseHandle(state.handle);
  CloseHandle(state.rx_completion.hEvent);
  CloseHandle(state.tx_completion.hEvent);
  state.~Win32PortState();
}

constexpr Backend kWin32Backend = {
    .set_queue_sizes = SetQueueSizes,
    .load_line_settings = LoadLineSettings,
    .store_line_settings = StoreLineSettings,
    .purge_for_request = Purge,
    .write = Write,
    .prepare_receive = PrepareReceive,
    .set_read_timeout = SetReadTimeout,
    .await_character = AwaitCharacter,
    .read_byte = ReadByte,
    .expect_run = ExpectRun,
    .clear_error = ClearError,
    .close = Close,
};

// What a CreateFileA of a port that failed with `error` says of it. A COM
// port admits one opener: Windows refuses the others with
// ERROR_ACCESS_DENIED (Wine, for a device another program holds, with
// ERROR_LOCK_VIOLATION).
void DescribeOpenError(DWORD error, OpenFailure& why) {
  OpenReason reason = OpenReason::kSystem;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      reason = OpenReason::kMissing;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      reason = OpenReason::kHeld;
      break;
    default:
      break;
  }
  why.Fail(reason, OpenStage::kOpen, static_cast<std::int32_t>(error));
  if (error == ERROR_ACCESS_DENIED) why.SetDetail("or access to it is refused");
}

// Opens `device` (a "\\.\" path), named `shown` to the user.
bool OpenDevice(Port& port, const char* device, const char* shown, OpenFailure& why) {
  why.Trying(shown);
  const HANDLE handle = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DescribeOpenError(GetLastError(), why);
    return false;
  }
  // The reader's two completion events, unnamed, manual-reset, kept until
  // the port is closed.
  const HANDLE receive = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE send = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (receive == nullptr || send == nullptr) {
    why.Fail(OpenReason::kSystem, OpenStage::kEvents, static_cast<std::int32_t>(GetLastError()));
    if (receive != nullptr) CloseHandle(receive);
    if (send != nullptr) CloseHandle(send);
    CloseHandle(handle);
    return false;
  }
  Win32PortState* state = new (port.state) Win32PortState{};
  state->handle = handle;
  state->rx_completion.hEvent = receive;
  state->tx_completion.hEvent = send;
  port.backend = &kWin32Backend;
  port.handle = reinterpret_cast<Handle>(handle);
  return true;
}

bool OpenComPort(Port& port, int number, OpenFailure& why) {
  // The device-namespace form names every COM port, whatever its number.
  char device[16];
  std::snprintf(device, sizeof device, "\\\\.\\COM%d", number);
  return OpenDevice(port, device, device + 4, why);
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

bool OpenNumbered(Port& port, int number, OpenFailure& why) { return OpenComPort(port, number, why); }

bool OpenNamed(Port& port, const char* name, OpenFailure& why) {
  if (bool opened = false; OpenNetworkPort(port, name, &opened, why)) return opened;
  if (const int number = ComNumber(name)) return OpenComPort(port, number, why);
  if (std::strncmp(name, "\\\\.\\", 4) == 0 && name[4] != '\0') return OpenDevice(port, name, name, why);
  why.Set(OpenReason::kName, OpenStage::kName, 0, name);
  return false;
}

const char* NamesTaken() { return "COM1 to COM255, a device path \\\\.\\NAME"; }

void ShowWaitCursor() { SetCursor(LoadCursorA(nullptr, IDC_WAIT)); }

void Pause(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t MonotonicMs() { return GetTickCount64(); }

}  // namespace tavor32::port
