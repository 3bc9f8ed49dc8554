// The serial transfers: a send of a block, and the pieces of a receive.
// Every send and every receive preparation purges the port first, so an
// answer counts only if it arrives after the preparation.
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

// The pause after a first-character wait that gave up, before the caller
// goes on.
constexpr std::uint32_t kGiveUpPauseMs = 10;
constexpr std::uint32_t kMagstripeReadTimeoutMs = 1000;
constexpr std::uint32_t kMagstripeAnswerWaitMs = 5000;

}  // namespace

std::int16_t CommSend(const std::uint8_t* bytes, std::int16_t count) {
  const port::Handle handle = CommLink.PortHandle;
  if (handle == port::kNoPort) return kNotOpen;
  port::ShowWaitCursor();
  port::Purge(handle);
  const auto wanted = static_cast<std::size_t>(count < 0 ? 0 : count);
  std::size_t written = 0;
  if (!port::Write(handle, bytes, wanted, &written)) return kCommFailure;
  return written == wanted ? kOk : kCommFailure;
}

void CommSetReadTimeout(std::uint32_t milliseconds) {
  port::SetReadTimeout(CommLink.PortHandle, milliseconds);
}

void CommPrepareRx(std::uint32_t read_timeout_ms) {
  const port::Handle handle = CommLink.PortHandle;
  port::RenewReceive(handle);
  port::ShowWaitCursor();
  port::Purge(handle);
  CommSetReadTimeout(read_timeout_ms);
  port::ArmReceiveCharacter(handle);
}

std::int16_t CommAwaitFirstByte(std::uint32_t wait_ms) {
  switch (port::AwaitCharacter(CommLink.PortHandle, wait_ms)) {
    case port::CharWait::kArrived:
      return kOk;
    case port::CharWait::kTimedOut:
      port::Pause(kGiveUpPauseMs);
      return kNoAnswer;
    case port::CharWait::kFailed:
      break;
  }
  port::Pause(kGiveUpPauseMs);
  return kNoReply;
}

std::int16_t CommReadByte(std::uint8_t* out) {
  std::uint8_t byte = 0;
  switch (port::ReadByte(CommLink.PortHandle, &byte)) {
    case port::ByteRead::kByte:
      *out = byte;
      return kOk;
    case port::ByteRead::kNoByte:
      // The time-out ran out: no byte arrived, so none is stored or used.
      return kCommFailure;
    case port::ByteRead::kFailed:
      break;
  }
  port::ClearError(CommLink.PortHandle);
  return kCommFailure;
}

std::int16_t CommWaitRx() {
  if (CommLink.PortHandle == port::kNoPort) return kNotOpen;
  CommPrepareRx(kMagstripeReadTimeoutMs);
  return CommAwaitFirstByte(kMagstripeAnswerWaitMs);
}

}  // namespace tavor32
