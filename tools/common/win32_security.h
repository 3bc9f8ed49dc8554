// SPDX-License-Identifier: Apache-2.0
// Files and folders that the current user alone may open, for the tools on
// Windows (only the *_win32.cpp files include this): the service's token,
// the simulator's saved state. Paths are in the ANSI code page, as the
// program's arguments come.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace tavor::tools::win32 {

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);
// The system's message for a Win32 error code, without its full stop.
std::string ErrorText(DWORD code);

// A security descriptor that makes the current user the owner of what is
// created with it and lets that user alone in, with nothing inherited from
// the folder.
class PrivateSecurity {
 public:
  PrivateSecurity();
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // nullptr when the descriptor could not be made.
  SECURITY_ATTRIBUTES* Attributes() { return made_ ? &attributes_ : nullptr; }

 private:
  std::vector<BYTE> user_;  // the user's SID
  PACL list_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool made_ = false;
};

// Why what `handle` is open on (with READ_CONTROL) is not the current
// user's alone: another owner, no access list, or an entry that lets
// someone else in (to read or write a file; to add, remove or change entries
// of a folder with `folder`); empty when it is the user's. SYSTEM and the
// Administrators, who may open anything anyway, count as no one else.
std::string WhyNotPrivate(HANDLE handle, bool folder);

}  // namespace tavor::tools::win32
