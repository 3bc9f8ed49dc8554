// SPDX-License-Identifier: Apache-2.0
// The magnetic-stripe module: escape sequences of its own on the same port,
// no frames. Each sequence is a write of its own; the answer is awaited for
// up to 5 s and read byte by byte, each within the 1 s read time-out.
#include <cstring>

#include "export.h"
#include "faces.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kClearSequence[] = {0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};  // ESC % B ESC 0 ESC % A
constexpr std::uint8_t kReadCommand[] = {0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};    // ESC % B ESC T ] ESC j
constexpr std::uint8_t kWriteHeader[] = {0x1B, 0x25, 0x42, 0x1B, 0x74};                      // ESC % B ESC t
constexpr std::uint8_t kWriteTrailer[] = {0x1D, 0x1B, 0x5C, 0x1B, 0x6A};                     // GS ESC \ ESC j
constexpr std::uint8_t kReadAnswerHead[] = {0x1B, 0x73};                                     // ESC s
constexpr std::uint8_t kEndMark = 0x3F;                                                      // ?
constexpr std::uint8_t kReadAnswerTail[] = {0x1C, 0x1B, 0x54, 0x72};                         // FS ESC T r
constexpr std::uint8_t kWriteAnswer[] = {0x1B, 0x54, 0x72};                                  // ESC T r
constexpr std::uint8_t kFinalByte = 0x70;                                                    // p
// Data bytes before the end mark must be fewer than this.
constexpr int kReadDataPositions = TAVOR32_MAG_READ_MAX_BYTES + 1;
// After the head, and after any data byte, the end mark, the tail and the
// final byte are still to come, back to back: at least this many bytes.
constexpr std::size_t kReadAnswerRest = 1 + sizeof kReadAnswerTail + 1;
constexpr std::size_t kShortestReadAnswer = sizeof kReadAnswerHead + kReadAnswerRest;
constexpr std::size_t kMaxWriteBytes = TAVOR32_MAG_WRITE_MAX_BYTES;

template <std::size_t N>
Outcome SendSequence(CommLink& link, const std::uint8_t (&sequence)[N]) {
  return CommSend(link, sequence, N);
}

// Reads the answer bytes `expected` one after the other into `*target`:
// kOk, or kCommFailure at the first byte that differs or does not arrive.
template <std::size_t N>
Outcome ExpectAnswer(CommLink& link, const std::uint8_t (&expected)[N], std::uint8_t* target) {
  for (const std::uint8_t byte : expected) {
    const Outcome read = CommReadByte(link, target);
    if (!read.Ok() && EndsCommand(link)) return read;
    if (!read.Ok() || *target != byte) return Outcome::kCommFailure;
  }
  return Outcome::kOk;
}

// Reads the answer's final byte into `*target`: kOk for 'p', kMismatch for
// another.
Outcome ExpectFinalByte(CommLink& link, std::uint8_t* target) {
  const Outcome read = CommReadByte(link, target);
  if (!read.Ok()) return read;
  return *target == kFinalByte ? Outcome::kOk : Outcome::kMismatch;
}

Outcome ClearCard(CommLink& link) { return SendSequence(link, kClearSequence); }

// Reads the module's answer to a card read into `area` (60 bytes): the head
// first, then data byte i at position i, then the end mark, the tail and the
// final byte one after the other at the position behind the data. `*count`
// is written as soon as the end mark has been found.
Outcome ReadCard(CommLink& link, std::uint8_t* area, std::uint8_t* count) {
  // The sequence writes are not judged: a failed one shows as a missing or
  // wrong answer.
  SendSequence(link, kClearSequence);
  SendSequence(link, kReadCommand);
  const Outcome waited = CommWaitRx(link);
  if (!waited.Ok()) return waited;
  CommExpectRun(link, kShortestReadAnswer);

  for (int i = 0; i < 2; ++i) {
    const Outcome read = CommReadByte(link, &area[i]);
    if (!read.Ok()) return read;
  }
  if (area[0] != kReadAnswerHead[0] || area[1] != kReadAnswerHead[1]) return Outcome::kCommFailure;

  int found = 0;
  for (;; ++found) {
    if (found == kReadDataPositions) return Outcome::kExhausted;
    CommExpectRun(link, kReadAnswerRest);
    const Outcome read = CommReadByte(link, &area[found]);
    if (!read.Ok()) return read;
    if (area[found] == kEndMark) break;
  }
  *count = static_cast<std::uint8_t>(found);
  CommExpectRun(link, sizeof kReadAnswerTail + 1);

  const Outcome tail = ExpectAnswer(link, kReadAnswerTail, &area[found]);
  if (!tail.Ok()) return tail;
  return ExpectFinalByte(link, &area[found]);
}

// Writes `count` data bytes to the card; every answer byte is read into
// `*answer`.
Outcome WriteCard(CommLink& link, const std::uint8_t* data, std::uint8_t count, std::uint8_t* answer) {
  SendSequence(link, kClearSequence);
  SendSequence(link, kWriteHeader);
  CommSend(link, data, count);
  SendSequence(link, kWriteTrailer);
  const Outcome waited = CommWaitRx(link);
  if (!waited.Ok()) return waited;

  CommExpectRun(link, sizeof kWriteAnswer + 1);
  const Outcome head = ExpectAnswer(link, kWriteAnswer, answer);
  if (!head.Ok()) return head;
  return ExpectFinalByte(link, answer);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL MG_CLE(void) { return OnDefaultReader(ClearCard); }

int16_t TAVOR32_CALL MG_CardRead(uint8_t* data, uint8_t* count) {
  return OnDefaultReader([&](CommLink& link) { return ReadCard(link, data, count); });
}

int16_t TAVOR32_CALL MG_CardWrite(uint8_t* data, uint8_t count) {
  // The caller's data byte 0 takes every answer byte, as it always has.
  return OnDefaultReader([&](CommLink& link) { return WriteCard(link, data, count, &data[0]); });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_mag_clear(tavor32_reader* r) { return OnReader(r, ClearCard); }

int16_t TAVOR32_CALL tavor32_mag_read(tavor32_reader* r, uint8_t* data, size_t capacity, size_t* length) {
  if ((data == nullptr && capacity != 0) || length == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t area[kReadDataPositions];
    std::uint8_t count = 0;
    const Outcome result = ReadCard(link, area, &count);
    if (!result.Ok()) return result;
    *length = count;
    if (count > capacity) return Outcome::kOutOfRange;
    std::memcpy(data, area, count);
    return Outcome::kOk;
  });
}

int16_t TAVOR32_CALL tavor32_mag_write(tavor32_reader* r, const uint8_t* data, size_t length) {
  if ((data == nullptr && length != 0) || length > kMaxWriteBytes) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t answer = 0;
    return WriteCard(link, data, static_cast<std::uint8_t>(length), &answer);
  });
}

}  // extern "C"
