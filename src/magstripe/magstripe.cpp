// The magnetic-stripe module: escape sequences of its own on the same port,
// no frames. Each sequence is a write of its own; the answer is awaited for
// up to 5 s and read byte by byte, each within the 1 s read time-out.
#include "export.h"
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
constexpr int kReadDataPositions = 60;  // data bytes before the end mark must be fewer than this

template <std::size_t N>
std::int16_t SendSequence(const std::uint8_t (&sequence)[N]) {
  return CommSend(sequence, static_cast<std::int16_t>(N));
}

// Reads the answer bytes `expected` one after the other into `*target`:
// 1, or -12 at the first byte that differs or does not arrive.
template <std::size_t N>
std::int16_t ExpectAnswer(const std::uint8_t (&expected)[N], std::uint8_t* target) {
  for (const std::uint8_t byte : expected) {
    if (CommReadByte(target) != kOk || *target != byte) return kCommFailure;
  }
  return kOk;
}

// Reads the answer's final byte into `*target`: 1 for 'p', -5 for another.
std::int16_t ExpectFinalByte(std::uint8_t* target) {
  if (CommReadByte(target) != kOk) return kCommFailure;
  return *target == kFinalByte ? kOk : kMismatch;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL MG_CLE(void) { return SendSequence(kClearSequence); }

int16_t TAVOR32_CALL MG_CardRead(uint8_t* data, uint8_t* count) {
  // The sequence writes are not judged: a failed one shows as a missing or
  // wrong answer.
  SendSequence(kClearSequence);
  SendSequence(kReadCommand);
  const std::int16_t waited = CommWaitRx();
  if (waited != kOk) return waited;

  if (CommReadByte(&data[0]) != kOk || CommReadByte(&data[1]) != kOk) return kCommFailure;
  if (data[0] != kReadAnswerHead[0] || data[1] != kReadAnswerHead[1]) return kCommFailure;

  int found = 0;
  for (;; ++found) {
    if (found == kReadDataPositions) return kExhausted;
    if (CommReadByte(&data[found]) != kOk) return kCommFailure;
    if (data[found] == kEndMark) break;
  }
  *count = static_cast<std::uint8_t>(found);

  // The tail and the final byte all land behind the data.
  const std::int16_t tail = ExpectAnswer(kReadAnswerTail, &data[found]);
  if (tail != kOk) return tail;
  return ExpectFinalByte(&data[found]);
}

int16_t TAVOR32_CALL MG_CardWrite(uint8_t* data, uint8_t count) {
  SendSequence(kClearSequence);
  SendSequence(kWriteHeader);
  CommSend(data, count);
  SendSequence(kWriteTrailer);
  const std::int16_t waited = CommWaitRx();
  if (waited != kOk) return waited;

  // Every answer byte is read into data byte 0.
  const std::int16_t answer = ExpectAnswer(kWriteAnswer, &data[0]);
  if (answer != kOk) return answer;
  return ExpectFinalByte(&data[0]);
}

}  // extern "C"
