// SPDX-License-Identifier: Apache-2.0
// The two faces over one set of commands. A command's protocol steps are
// written once, over a link record, and hand back an Outcome; each face runs
// them as one call on its reader, in its turn on the reader's lock (or not at
// all, when the call is refused: see Call), and turns the outcome into a
// result code of its own. This is the one place where that happens:
//   - the legacy face on the default reader: a reader status byte s other
//     than 1 is -(s & 0x7F) (0 for 0x00 and 0x80), and a vanished device is a
//     communication failure of each transfer that meets it, as it always was
//     (WhenGone::kFailEachTransfer);
//   - the handle face on the caller's reader: a refusal is
//     TAVOR32_ERR_REFUSED (the status byte kept in the reader), a vanished
//     device TAVOR32_ERR_GONE, which ends the call (WhenGone::kEndCall);
//     outputs are written on success only.
// Every other outcome is the same code through both.
#pragma once

#include <cstdint>

#include "link/default_reader.h"
#include "link/link.h"
#include "link/outcome.h"
#include "status.h"

namespace tavor32 {

enum class Face : std::uint8_t { kLegacy, kHandle };

constexpr std::int16_t ResultOf(Face face, Outcome outcome) {
  switch (outcome.Kind()) {
    case Outcome::Code::kOk: return kOk;
    case Outcome::Code::kNoAnswer: return kNoAnswer;
    case Outcome::Code::kNoReply: return kNoReply;
    case Outcome::Code::kExhausted: return kExhausted;
    case Outcome::Code::kWrongType: return kWrongType;
    case Outcome::Code::kMismatch: return kMismatch;
    case Outcome::Code::kNotOpen: return kNotOpen;
    case Outcome::Code::kOutOfRange: return kOutOfRange;
    case Outcome::Code::kBadMode: return kBadMode;
    case Outcome::Code::kOpenFailed: return kOpenFailed;
    case Outcome::Code::kCommFailure: return kCommFailure;
    case Outcome::Code::kCancelled: return kCancelled;
    case Outcome::Code::kReentered: return kReentered;
    case Outcome::Code::kRefused:
      return face == Face::kHandle ? kRefused : static_cast<std::int16_t>(-(outcome.Status() & 0x7F));
    case Outcome::Code::kGone:
      return face == Face::kHandle ? kGone : kCommFailure;
  }
  return kCommFailure;
}

// Runs `body` (CommLink& -> Outcome) as a call on the default reader and
// gives its legacy result.
template <typename Body>
std::int16_t OnDefaultReader(Body&& body) {
  CommLink& link = DefaultLink();
  const Call call(link, WhenGone::kFailEachTransfer);
  if (!call.Refusal().Ok()) return ResultOf(Face::kLegacy, call.Refusal());
  return ResultOf(Face::kLegacy, body(link));
}

// Runs `body` as a call on the caller's reader and gives its result.
template <typename Body>
std::int16_t OnReader(tavor32_reader* reader, Body&& body) {
  if (reader == nullptr) return kOutOfRange;
  CommLink& link = reader->link;
  const Call call(link, WhenGone::kEndCall);
  if (!call.Refusal().Ok()) return ResultOf(Face::kHandle, call.Refusal());
  return ResultOf(Face::kHandle, body(link));
}

}  // namespace tavor32
