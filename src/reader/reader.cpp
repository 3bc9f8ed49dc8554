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
static_assert(sizeof kLibraryVersionText == 27, "version text with its terminating zero");
// "Not connected" (未连接) in the GBK code page, with its terminating zero.
constexpr std::uint8_t kNotConnectedText[] = {0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};

std::int16_t RunService(CommLink& link, int n) { return RunCommand(link, n, kServiceReplyTimeout); }

std::int16_t Beep(CommLink& link, std::uint8_t parameter) {
  Payload(link)[0] = kBeepCode;
  Payload(link)[1] = parameter;
  return RunService(link, 2);
}

std::int16_t PowerOn(CommLink& link) {
  Payload(link)[0] = kPowerOnCode;
  return RunService(link, 1);
}

std::int16_t PowerOff(CommLink& link) {
  Payload(link)[0] = kPowerOffCode;
  return RunService(link, 1);
}

std::int16_t EepromWrite(CommLink& link, std::uint8_t location1, std::uint8_t location2, std::uint8_t value) {
  Payload(link)[0] = kEepromWriteCode;
  Payload(link)[1] = location1;
  Payload(link)[2] = location2;
  Payload(link)[3] = value;
  return RunService(link, 4);
}

std::int16_t EepromRead(CommLink& link, std::uint8_t location1, std::uint8_t location2, std::uint8_t* value) {
  Payload(link)[0] = kEepromReadCode;
  Payload(link)[1] = location1;
  Payload(link)[2] = location2;
  const std::int16_t result = RunCommandFor(link, 3, kServiceReplyTimeout, 2);
  if (result != kOk) return result;
  *value = link.FrameBuffer[1];
  return kOk;
}

// Asks the reader for its version; the 5 bytes are written on success only.
std::int16_t QueryReaderVersion(CommLink& link, std::uint8_t* version) {
  Payload(link)[0] = kQueryVersionCode;
  const std::int16_t result = RunCommandFor(link, 1, kServiceReplyTimeout, 1 + kReaderVersionBytes);
  if (result != kOk) return result;
  std::memcpy(version, &link.FrameBuffer[1], kReaderVersionBytes);
  return kOk;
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

int16_t TAVOR32_CALL eeWriteByte(uint8_t location1, uint8_t location2, const uint8_t* data) {
  return OnDefaultReader([&](CommLink& link) { return EepromWrite(link, location1, location2, *data); });
}

int16_t TAVOR32_CALL eeReadByte(uint8_t location1, uint8_t location2, uint8_t* data) {
  return OnDefaultReader([&](CommLink& link) { return EepromRead(link, location1, location2, data); });
}

int16_t TAVOR32_CALL GetRfDllVersion_0(char* text) {
  // Touches no reader, so it takes no lock.
  std::memcpy(text, kLibraryVersionText, sizeof kLibraryVersionText);
  return kOk;
}

int16_t TAVOR32_CALL GetRfRwVersion_1(uint8_t* version) {
  return OnDefaultReader([&](CommLink& link) {
    const std::int16_t result = QueryReaderVersion(link, version);
    if (result != kOk) std::memcpy(version, kNotConnectedText, sizeof kNotConnectedText);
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
  if (value == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return EepromRead(link, location1, location2, value); });
}

int16_t TAVOR32_CALL tavor32_reader_version(tavor32_reader* r, uint8_t version[5]) {
  if (version == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return QueryReaderVersion(link, version); });
}

}  // extern "C"
