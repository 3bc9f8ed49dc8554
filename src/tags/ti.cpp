// SPDX-License-Identifier: Apache-2.0
// TI transponders: a 10-byte block written with an echo check and read with
// its type byte, and the reader's CRC-16 over caller bytes. The reader does
// the radio work and the CRC arithmetic.
#include <algorithm>
#include <cstring>

#include "export.h"
#include "faces.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kTiWriteCode = 0x1E;
constexpr std::uint8_t kTiReadCode = 0x1F;
constexpr std::uint8_t kTiCrcCode = 0x20;
// Fixed bytes around the block in a write request: 1E BB EB block 00 03 00.
constexpr std::uint8_t kTiWriteLead[] = {0xBB, 0xEB};
constexpr std::uint8_t kTiWriteTrail[] = {0x00, 0x03, 0x00};
constexpr std::uint8_t kReadOnlyType = 0x52;  // 'R'
constexpr int kBlockBytes = TAVOR32_TI_BLOCK_BYTES;
constexpr int kBlockOffset = 1 + sizeof kTiWriteLead;  // where the block sits in a write request
constexpr int kTiWritePayload = kBlockOffset + kBlockBytes + sizeof kTiWriteTrail;
static_assert(kTiWritePayload == 16);
constexpr int kBlockReply = 2 + kBlockBytes;  // status, type byte, block
constexpr int kCrcReply = 3;                  // status, two result bytes
constexpr std::size_t kMaxCrcBytes = TAVOR32_TI_CRC_MAX_BYTES;
constexpr std::int16_t kTiWriteReplyTimeout = kReplyTimeout3s;
constexpr std::int16_t kTiReadReplyTimeout = kReplyTimeout2s;
constexpr std::int16_t kTiCrcReplyTimeout = kReplyTimeout1s;

Outcome TiRead(CommLink& link, std::uint8_t* block, std::uint8_t* type) {
  const std::uint8_t payload[] = {kTiReadCode};
  const Outcome result = RunCommand(link, Request{payload, sizeof payload, kTiReadReplyTimeout, kBlockReply});
  if (!result.Ok()) return result;
  *type = link.reply[1];
  std::memcpy(block, &link.reply[2], kBlockBytes);
  return Outcome::kOk;
}

Outcome TiCrc(CommLink& link, const std::uint8_t* data, std::size_t count, std::uint8_t* first,
              std::uint8_t* second) {
  if (count > kMaxCrcBytes) return Outcome::kOutOfRange;
  std::uint8_t payload[2 + kMaxCrcBytes] = {kTiCrcCode, static_cast<std::uint8_t>(count)};
  // copy_n, not memcpy: a count of 0 may come with no data buffer at all.
  std::copy_n(data, count, &payload[2]);
  const Outcome result =
      RunCommand(link, Request{payload, static_cast<int>(2 + count), kTiCrcReplyTimeout, kCrcReply});
  if (!result.Ok()) return result;
  *first = link.reply[1];
  *second = link.reply[2];
  return Outcome::kOk;
}

// `reply_byte` gets the reply's byte after the status as soon as the status
// is 1, before the echo is compared.
Outcome TiWrite(CommLink& link, const std::uint8_t* block, std::uint8_t* reply_byte) {
  std::uint8_t payload[kTiWritePayload] = {kTiWriteCode};
  std::memcpy(&payload[kBlockOffset - sizeof kTiWriteLead], kTiWriteLead, sizeof kTiWriteLead);
  std::memcpy(&payload[kBlockOffset], block, kBlockBytes);
  std::memcpy(&payload[kBlockOffset + kBlockBytes], kTiWriteTrail, sizeof kTiWriteTrail);
  // The block as sent, for the echo: the request keeps it.
  const std::uint8_t* sent = &payload[kBlockOffset];

  const Outcome result = RunCommand(link, Request{payload, kTiWritePayload, kTiWriteReplyTimeout, kBlockReply});
  if (!result.Ok()) return result;
  *reply_byte = link.reply[1];
  for (int i = 0; i < kBlockBytes; ++i) {
    if (link.reply[2 + i] != sent[i]) return Outcome::kMismatch;
  }
  return Outcome::kOk;
}

// Reads until the reader's CRC over the whole block comes out zero; `block`
// holds the block of each successful read. A read that gives -6 in the
// caller's face ends the attempts: the port is not open or, through the
// legacy face, a reader status byte whose low seven bits are 6. So does one
// that ends the call (a cancel; a vanished device, through the handle face).
Outcome TiReadChecked(CommLink& link, Face face, std::uint8_t* block, std::uint8_t attempts) {
  if (attempts == 0) return Outcome::kExhausted;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint8_t type = 0;
    const Outcome read = TiRead(link, block, &type);
    if (ResultOf(face, read) == kNotOpen || (!read.Ok() && EndsCommand(link))) return read;
    if (!read.Ok()) continue;
    if (type != kReadOnlyType) return Outcome::kWrongType;
    std::uint8_t crc_first = 0;
    std::uint8_t crc_second = 0;
    const Outcome crc = TiCrc(link, block, kBlockBytes, &crc_first, &crc_second);
    if (!crc.Ok()) return crc;
    // The CRC over a block that carries its own CRC comes out zero.
    if (crc_first == 0 && crc_second == 0) return Outcome::kOk;
  }
  return Outcome::kExhausted;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL TI0036_Write(const uint8_t* block, uint8_t* reply_byte) {
  return OnDefaultReader([&](CommLink& link) { return TiWrite(link, block, reply_byte); });
}

int16_t TAVOR32_CALL TI0036_Read(uint8_t* block, uint8_t* type) {
  return OnDefaultReader([&](CommLink& link) { return TiRead(link, block, type); });
}

int16_t TAVOR32_CALL TI0036_CalCRC16(const uint8_t* data, uint8_t count, uint8_t* first, uint8_t* second) {
  return OnDefaultReader([&](CommLink& link) { return TiCrc(link, data, count, first, second); });
}

int16_t TAVOR32_CALL TI0034_ReadRom(uint8_t* block, uint8_t attempts) {
  return OnDefaultReader([&](CommLink& link) { return TiReadChecked(link, Face::kLegacy, block, attempts); });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_ti_write(tavor32_reader* r, const uint8_t block[10], uint8_t* reply_byte) {
  if (block == nullptr || reply_byte == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t byte = 0;
    const Outcome result = TiWrite(link, block, &byte);
    if (result.Ok()) *reply_byte = byte;
    return result;
  });
}

int16_t TAVOR32_CALL tavor32_ti_read(tavor32_reader* r, uint8_t block[10], uint8_t* type) {
  if (block == nullptr || type == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return TiRead(link, block, type); });
}

int16_t TAVOR32_CALL tavor32_ti_crc(tavor32_reader* r, const uint8_t* data, size_t count, uint8_t crc[2]) {
  if ((data == nullptr && count != 0) || crc == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return TiCrc(link, data, count, &crc[0], &crc[1]); });
}

int16_t TAVOR32_CALL tavor32_ti_read_checked(tavor32_reader* r, uint8_t block[10], uint8_t attempts) {
  if (block == nullptr || attempts == 0) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t area[kBlockBytes];
    const Outcome result = TiReadChecked(link, Face::kHandle, area, attempts);
    if (result.Ok()) std::memcpy(block, area, kBlockBytes);
    return result;
  });
}

}  // extern "C"
