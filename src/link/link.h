// The process-wide port link and the serial transfers beneath every command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/port.h"

namespace tavor32 {

inline constexpr std::size_t kFrameBufferSize = 60;

// The one link record of the process: zero at load, never allocated or freed.
// The platform's own line-settings, time-out and completion records belong
// to the serial backend; the link keeps the handle and the shared payload
// buffer that every command exchange runs through.
struct CommLinkRecord {
  port::Handle PortHandle;                  // kNoPort: the link is not open
  std::uint8_t FrameBuffer[kFrameBufferSize];
  std::uint8_t ReplyLength;                 // payload length of the last good reply frame
};

extern CommLinkRecord CommLink;

// Line speeds of the two opening families.
inline constexpr std::uint32_t kReaderBaud = 2400;
inline constexpr std::uint32_t kMagstripeBaud = 9600;

// Opens `port` (1 to 4) at `baud`: 1, -8 or -11.
std::int16_t CommOpen(std::int16_t port, std::uint32_t baud);
// Closes the link if it is open.
void CommClose();

// Writes `count` bytes after purging the port: 1, -6, -12.
std::int16_t CommSend(const std::uint8_t* bytes, std::int16_t count);
// Sets the read time-out of each following one-byte read.
void CommSetReadTimeout(std::uint32_t milliseconds);
// Prepares a receive: fresh completion record, purge, read time-out, mask.
void CommPrepareRx(std::uint32_t read_timeout_ms);
// Waits for the first character of an answer: 1, -1 (none in time), -2.
std::int16_t CommAwaitFirstByte(std::uint32_t wait_ms);
// Reads one byte within the read time-out: 1, or -12 (failed, or no byte
// arrived); nothing is stored on -12.
std::int16_t CommReadByte(std::uint8_t* out);
// Prepares a receive with a 1000 ms read time-out and waits up to 5000 ms
// for the magnetic-stripe module's first answer byte: 1, -1, -2, -6.
std::int16_t CommWaitRx();

}  // namespace tavor32
