// SPDX-License-Identifier: Apache-2.0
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
// The modes are the numbers a caller of Command57 passes, not command codes: mode 2 sends 0x24 and
// mode 3 sends 0x28.
constexpr std::uint8_t kWriteBlockMode = 2;
constexpr std::uint8_t kReadBlockMode = 3;
constexpr std::uint8_t kLastBlock = TAVOR32_LAST_BLOCK;
constexpr int kCodeBytes = TAVOR32_EM4100_CODE_BYTES;
constexpr int kBlockBytes = TAVOR32_BLOCK_BYTES;
// Shared by ReadBlock and ReadEm4100: 5 bytes in all, so the data runs from reply[1] to reply[4].
constexpr int kFourByteReply = 1 + 4;  // status, four data bytes
constexpr std::int16_t kReplyTimeout = kReplyTimeout3s;

Outcome WriteBlock(CommLink& link, std::uint8_t block, const std::uint8_t* data) {
  // `block` is unsigned, so the upper bound is the only test needed; a block past it is turned
  // down before anything is sent.
  if (block > kLastBlock) return Outcome::kOutOfRange;
  // For a 4-byte block this is 6 bytes: the code, the block number, then the data, which the copy
  // puts from index 2 over the zeros the initializer left there.
  std::uint8_t payload[2 + kBlockBytes] = {kWriteBlockCode, block};
  std::memcpy(&payload[2], data, kBlockBytes);
  return RunCommand(link, Request{payload, sizeof payload, kReplyTimeout});
}

Outcome ReadBlock(CommLink& link, std::uint8_t block, std::uint8_t* data) {
  if (block > kLastBlock) return Outcome::kOutOfRange;
  const std::uint8_t payload[] = {kReadBlockCode, block};
  const Outcome result = RunCommand(link, Request{payload, sizeof payload, kReplyTimeout, kFourByteReply});
  if (!result.Ok()) return result;
  // Reached only after a successful command, so a failed read leaves `data` as it was.
  std::memcpy(data, &link.reply[1], kBlockBytes);
  return Outcome::kOk;
}

Outcome ReadEm4100(CommLink& link, std::uint8_t* code) {
  const std::uint8_t payload[] = {kEm4100ReadCode};
  const Outcome result = RunCommand(link, Request{payload, sizeof payload, kReplyTimeout, kFourByteReply});
  if (!result.Ok()) return result;
  std::memcpy(code, &link.reply[1], kCodeBytes);
  return Outcome::kOk;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL EM4100_ReadRom(uint8_t* code) {
  return OnDefaultReader([&](CommLink& link) { return ReadEm4100(link, code); });
}

// The first four arguments are accepted and ignored. `mode` sets the direction of `data`: mode 2
// reads four bytes from it and mode 3 writes four bytes to it, so the caller's buffer must suit
// the mode.
int16_t TAVOR32_CALL Command57(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t mode, uint8_t block, uint8_t* data) {
  // The block commands report their success as 0.
  const std::int16_t result = OnDefaultReader([&](CommLink& link) {
    if (mode == kWriteBlockMode) return WriteBlock(link, block, data);
    if (mode == kReadBlockMode) return ReadBlock(link, block, data);
    // Any other mode ends here, with nothing sent and `data` untouched.
    return Outcome::kBadMode;
  });
  // Only kOk is translated; every other code passes through unchanged. tavor32_block_write and
  // tavor32_block_read do without this step and return what OnReader gives.
  return result == kOk ? kOkZero : result;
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
