// SPDX-License-Identifier: Apache-2.0
// A stable name for a pseudo-terminal: the symlink that tavor-sim --link and
// tavor-spy --link make, so that an application can be pointed at a path
// that stays the same from run to run.
#pragma once

#include <string>

namespace tavor32::sim {

// Makes `link` a symlink to `pty`. A link left by an earlier run (a symlink
// to a /dev/pts/ entry that no longer exists) is replaced; anything else at
// `link` (a file, the live link of another simulator or spy) is refused with
// std::system_error (EEXIST) and left as it is.
void MakePtyLink(const std::string& link, const std::string& pty);

// Removes `link` if it still points at `pty`: one that was replaced meanwhile
// belongs to someone else.
void RemovePtyLink(const std::string& link, const std::string& pty);

}  // namespace tavor32::sim
