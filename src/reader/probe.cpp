// SPDX-License-Identifier: Apache-2.0
// The probe's exchange: the reader's version query, with bounds of its own.
//
// A probe is one version query on a reader record of its own, opened and
// closed around it. It answers quickly and with certainty either way:
//   - a reader answers within milliseconds, so a port that has said nothing
//     after kProbeFirstByteWaitMs has none (the commands' own 1 s wait is for
//     a reader that is known to be there);
//   - whatever did answer is judged by kProbeRestOfReplyMs later, so a port
//     that keeps talking cannot hold the probe;
//   - only a reply frame of the reader's, with a good sum and the version in
//     it, counts. A port that sends the query back (a loop-back plug, a
//     device that echoes) is no reader, though the echo is a well-formed
//     frame.
#include "reader/probe.h"

#include <cstring>

#include "frames/frames.h"
#include "link/link.h"
#include "reader/version_query.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint32_t kProbeFirstByteWaitMs = 300;
// The version reply is 9 bytes, 38 ms of line time at 2400 baud; the rest is
// room for a USB adapter, which may hold received bytes back for a few tens
// of milliseconds.
constexpr std::uint32_t kProbeRestOfReplyMs = 200;
// A reader's reply starts with its 'S'; a few bytes before it are let pass,
// as a line that has just been opened may carry one.
constexpr int kProbeHuntLimit = 16;
constexpr int kQueryLength = 1;
constexpr int kVersionReplyBytes = 1 + kReaderVersionBytes;

// Reads the next byte of the answer if it comes by `deadline_ms`.
Outcome ReadByteBy(CommLink& link, std::uint64_t deadline_ms, std::uint8_t* byte) {
  const std::uint64_t now = CommNowMs();
  if (now >= deadline_ms) return Outcome::kCommFailure;
  CommSetReadTimeout(link, static_cast<std::uint32_t>(deadline_ms - now));
  return CommReadByte(link, byte);
}

// Receives the answer to the query into link.reply: kOk for a reply frame
// with a good sum (its length in link.reply_length), kNoReply when nothing
// came, kCommFailure for anything else.
Outcome ReceiveProbeReply(CommLink& link) {
  CommPrepareRx(link, kProbeRestOfReplyMs);
  const Outcome waited = CommAwaitFirstByte(link, kProbeFirstByteWaitMs);
  if (!waited.Ok()) return EndsCommand(link) ? waited : Outcome::kNoReply;
  const std::uint64_t deadline = CommNowMs() + kProbeRestOfReplyMs;
  // Whatever answers, a reader's reply is at least 'S', the length, the
  // status byte and the sum, back to back.
  CommExpectRun(link, kShortestReplyFrame);

  std::uint8_t byte = 0;
  for (int skipped = 0; byte != kFrameStart; ++skipped) {
    if (skipped > kProbeHuntLimit) return Outcome::kCommFailure;
    if (const Outcome read = ReadByteBy(link, deadline, &byte); !read.Ok()) return read;
  }
  std::uint8_t length = 0;
  if (const Outcome read = ReadByteBy(link, deadline, &length); !read.Ok()) return read;
  if (length == 0 || length > kMaxReplyPayload) return Outcome::kCommFailure;
  CommExpectRun(link, length + 1u);
  std::uint8_t* reply = link.reply;
  for (int i = 0; i <= length; ++i) {
    if (const Outcome read = ReadByteBy(link, deadline, &reply[i]); !read.Ok()) return read;
  }
  if (FrameSum(reply, length) != reply[length]) return Outcome::kCommFailure;
  link.reply_length = length;
  return Outcome::kOk;
}

}  // namespace

Outcome AskForVersion(CommLink& link, std::uint8_t* version) {
  const std::uint8_t query[kQueryLength] = {kQueryVersionCode};
  if (const Outcome sent = SendFrame(link, query, kQueryLength); !sent.Ok()) return sent;
  if (const Outcome received = ReceiveProbeReply(link); !received.Ok()) return received;
  const std::uint8_t* reply = link.reply;
  if (link.reply_length == kQueryLength && reply[0] == kQueryVersionCode) {
    return Outcome::kCommFailure;  // the query came back
  }
  if (reply[0] != kReaderStatusOk) return Outcome::Refused(reply[0]);
  if (link.reply_length < kVersionReplyBytes) return Outcome::kCommFailure;
  std::memcpy(version, &reply[1], kReaderVersionBytes);
  return Outcome::kOk;
}

}  // namespace tavor32
