// TI transponders: a 10-byte block written with an echo check and read with
// its type byte, and the reader's CRC-16 over caller bytes. The reader does
// the radio work and the CRC arithmetic.
#include <algorithm>
#include <cstring>

#include "export.h"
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
constexpr int kBlockBytes = 10;
constexpr int kBlockOffset = 1 + sizeof kTiWriteLead;  // where the block sits in a write request
constexpr int kTiWritePayload = kBlockOffset + kBlockBytes + sizeof kTiWriteTrail;
static_assert(kTiWritePayload == 16);
constexpr int kBlockReply = 2 + kBlockBytes;  // status, type byte, block
constexpr int kCrcReply = 3;                  // status, two result bytes
constexpr std::uint8_t kMaxCrcBytes = 16;
constexpr std::int16_t kTiWriteReplyTimeout = kReplyTimeout3s;
constexpr std::int16_t kTiReadReplyTimeout = kReplyTimeout2s;
constexpr std::int16_t kTiCrcReplyTimeout = kReplyTimeout1s;

std::int16_t TiRead(std::uint8_t* block, std::uint8_t* type) {
  Payload()[0] = kTiReadCode;
  const std::int16_t result = RunCommandFor(1, kTiReadReplyTimeout, kBlockReply);
  if (result != kOk) return result;
  *type = CommLink.FrameBuffer[1];
  std::memcpy(block, &CommLink.FrameBuffer[2], kBlockBytes);
  return kOk;
}

std::int16_t TiCrc(const std::uint8_t* data, std::uint8_t count, std::uint8_t* first, std::uint8_t* second) {
  if (count > kMaxCrcBytes) return kOutOfRange;
  Payload()[0] = kTiCrcCode;
  Payload()[1] = count;
  // copy_n, not memcpy: a count of 0 may come with no data buffer at all.
  std::copy_n(data, count, &Payload()[2]);
  const std::int16_t result = RunCommandFor(2 + count, kTiCrcReplyTimeout, kCrcReply);
  if (result != kOk) return result;
  *first = CommLink.FrameBuffer[1];
  *second = CommLink.FrameBuffer[2];
  return kOk;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL TI0036_Write(const uint8_t* block, uint8_t* reply_byte) {
  std::uint8_t sent[kBlockBytes];
  std::memcpy(sent, block, kBlockBytes);
  std::uint8_t* payload = Payload();
  payload[0] = kTiWriteCode;
  std::memcpy(&payload[kBlockOffset - sizeof kTiWriteLead], kTiWriteLead, sizeof kTiWriteLead);
  std::memcpy(&payload[kBlockOffset], sent, kBlockBytes);
  std::memcpy(&payload[kBlockOffset + kBlockBytes], kTiWriteTrail, sizeof kTiWriteTrail);

  const std::int16_t result = RunCommandFor(kTiWritePayload, kTiWriteReplyTimeout, kBlockReply);
  if (result != kOk) return result;
  // Handed out before the echo is compared, so also with a mismatch.
  *reply_byte = CommLink.FrameBuffer[1];
  for (int i = 0; i < kBlockBytes; ++i) {
    if (CommLink.FrameBuffer[2 + i] != sent[i]) return kMismatch;
  }
  return kOk;
}

int16_t TAVOR32_CALL TI0036_Read(uint8_t* block, uint8_t* type) { return TiRead(block, type); }

int16_t TAVOR32_CALL TI0036_CalCRC16(const uint8_t* data, uint8_t count, uint8_t* first, uint8_t* second) {
  return TiCrc(data, count, first, second);
}

int16_t TAVOR32_CALL TI0034_ReadRom(uint8_t* block, uint8_t attempts) {
  if (attempts == 0) return kExhausted;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint8_t type = 0;
    const std::int16_t read = TiRead(block, &type);
    if (read == kNotOpen) return kNotOpen;
    if (read != kOk) continue;
    if (type != kReadOnlyType) return kWrongType;
    std::uint8_t crc_first = 0;
    std::uint8_t crc_second = 0;
    const std::int16_t crc = TiCrc(block, kBlockBytes, &crc_first, &crc_second);
    if (crc != kOk) return crc;
    // The CRC over a block that carries its own CRC comes out zero.
    if (crc_first == 0 && crc_second == 0) return kOk;
  }
  return kExhausted;
}

}  // extern "C"
