// SPDX-License-Identifier: Apache-2.0
// The reader's line protocol as the simulator and the traffic decoder know
// it: the frame start, the frame command codes with their names and request
// sizes, and the magnetic-stripe module's sequences. One table for both, kept
// apart from the library's own, so that the simulator and the decoder check
// the library instead of repeating it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavor32::sim {

// Frame bytes shared by requests and replies.
inline constexpr std::uint8_t kFrameStart = 0x53;  // 'S'
inline constexpr std::uint8_t kEscape = 0x1B;      // opens every module sequence

// Frame command codes (request payload byte 0).
inline constexpr std::uint8_t kCmdWritePage = 0x01;
inline constexpr std::uint8_t kCmdReadPage = 0x02;
inline constexpr std::uint8_t kCmdWriteLock = 0x03;
inline constexpr std::uint8_t kCmdWriteConfig = 0x04;
inline constexpr std::uint8_t kCmdWritePassword = 0x05;
inline constexpr std::uint8_t kCmdDisable = 0x06;
inline constexpr std::uint8_t kCmdCheckPassword = 0x07;
inline constexpr std::uint8_t kCmdCardImage = 0x09;
inline constexpr std::uint8_t kCmdVersion = 0x0A;
inline constexpr std::uint8_t kCmdBeep = 0x0B;
inline constexpr std::uint8_t kCmdPowerOn = 0x0C;
inline constexpr std::uint8_t kCmdPowerOff = 0x0D;
inline constexpr std::uint8_t kCmdEepromWrite = 0x14;
inline constexpr std::uint8_t kCmdEepromRead = 0x15;
inline constexpr std::uint8_t kCmdTiWrite = 0x1E;
inline constexpr std::uint8_t kCmdTiRead = 0x1F;
inline constexpr std::uint8_t kCmdTiCrc = 0x20;
inline constexpr std::uint8_t kCmdEm4100Read = 0x23;
inline constexpr std::uint8_t kCmdBlockWrite = 0x24;
inline constexpr std::uint8_t kCmdBlockRead = 0x28;

// Request payload size of a command whose size follows from its count byte.
inline constexpr std::size_t kVariableLength = 0;

struct CommandInfo {
  std::uint8_t code;
  const char* name;            // as the traffic log shows it
  std::size_t request_length;  // payload bytes of the request, the code included
};

inline constexpr std::array<CommandInfo, 20> kCommands{{
    {kCmdWritePage, "write-page", 6},
    {kCmdReadPage, "read-page", 2},
    {kCmdWriteLock, "write-lock", 6},
    {kCmdWriteConfig, "write-config", 6},
    {kCmdWritePassword, "write-password", 6},
    {kCmdDisable, "disable-chip", 2},
    {kCmdCheckPassword, "check-password", 6},
    {kCmdCardImage, "read-card-image", 1},
    {kCmdVersion, "reader-version", 1},
    {kCmdBeep, "beep", 2},
    {kCmdPowerOn, "power-on", 1},
    {kCmdPowerOff, "power-off", 1},
    {kCmdEepromWrite, "ee-write", 4},
    {kCmdEepromRead, "ee-read", 3},
    {kCmdTiWrite, "ti-write", 16},
    {kCmdTiRead, "ti-read", 1},
    {kCmdTiCrc, "ti-crc", kVariableLength},  // code, count, count bytes
    {kCmdEm4100Read, "em4100-read", 1},
    {kCmdBlockWrite, "write-block", 6},
    {kCmdBlockRead, "read-block", 2},
}};

// The entry of `code`, or nullptr for a code the reader does not know.
constexpr const CommandInfo* FindCommand(std::uint8_t code) {
  for (const CommandInfo& info : kCommands) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// Request payload size of a fixed-size command (kVariableLength for others).
constexpr std::size_t RequestLength(std::uint8_t code) {
  const CommandInfo* info = FindCommand(code);
  return info != nullptr ? info->request_length : kVariableLength;
}

// The reply status byte of success; every other value is a refusal.
inline constexpr std::uint8_t kStatusOk = 0x01;

// Reply payloads carry at most this many bytes, the status byte included.
inline constexpr std::size_t kMaxReplyPayload = 59;

inline constexpr std::size_t kCardImageSize = 2048;

// The magnetic-stripe module's sequences (host to module) and answers.
inline constexpr std::array<std::uint8_t, 8> kMagClearSequence{0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};
inline constexpr std::array<std::uint8_t, 8> kMagReadCommand{0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};
inline constexpr std::array<std::uint8_t, 5> kMagWriteHeader{0x1B, 0x25, 0x42, 0x1B, 0x74};
inline constexpr std::array<std::uint8_t, 5> kMagWriteTrailer{0x1D, 0x1B, 0x5C, 0x1B, 0x6A};
inline constexpr std::array<std::uint8_t, 2> kMagReadHead{0x1B, 0x73};
inline constexpr std::uint8_t kMagEndMark = 0x3F;  // '?'
inline constexpr std::array<std::uint8_t, 4> kMagReadTail{0x1C, 0x1B, 0x54, 0x72};
inline constexpr std::array<std::uint8_t, 3> kMagWriteAnswer{0x1B, 0x54, 0x72};
inline constexpr std::uint8_t kMagFinalOk = 0x70;  // 'p'
inline constexpr std::size_t kMagCapacity = 59;    // data bytes a card holds
// The most data bytes a host sends in one write (its count is one byte).
inline constexpr std::size_t kMagMaxWriteData = 255;

}  // namespace tavor32::sim
