// SPDX-License-Identifier: Apache-2.0
// The serial transfers: a send of a block, and the pieces of a receive.
// Every send and every receive preparation purges the port first, so an
// answer counts only if it arrives after the preparation.
//
// The backends report a cancelled call and a vanished device apart from
// other failures. A cancelled call starts no new transfer. What a vanished
// device does is the call's choice (WhenGone): for a call that ends with it,
// it stays gone and every later transfer ends at once, until the port is
// closed.
#include "link/link.h"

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
  if (link.trace != nullptr && count != 0) link.trace(link.trace_user, direction, bytes, count);
}

Outcome Gone(CommLink& link) {
  link.gone = true;
  return Outcome::kGone;
}

// What ends a transfer before it starts: a cancel, or a device that has gone
// for a call that ends with it.
bool StopsBeforeTransfer(const CommLink& link, Outcome* outcome) {
  if (link.cancel.Requested()) {
    *outcome = Outcome::kCancelled;
    return true;
  }
  if (link.gone && link.when_gone == WhenGone::kEndCall) {
    *outcome = Outcome::kGone;
    return true;
  }
  return false;
}

}  // namespace

Outcome CommSend(CommLink& link, const std::uint8_t* bytes, std::size_t count) {
  if (!IsOpen(link)) return Outcome::kNotOpen;
  Outcome stopped = Outcome::kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  port::Port& port = link.port;
  port::ShowWaitCursor();
  port.backend->purge_for_request(port);
  std::size_t written = 0;
  const port::Transfer outcome = port.backend->write(port, bytes, count, &written);
  TraceBytes(link, kTraceSent, bytes, written);
  switch (outcome) {
    case port::Transfer::kDone:
      return written == count ? Outcome::kOk : Outcome::kCommFailure;
    case port::Transfer::kCancelled:
      return Outcome::kCancelled;
    case port::Transfer::kGone:
      return Gone(link);
    case port::Transfer::kFailed:
      break;
  }
  return Outcome::kCommFailure;
}

void CommSetReadTimeout(CommLink& link, std::uint32_t milliseconds) {
  link.port.backend->set_read_timeout(link.port, milliseconds);
}

void CommPrepareRx(CommLink& link, std::uint32_t read_timeout_ms) {
  port::ShowWaitCursor();
  link.port.backend->prepare_receive(link.port, read_timeout_ms);
}

Outcome CommAwaitFirstByte(CommLink& link, std::uint32_t wait_ms) {
  Outcome stopped = Outcome::kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  switch (link.port.backend->await_character(link.port, wait_ms)) {
    case port::CharWait::kArrived:
      return Outcome::kOk;
    case port::CharWait::kTimedOut:
      port::Pause(kGiveUpPauseMs);
      return Outcome::kNoAnswer;
    case port::CharWait::kCancelled:
      return Outcome::kCancelled;
    case port::CharWait::kGone:
      Gone(link);
      // A call whose transfers fail each on their own goes on to the read,
      // which reports the failure.
      return link.when_gone == WhenGone::kFailEachTransfer ? Outcome::kOk : Outcome::kGone;
    case port::CharWait::kFailed:
      break;
  }
  port::Pause(kGiveUpPauseMs);
  return Outcome::kNoReply;
}

Outcome CommReadByte(CommLink& link, std::uint8_t* out) {
  Outcome stopped = Outcome::kOk;
  if (StopsBeforeTransfer(link, &stopped)) return stopped;
  std::uint8_t byte = 0;
  switch (link.port.backend->read_byte(link.port, &byte)) {
    case port::ByteRead::kByte:
      TraceBytes(link, kTraceReceived, &byte, 1);
      *out = byte;
      return Outcome::kOk;
    case port::ByteRead::kNoByte:
      // The time-out ran out: no byte arrived, so none is stored or used.
      return Outcome::kCommFailure;
    case port::ByteRead::kCancelled:
      return Outcome::kCancelled;
    case port::ByteRead::kGone:
      link.port.backend->clear_error(link.port);
      return Gone(link);
    case port::ByteRead::kFailed:
      break;
  }
  link.port.backend->clear_error(link.port);
  return Outcome::kCommFailure;
}

void CommExpectRun(CommLink& link, std::size_t count) { link.port.backend->expect_run(link.port, count); }

Outcome CommWaitRx(CommLink& link) {
  if (!IsOpen(link)) return Outcome::kNotOpen;
  CommPrepareRx(link, kMagstripeReadTimeoutMs);
  return CommAwaitFirstByte(link, kMagstripeAnswerWaitMs);
}

std::uint64_t CommNowMs() { return port::MonotonicMs(); }

}  // namespace tavor32
