// SPDX-License-Identifier: Apache-2.0
// The text of the system's errors on Windows: FormatMessageA's, in English
// where the system has it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "os/system_error.h"

namespace tavor32::os {

void SystemErrorText(std::int32_t error, char* text, std::size_t size) {
  if (size == 0) return;
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD code = static_cast<DWORD>(error);
  DWORD length = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                                static_cast<DWORD>(size), nullptr);
  if (length == 0) length = FormatMessageA(flags, nullptr, code, 0, text, static_cast<DWORD>(size), nullptr);
  if (length == 0) {
    std::snprintf(text, size, "Windows error %lu", static_cast<unsigned long>(code));
    return;
  }
  // The system's texts end in a full stop and a line end.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                        text[length - 1] == '.')) {
    --length;
  }
  text[length] = '\0';
}

}  // namespace tavor32::os
