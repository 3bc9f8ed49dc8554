// AT88RF256-12 protection and configuration: lock byte, configuration bytes,
// password and chip disable. The reader status byte is the whole answer.
#include <cstring>

#include "export.h"
#include "faces.h"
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

void PutPasswordRequest(CommLink& link, std::uint8_t code, std::uint8_t fixed, const std::uint8_t* password) {
  Payload(link)[0] = code;
  Payload(link)[1] = fixed;
  std::memcpy(&Payload(link)[2], password, kPasswordBytes);
}

std::int16_t WriteLockByte(CommLink& link, std::uint8_t lock) {
  std::uint8_t* payload = Payload(link);
  payload[0] = kWriteLockCode;
  payload[1] = kWriteLockFixed;
  payload[2] = static_cast<std::uint8_t>(lock | kLockAlwaysSet);
  payload[3] = kFiller;
  payload[4] = kFiller;
  payload[5] = kFiller;
  return RunCommand(link, kProtectionPayload, kProtectionReplyTimeout);
}

std::int16_t WriteConfigurationBits(CommLink& link, const std::uint8_t* config) {
  std::uint8_t* payload = Payload(link);
  payload[0] = kWriteConfigCode;
  payload[1] = kWriteConfigFixed;
  payload[2] = kFiller;
  std::memcpy(&payload[3], config, kConfigBytes);
  return RunCommand(link, kProtectionPayload, kProtectionReplyTimeout);
}

std::int16_t WritePassword(CommLink& link, const std::uint8_t* password) {
  std::int16_t result = kOk;
  for (int attempt = 0; attempt < kPasswordWriteAttempts; ++attempt) {
    PutPasswordRequest(link, kWritePasswordCode, kWritePasswordFixed, password);
    const std::int16_t sent = SendFrame(link, Payload(link), kProtectionPayload);
    // A send that failed is not tried again: the port cannot take it.
    if (sent != kOk) return sent;
    result = ReceiveCommandReply(link, kProtectionReplyTimeout);
    if (result == kOk || EndsCommand(link)) return result;
  }
  return result;
}

std::int16_t DisableChip(CommLink& link) {
  Payload(link)[0] = kDisableChipCode;
  Payload(link)[1] = kDisableChipFixed;
  return RunCommand(link, kDisablePayload, kProtectionReplyTimeout);
}

std::int16_t CheckPassword(CommLink& link, const std::uint8_t* password) {
  PutPasswordRequest(link, kCheckPasswordCode, kCheckPasswordFixed, password);
  return RunCommand(link, kProtectionPayload, kProtectionReplyTimeout);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL AT88RF256_12_WriteLockByte(uint8_t lock) {
  return OnDefaultReader([&](CommLink& link) { return WriteLockByte(link, lock); });
}

int16_t TAVOR32_CALL AT88RF256_12_WriteConfigurationBits(const uint8_t* config) {
  return OnDefaultReader([&](CommLink& link) { return WriteConfigurationBits(link, config); });
}

int16_t TAVOR32_CALL AT88RF256_12_WritePassword(const uint8_t* password) {
  return OnDefaultReader([&](CommLink& link) { return WritePassword(link, password); });
}

int16_t TAVOR32_CALL AT88RF256_12_DisableChip(void) { return OnDefaultReader(DisableChip); }

int16_t TAVOR32_CALL AT88RF256_12_CheckPassword(const uint8_t* password) {
  return OnDefaultReader([&](CommLink& link) { return CheckPassword(link, password); });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_lock_write(tavor32_reader* r, uint8_t lock) {
  return OnReader(r, [&](CommLink& link) { return WriteLockByte(link, lock); });
}

int16_t TAVOR32_CALL tavor32_config_write(tavor32_reader* r, const uint8_t config[3]) {
  if (config == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return WriteConfigurationBits(link, config); });
}

int16_t TAVOR32_CALL tavor32_password_write(tavor32_reader* r, const uint8_t password[4]) {
  if (password == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return WritePassword(link, password); });
}

int16_t TAVOR32_CALL tavor32_password_check(tavor32_reader* r, const uint8_t password[4]) {
  if (password == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return CheckPassword(link, password); });
}

int16_t TAVOR32_CALL tavor32_chip_disable(tavor32_reader* r) { return OnReader(r, DisableChip); }

}  // extern "C"
