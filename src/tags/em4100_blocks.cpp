// EM4100 codes, and 4-byte blocks through the mode dispatcher Command57,
// whose success is 0.
#include <cstring>

#include "export.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kEm4100ReadCode = 0x23;
constexpr std::uint8_t kWriteBlockCode = 0x24;
constexpr std::uint8_t kReadBlockCode = 0x28;
constexpr std::uint8_t kWriteBlockMode = 2;
constexpr std::uint8_t kReadBlockMode = 3;
constexpr std::uint8_t kLastBlock = 7;
constexpr int kCodeBytes = 4;
constexpr int kBlockBytes = 4;
constexpr int kFourByteReply = 1 + 4;  // status, four data bytes
constexpr std::int16_t kReplyTimeout = kReplyTimeout3s;

std::int16_t WriteBlock(std::uint8_t block, const std::uint8_t* data) {
  if (block > kLastBlock) return kOutOfRange;
  Payload()[0] = kWriteBlockCode;
  Payload()[1] = block;
  std::memcpy(&Payload()[2], data, kBlockBytes);
  const std::int16_t result = RunCommand(2 + kBlockBytes, kReplyTimeout);
  return result == kOk ? kOkZero : result;
}

std::int16_t ReadBlock(std::uint8_t block, std::uint8_t* data) {
  if (block > kLastBlock) return kOutOfRange;
  Payload()[0] = kReadBlockCode;
  Payload()[1] = block;
  const std::int16_t result = RunCommandFor(2, kReplyTimeout, kFourByteReply);
  if (result != kOk) return result;
  std::memcpy(data, &CommLink.FrameBuffer[1], kBlockBytes);
  return kOkZero;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL EM4100_ReadRom(uint8_t* code) {
  Payload()[0] = kEm4100ReadCode;
  const std::int16_t result = RunCommandFor(1, kReplyTimeout, kFourByteReply);
  if (result != kOk) return result;
  std::memcpy(code, &CommLink.FrameBuffer[1], kCodeBytes);
  return kOk;
}

int16_t TAVOR32_CALL Command57(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t mode, uint8_t block, uint8_t* data) {
  if (mode == kWriteBlockMode) return WriteBlock(block, data);
  if (mode == kReadBlockMode) return ReadBlock(block, data);
  return kBadMode;
}

}  // extern "C"
