// SPDX-License-Identifier: Apache-2.0
// The text of the system's own errors (errno on Linux, the Win32 and Winsock
// errors on Windows), for the failures the library explains: an open that
// failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::os {

// The system's text for `error` into `text` (`size` bytes, with its
// terminating zero), without a final full stop or line end.
void SystemErrorText(std::int32_t error, char* text, std::size_t size);

}  // namespace tavor32::os
