// The platform serial interface: the few operations on a serial port that the
// link and transfer code needs, with one implementation file per platform
// (port_posix.cpp, port_win32.cpp, port_memory.cpp for tests and fuzzing),
// chosen by the build. The protocol code above it never sees a file
// descriptor or a Windows HANDLE, and the platform's own records (line
// settings, completion records, time-out records) live inside the backend.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::port {

// An open port as the link record keeps it; 0 means no port.
using Handle = std::intptr_t;
inline constexpr Handle kNoPort = 0;

// Opens serial port `number` (1 to 4, already range-checked) for reading and
// writing, held by this process alone, with transfers that can be bounded.
// Returns kNoPort when the port is absent, held by another opener or not
// permitted.
Handle Open(int number);

// Sets the driver's input and output queue sizes.
bool SetQueueSizes(Handle port, std::uint32_t input_bytes, std::uint32_t output_bytes);

// Sets the time a one-byte read may wait for its byte.
void SetReadTimeout(Handle port, std::uint32_t milliseconds);

// Reads the port's current line settings into the backend's record.
bool LoadLineSettings(Handle port);

// Changes exactly speed, binary mode, 8 data bits, no parity and one stop
// bit in the record loaded last, leaves everything else as the port reported
// it, writes the record back and checks that it took.
bool StoreLineSettings(Handle port, std::uint32_t baud);

// Shows the system's wait cursor where the platform has one.
void ShowWaitCursor();

// Ends outstanding transfers and throws away bytes that arrived and were not
// read yet.
void Purge(Handle port);

// Writes `count` bytes and waits until the port has taken them. Returns false
// when the write failed; `written` then holds what is known to have gone out.
bool Write(Handle port, const std::uint8_t* bytes, std::size_t count, std::size_t* written);

// Renews the receive completion record before a receive: a fresh, unsignalled
// event, and no wait of an earlier receive left outstanding on it.
void RenewReceive(Handle port);

// Asks to be told of received characters (the receive-character mask).
void ArmReceiveCharacter(Handle port);

enum class CharWait {
  kArrived,   // a character is there, or the port failed at once (the read
              // that follows reports the failure)
  kTimedOut,  // nothing arrived within the wait
  kFailed,    // the wait itself failed
};

// Waits up to `milliseconds` for a received character.
CharWait AwaitCharacter(Handle port, std::uint32_t milliseconds);

enum class ByteRead {
  kByte,      // one byte was received
  kNoByte,    // the read time-out ran out without a byte
  kFailed,    // the read failed, or the device is gone
};

// Reads one byte within the read time-out set last.
ByteRead ReadByte(Handle port, std::uint8_t* out);

// Clears the port's error state after a failed read.
void ClearError(Handle port);

// Pauses the calling thread.
void Pause(std::uint32_t milliseconds);

// Closes the port; the handle is not used again.
void Close(Handle port);

}  // namespace tavor32::port
