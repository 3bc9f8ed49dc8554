// SPDX-License-Identifier: Apache-2.0
// What the token files of both platforms share: the token itself, its
// text's checks, the comparison.
#include "token.h"

#include <vector>

#include "hex.h"

namespace tavor::serve {

namespace {

// The 32 random bytes become 64 hex digits, a length inside the 16 to 256 that CheckedToken
// accepts, so a new token passes when CreateToken reads it back. A changed size must keep its
// double inside that range.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenLength = 16;

}  // namespace

std::string NewToken() {
  std::vector<std::uint8_t> bytes(kTokenBytes);
  FillRandom(bytes);
  return tools::FormatHex(bytes, false);
}

std::string CheckedToken(std::string text, const std::string& path) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() < kMinTokenLength || text.size() > kMaxTokenLength) {
    throw TokenError{"the token file " + path + " must hold one line of " + std::to_string(kMinTokenLength) + " to " +
                     std::to_string(kMaxTokenLength) + " characters"};
  }
  // The line end is already off, so a newline met here lies inside the text: a second line is
  // refused like a space or a non-ASCII byte.
  for (const char c : text) {
    if (c <= ' ' || c > '~') throw TokenError{"the token in " + path + " holds a character that is not visible ASCII"};
  }
  return text;
}

std::string LoadOrCreateToken(const std::string& path, bool& created) {
  created = false;
  if (auto token = LoadToken(path)) return *token;
  return CreateToken(path, created);
}

bool SameToken(std::string_view given, std::string_view expected) {
  // An empty expected token matches nothing, not even an empty `given`, and the modulo below
  // cannot divide by zero.
  if (expected.empty()) return false;
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The index wraps so that a `given` longer than `expected` stays in bounds; the unequal sizes
    // have set `difference` by then.
    difference |= unsigned(std::uint8_t(given[i]) ^ std::uint8_t(expected[i % expected.size()]));
  }
  return difference == 0;
}

}  // namespace tavor::serve
