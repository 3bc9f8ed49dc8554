// The serial transfers: a send of a block, and the pieces of a receive.
// Every send and every receive preparation purges the port first, so an
// answer counts only if it arrives after the preparation.
//
// The backends report a cancelled call and a vanished device apart from
// other failures. Through the handle face they become -13 and -15, and a
// vanished device stays gone for every later call; through the legacy face a
// vanished device is a communication failure, as it always was.
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

// The pause after a first-character wait that gave up, before the caller
// goes on.
constexpr std::uint32_t kGiveUpPauseMs = 10;
constexpr std::uint32_t kMagstripeReadTimeoutMs = 1000;
constexpr std::uint32_t kMagstripeAnswerWaitMs = 5000;
constexpr std::int32_t kTraceSent = 0;
constexpr std::int32_t kTraceReceived = 1;

void TraceBytes(const CommLink& link, std::int32_t direction, const std::uint8_t* bytes, std::size_t count) {
  if (link.Trace != nullptr && count != 0) link.Trace(link.TraceUser, direction, bytes, count);
}

// What a vanished device gives the caller of the face in use.
std::int16_t GoneResult(CommLink& link, std::int16_t legacy_result) {
  link.Gone = true;
  return link.CallFace == Face::kHandle ? kGone : legacy_result;
}

// Through the handle face a vanished device ends every later transfer at
// once, and a cancelled call starts no new one.
bool StopsBeforeTransfer(const CommLink& link, std::int16_t* result) {
  if (link.CancelRequest.Requested()) {
    *result = kCancelled;
    return true;
  }
  if (link.Gone && link.CallFace == Face::kHandle) {
    *result = kGone;
    return true;
  }
  return false;
}

}  // namespace

std::int16_t CommSend(CommLink& link, const std::uint8_t* bytes, std::int16_t count) {
  if (!IsOpen(link)) return kNotOpen;
  std::int16_t stopped = kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  port::Port& port = link.Port;
  port::ShowWaitCursor();
  port.backend->Purge(port);
  const auto wanted = static_cast<std::size_t>(count < 0 ? 0 : count);
  std::size_t written = 0;
  const port::Transfer outcome = port.backend->Write(port, bytes, wanted, &written);
  TraceBytes(link, kTraceSent, bytes, written);
  switch (outcome) {
    case port::Transfer::kDone:
      return written == wanted ? kOk : kCommFailure;
    case port::Transfer::kCancelled:
      return kCancelled;
    case port::Transfer::kGone:
      return GoneResult(link, kCommFailure);
    case port::Transfer::kFailed:
      break;
  }
  return kCommFailure;
}

void CommSetReadTimeout(CommLink& link, std::uint32_t milliseconds) {
  link.Port.backend->SetReadTimeout(link.Port, milliseconds);
}

void CommPrepareRx(CommLink& link, std::uint32_t read_timeout_ms) {
  port::Port& port = link.Port;
  port.backend->RenewReceive(port);
  port::ShowWaitCursor();
  port.backend->Purge(port);
  CommSetReadTimeout(link, read_timeout_ms);
  port.backend->ArmReceiveCharacter(port);
}

std::int16_t CommAwaitFirstByte(CommLink& link, std::uint32_t wait_ms) {
  std::int16_t stopped = kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  switch (link.Port.backend->AwaitCharacter(link.Port, wait_ms)) {
    case port::CharWait::kArrived:
      return kOk;
    case port::CharWait::kTimedOut:
      port::Pause(kGiveUpPauseMs);
      return kNoAnswer;
    case port::CharWait::kCancelled:
      return kCancelled;
    case port::CharWait::kGone:
      // The legacy face goes on to read, and the read reports the failure.
      return GoneResult(link, kOk);
    case port::CharWait::kFailed:
      break;
  }
  port::Pause(kGiveUpPauseMs);
  return kNoReply;
}

std::int16_t CommReadByte(CommLink& link, std::uint8_t* out) {
  std::int16_t stopped = kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  std::uint8_t byte = 0;
  switch (link.Port.backend->ReadByte(link.Port, &byte)) {
    case port::ByteRead::kByte:
      TraceBytes(link, kTraceReceived, &byte, 1);
      *out = byte;
      return kOk;
    case port::ByteRead::kNoByte:
      // The time-out ran out: no byte arrived, so none is stored or used.
      return kCommFailure;
    case port::ByteRead::kCancelled:
      return kCancelled;
    case port::ByteRead::kGone:
      link.Port.backend->ClearError(link.Port);
      return GoneResult(link, kCommFailure);
    case port::ByteRead::kFailed:
      break;
  }
  link.Port.backend->ClearError(link.Port);
  return kCommFailure;
}

void CommExpectRun(CommLink& link, std::size_t count) { link.Port.backend->ExpectRun(link.Port, count); }

std::uint64_t CommNowMs() { return port::MonotonicMs(); }

std::int16_t CommWaitRx(CommLink& link) {
  if (!IsOpen(link)) return kNotOpen;
  CommPrepareRx(link, kMagstripeReadTimeoutMs);
  return CommAwaitFirstByte(link, kMagstripeAnswerWaitMs);
}

}  // namespace tavor32
