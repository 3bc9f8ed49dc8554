// The reader as a pure state machine: request bytes in, reply bytes and
// their timing out. No I/O, so unit tests and the fuzzer can drive it
// directly; simulator.h serves it on a pseudo-terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavor32::sim {

// Pseudo command codes for the magnetic-stripe module's sequences, beside the
// frame command codes 0x00-0xFF, for fault scripting.
inline constexpr int kAnyCommand = -1;
inline constexpr int kMagClear = 0x100;
inline constexpr int kMagRead = 0x101;
inline constexpr int kMagWrite = 0x102;

struct At88Tag {
  std::array<std::array<std::uint8_t, 4>, 8> pages{};  // page 7 is the ROM page
  std::uint8_t lock = 0;
  std::array<std::uint8_t, 3> config{};
  std::array<std::uint8_t, 4> password{};
  bool disabled = false;
};

struct TiTag {
  std::array<std::uint8_t, 10> block{};  // carries a valid CRC-16 in its last two bytes
  std::uint8_t type = 'R';
};

struct DeviceState {
  std::array<std::uint8_t, 5> reader_version{'T', 'V', '3', '.', '2'};
  std::map<std::uint16_t, std::uint8_t> eeprom;  // key: first location byte << 8 | second
  bool at88_present = true;
  At88Tag at88;
  bool ti_present = true;
  TiTag ti;
  bool em4100_present = true;
  std::array<std::uint8_t, 4> em4100_code{0x12, 0x34, 0x56, 0x78};
  std::array<std::array<std::uint8_t, 4>, 8> blocks{};
  std::vector<std::uint8_t> card_image = std::vector<std::uint8_t>(2048);
  bool card_sum_wrong = false;                 // send the image with a sum off by one
  std::vector<std::uint8_t> mag_data;          // up to 59 bytes, never 0x3F
  std::uint32_t beeps = 0;
  bool powered = true;
};

enum class FaultKind {
  kSilence,     // no reply at all
  kLate,        // the reply starts `value` ms late
  kJunkBefore,  // `bytes` go out before the reply
  kWrongSum,    // the reply's sum byte is off by one
  kStatus,      // the reply carries reader status byte `value` (and no data)
  kLengthByte,  // the reply's length byte is `value` (payload as it would be)
  kFlood,       // `value` bytes without an 'S', at line speed, instead of the reply
  kCutOff,      // only the first `value` bytes of the reply go out
  kEarly,       // the reply goes out at once, before the host is ready for it
  kHangUp,      // after `value` bytes of the reply, the device vanishes
  kRaw,         // exactly `bytes` go out instead of the reply
  kPayload,     // the reply frame carries payload `bytes` (status first), with a good sum
};

struct Fault {
  FaultKind kind = FaultKind::kSilence;
  int value = 0;
  std::vector<std::uint8_t> bytes;
};

// One transmission from the device: the bytes and when they go out.
struct Transmission {
  std::vector<std::uint8_t> bytes;
  std::chrono::microseconds delay{0};  // after the end of the request's line time
  bool paced = true;                   // 10 bit times per byte at the line speed
  bool early = false;                  // ignore the request's line time and the delay
  std::optional<std::size_t> hang_up_after;  // close the line after this many bytes
};

}  // namespace tavor32::sim
