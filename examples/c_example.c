// SPDX-License-Identifier: Apache-2.0
/* A first program with tavor32: open the reader's port, beep, read page 0 of
 * the AT88RF256-12 tag in the field, then reopen the port for the
 * magnetic-stripe module and read the card in it.
 *
 * Usage: c_example [port]      port 1 to 4 (COM1 to COM4), default 1
 *
 * Build on Windows with MinGW:
 *     gcc c_example.c -I<tavor32>/include -L<tavor32>/lib -ltavor32 -o c_example.exe
 * and put tavor32.dll beside the program. With MSVC, link the import library
 * the same way. On Linux, link -ltavor32 and point TAVOR32_COM1 at the
 * reader's device (or at tavor-sim's pseudo-terminal).
 */
#include <stdio.h>
#include <stdlib.h>

#include "tavor32.h"

/* Prints a step and its result code; returns nonzero when it is not `ok`. */
static int report(const char *step, int16_t result, int16_t ok) {
    printf("%-32s %d%s\n", step, result, result == ok ? "" : "  (failed)");
    return result != ok;
}

int main(int argc, char **argv) {
    int16_t port = 1;
    if (argc > 1) {
        char *end = NULL;
        long number = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || number < 1 || number > 4) {
            fprintf(stderr, "usage: %s [port 1-4]\n", argv[0]);
            return 2;
        }
        port = (int16_t)number;
    }

    /* The tag reader talks at 2400 baud. */
    if (report("open port for the tag reader", AT88RF256_12_OpenCommPort(port), TAVOR32_OK)) {
        AT88RF256_12_CloseCommPort(); /* a port that opened but failed to configure stays held */
        return 1;
    }
    report("beep", AT88RF256_12_Beep(1), TAVOR32_OK);

    uint8_t page[4];
    if (!report("read page 0", AT88RF256_12_ReadPage(page, 0), TAVOR32_OK))
        printf("%-32s %02X %02X %02X %02X\n", "page 0", page[0], page[1], page[2], page[3]);
    AT88RF256_12_CloseCommPort();

    /* The magnetic-stripe module talks at 9600 baud: close, then reopen with
     * its own function. MG_CardRead waits up to 5 s for a card. */
    if (report("open port for the magnetic module", MG_OpenCommPort(port), TAVOR32_OK)) {
        MG_CloseCommPort();
        return 1;
    }
    uint8_t data[60];
    uint8_t count = 0;
    if (!report("read magnetic card", MG_CardRead(data, &count), TAVOR32_OK)) {
        printf("%-32s %u bytes:", "card data", (unsigned)count);
        for (unsigned i = 0; i < count; ++i) printf(" %02X", data[i]);
        printf("\n");
    }
    report("close", MG_CloseCommPort(), TAVOR32_OK);
    return 0;
}
