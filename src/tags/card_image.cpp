// SPDX-License-Identifier: Apache-2.0
// The card image read: a standard request, answered by a long reply of its
// own layout — start byte 'S', 2048 image bytes and their 8-bit sum — read
// straight into a 2049-byte area.
#include <cstring>

#include "export.h"
#include "faces.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kReadCardImageCode = 0x09;
constexpr int kImageBytes = TAVOR32_CARD_IMAGE_BYTES;
constexpr int kImageAreaBytes = kImageBytes + 1;  // the image and its sum byte
constexpr std::uint32_t kStartByteTimeoutMs = 1000;
// Up to 30 s may pass between two bytes of the image.
constexpr std::uint32_t kImageByteTimeoutMs = 30000;
// The caller hears of the progress at least this often.
constexpr int kProgressStep = 128;

struct Progress {
  tavor32_progress_fn fn = nullptr;
  void* user = nullptr;
  void Report(int done) const {
    if (fn != nullptr) fn(user, static_cast<std::uint32_t>(done), kImageBytes);
  }
};

Outcome ReadCardImage(CommLink& link, std::uint8_t* image, const Progress& progress) {
  if (!IsOpen(link)) return Outcome::kNotOpen;
  const std::uint8_t request[] = {kReadCardImageCode};
  const Outcome sent = SendFrame(link, request, sizeof request);
  if (!sent.Ok()) return sent;

  CommPrepareRx(link, kStartByteTimeoutMs);
  const Outcome waited = CommAwaitFirstByte(link, kFirstByteWaitMs);
  if (!waited.Ok() && EndsCommand(link)) return waited;
  if (!waited.Ok()) return Outcome::kNoReply;
  // No hunt: the first byte received must be the start byte.
  const Outcome start = CommReadByte(link, &image[0]);
  if (!start.Ok()) return start;
  if (image[0] != kFrameStart) return Outcome::kCommFailure;

  CommSetReadTimeout(link, kImageByteTimeoutMs);
  CommExpectRun(link, kImageAreaBytes);
  // A byte that does not arrive ends the call at once, not after 30 s for
  // each byte still to come.
  for (int i = 0; i < kImageAreaBytes; ++i) {
    const Outcome read = CommReadByte(link, &image[i]);
    if (!read.Ok()) return read;
    if ((i + 1) % kProgressStep == 0) progress.Report(i + 1);
  }
  return FrameSum(image, kImageBytes) == image[kImageBytes] ? Outcome::kOk : Outcome::kCommFailure;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_ReadDataCard(uint8_t* image) {
  return OnDefaultReader([&](CommLink& link) { return ReadCardImage(link, image, Progress{}); });
}

int16_t TAVOR32_CALL tavor32_card_image_read(tavor32_reader* r, uint8_t image[2048], tavor32_progress_fn fn,
                                             void* user) {
  if (image == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t area[kImageAreaBytes];
    const Outcome result = ReadCardImage(link, area, Progress{fn, user});
    if (result.Ok()) std::memcpy(image, area, kImageBytes);
    return result;
  });
}

}  // extern "C"
