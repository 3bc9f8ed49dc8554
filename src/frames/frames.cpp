#include "frames/frames.h"

#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

// The hunt for the 'S' gives up once this many other bytes have come, twice
// the longest reply frame: a line that keeps sending without one ends the
// exchange, and no byte beyond the bound is waited for.
constexpr int kLongestReplyFrame = kMaxReplyPayload + 3;
constexpr int kHuntLimit = 2 * kLongestReplyFrame;
constexpr std::uint32_t kMsPerSecond = 1000;

}  // namespace

std::uint8_t FrameSum(const std::uint8_t* bytes, int count) {
  std::uint8_t sum = 0;
  for (int i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

int BuildRequestFrame(const std::uint8_t* payload, int n, std::uint8_t* frame) {
  frame[0] = kFrameStart;
  frame[1] = static_cast<std::uint8_t>(n);
  for (int i = 0; i < n; ++i) frame[2 + i] = payload[i];
  frame[2 + n] = FrameSum(payload, n);
  return n + 3;
}

std::int16_t SendFrame(CommLink& link, const std::uint8_t* payload, int n) {
  std::uint8_t frame[kFrameBufferSize];
  const int length = BuildRequestFrame(payload, n, frame);
  return CommSend(link, frame, static_cast<std::int16_t>(length));
}

std::int16_t ReceiveFrame(CommLink& link, std::uint8_t* destination, std::int16_t timeout_s) {
  if (!IsOpen(link)) return kNotOpen;
  CommPrepareRx(link, static_cast<std::uint32_t>(timeout_s) * kMsPerSecond);
  const std::int16_t waited = CommAwaitFirstByte(link, kFirstByteWaitMs);
  if (EndsCommand(waited)) return waited;
  if (waited != kOk) return kNoReply;

  // Hunt: the byte right after an 'S' is the payload length.
  std::uint8_t byte = 0;
  for (int skipped = 0;;) {
    const std::int16_t read = CommReadByte(link, &byte);
    if (read != kOk) return read;
    if (byte == kFrameStart) break;
    if (++skipped == kHuntLimit) return kCommFailure;
  }
  std::uint8_t length = 0;
  const std::int16_t read = CommReadByte(link, &length);
  if (read != kOk) return read;
  // A payload and sum that would not fit the frame buffer are refused at
  // once, before a byte of them is stored.
  if (length > kMaxReplyPayload) return kCommFailure;
  CommExpectRun(link, length + 1u);

  for (int i = 0; i <= length; ++i) {
    const std::int16_t got = CommReadByte(link, &destination[i]);
    if (got != kOk) return got;
  }
  if (FrameSum(destination, length) != destination[length]) return kCommFailure;
  link.ReplyLength = length;
  return kOk;
}

std::int16_t ReadReply(CommLink& link, std::uint8_t* destination, std::int16_t timeout_s) {
  const std::int16_t result = ReceiveFrame(link, destination, timeout_s);
  if (result != kOk) return result;
  // A reply of length 0 carries its sum where the status would be; that
  // byte counts as the status, as the reader's answer.
  link.LastStatus = destination[0];
  return destination[0];
}

std::int16_t MapReaderStatus(const CommLink& link, std::uint8_t status) {
  if (status == kReaderStatusOk) return kOk;
  if (link.CallFace == Face::kHandle) return kRefused;
  return static_cast<std::int16_t>(-(status & 0x7F));
}

std::int16_t ReceiveCommandReply(CommLink& link, std::int16_t timeout_s) {
  const std::int16_t status = ReadReply(link, link.FrameBuffer, timeout_s);
  if (status < 0) return status;
  return MapReaderStatus(link, link.FrameBuffer[0]);
}

std::int16_t RunCommand(CommLink& link, int n, std::int16_t timeout_s) {
  const std::int16_t sent = SendFrame(link, link.FrameBuffer, n);
  if (sent != kOk) return sent;
  return ReceiveCommandReply(link, timeout_s);
}

std::int16_t RunCommandFor(CommLink& link, int n, std::int16_t timeout_s, int reply_bytes) {
  const std::int16_t result = RunCommand(link, n, timeout_s);
  if (result == kOk && link.ReplyLength < reply_bytes) return kCommFailure;
  return result;
}

}  // namespace tavor32
