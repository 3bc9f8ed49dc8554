// EM4100 codes, and 4-byte blocks through the mode dispatcher Command57,
// whose success is 0.
#include <cstring>

#include "export.h"
#include "faces.h"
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

std::int16_t WriteBlock(CommLink& link, std::uint8_t block, const std::uint8_t* data) {
  if (block > kLastBlock) return kOutOfRange;
  Payload(link)[0] = kWriteBlockCode;
  Payload(link)[1] = block;
  std::memcpy(&Payload(link)[2], data, kBlockBytes);
  return RunCommand(link, 2 + kBlockBytes, kReplyTimeout);
}

std::int16_t ReadBlock(CommLink& link, std::uint8_t block, std::uint8_t* data) {
  if (block > kLastBlock) return kOutOfRange;
  Payload(link)[0] = kReadBlockCode;
  Payload(link)[1] = block;
  const std::int16_t result = RunCommandFor(link, 2, kReplyTimeout, kFourByteReply);
  if (result != kOk) return result;
  std::memcpy(data, &link.FrameBuffer[1], kBlockBytes);
  return kOk;
}

std::int16_t ReadEm4100(CommLink& link, std::uint8_t* code) {
  Payload(link)[0] = kEm4100ReadCode;
  const std::int16_t result = RunCommandFor(link, 1, kReplyTimeout, kFourByteReply);
  if (result != kOk) return result;
  std::memcpy(code, &link.FrameBuffer[1], kCodeBytes);
  return kOk;
}

// The block commands report their success as 0 through Command57.
std::int16_t AsModeResult(std::int16_t result) { return result == kOk ? kOkZero : result; }

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL EM4100_ReadRom(uint8_t* code) {
  return OnDefaultReader([&](CommLink& link) { return ReadEm4100(link, code); });
}

int16_t TAVOR32_CALL Command57(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t mode, uint8_t block, uint8_t* data) {
  return OnDefaultReader([&](CommLink& link) {
    if (mode == kWriteBlockMode) return AsModeResult(WriteBlock(link, block, data));
    if (mode == kReadBlockMode) return AsModeResult(ReadBlock(link, block, data));
    return kBadMode;
  });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_em4100_read(tavor32_reader* r, uint8_t code[4]) {
  if (code == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return ReadEm4100(link, code); });
}

int16_t TAVOR32_CALL tavor32_block_write(tavor32_reader* r, uint8_t block, const uint8_t data[4]) {
  if (data == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return WriteBlock(link, block, data); });
}

int16_t TAVOR32_CALL tavor32_block_read(tavor32_reader* r, uint8_t block, uint8_t data[4]) {
  if (data == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return ReadBlock(link, block, data); });
}

}  // extern "C"
