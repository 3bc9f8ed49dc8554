// SPDX-License-Identifier: Apache-2.0
/* A program built the way Microsoft's toolchain builds one, to prove that
 * tavor32.lib is an import library Microsoft's linker can use: compiled for
 * the MSVC ABI (clang --target=*-windows-msvc, Microsoft's decoration of the
 * __stdcall names) and linked by lld-link against tavor32.lib. No Windows SDK
 * is at hand, so it uses no C run-time: its entry point is its own, and it
 * calls only the DLL and three KERNEL32 functions (from an import library the
 * test makes for them).
 *
 * It opens port 1 (the simulator on Wine's COM1), beeps, reads page 7 and the
 * DLL's version, closes through the second name of the close function, prints
 * each step and exits with the number of steps that failed.
 */
#include "tavor32.h"

#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes, unsigned long count,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static void print(const char *text) {
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0') ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void print_hex(const uint8_t *bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    char text[3 * 16 + 2];
    int at = 0;
    for (int i = 0; i < count && i < 16; ++i) {
        text[at++] = ' ';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0x0F];
    }
    text[at++] = '\n';
    text[at] = '\0';
    print(text);
}

static int step(const char *name, int16_t result) {
    print(name);
    print(result == TAVOR32_OK ? " ok\n" : " FAILED\n");
    return result != TAVOR32_OK;
}

void start(void) {
    unsigned int failures = 0;
    failures += step("open", AT88RF256_12_OpenCommPort(1));
    failures += step("beep", AT88RF256_12_Beep(1));
    uint8_t page[4] = {0};
    failures += step("read page 7", AT88RF256_12_ReadPage(page, 7));
    print_hex(page, 4);
    char text[64] = {0};
    failures += step("library version", GetRfDllVersion_0(text));
    print(tavor32_version_string());
    print("\n");
    failures += step("close", MG_CloseCommPort());
    ExitProcess(failures);
}
