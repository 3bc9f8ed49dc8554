// SPDX-License-Identifier: Apache-2.0
// The reader handles of the new face: opening and closing readers, cancel,
// the default reader, the last status and the trace.
#include "faces.h"
#include "link/default_reader.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

// Both opening families pass: 2400 for the tag reader and 9600 for the magnetic stripe; any other
// speed is refused before a record is made.
bool BaudAccepted(std::uint32_t baud) { return baud == kReaderBaud || baud == kMagstripeBaud; }

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL tavor32_open(const char* port, uint32_t baud, tavor32_reader** reader) {
  // The caller's handle is cleared before the other checks, so each later failure leaves it null;
  // it is set once the port is open and configured.
  if (reader == nullptr) return kOutOfRange;
  *reader = nullptr;
  if (port == nullptr || !BaudAccepted(baud)) return kOutOfRange;
  tavor32_reader* opened = MakeReader();
  if (opened == nullptr) {
    // With no record there is no link to report through, so the failure is built by hand and kept
    // as this thread's last failed open.
    port::OpenFailure why;
    why.Set(port::OpenReason::kSystem, port::OpenStage::kMemory, 0, port);
    return ResultOf(Face::kHandle, OpenFailed(why));
  }
  Outcome result = Outcome::kOk;
  {
    // The block ends the call before FreeReader runs, because the call's destructor still uses the
    // lock that FreeReader destroys.
    const Call call(opened->link, WhenGone::kEndCall);
    result = CommOpenNamed(opened->link, port, baud);
    // Configuring can fail after the port has opened, and LinkDestroy needs it closed.
    if (!result.Ok()) CommClose(opened->link);
  }
  if (!result.Ok()) {
    FreeReader(opened);
    return ResultOf(Face::kHandle, result);
  }
  *reader = opened;
  return kOk;
}

void TAVOR32_CALL tavor32_close(tavor32_reader* reader) {
  if (reader != nullptr) CloseReader(reader->link);
}

int16_t TAVOR32_CALL tavor32_cancel(tavor32_reader* reader) {
  if (reader == nullptr) return kOutOfRange;
  // Takes no turn on the lock: it would wait behind the very call it is meant to end.
  sync::RequestCancel(reader->link.cancel);
  return kOk;
}

tavor32_reader* TAVOR32_CALL tavor32_default_reader(void) { return &DefaultReader(); }

int16_t TAVOR32_CALL tavor32_last_status(const tavor32_reader* reader) {
  if (reader == nullptr) return -1;
  return reader->link.last_status;
}

int16_t TAVOR32_CALL tavor32_set_trace(tavor32_reader* reader, tavor32_trace_fn fn, void* user) {
  return OnReader(reader, [&](CommLink& link) {
    link.trace = fn;
    link.trace_user = user;
    return Outcome::kOk;
  });
}

}  // extern "C"
