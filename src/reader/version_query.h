// SPDX-License-Identifier: Apache-2.0
// The reader's version query: the command that GetRfRwVersion_1 and
// tavor32_reader_version send, and that a probe sends to find the reader
// (reader/probe.cpp). It reads; it changes nothing on the reader.
#pragma once

#include <cstdint>

#include "tavor32.h"

namespace tavor32 {

inline constexpr std::uint8_t kQueryVersionCode = 0x0A;
// The reply's payload: the reader status byte, then the version bytes.
inline constexpr int kReaderVersionBytes = TAVOR32_READER_VERSION_BYTES;

}  // namespace tavor32
