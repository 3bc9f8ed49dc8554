// The service's access token: made at first start and kept in a file that
// only its owner can read, and compared in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavor::serve {

// The token file could not be made or is not safe to use; nothing was served.
struct TokenError {
  std::string message;
};

// Where the token lives by default: $XDG_CONFIG_HOME/tavor32/serve-token, or
// ~/.config/tavor32/serve-token when XDG_CONFIG_HOME is unset or relative.
// Throws TokenError when neither variable gives an absolute directory.
std::string DefaultTokenPath();

// The token kept at `path`, or nothing when there is no file there yet.
// The file is used only when it is a regular file of the calling user that
// no one else may read or write, holding one line of 16 to 256 visible
// characters; anything else (a FIFO, a device) is refused without opening it.
// The directories on its way must not be symbolic links, and the one that
// holds it, when it exists, must belong to the user (or root) and be
// writable by its owner alone. Throws TokenError.
std::optional<std::string> LoadToken(const std::string& path);

// Makes a new token (32 random bytes, as 64 hex digits) at `path`, mode
// 0600, its missing directories made with mode 0700; when another start made
// one there at the same moment, that one. `created` tells which. Throws
// TokenError.
std::string CreateToken(const std::string& path, bool& created);

// LoadToken, and CreateToken when there is none.
std::string LoadOrCreateToken(const std::string& path, bool& created);

// True when `given` equals `expected`; the time taken depends only on the
// length of `given`, not on where the two first differ.
bool SameToken(std::string_view given, std::string_view expected);

}  // namespace tavor::serve
