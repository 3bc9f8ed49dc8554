// The card image read: a standard request, answered by a long reply of its
// own layout — start byte 'S', 2048 image bytes and their 8-bit sum — that
// goes straight into the caller's buffer.
#include "export.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kReadCardImageCode = 0x09;
constexpr int kImageBytes = 2048;
constexpr std::uint32_t kStartByteTimeoutMs = 1000;
// Up to 30 s may pass between two bytes of the image.
constexpr std::uint32_t kImageByteTimeoutMs = 30000;

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_ReadDataCard(uint8_t* image) {
  if (CommLink.PortHandle == port::kNoPort) return kNotOpen;
  CommLink.FrameBuffer[0] = kReadCardImageCode;
  const std::int16_t sent = SendFrame(CommLink.FrameBuffer, 1);
  if (sent != kOk) return sent;

  CommPrepareRx(kStartByteTimeoutMs);
  if (CommAwaitFirstByte(kFirstByteWaitMs) != kOk) return kNoReply;
  // No hunt: the first byte received must be the start byte.
  if (CommReadByte(&image[0]) != kOk) return kCommFailure;
  if (image[0] != kFrameStart) return kCommFailure;

  CommSetReadTimeout(kImageByteTimeoutMs);
  // A byte that does not arrive ends the call at once, not after 30 s for
  // each byte still to come.
  for (int i = 0; i <= kImageBytes; ++i) {
    if (CommReadByte(&image[i]) != kOk) return kCommFailure;
  }
  return FrameSum(image, kImageBytes) == image[kImageBytes] ? kOk : kCommFailure;
}

}  // extern "C"
