/* Built against an installed tavor32: the header's version macros are the
 * package's version, and the legacy version text is unchanged. */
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
    char text[27];
    if (GetRfDllVersion_0(text) != TAVOR32_OK || strcmp(text, "V1.01 5/5/2002 (Tavor.dll)") != 0) {
        printf("legacy version text changed\n");
        return 1;
    }
    printf("header %d.%d.%d, legacy text %s\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR,
           TAVOR32_VERSION_PATCH, text);
    return 0;
}
