// SPDX-License-Identifier: Apache-2.0
// Telnet with the COM-PORT option as the simulator's network host speaks it
// (RFC 854, RFC 2217): the commands, options and COM-PORT commands it
// knows. Kept apart from the library's own client, like protocol.h, so that
// the host checks the client instead of repeating it.
#pragma once

#include <cstdint>

namespace tavor32::sim::telnet {

// Telnet commands.
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

// Options.
inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// COM-PORT commands from client to server; the server's answer to command c
// is c + kServerAnswer.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerAnswer = 100;
// PURGE-DATA's value: the server's buffer of bytes from the device.
inline constexpr std::uint8_t kPurgeFromDevice = 1;

}  // namespace tavor32::sim::telnet
