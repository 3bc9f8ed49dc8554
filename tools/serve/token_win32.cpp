// SPDX-License-Identifier: Apache-2.0
// The token file on Windows: %LOCALAPPDATA%\tavor32\serve-token, made with
// an access list that lets the user alone in (and its folder likewise), and
// used only while it is the user's alone: no reparse point on its way, its
// folder not open to others' changes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "token.h"
#include "win32_security.h"

namespace tavor::serve {

namespace {

using tools::win32::ErrorText;
using tools::win32::Wide;

std::string Why(const std::string& what, const std::string& path) { return what + " " + path + ": " + ErrorText(GetLastError()); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// The folders on the way to `dir`, from the first below the drive's root
// (or a share's) to `dir` itself.
std::vector<std::string> FoldersOnTheWay(const std::string& dir) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  if (dir.size() >= 2 && dir[1] == ':') {
    start = 3;  // "C:\"
  } else if (dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1])) {
    // \\server\share\: the share is where the way starts
    start = dir.find_first_of("\\/", 2);
    start = start == std::string::npos ? dir.size() : dir.find_first_of("\\/", start + 1);
    if (start == std::string::npos) start = dir.size();
  }
  for (std::size_t at = start; at <= dir.size(); ++at) {
    if (at == dir.size() || IsSeparator(dir[at])) {
      if (at > start) folders.push_back(dir.substr(0, at));
    }
  }
  return folders;
}

// Opens `path` itself, never what a reparse point there leads to.
HANDLE OpenItself(const std::string& path, DWORD access) {
  return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Each folder on the way to `dir` must be a folder, not a link or junction
// to one: a link could send the token elsewhere, and the path the user gave
// would not be the one used. The one that holds the token, when it exists,
// must be the user's, with no one else allowed to change its entries.
void CheckDirectories(const std::string& dir) {
  const std::vector<std::string> folders = FoldersOnTheWay(dir);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& part = folders[i];
    const DWORD attributes = GetFileAttributesW(Wide(part).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;  // made, safely, with the token
      throw TokenError{Why("cannot look at the token's folder", part)};
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      throw TokenError{"the token's path goes through the link or junction " + part +
                       "; give the path without links (--token-file)"};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      throw TokenError{"the token's path goes through " + part + ", which is not a folder"};
    }
    if (i + 1 < folders.size()) continue;
    const HANDLE folder = OpenItself(part, READ_CONTROL);
    if (folder == INVALID_HANDLE_VALUE) throw TokenError{Why("cannot look at the token's folder", part)};
    const std::string why = tools::win32::WhyNotPrivate(folder, true);
    CloseHandle(folder);
    if (!why.empty()) {
      throw TokenError{"the token's folder " + part + " is not private: " + why +
                       "; keep the token in a folder of your own"};
    }
  }
}

// Makes every missing folder of `dir`, each for the user alone.
void MakeDirectories(const std::string& dir) {
  tools::win32::PrivateSecurity security;
  for (const std::string& part : FoldersOnTheWay(dir)) {
    if (CreateDirectoryW(Wide(part).c_str(), security.Attributes()) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw TokenError{Why("cannot make", part)};
    }
  }
}

// Writes the token to a file of its own beside `path` and moves it into
// place, never over another: two first starts at once cannot both make a
// token, and none ever reads a half-written file.
bool Publish(const std::string& path, const std::string& token) {
  const std::string temporary = path + ".new" + std::to_string(GetCurrentProcessId());
  tools::win32::PrivateSecurity security;
  if (security.Attributes() == nullptr) throw TokenError{"cannot make an access list for the token file " + path};
  const HANDLE file = CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw TokenError{Why("cannot write a token beside", path)};
  const std::string line = token + "\n";
  DWORD written = 0;
  const bool complete = WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr) &&
                        written == line.size() && FlushFileBuffers(file);
  CloseHandle(file);
  const bool moved = complete && MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_WRITE_THROUGH);
  const DWORD move_error = GetLastError();
  if (!moved) DeleteFileW(Wide(temporary).c_str());
  if (!complete) throw TokenError{"cannot write the token file " + path};
  if (!moved && move_error != ERROR_ALREADY_EXISTS && move_error != ERROR_FILE_EXISTS) {
    SetLastError(move_error);
    throw TokenError{Why("cannot make the token file", path)};
  }
  return moved;
}

std::string ReadToken(const std::string& path) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw TokenError{Why("cannot read the token file", path)};
  const auto refuse = [&](const std::string& why) {
    CloseHandle(file);
    throw TokenError{"the token file " + path + " " + why};
  };
  BY_HANDLE_FILE_INFORMATION about{};
  if (!GetFileInformationByHandle(file, &about) || GetFileType(file) != FILE_TYPE_DISK) {
    refuse("is not a regular file");
  }
  if ((about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) refuse("is a link; give the file itself");
  if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) refuse("is not a regular file");
  if (const std::string why = tools::win32::WhyNotPrivate(file, false); !why.empty()) {
    refuse("is not private: " + why + "; delete it to have a new one made for you alone");
  }
  std::string text(kMaxTokenFileBytes, '\0');
  DWORD got = 0;
  const bool read = ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr);
  CloseHandle(file);
  if (!read) throw TokenError{Why("cannot read the token file", path)};
  text.resize(got);
  return CheckedToken(std::move(text), path);
}

}  // namespace

const char* TokenFileHelp() {
  return "  --token-file PATH      the token's file (default %LOCALAPPDATA%\\tavor32\\serve-token);\n"
         "                         made with a new token, for you alone, when missing\n";
}

void FillRandom(std::span<std::uint8_t> bytes) {
  if (BCryptGenRandom(nullptr, bytes.data(), ULONG(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw TokenError{"no random bytes for a token"};
  }
}

std::string DefaultTokenPath() {
  const char* local = std::getenv("LOCALAPPDATA");
  const std::string folder = local != nullptr ? local : "";
  // Absolute: a drive and a separator.
  if (folder.size() < 3 || folder[1] != ':' || !IsSeparator(folder[2])) {
    throw TokenError{"LOCALAPPDATA is not set to a folder; give --token-file"};
  }
  return folder + "\\tavor32\\serve-token";
}

std::optional<std::string> LoadToken(const std::string& path) {
  CheckDirectories(DirectoryOf(path));
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      throw TokenError{Why("cannot look at the token file", path)};
    }
    return std::nullopt;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw TokenError{"the token file " + path + " is a link; give the file itself"};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw TokenError{"the token file " + path + " is not a regular file"};
  return ReadToken(path);
}

std::string CreateToken(const std::string& path, bool& created) {
  const std::string dir = DirectoryOf(path);
  MakeDirectories(dir);
  CheckDirectories(dir);
  created = Publish(path, NewToken());
  return ReadToken(path);
}

}  // namespace tavor::serve
