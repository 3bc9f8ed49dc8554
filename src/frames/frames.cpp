// SPDX-License-Identifier: Apache-2.0
#include "frames/frames.h"

#include "link/link.h"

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

Outcome SendFrame(CommLink& link, const std::uint8_t* payload, int n) {
  std::uint8_t frame[kFrameBufferSize];
  const int length = BuildRequestFrame(payload, n, frame);
  return CommSend(link, frame, static_cast<std::size_t>(length));
}

Outcome ReceiveFrame(CommLink& link, std::int16_t timeout_s) {
  if (!IsOpen(link)) return Outcome::kNotOpen;
  CommPrepareRx(link, static_cast<std::uint32_t>(timeout_s) * kMsPerSecond);
  const Outcome waited = CommAwaitFirstByte(link, kFirstByteWaitMs);
  if (!waited.Ok() && EndsCommand(link)) return waited;
  if (!waited.Ok()) return Outcome::kNoReply;
  CommExpectRun(link, kShortestReplyFrame);

  // Hunt: the byte right after an 'S' is the payload length.
  std::uint8_t byte = 0;
  for (int skipped = 0;;) {
    const Outcome read = CommReadByte(link, &byte);
    if (!read.Ok()) return read;
    if (byte == kFrameStart) break;
    if (++skipped == kHuntLimit) return Outcome::kCommFailure;
  }
  std::uint8_t length = 0;
  const Outcome read = CommReadByte(link, &length);
  if (!read.Ok()) return read;
  // A payload and sum that would not fit the reply buffer are refused at
  // once, before a byte of them is stored.
  if (length > kMaxReplyPayload) return Outcome::kCommFailure;
  CommExpectRun(link, length + 1u);

  std::uint8_t* destination = link.reply;
  for (int i = 0; i <= length; ++i) {
    const Outcome got = CommReadByte(link, &destination[i]);
    if (!got.Ok()) return got;
  }
  if (FrameSum(destination, length) != destination[length]) return Outcome::kCommFailure;
  link.reply_length = length;
  // A reply of length 0 carries its sum where the status would be; that
  // byte counts as the status, as the reader's answer.
  link.last_status = destination[0];
  return Outcome::kOk;
}

Outcome ReceiveCommandReply(CommLink& link, const Request& request) {
  const Outcome received = ReceiveFrame(link, request.reply_timeout_s);
  if (!received.Ok()) return received;
  const std::uint8_t status = link.reply[0];
  if (status != kReaderStatusOk) return Outcome::Refused(status);
  if (link.reply_length < request.reply_bytes) return Outcome::kCommFailure;
  return Outcome::kOk;
}

Outcome RunCommand(CommLink& link, const Request& request) {
  const Outcome sent = SendFrame(link, request.payload, request.length);
  if (!sent.Ok()) return sent;
  return ReceiveCommandReply(link, request);
}

}  // namespace tavor32
