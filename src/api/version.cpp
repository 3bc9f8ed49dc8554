// SPDX-License-Identifier: Apache-2.0
// The library's version, as a number and as text.
#include <cstdint>

#include "tavor32.h"

namespace {

constexpr std::uint32_t kVersion =
    (TAVOR32_VERSION_MAJOR << 16) | (TAVOR32_VERSION_MINOR << 8) | TAVOR32_VERSION_PATCH;

#define TAVOR32_TEXT(x) #x
#define TAVOR32_VERSION_TEXT(major, minor, patch) TAVOR32_TEXT(major) "." TAVOR32_TEXT(minor) "." TAVOR32_TEXT(patch)
constexpr char kVersionText[] =
    TAVOR32_VERSION_TEXT(TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);

}  // namespace

extern "C" {

uint32_t TAVOR32_CALL tavor32_version(void) { return kVersion; }

const char* TAVOR32_CALL tavor32_version_string(void) { return kVersionText; }

}  // extern "C"
