// AT88RF256-12 protection and configuration: lock byte, configuration bytes,
// password and chip disable. The reader status byte is the whole answer.
#include <cstring>

#include "export.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kWriteLockCode = 0x03;
constexpr std::uint8_t kWriteConfigCode = 0x04;
constexpr std::uint8_t kWritePasswordCode = 0x05;
constexpr std::uint8_t kDisableChipCode = 0x06;
constexpr std::uint8_t kCheckPasswordCode = 0x07;
// The fixed byte that follows each command code.
constexpr std::uint8_t kWriteLockFixed = 0x0C;
constexpr std::uint8_t kWriteConfigFixed = 0x4C;
constexpr std::uint8_t kWritePasswordFixed = 0x1C;
constexpr std::uint8_t kDisableChipFixed = 0x60;
constexpr std::uint8_t kCheckPasswordFixed = 0x70;
constexpr std::uint8_t kFiller = 0x55;
constexpr std::uint8_t kLockAlwaysSet = 0x80;  // bit 7 of the lock byte is always sent set
constexpr int kPasswordBytes = 4;
constexpr int kConfigBytes = 3;
constexpr int kProtectionPayload = 6;
constexpr int kDisablePayload = 2;
constexpr int kPasswordWriteAttempts = 2;
constexpr std::int16_t kProtectionReplyTimeout = kReplyTimeout3s;

void PutPasswordRequest(std::uint8_t code, std::uint8_t fixed, const std::uint8_t* password) {
  Payload()[0] = code;
  Payload()[1] = fixed;
  std::memcpy(&Payload()[2], password, kPasswordBytes);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_WriteLockByte(uint8_t lock) {
  Payload()[0] = kWriteLockCode;
  Payload()[1] = kWriteLockFixed;
  Payload()[2] = static_cast<std::uint8_t>(lock | kLockAlwaysSet);
  Payload()[3] = kFiller;
  Payload()[4] = kFiller;
  Payload()[5] = kFiller;
  return RunCommand(kProtectionPayload, kProtectionReplyTimeout);
}

int16_t TAVOR32_CALL AT88RF256_12_WriteConfigurationBits(const uint8_t* config) {
  Payload()[0] = kWriteConfigCode;
  Payload()[1] = kWriteConfigFixed;
  Payload()[2] = kFiller;
  std::memcpy(&Payload()[3], config, kConfigBytes);
  return RunCommand(kProtectionPayload, kProtectionReplyTimeout);
}

int16_t TAVOR32_CALL AT88RF256_12_WritePassword(const uint8_t* password) {
  std::int16_t result = kOk;
  for (int attempt = 0; attempt < kPasswordWriteAttempts; ++attempt) {
    PutPasswordRequest(kWritePasswordCode, kWritePasswordFixed, password);
    const std::int16_t sent = SendFrame(Payload(), kProtectionPayload);
    // A send that failed is not tried again: the port cannot take it.
    if (sent != kOk) return sent;
    result = ReceiveCommandReply(kProtectionReplyTimeout);
    if (result == kOk) return kOk;
  }
  return result;
}

int16_t TAVOR32_CALL AT88RF256_12_DisableChip(void) {
  Payload()[0] = kDisableChipCode;
  Payload()[1] = kDisableChipFixed;
  return RunCommand(kDisablePayload, kProtectionReplyTimeout);
}

int16_t TAVOR32_CALL AT88RF256_12_CheckPassword(const uint8_t* password) {
  PutPasswordRequest(kCheckPasswordCode, kCheckPasswordFixed, password);
  return RunCommand(kProtectionPayload, kProtectionReplyTimeout);
}

}  // extern "C"
