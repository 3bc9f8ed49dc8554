// SPDX-License-Identifier: Apache-2.0
// The legacy face's open and close: the port link of the default reader.
#include "export.h"
#include "faces.h"
#include "link/link.h"
#include "status.h"

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_OpenCommPort(int16_t port) {
  return OnDefaultReader([&](CommLink& link) { return CommOpen(link, port, kReaderBaud); });
}

int16_t TAVOR32_CALL MG_OpenCommPort(int16_t port) {
  return OnDefaultReader([&](CommLink& link) { return CommOpen(link, port, kMagstripeBaud); });
}

int16_t TAVOR32_CALL InitCommDev(uint8_t index) {
  // The index is zero-based and widened without sign; the outcome of the
  // open is not reported.
  const std::int16_t result = OnDefaultReader([&](CommLink& link) {
    CommOpen(link, static_cast<std::int16_t>(index + 1), kReaderBaud);
    return Outcome::kOk;
  });
  return result == kOk ? kOkZero : result;
}

int16_t TAVOR32_CALL AT88RF256_12_CloseCommPort(void) {
  return OnDefaultReader([](CommLink& link) {
    CommClose(link);
    return Outcome::kOk;
  });
}

int16_t TAVOR32_CALL CloseCommDev(uint32_t /*unused*/) {
  const std::int16_t result = OnDefaultReader([](CommLink& link) {
    CommClose(link);
    return Outcome::kOk;
  });
  return result == kOk ? kOkZero : result;
}

}  // extern "C"

TAVOR32_SECOND_NAME(MG_CloseCommPort, AT88RF256_12_CloseCommPort)
