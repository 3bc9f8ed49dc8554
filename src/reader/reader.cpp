// SPDX-License-Identifier: Apache-2.0
// Reader services: buzzer, power, the reader's EEPROM and the two versions.
#include <cstring>

#include "export.h"
#include "faces.h"
#include "frames/frames.h"
#include "link/link.h"
#include "reader/version_query.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kBeepCode = 0x0B;
constexpr std::uint8_t kPowerOnCode = 0x0C;
constexpr std::uint8_t kPowerOffCode = 0x0D;
constexpr std::uint8_t kEepromWriteCode = 0x14;
constexpr std::uint8_t kEepromReadCode = 0x15;
constexpr std::int16_t kServiceReplyTimeout = kReplyTimeout1s;

constexpr char kLibraryVersionText[] = "V1.01 5/5/2002 (Tavor.dll)";
// The text is 26 characters and its zero. GetRfDllVersion_0 copies all 27 bytes, so a text of
// another length would change how much lands in the caller's buffer; the build stops instead.
static_assert(sizeof kLibraryVersionText == 27, "version text with its terminating zero");
// "Not connected" (未连接) in the GBK code page, with its terminating zero.
constexpr std::uint8_t kNotConnectedText[] = {0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};

// Takes the payload length from the array's type, so a command's bytes and the count sent with
// them cannot disagree. `reply_bytes` counts the status byte too: the default 1 is for commands
// whose reply is used for its status alone, and a command that wants data passes 1 plus its data
// bytes.
template <std::size_t N>
Outcome RunService(CommLink& link, const std::uint8_t (&payload)[N], int reply_bytes = 1) {
  return RunCommand(link, Request{payload, static_cast<int>(N), kServiceReplyTimeout, reply_bytes});
}

Outcome Beep(CommLink& link, std::uint8_t parameter) {
  const std::uint8_t payload[] = {kBeepCode, parameter};
  return RunService(link, payload);
}

Outcome PowerOn(CommLink& link) {
  const std::uint8_t payload[] = {kPowerOnCode};
  return RunService(link, payload);
}

Outcome PowerOff(CommLink& link) {
  const std::uint8_t payload[] = {kPowerOffCode};
  return RunService(link, payload);
}

Outcome EepromWrite(CommLink& link, std::uint8_t location1, std::uint8_t location2, std::uint8_t value) {
  const std::uint8_t payload[] = {kEepromWriteCode, location1, location2, value};
  return RunService(link, payload);
}

// Asks for 2 reply bytes, the status at reply[0] and the value at reply[1]. `*value` is written on
// success only, so after a failure the caller's byte keeps what it held.
Outcome EepromRead(CommLink& link, std::uint8_t location1, std::uint8_t location2, std::uint8_t* value) {
  const std::uint8_t payload[] = {kEepromReadCode, location1, location2};
  const Outcome result = RunService(link, payload, 2);
  if (!result.Ok()) return result;
  *value = link.reply[1];
  return Outcome::kOk;
}

// Asks the reader for its version; the 5 bytes are written on success only.
Outcome QueryReaderVersion(CommLink& link, std::uint8_t* version) {
  const std::uint8_t payload[] = {kQueryVersionCode};
  const Outcome result = RunService(link, payload, 1 + kReaderVersionBytes);
  if (!result.Ok()) return result;
  // Skips the status byte: for 5 version bytes the request asks for 6, and reply[1] to reply[5]
  // are copied. No terminating zero is added.
  std::memcpy(version, &link.reply[1], kReaderVersionBytes);
  return Outcome::kOk;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL AT88RF256_12_Beep(uint8_t parameter) {
  return OnDefaultReader([&](CommLink& link) { return Beep(link, parameter); });
}

int16_t TAVOR32_CALL AT88RF256_12_PowerOn(void) { return OnDefaultReader(PowerOn); }

int16_t TAVOR32_CALL AT88RF256_12_PowerOff(void) { return OnDefaultReader(PowerOff); }

// The byte to write comes through a pointer here, but by value in tavor32_eeprom_write; `data`
// must point to a readable byte, since the lambda dereferences it.
int16_t TAVOR32_CALL eeWriteByte(uint8_t location1, uint8_t location2, const uint8_t* data) {
  return OnDefaultReader([&](CommLink& link) { return EepromWrite(link, location1, location2, *data); });
}

int16_t TAVOR32_CALL eeReadByte(uint8_t location1, uint8_t location2, uint8_t* data) {
  return OnDefaultReader([&](CommLink& link) { return EepromRead(link, location1, location2, data); });
}

// `text` needs room for 27 bytes, terminating zero included; no length is passed in, so the copy
// is never shortened to fit.
int16_t TAVOR32_CALL GetRfDllVersion_0(char* text) {
  // Touches no reader, so it takes no lock.
  std::memcpy(text, kLibraryVersionText, sizeof kLibraryVersionText);
  return kOk;
}

int16_t TAVOR32_CALL GetRfRwVersion_1(uint8_t* version) {
  return OnDefaultReader([&](CommLink& link) {
    const Outcome result = QueryReaderVersion(link, version);
    // A failed query leaves a text where the version would be. It takes 7 bytes with its zero,
    // against the 5 of a version, so `version` must have room for 7 although success fills fewer.
    // The failure code is still returned.
    if (!result.Ok()) std::memcpy(version, kNotConnectedText, sizeof kNotConnectedText);
    return result;
  });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_beep(tavor32_reader* r, uint8_t parameter) {
  return OnReader(r, [&](CommLink& link) { return Beep(link, parameter); });
}

int16_t TAVOR32_CALL tavor32_power_on(tavor32_reader* r) { return OnReader(r, PowerOn); }

int16_t TAVOR32_CALL tavor32_power_off(tavor32_reader* r) { return OnReader(r, PowerOff); }

int16_t TAVOR32_CALL tavor32_eeprom_write(tavor32_reader* r, uint8_t location1, uint8_t location2, uint8_t value) {
  return OnReader(r, [&](CommLink& link) { return EepromWrite(link, location1, location2, value); });
}

int16_t TAVOR32_CALL tavor32_eeprom_read(tavor32_reader* r, uint8_t location1, uint8_t location2, uint8_t* value) {
  // Tested before OnReader, so a null pointer is reported without any exchange with the reader.
  if (value == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return EepromRead(link, location1, location2, value); });
}

int16_t TAVOR32_CALL tavor32_reader_version(tavor32_reader* r, uint8_t version[5]) {
  if (version == nullptr) return kOutOfRange;
  // Unlike GetRfRwVersion_1, a failed query writes nothing to `version`; the return code alone
  // tells of it.
  return OnReader(r, [&](CommLink& link) { return QueryReaderVersion(link, version); });
}

}  // extern "C"
