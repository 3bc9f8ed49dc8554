// INTERIM, until the library exports its reader-handle face: the handful of
// tavor32_* calls the command table makes, over the legacy names and the one
// default link. Results keep the legacy mapping (a refusal is -(s & 0x7F)),
// cancel and trace do nothing. Deleted when the library provides them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavor32.h"

struct tavor32_reader {
  int unused;
};

namespace {

tavor32_reader g_reader;
bool g_open = false;

std::int16_t Open(const char* port, std::uint32_t baud) {
  std::string path = port;
  int number = 1;
  if (path.size() == 4 && path.rfind("COM", 0) == 0 && path[3] >= '1' && path[3] <= '4') {
    number = path[3] - '0';
  } else if (path.empty()) {
    return TAVOR32_ERR_OPEN;
  } else {
    setenv("TAVOR32_COM1", path.c_str(), 1);
  }
  return baud == 9600 ? MG_OpenCommPort(std::int16_t(number)) : AT88RF256_12_OpenCommPort(std::int16_t(number));
}

}  // namespace

extern "C" {

const char* tavor32_strerror(int16_t) { return "see the result code"; }

int16_t tavor32_open(const char* port, uint32_t baud, tavor32_reader** reader) {
  *reader = nullptr;
  if (port == nullptr) return TAVOR32_ERR_RANGE;
  if (baud != 2400 && baud != 9600) return TAVOR32_ERR_RANGE;
  const std::int16_t status = Open(port, baud);
  if (status != TAVOR32_OK) {
    AT88RF256_12_CloseCommPort();
    return status;
  }
  g_open = true;
  *reader = &g_reader;
  return TAVOR32_OK;
}

void tavor32_close(tavor32_reader* reader) {
  if (reader != nullptr && g_open) AT88RF256_12_CloseCommPort();
  g_open = false;
}

int16_t tavor32_cancel(tavor32_reader*) { return TAVOR32_OK; }
int16_t tavor32_last_status(const tavor32_reader*) { return -1; }
int16_t tavor32_set_trace(tavor32_reader*, tavor32_trace_fn, void*) { return TAVOR32_OK; }

int16_t tavor32_beep(tavor32_reader*, uint8_t parameter) { return AT88RF256_12_Beep(parameter); }
int16_t tavor32_power_on(tavor32_reader*) { return AT88RF256_12_PowerOn(); }
int16_t tavor32_power_off(tavor32_reader*) { return AT88RF256_12_PowerOff(); }
int16_t tavor32_eeprom_write(tavor32_reader*, uint8_t a, uint8_t b, uint8_t value) {
  return eeWriteByte(a, b, &value);
}
int16_t tavor32_eeprom_read(tavor32_reader*, uint8_t a, uint8_t b, uint8_t* value) { return eeReadByte(a, b, value); }
int16_t tavor32_reader_version(tavor32_reader*, uint8_t version[5]) {
  uint8_t buffer[7] = {};
  const int16_t status = GetRfRwVersion_1(buffer);
  if (status == TAVOR32_OK) std::memcpy(version, buffer, 5);
  return status;
}
int16_t tavor32_page_write(tavor32_reader*, uint8_t page_number, const uint8_t page[4]) {
  return AT88RF256_12_WritePage(page, page_number);
}
int16_t tavor32_page_read(tavor32_reader*, uint8_t page_number, uint8_t page[4]) {
  return AT88RF256_12_ReadPage(page, page_number);
}
int16_t tavor32_data_write(tavor32_reader*, uint8_t first_page, const uint8_t* data, size_t length) {
  return AT88RF256_12_WriteData(data, first_page, uint8_t(length));
}
int16_t tavor32_data_read(tavor32_reader*, uint8_t first_page, uint8_t* data, size_t length) {
  uint8_t buffer[36] = {};
  const int16_t status = AT88RF256_12_ReadData(buffer, first_page, uint8_t(length));
  if (status == TAVOR32_OK) std::memcpy(data, buffer, length);
  return status;
}
int16_t tavor32_rom_read(tavor32_reader*, uint8_t rom[4]) {
  uint8_t buffer[8] = {};
  const int16_t status = AT88RF256_12_ReadRom(buffer);
  if (status == TAVOR32_OK) std::memcpy(rom, buffer, 4);
  return status;
}
int16_t tavor32_lock_write(tavor32_reader*, uint8_t lock) { return AT88RF256_12_WriteLockByte(lock); }
int16_t tavor32_config_write(tavor32_reader*, const uint8_t config[3]) {
  return AT88RF256_12_WriteConfigurationBits(config);
}
int16_t tavor32_password_write(tavor32_reader*, const uint8_t password[4]) {
  return AT88RF256_12_WritePassword(password);
}
int16_t tavor32_password_check(tavor32_reader*, const uint8_t password[4]) {
  return AT88RF256_12_CheckPassword(password);
}
int16_t tavor32_chip_disable(tavor32_reader*) { return AT88RF256_12_DisableChip(); }
int16_t tavor32_card_image_read(tavor32_reader*, uint8_t image[2048], tavor32_progress_fn fn, void* user) {
  static uint8_t buffer[2049];
  const int16_t status = AT88RF256_12_ReadDataCard(buffer);
  if (status == TAVOR32_OK) {
    std::memcpy(image, buffer, 2048);
    if (fn != nullptr) fn(user, 2048, 2048);
  }
  return status;
}
int16_t tavor32_ti_write(tavor32_reader*, const uint8_t block[10], uint8_t* reply_byte) {
  return TI0036_Write(block, reply_byte);
}
int16_t tavor32_ti_read(tavor32_reader*, uint8_t block[10], uint8_t* type) { return TI0036_Read(block, type); }
int16_t tavor32_ti_crc(tavor32_reader*, const uint8_t* data, size_t count, uint8_t crc[2]) {
  return TI0036_CalCRC16(data, uint8_t(count), &crc[0], &crc[1]);
}
int16_t tavor32_ti_read_checked(tavor32_reader*, uint8_t block[10], uint8_t attempts) {
  return TI0034_ReadRom(block, attempts);
}
int16_t tavor32_em4100_read(tavor32_reader*, uint8_t code[4]) { return EM4100_ReadRom(code); }
int16_t tavor32_block_write(tavor32_reader*, uint8_t block, const uint8_t data[4]) {
  uint8_t copy[4];
  std::memcpy(copy, data, 4);
  const int16_t status = Command57(0, 0, 0, 0, 2, block, copy);
  return status == TAVOR32_OK_ZERO ? int16_t(TAVOR32_OK) : status;
}
int16_t tavor32_block_read(tavor32_reader*, uint8_t block, uint8_t data[4]) {
  const int16_t status = Command57(0, 0, 0, 0, 3, block, data);
  return status == TAVOR32_OK_ZERO ? int16_t(TAVOR32_OK) : status;
}
int16_t tavor32_mag_clear(tavor32_reader*) { return MG_CLE(); }
int16_t tavor32_mag_read(tavor32_reader*, uint8_t* data, size_t capacity, size_t* length) {
  uint8_t buffer[60] = {};
  uint8_t count = 0;
  const int16_t status = MG_CardRead(buffer, &count);
  if (status != TAVOR32_OK) return status;
  *length = count;
  if (capacity < count) return TAVOR32_ERR_RANGE;
  std::memcpy(data, buffer, count);
  return status;
}
int16_t tavor32_mag_write(tavor32_reader*, const uint8_t* data, size_t length) {
  uint8_t buffer[256] = {};
  if (length > 255) return TAVOR32_ERR_RANGE;
  if (length != 0) std::memcpy(buffer, data, length);
  return MG_CardWrite(buffer, uint8_t(length));
}

}  // extern "C"

extern "C" const char* tavor32_version_string(void) {
  static char text[27];
  GetRfDllVersion_0(text);
  return text;
}
