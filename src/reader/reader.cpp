// Reader services: buzzer, power, the reader's EEPROM and the two versions.
#include <cstring>

#include "export.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kQueryVersionCode = 0x0A;
constexpr std::uint8_t kBeepCode = 0x0B;
constexpr std::uint8_t kPowerOnCode = 0x0C;
constexpr std::uint8_t kPowerOffCode = 0x0D;
constexpr std::uint8_t kEepromWriteCode = 0x14;
constexpr std::uint8_t kEepromReadCode = 0x15;
constexpr std::int16_t kServiceReplyTimeout = kReplyTimeout1s;

constexpr int kReaderVersionBytes = 5;
constexpr char kLibraryVersionText[] = "V1.01 5/5/2002 (Tavor.dll)";
static_assert(sizeof kLibraryVersionText == 27, "version text with its terminating zero");
// "Not connected" (未连接) in the GBK code page, with its terminating zero.
constexpr std::uint8_t kNotConnectedText[] = {0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};

std::int16_t RunService(int n) { return RunCommand(n, kServiceReplyTimeout); }

// Asks the reader for its version; the 5 bytes are written on success only.
std::int16_t QueryReaderVersion(std::uint8_t* version) {
  Payload()[0] = kQueryVersionCode;
  const std::int16_t result = RunCommandFor(1, kServiceReplyTimeout, 1 + kReaderVersionBytes);
  if (result != kOk) return result;
  std::memcpy(version, &CommLink.FrameBuffer[1], kReaderVersionBytes);
  return kOk;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_Beep(uint8_t parameter) {
  Payload()[0] = kBeepCode;
  Payload()[1] = parameter;
  return RunService(2);
}

int16_t TAVOR32_CALL AT88RF256_12_PowerOn(void) {
  Payload()[0] = kPowerOnCode;
  return RunService(1);
}

int16_t TAVOR32_CALL AT88RF256_12_PowerOff(void) {
  Payload()[0] = kPowerOffCode;
  return RunService(1);
}

int16_t TAVOR32_CALL eeWriteByte(uint8_t location1, uint8_t location2, const uint8_t* data) {
  Payload()[0] = kEepromWriteCode;
  Payload()[1] = location1;
  Payload()[2] = location2;
  Payload()[3] = *data;
  return RunService(4);
}

int16_t TAVOR32_CALL eeReadByte(uint8_t location1, uint8_t location2, uint8_t* data) {
  Payload()[0] = kEepromReadCode;
  Payload()[1] = location1;
  Payload()[2] = location2;
  const std::int16_t result = RunCommandFor(3, kServiceReplyTimeout, 2);
  if (result != kOk) return result;
  *data = CommLink.FrameBuffer[1];
  return kOk;
}

int16_t TAVOR32_CALL GetRfDllVersion_0(char* text) {
  std::memcpy(text, kLibraryVersionText, sizeof kLibraryVersionText);
  return kOk;
}

int16_t TAVOR32_CALL GetRfRwVersion_1(uint8_t* version) {
  const std::int16_t result = QueryReaderVersion(version);
  if (result != kOk) std::memcpy(version, kNotConnectedText, sizeof kNotConnectedText);
  return result;
}

}  // extern "C"
