// SPDX-License-Identifier: Apache-2.0
// Result codes inside the library: the public names, usable as int16_t.
#pragma once

#include <cstdint>

#include "tavor32.h"

namespace tavor32 {

inline constexpr std::int16_t kOk = TAVOR32_OK;
// A second success code: Command57 returns it in place of kOk, so a test for kOk alone would take
// that success for a failure.
inline constexpr std::int16_t kOkZero = TAVOR32_OK_ZERO;
inline constexpr std::int16_t kNoAnswer = TAVOR32_ERR_NO_ANSWER;
// The probe and the card image read return this when the wait for a first byte ends with nothing
// received; a reply with a wrong sum gives kCommFailure.
inline constexpr std::int16_t kNoReply = TAVOR32_ERR_NO_REPLY;
inline constexpr std::int16_t kExhausted = TAVOR32_ERR_EXHAUSTED;
inline constexpr std::int16_t kWrongType = TAVOR32_ERR_TYPE;
inline constexpr std::int16_t kMismatch = TAVOR32_ERR_MISMATCH;
inline constexpr std::int16_t kNotOpen = TAVOR32_ERR_NOT_OPEN;
// Also returned for a null pointer in the handle face, not just for a block number past the last.
inline constexpr std::int16_t kOutOfRange = TAVOR32_ERR_RANGE;
inline constexpr std::int16_t kBadMode = TAVOR32_ERR_MODE;
inline constexpr std::int16_t kOpenFailed = TAVOR32_ERR_OPEN;
inline constexpr std::int16_t kCommFailure = TAVOR32_ERR_COMM;
inline constexpr std::int16_t kCancelled = TAVOR32_ERR_CANCELLED;
inline constexpr std::int16_t kRefused = TAVOR32_ERR_REFUSED;
inline constexpr std::int16_t kGone = TAVOR32_ERR_GONE;
inline constexpr std::int16_t kReentered = TAVOR32_ERR_REENTERED;

}  // namespace tavor32
