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
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace tavor::tools
