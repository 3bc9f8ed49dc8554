// SPDX-License-Identifier: Apache-2.0
// Hex and text helpers shared by the command-line tools: parsing the hex a
// user types, and showing bytes as hex and, where they are text, as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavor::tools {

// Parses hex bytes written as "0A1B", "0a 1b", "0x0A,0x1B" or any mix:
// tokens are separated by spaces, tabs, commas or colons, each may carry a
// 0x prefix, and a token holds an even number of digits (or one digit, taken
// as one byte). On failure returns nothing and says why in `error`.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error);

// Parses an unsigned number in decimal or, with a 0x prefix, in hex.
std::optional<unsigned long> ParseNumber(std::string_view text);

// "0A 1B" (separated) or "0A1B" (packed).
std::string FormatHex(std::span<const std::uint8_t> bytes, bool separated = true);

// True when every byte is printable ASCII (space included) and there is at
// least one.
bool IsPrintable(std::span<const std::uint8_t> bytes);

// The bytes as a quoted text with C escapes for anything not printable.
std::string QuoteText(std::span<const std::uint8_t> bytes);

// A JSON string literal, quotes included. Bytes that are not well-formed
// UTF-8 are escaped as the code points of their values (\u00E9 for 0xE9), so
// the literal is valid JSON whatever the text is.
std::string JsonString(std::string_view text);

}  // namespace tavor::tools
