// SPDX-License-Identifier: Apache-2.0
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

// Builds and sends the requests that lock, configure, password-protect and disable the chip. Each
// helper fills a payload on the stack, opening with a command code and its fixed byte, and passes
// it to the link layer. The resulting Outcome goes back through either face: the legacy functions
// run on the default reader, while the handle functions take a reader and answer a null pointer
// argument with kOutOfRange before using it. Apart from the password write, which has its own
// retry loop, each helper issues its command once.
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
// Pads the payload to six bytes where a command carries less data: three bytes after the lock
// byte, one before the configuration bytes.
constexpr std::uint8_t kFiller = 0x55;
constexpr std::uint8_t kLockAlwaysSet = 0x80;  // bit 7 of the lock byte is always sent set
constexpr int kPasswordBytes = TAVOR32_PASSWORD_BYTES;
constexpr int kConfigBytes = TAVOR32_CONFIG_BYTES;
// The data copies are not bounds-checked against this size, so the parts must add up to it: 2 + 4
// for a password, 3 + 3 for a configuration.
constexpr int kProtectionPayload = 6;
constexpr int kDisablePayload = 2;
constexpr int kPasswordWriteAttempts = 2;
constexpr std::int16_t kProtectionReplyTimeout = kReplyTimeout3s;

// Taking the array by reference fixes its size at compile time, so a payload of another length
// does not compile. DisableChip, with two bytes, therefore builds its own Request.
Outcome RunProtection(CommLink& link, const std::uint8_t (&payload)[kProtectionPayload]) {
  return RunCommand(link, Request{payload, kProtectionPayload, kProtectionReplyTimeout});
}

// The caller's other bits pass through unchanged: lock 0x05 goes out as 03 0C 85 55 55 55, and so
// does 0x85.
Outcome WriteLockByte(CommLink& link, std::uint8_t lock) {
  const std::uint8_t payload[kProtectionPayload] = {
      kWriteLockCode, kWriteLockFixed, static_cast<std::uint8_t>(lock | kLockAlwaysSet), kFiller, kFiller, kFiller};
  return RunProtection(link, payload);
}

// The filler comes before the data here, not after it: configuration 11 22 33 goes out as 04 4C 55
// 11 22 33.
Outcome WriteConfigurationBits(CommLink& link, const std::uint8_t* config) {
  std::uint8_t payload[kProtectionPayload] = {kWriteConfigCode, kWriteConfigFixed, kFiller};
  std::memcpy(&payload[3], config, kConfigBytes);
  return RunProtection(link, payload);
}

// Writes all six bytes, which is why its callers can leave their arrays uninitialised. The write
// and check requests differ only in their first two bytes.
void PutPasswordRequest(std::uint8_t (&payload)[kProtectionPayload], std::uint8_t code, std::uint8_t fixed,
                        const std::uint8_t* password) {
  payload[0] = code;
  payload[1] = fixed;
  std::memcpy(&payload[2], password, kPasswordBytes);
}

// Sends and receives in separate steps instead of through RunCommand, so that a failed send can
// end the call at once while a failed reply leads to one more attempt with the same bytes.
Outcome WritePassword(CommLink& link, const std::uint8_t* password) {
  std::uint8_t payload[kProtectionPayload];
  PutPasswordRequest(payload, kWritePasswordCode, kWritePasswordFixed, password);
  const Request request{payload, kProtectionPayload, kProtectionReplyTimeout};
  Outcome result = Outcome::kOk;
  for (int attempt = 0; attempt < kPasswordWriteAttempts; ++attempt) {
    const Outcome sent = SendFrame(link, payload, kProtectionPayload);
    // A send that failed is not tried again: the port cannot take it.
    if (!sent.Ok()) return sent;
    result = ReceiveCommandReply(link, request);
    // A failed reply is retried only while the link can go on; once EndsCommand holds, a second
    // send is skipped and this result stands.
    if (result.Ok() || EndsCommand(link)) return result;
  }
  // Reached when both attempts failed; the result is that of the second, as the first has been
  // overwritten.
  return result;
}

Outcome DisableChip(CommLink& link) {
  const std::uint8_t payload[kDisablePayload] = {kDisableChipCode, kDisableChipFixed};
  return RunCommand(link, Request{payload, kDisablePayload, kProtectionReplyTimeout});
}

// The password is compared outside this code, and the answer is simply the Outcome of the command.
// No retry is made here.
Outcome CheckPassword(CommLink& link, const std::uint8_t* password) {
  std::uint8_t payload[kProtectionPayload];
  PutPasswordRequest(payload, kCheckPasswordCode, kCheckPasswordFixed, password);
  return RunProtection(link, payload);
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

// The password must point to kPasswordBytes readable bytes, as the pointer goes straight on to the
// copy into the payload.
int16_t TAVOR32_CALL AT88RF256_12_WritePassword(const uint8_t* password) {
  return OnDefaultReader([&](CommLink& link) { return WritePassword(link, password); });
}

// DisableChip already takes just a CommLink, so it is passed as it is, with no lambda to bind
// arguments.
int16_t TAVOR32_CALL AT88RF256_12_DisableChip(void) { return OnDefaultReader(DisableChip); }

int16_t TAVOR32_CALL AT88RF256_12_CheckPassword(const uint8_t* password) {
  return OnDefaultReader([&](CommLink& link) { return CheckPassword(link, password); });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_lock_write(tavor32_reader* r, uint8_t lock) {
  return OnReader(r, [&](CommLink& link) { return WriteLockByte(link, lock); });
}

// The 3 in the parameter documents the length but is not enforced, since an array parameter is a
// plain pointer. The null test comes first, so a null config gives kOutOfRange whatever the
// reader's state.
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
