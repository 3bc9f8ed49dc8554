// SPDX-License-Identifier: Apache-2.0
// Why the calling thread's last open failed, as the library tells it
// (tavor32_last_open_failure), kept for the tool's message.
#pragma once

#include <cstdint>
#include <string>

#include "tavor32.h"

namespace tavor {

struct OpenFailure {
  std::int32_t reason = TAVOR32_OPEN_NONE;
  std::string text;
};

// tavor32_open, and on failure why, read on the opening thread: the record
// is that thread's own.
inline std::int16_t OpenTellingWhy(const std::string& name, std::uint32_t baud, tavor32_reader** reader,
                                   OpenFailure* failure) {
  const std::int16_t status = tavor32_open(name.c_str(), baud, reader);
  if (status == TAVOR32_OK) return status;
  char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
  failure->reason = tavor32_last_open_failure(text, sizeof text, nullptr);
  failure->text = text;
  return status;
}

}  // namespace tavor
