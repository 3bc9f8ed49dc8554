// SPDX-License-Identifier: Apache-2.0
#include "hex.h"

#include <cctype>
#include <cstdio>

namespace tavor::tools {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ':' || c == '\n'; }

// The length of the well-formed UTF-8 sequence that `text` starts with
// (shortest form, no surrogates, at most U+10FFFF), or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    i = end;
    std::string_view digits = token;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.empty()) {
      error = "'" + std::string(token) + "' has no hex digits";
      return std::nullopt;
    }
    for (char c : digits) {
      if (HexDigit(c) < 0) {
        error = "'" + std::string(token) + "' is not hex (digits 0-9, A-F)";
        return std::nullopt;
      }
    }
    if (digits.size() == 1) {
      bytes.push_back(static_cast<std::uint8_t>(HexDigit(digits[0])));
      continue;
    }
    if (digits.size() % 2 != 0) {
      error = "'" + std::string(token) + "' has an odd number of hex digits";
      return std::nullopt;
    }
    for (std::size_t k = 0; k < digits.size(); k += 2) {
      bytes.push_back(static_cast<std::uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
    }
  }
  return bytes;
}

std::optional<unsigned long> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned long>(digit);
  }
  return value;
}

std::string FormatHex(std::span<const std::uint8_t> bytes, bool separated) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (separated && i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool IsPrintable(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  for (std::uint8_t b : bytes) {
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

std::string QuoteText(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b <= 0x7E) {
      out += static_cast<char>(b);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  auto escape = [&](unsigned value) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", value);
    out += escaped;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F) {
      escape(b);
    } else if (b >= 0x80) {
      // Valid UTF-8 goes through as it is; any other byte (a path or an
      // argument in another encoding) becomes the code point of its value.
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        escape(b);
      } else {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    } else {
      out += char(b);
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace tavor::tools
