// Request and reply frames of the tag reader, and the standard exchange.
//
//   request:  'S'  n  payload[n]  sum      payload[0] is the command code
//   reply:    'S'  n  payload[n]  sum      payload[0] is the reader status
//
// The sum is the payload bytes added modulo 256.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tavor32 {

// A command writes its request payload into the link's frame buffer from
// byte 0; the reply payload, status byte first, then overwrites it.
inline std::uint8_t* Payload(CommLink& link) { return link.FrameBuffer; }

inline constexpr std::uint8_t kFrameStart = 0x53;  // 'S'
inline constexpr int kMaxRequestPayload = 57;       // fits the 60-byte work area with 'S', n, sum
inline constexpr int kMaxReplyPayload = 59;         // fits the frame buffer with its sum byte
inline constexpr std::uint32_t kFirstByteWaitMs = 1000;
inline constexpr std::uint8_t kReaderStatusOk = 1;

// Reply time-outs of the commands, in whole seconds per reply byte.
inline constexpr std::int16_t kReplyTimeout1s = 1;
inline constexpr std::int16_t kReplyTimeout2s = 2;
inline constexpr std::int16_t kReplyTimeout3s = 3;

// Adds `count` bytes modulo 256.
std::uint8_t FrameSum(const std::uint8_t* bytes, int count);

// Builds the request frame of `payload` into `frame` (n + 3 bytes): returns
// its length.
int BuildRequestFrame(const std::uint8_t* payload, int n, std::uint8_t* frame);

// Wraps `n` payload bytes (1 to 57) into a request frame and writes it:
// 1, -6, -12.
std::int16_t SendFrame(CommLink& link, const std::uint8_t* payload, int n);

// Receives one reply frame into `destination` (payload, then sum): 1, -2, -6,
// -12. Bytes before the first 'S' are skipped; each byte after the first must
// arrive within `timeout_s` seconds.
std::int16_t ReceiveFrame(CommLink& link, std::uint8_t* destination, std::int16_t timeout_s);

// Receives a reply frame: the reader status byte (0 to 255), or the negative
// result of ReceiveFrame.
std::int16_t ReadReply(CommLink& link, std::uint8_t* destination, std::int16_t timeout_s);

// Maps a reader status byte to the command's result: 1 for 1; otherwise,
// through the legacy face, -(s & 0x7F), which is 0 for 0x00 and 0x80, and
// through the handle face -14, the status being kept in the link.
std::int16_t MapReaderStatus(const CommLink& link, std::uint8_t status);

// Receives the reply to a request just sent into the frame buffer and maps
// its reader status byte: 1, 0, or a negative result.
std::int16_t ReceiveCommandReply(CommLink& link, std::int16_t timeout_s);

// The standard exchange over the `n`-byte request already in the frame
// buffer: 1, 0, or a negative result.
std::int16_t RunCommand(CommLink& link, int n, std::int16_t timeout_s);

// RunCommand for a command that takes `reply_bytes` payload bytes (status
// included) from a successful reply: a successful reply shorter than that
// gives -12, so no byte left over from the request or an earlier reply is
// handed out as data.
std::int16_t RunCommandFor(CommLink& link, int n, std::int16_t timeout_s, int reply_bytes);

}  // namespace tavor32
