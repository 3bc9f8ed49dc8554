// The two faces over one set of commands. A command's protocol steps are
// written once, over a link record; each face runs them as one call on its
// reader, in its turn on the reader's lock (or not at all, when the call is
// refused: see Call):
//   - the legacy face on the default reader, with the legacy result mapping
//     and buffer rules;
//   - the handle face on the caller's reader, with results of its own and
//     outputs written on success only.
#pragma once

#include <cstdint>

#include "link/default_reader.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

template <typename Body>
std::int16_t OnDefaultReader(Body&& body) {
  CommLink& link = DefaultLink();
  const Call call(link, Face::kLegacy);
  if (call.Refusal() != kOk) return call.Refusal();
  return body(link);
}

template <typename Body>
std::int16_t OnReader(tavor32_reader* reader, Body&& body) {
  if (reader == nullptr) return kOutOfRange;
  CommLink& link = reader->link;
  const Call call(link, Face::kHandle);
  if (call.Refusal() != kOk) return call.Refusal();
  return body(link);
}

}  // namespace tavor32
