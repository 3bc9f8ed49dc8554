// SPDX-License-Identifier: Apache-2.0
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

#include "protocol.h"

namespace tavor32::sim {

// Pseudo command codes for the magnetic-stripe module's sequences, beside the
// frame command codes 0x00-0xFF, for fault scripting.
inline constexpr int kAnyCommand = -1;
inline constexpr int kMagClear = 0x100;
inline constexpr int kMagRead = 0x101;
inline constexpr int kMagWrite = 0x102;
// A frame with no payload carries no command code; only kAnyCommand matches it.
inline constexpr int kNoCommand = -2;

// Reader status bytes the model answers with. The low seven bits become the
// library's result (-(s & 0x7F)), so each failure is told apart by its value.
inline constexpr std::uint8_t kStatusNoTag = 0x83;          // tag out of the field, or disabled
inline constexpr std::uint8_t kStatusBadRequest = 0x84;     // unknown code, wrong length or fixed byte,
                                                            // page or block out of range
inline constexpr std::uint8_t kStatusWrongPassword = 0x87;  // AT88RF256-12 password check failed
inline constexpr std::uint8_t kStatusReadOnly = 0x89;       // write to the ROM page
inline constexpr std::uint8_t kStatusBadSum = 0x8C;         // request frame sum did not match

inline constexpr std::uint8_t kMagFinalRefused = 0x45;  // 'E': the card cannot hold the data

// CRC-16/KERMIT, the CRC of TI transponder blocks: reflected polynomial 0x1021
// (0x8408), initial value 0, no final XOR. A block whose last two bytes carry
// the CRC of the bytes before them, low byte first, has a CRC of zero.
constexpr std::uint16_t Crc16Kermit(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

// A TI block of eight data bytes followed by their CRC, low byte first.
constexpr std::array<std::uint8_t, 10> TiBlockWithCrc(std::array<std::uint8_t, 8> data) {
  std::array<std::uint8_t, 10> block{};
  for (std::size_t i = 0; i < data.size(); ++i) block[i] = data[i];
  const std::uint16_t crc = Crc16Kermit(std::span<const std::uint8_t>(data));
  block[8] = static_cast<std::uint8_t>(crc & 0xFF);
  block[9] = static_cast<std::uint8_t>(crc >> 8);
  return block;
}

struct At88Tag {
  // Page 7 is the ROM page: it carries the tag's identity and cannot be written.
  std::array<std::array<std::uint8_t, 4>, 8> pages{{{}, {}, {}, {}, {}, {}, {}, {0xA8, 0x25, 0x61, 0x2C}}};
  std::uint8_t lock = 0;
  std::array<std::uint8_t, 3> config{};
  std::array<std::uint8_t, 4> password{};
  bool disabled = false;
};

struct TiTag {
  std::array<std::uint8_t, 10> block = TiBlockWithCrc({0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40});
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
  bool blocks_present = true;                  // the tag behind the block commands 0x24/0x28
  std::array<std::array<std::uint8_t, 4>, 8> blocks{};
  std::vector<std::uint8_t> card_image = std::vector<std::uint8_t>(2048);
  bool card_sum_wrong = false;                 // send the image with a sum off by one
  std::vector<std::uint8_t> mag_data;          // up to 59 bytes, never 0x3F
  std::uint32_t beeps = 0;
  std::uint8_t last_beep = 0;                  // parameter of the last beep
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

// One complete request as the device parsed it, and what it sends back.
struct HandledRequest {
  std::vector<std::uint8_t> bytes;     // the request on the wire: frame or module sequence
  int command = kNoCommand;            // frame command code, or a kMag* pseudo-code
  std::optional<Transmission> reply;   // empty: the device sends nothing
};

// The reply frame 'S', n, payload, sum of the payload bytes.
std::vector<std::uint8_t> MakeFrame(std::span<const std::uint8_t> payload);

// The reader, its tags and its magnetic-stripe module. Request bytes go in as
// they arrive, in pieces of any size; each request they complete comes out
// with its answer.
//
// Choices where the device is its own master:
// - Bytes before an 'S' or an ESC are skipped. A frame whose sum does not
//   match is answered with kStatusBadSum; one without payload, with an
//   unknown code, a wrong length or fixed byte, or a page or block number out
//   of range with kStatusBadRequest (the format is checked before the tag is
//   asked). A tag out of the field, or a disabled AT88RF256-12, gives
//   kStatusNoTag; a write to the ROM page kStatusReadOnly; a wrong password
//   kStatusWrongPassword.
// - The card image (0x09) and the CRC (0x20) are the reader's own and need
//   no tag in the field. Lock and configuration bytes are stored, not
//   enforced; the power commands only switch `powered`.
// - The TI CRC is CRC-16/KERMIT; its two result bytes go out low byte first,
//   the order in which a block carries them.
// - Magnetic module: a sequence that matches none of the module's is dropped.
//   Write data runs to the first write trailer. A write of more than
//   kMagCapacity bytes or with a 0x3F byte (which would end the data on the
//   next read) is refused: the card keeps its data and the answer ends in
//   kMagFinalRefused instead of 'p'. A read sends mag_data as it is.
// - Faults shape only what goes on the line: the command itself still takes
//   effect (a page is written even when its reply is silenced).
class DeviceModel {
 public:
  explicit DeviceModel(std::chrono::microseconds processing_delay = std::chrono::microseconds{2000},
                       DeviceState state = {});

  std::vector<HandledRequest> Feed(std::span<const std::uint8_t> bytes);

  // True while part of a request has come and the rest has not.
  bool InRequest() const { return parse_ != Parse::kIdle; }
  // Drops the part of a request received so far, as the receiver does after
  // an idle line: the next byte may begin a new request.
  void ForgetPartial();

  DeviceState& State() { return state_; }
  const DeviceState& State() const { return state_; }

  // As Simulator::Script: `fault` applies to the `occurrence`-th request
  // (1 = the next) whose command is `command` (kAnyCommand: any), counted
  // from this call. Faults that meet the same request apply in the order
  // they were scripted.
  void Script(int command, int occurrence, Fault fault);
  void ClearScript();

 private:
  enum class Parse { kIdle, kLength, kPayload, kSum, kMagSequence, kMagData };
  struct Scripted {
    int command;
    int occurrence;
    int seen;
    Fault fault;
  };

  void Take(std::uint8_t byte, std::vector<HandledRequest>& done);
  void TakeMagSequenceByte(std::uint8_t byte, std::vector<HandledRequest>& done);
  void Complete(int command, std::optional<std::vector<std::uint8_t>> reply, std::vector<HandledRequest>& done);
  std::optional<std::vector<std::uint8_t>> AnswerFrame();
  std::vector<std::uint8_t> AnswerPayload(std::span<const std::uint8_t> payload);
  std::vector<std::uint8_t> AnswerMagWrite();
  void ApplyFaults(int command, std::optional<Transmission>& reply);

  std::chrono::microseconds processing_delay_;
  DeviceState state_;
  std::vector<Scripted> script_;
  Parse parse_ = Parse::kIdle;
  std::vector<std::uint8_t> pending_;  // the request so far, as on the wire
  std::size_t length_ = 0;             // payload length of the frame being read
};

}  // namespace tavor32::sim
