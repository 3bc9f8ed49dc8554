// Why opening a reader's port most likely failed, for a tool to tell its
// user after the library's open refused: found by looking at the path and
// trying it as the library does, without writing to it.
#pragma once

#include <string>

namespace tavor::tools {

// `path` is the device (or rfc2217://, socket:// address) the library
// opened; `missing_hint` ends the sentence for a path that does not exist
// (how to name another, in the tool's own terms; may be empty).
std::string OpenFailureCause(const std::string& path, const std::string& missing_hint);

}  // namespace tavor::tools
