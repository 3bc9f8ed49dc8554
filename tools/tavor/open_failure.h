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

// Read on the thread that opened: the record is that thread's own.
inline OpenFailure LastOpenFailure() {
  char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
  OpenFailure failure;
  failure.reason = tavor32_last_open_failure(text, sizeof text, nullptr);
  failure.text = text;
  return failure;
}

}  // namespace tavor
