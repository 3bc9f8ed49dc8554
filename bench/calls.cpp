// SPDX-License-Identifier: Apache-2.0
// Runs one command of the default reader a given number of times on port 1,
// for bench/syscalls, which counts the system calls of this thread under
// strace (once for one call and once for more, so that the open, the close
// and the program's own start drop out of the difference).
//
//   tavor32_bench_calls COMMAND COUNT
//
// COMMAND: beep, power_on, ee_read, read_page, ti_read, ti_crc, mag_read
// (the module's 9600 baud), card_image. Exit status 0 when every call gave
// its success, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavor32.h"

namespace {

std::uint8_t buffer[2049];
std::uint8_t first;
std::uint8_t second;
const std::uint8_t kCrcData[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct Command {
  const char* name;
  bool magstripe;
  std::int16_t (*call)();
};

const Command kCommands[] = {
    {"beep", false, [] { return AT88RF256_12_Beep(5); }},
    {"power_on", false, [] { return AT88RF256_12_PowerOn(); }},
    {"ee_read", false, [] { return eeReadByte(0x00, 0x10, &first); }},
    {"read_page", false, [] { return AT88RF256_12_ReadPage(buffer, 3); }},
    {"ti_read", false, [] { return TI0036_Read(buffer, &first); }},
    {"ti_crc", false, [] { return TI0036_CalCRC16(kCrcData, sizeof kCrcData, &first, &second); }},
    {"mag_read", true, [] { return MG_CardRead(buffer, &first); }},
    {"card_image", false, [] { return AT88RF256_12_ReadDataCard(buffer); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavor32_bench_calls COMMAND COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  for (const Command& command : kCommands) {
    if (std::strcmp(command.name, argv[1]) != 0) continue;
    const std::int16_t opened = command.magstripe ? MG_OpenCommPort(1) : AT88RF256_12_OpenCommPort(1);
    if (opened != TAVOR32_OK) {
      std::fprintf(stderr, "tavor32_bench_calls: the open gave %d\n", opened);
      return 1;
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) failed += command.call() != TAVOR32_OK;
    AT88RF256_12_CloseCommPort();
    return failed == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "tavor32_bench_calls: unknown command %s\n", argv[1]);
  return 2;
}
