// SPDX-License-Identifier: Apache-2.0
// tavor-serve at the user's logon on Windows: the value "tavor-serve" of
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, which
// Windows runs as a command line when the user logs on. Every part of that
// line is quoted as the C run-time splits a command line, so that a space in
// the program's folder (C:\Program Files\...) or in an argument can never
// make it run something else or split an argument. A relative --token-file
// is made absolute first: the logon does not start in today's folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "autostart.h"
#include "output.h"
#include "service.h"
#include "win32_security.h"

namespace tavor::serve {

namespace {

using tools::win32::ErrorText;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"tavor-serve";

[[noreturn]] void Fail(const std::string& what, LSTATUS error) {
  throw StartError{what + ": " + ErrorText(DWORD(error)), output::kExitInternal};
}

// `argument` as one argument of a command line: in quotes, a quote inside
// escaped with a backslash, and the backslashes before a quote (or before
// the closing one) doubled.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) throw StartError{"cannot find this program's path: " + ErrorText(GetLastError()), 1};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring Absolute(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  if (size == 0 || GetFullPathNameW(path.c_str(), size, full.data(), nullptr) == 0) return path;
  full.resize(std::wcslen(full.c_str()));
  return full;
}

}  // namespace

const char* AutostartHelp() {
  return "  --install-autostart    start tavor-serve with the other arguments given here each time\n"
         "                         you log on (HKCU\\...\\CurrentVersion\\Run), then exit\n"
         "  --remove-autostart     no longer start it at logon, then exit\n";
}

std::string InstallAutostart(const std::vector<std::string>& arguments) {
  std::wstring command = Quoted(ProgramPath());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::wstring argument = tools::win32::Wide(arguments[i]);
    if (i > 0 && arguments[i - 1] == "--token-file") argument = Absolute(argument);
    command += L" " + Quoted(argument);
  }
  HKEY key = nullptr;
  if (const LSTATUS error = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                            nullptr);
      error != ERROR_SUCCESS) {
    Fail("cannot open HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", error);
  }
  const LSTATUS error =
      RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     DWORD((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) Fail("cannot write the autostart entry", error);
  return "tavor-serve starts when you log on, as: " + tools::win32::Narrow(command);
}

std::string RemoveAutostart() {
  HKEY key = nullptr;
  LSTATUS error = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (error == ERROR_SUCCESS) {
    error = RegDeleteValueW(key, kValueName);
    RegCloseKey(key);
  }
  if (error == ERROR_FILE_NOT_FOUND) return "tavor-serve was not set to start at logon";
  if (error != ERROR_SUCCESS) Fail("cannot remove the autostart entry", error);
  return "tavor-serve no longer starts when you log on";
}

}  // namespace tavor::serve
