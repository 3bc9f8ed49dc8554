// SPDX-License-Identifier: Apache-2.0
/* A short session against a reader on port 1: every reader service, with
 * what comes back. Run it with TAVOR32_COM1 pointing at the reader (or at
 * tavor-sim's pseudo-terminal). */
#include <stdio.h>

#include "tavor32.h"

static void show_bytes(const char *label, const uint8_t *bytes, int count) {
    printf("%-28s", label);
    for (int i = 0; i < count; ++i) printf(" %02X", bytes[i]);
    printf("\n");
}

int main(void) {
    char library_version[27];
    GetRfDllVersion_0(library_version);
    printf("%-28s %s\n", "library version", library_version);

    int16_t result = AT88RF256_12_OpenCommPort(1);
    printf("%-28s %d\n", "open port 1 (2400 baud)", result);
    if (result != TAVOR32_OK) return 1;

    uint8_t reader_version[7];
    result = GetRfRwVersion_1(reader_version);
    printf("%-28s %d\n", "reader version: result", result);
    show_bytes("reader version: bytes", reader_version, result == TAVOR32_OK ? 5 : 7);

    printf("%-28s %d\n", "beep 5", AT88RF256_12_Beep(5));
    printf("%-28s %d\n", "power on", AT88RF256_12_PowerOn());

    const uint8_t written = 0x55;
    printf("%-28s %d\n", "EEPROM write 00 10 <- 55", eeWriteByte(0x00, 0x10, &written));
    uint8_t read_back = 0;
    result = eeReadByte(0x00, 0x10, &read_back);
    printf("%-28s %d (byte %02X)\n", "EEPROM read 00 10", result, read_back);

    printf("%-28s %d\n", "power off", AT88RF256_12_PowerOff());
    printf("%-28s %d\n", "close", AT88RF256_12_CloseCommPort());
    return 0;
}
