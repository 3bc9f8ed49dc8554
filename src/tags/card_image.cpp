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
constexpr int kImageBytes = 2048;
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

std::int16_t ReadCardImage(CommLink& link, std::uint8_t* image, const Progress& progress) {
  if (!IsOpen(link)) return kNotOpen;
  Payload(link)[0] = kReadCardImageCode;
  const std::int16_t sent = SendFrame(link, Payload(link), 1);
  if (sent != kOk) return sent;

  CommPrepareRx(link, kStartByteTimeoutMs);
  const std::int16_t waited = CommAwaitFirstByte(link, kFirstByteWaitMs);
  if (EndsCommand(waited)) return waited;
  if (waited != kOk) return kNoReply;
  // No hunt: the first byte received must be the start byte.
  const std::int16_t start = CommReadByte(link, &image[0]);
  if (start != kOk) return start;
  if (image[0] != kFrameStart) return kCommFailure;

  CommSetReadTimeout(link, kImageByteTimeoutMs);
  CommExpectRun(link, kImageAreaBytes);
  // A byte that does not arrive ends the call at once, not after 30 s for
  // each byte still to come.
  for (int i = 0; i < kImageAreaBytes; ++i) {
    const std::int16_t read = CommReadByte(link, &image[i]);
    if (read != kOk) return read;
    if ((i + 1) % kProgressStep == 0) progress.Report(i + 1);
  }
  return FrameSum(image, kImageBytes) == image[kImageBytes] ? kOk : kCommFailure;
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
    const std::int16_t result = ReadCardImage(link, area, Progress{fn, user});
    if (result == kOk) std::memcpy(image, area, kImageBytes);
    return result;
  });
}

}  // extern "C"
