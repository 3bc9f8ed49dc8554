// SPDX-License-Identifier: Apache-2.0
// Request and reply frames of the tag reader, and the standard exchange.
//
//   request:  'S'  n  payload[n]  sum      payload[0] is the command code
//   reply:    'S'  n  payload[n]  sum      payload[0] is the reader status
//
// The sum is the payload bytes added modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace tavor32 {

inline constexpr std::uint8_t kFrameStart = 0x53;  // 'S'
inline constexpr int kMaxRequestPayload = 57;       // fits the 60-byte work area with 'S', n, sum
inline constexpr int kMaxReplyPayload = 59;         // fits the reply buffer with its sum byte
inline constexpr std::uint32_t kFirstByteWaitMs = 1000;
// The reader's shortest reply frame: 'S', the length, the status byte and the
// sum, which it sends back to back.
inline constexpr std::size_t kShortestReplyFrame = 4;
inline constexpr std::uint8_t kReaderStatusOk = 1;

// Reply time-outs of the commands, in whole seconds per reply byte.
inline constexpr std::int16_t kReplyTimeout1s = 1;
inline constexpr std::int16_t kReplyTimeout2s = 2;
inline constexpr std::int16_t kReplyTimeout3s = 3;

// A request of the standard exchange, built by the command in a buffer of
// its own (so a second attempt sends the same bytes again).
struct Request {
  const std::uint8_t* payload;  // payload[0] is the command code
  int length;                   // 1 to 57
  std::int16_t reply_timeout_s;  // bounds each byte of the reply after the first
  // The payload bytes a successful reply must carry, status included: a
  // shorter one is a communication failure, so no byte left over from an
  // earlier reply is handed out as data.
  int reply_bytes = 1;
};

// Adds `count` bytes modulo 256.
std::uint8_t FrameSum(const std::uint8_t* bytes, int count);

// Builds the request frame of `payload` into `frame` (n + 3 bytes): returns
// its length.
int BuildRequestFrame(const std::uint8_t* payload, int n, std::uint8_t* frame);

// Wraps `n` payload bytes (1 to 57) into a request frame and writes it: kOk,
// or the send's failure.
Outcome SendFrame(CommLink& link, const std::uint8_t* payload, int n);

// Receives one reply frame into link.reply (payload, then sum) and keeps its
// length and status byte in the link: kOk, kNoReply, kNotOpen, kCommFailure,
// kCancelled, kGone. Bytes before the first 'S' are skipped; each byte after
// the first must arrive within `timeout_s` seconds.
Outcome ReceiveFrame(CommLink& link, std::int16_t timeout_s);

// Receives the reply to `request`, just sent, and judges its status byte:
// kOk for 1, a refusal for any other, or the receive's failure.
Outcome ReceiveCommandReply(CommLink& link, const Request& request);

// The standard exchange: sends `request` and receives its reply; on kOk the
// reply payload is in link.reply, the status byte at 0.
Outcome RunCommand(CommLink& link, const Request& request);

}  // namespace tavor32
