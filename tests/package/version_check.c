// SPDX-License-Identifier: Apache-2.0
/* Built against an installed tavor32: the header's version macros and the
 * library's own version are the package's, and the legacy version text is
 * unchanged. */
#include <stdio.h>
#include <string.h>

#include <tavor32.h>

int main(void) {
    if (TAVOR32_VERSION_MAJOR != EXPECTED_MAJOR || TAVOR32_VERSION_MINOR != EXPECTED_MINOR ||
        TAVOR32_VERSION_PATCH != EXPECTED_PATCH ||
        TAVOR32_VERSION != ((EXPECTED_MAJOR << 16) | (EXPECTED_MINOR << 8) | EXPECTED_PATCH)) {
        printf("header version %d.%d.%d, expected %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR,
               TAVOR32_VERSION_PATCH, EXPECTED_MAJOR, EXPECTED_MINOR, EXPECTED_PATCH);
        return 1;
    }
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", EXPECTED_MAJOR, EXPECTED_MINOR, EXPECTED_PATCH);
    if (tavor32_version() != (uint32_t)TAVOR32_VERSION || strcmp(tavor32_version_string(), expected) != 0) {
        printf("library version %s (0x%06X), expected %s\n", tavor32_version_string(), (unsigned)tavor32_version(),
               expected);
        return 1;
    }
    char text[27];
    if (GetRfDllVersion_0(text) != TAVOR32_OK || strcmp(text, "V1.01 5/5/2002 (Tavor.dll)") != 0) {
        printf("legacy version text changed\n");
        return 1;
    }
    printf("header and library %s, legacy text %s\n", tavor32_version_string(), text);
    return 0;
}
