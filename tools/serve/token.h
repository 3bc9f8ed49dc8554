// The service's access token: made at first start and kept in a file that
// only its owner can read, and compared in constant time.
#pragma once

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

// The token kept at `path`. When the file does not exist a new token is made
// (32 random bytes, as 64 hex digits) and written there, mode 0600, its
// directory made with mode 0700 where missing. An existing file is used only
// when it is a regular file of the calling user that no one else may read or
// write, not reached through a symbolic link, holding one line of 16 to 256
// visible characters. `created` tells whether it was made now.
std::string LoadOrCreateToken(const std::string& path, bool& created);

// True when `given` equals `expected`; the time taken depends only on the
// length of `given`, not on where the two first differ.
bool SameToken(std::string_view given, std::string_view expected);

}  // namespace tavor::serve
