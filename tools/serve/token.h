// SPDX-License-Identifier: Apache-2.0
// The service's access token: made at first start and kept in a file that
// only its owner can read, and compared in constant time. Where the file
// lives and how it is kept private is the platform's (token_posix.cpp,
// token_win32.cpp): on Linux a file of mode 0600 in a directory of mode
// 0700; on Windows a file whose access list lets its user alone in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavor::serve {

// The token file could not be made or is not safe to use; nothing was served.
struct TokenError {
  std::string message;
};

// The help's line for --token-file.
const char* TokenFileHelp();

// Where the token lives by default: $XDG_CONFIG_HOME/tavor32/serve-token, or
// ~/.config/tavor32/serve-token when XDG_CONFIG_HOME is unset or relative;
// on Windows %LOCALAPPDATA%\tavor32\serve-token. Throws TokenError when no
// variable gives an absolute directory.
std::string DefaultTokenPath();

// The token kept at `path`, or nothing when there is no file there yet.
// The file is used only when it is a regular file of the calling user that
// no one else may read or write, holding one line of 16 to 256 visible
// characters; anything else (a FIFO, a device) is refused without opening it.
// The directories on its way must not be symbolic links (on Windows, no
// reparse points), and the one that holds it, when it exists, must belong to
// the user (or root) and be writable by its owner alone. Throws TokenError.
std::optional<std::string> LoadToken(const std::string& path);

// Makes a new token (32 random bytes, as 64 hex digits) at `path`, mode
// 0600, its missing directories made with mode 0700 (on Windows: for the
// user alone); when another start made one there at the same moment, that
// one. `created` tells which. Throws TokenError.
std::string CreateToken(const std::string& path, bool& created);

// LoadToken, and CreateToken when there is none.
std::string LoadOrCreateToken(const std::string& path, bool& created);

// True when `given` equals `expected`; the time taken depends only on the
// length of `given`, not on where the two first differ.
bool SameToken(std::string_view given, std::string_view expected);

// For the platforms' files: a new token's text; the text of a token file
// checked (one line of 16 to 256 visible characters, its line end taken
// off), or TokenError naming `path`; `bytes` filled with random bytes.
std::string NewToken();
std::string CheckedToken(std::string text, const std::string& path);
void FillRandom(std::span<std::uint8_t> bytes);
inline constexpr std::size_t kMaxTokenLength = 256;
// The most a token file is read of: a longest token and its line end, and
// one byte more to tell a longer one.
inline constexpr std::size_t kMaxTokenFileBytes = kMaxTokenLength + 2;

}  // namespace tavor::serve
