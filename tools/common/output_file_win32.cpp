// SPDX-License-Identifier: Apache-2.0
// Writing a result to a path on Windows (output_file.h):
// - a missing path or a file: the bytes go to a new file beside it
//   (PATH.part<pid>, created only when nothing is there, never through a
//   reparse point) that Commit moves over PATH (MoveFileEx, replacing). A
//   symbolic link or another reparse point at PATH is replaced itself, never
//   written through. Until the Commit the new file is marked for deletion,
//   so it goes with its handle however the process ends: on failure, on a
//   stop, when the console window is closed, when the process is killed;
// - "-", and a path that is the file standard output goes to: written
//   through standard output, in binary;
// - the NUL device, and a named pipe (\\.\pipe\...) where allowed: written
//   directly; a pipe with no program at its other end is refused at once;
// - anything else (a folder, another device, a COM port) is refused.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "output_file.h"
#include "win32_security.h"

namespace tavor::tools {

namespace {

using win32::Wide;

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Wrap(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// What a path is, for an output.
enum class Place {
  kNew,             // nothing there
  kFile,            // a file, or a reparse point that is no folder
  kStandardOutput,  // "-", or the file standard output goes to
  kStream,          // NUL, or a named pipe
  kRefused,
};

struct Look {
  Place place = Place::kNew;
  std::wstring full;  // the path as Windows resolves it
  std::string refusal;
};

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return text;
}

bool SameFile(HANDLE one, HANDLE other) {
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return GetFileInformationByHandle(one, &a) && GetFileInformationByHandle(other, &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// True when the file at `path` (not followed) is where standard output goes.
bool IsStandardOutput(const std::wstring& path) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE || output == nullptr || GetFileType(output) != FILE_TYPE_DISK) return false;
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFile(file, output);
  CloseHandle(file);
  return same;
}

Look LookAt(const std::string& path, OutputFile::Streams streams) {
  const bool pipes = streams == OutputFile::Streams::kDevicesAndPipes;
  Look look;
  const auto refuse = [&](const std::string& why) {
    look.place = Place::kRefused;
    look.refusal = why;
    return look;
  };
  if (path.empty()) return refuse("no output path given");
  if (path == "-") {
    if (!pipes) return refuse("cannot write to standard output here: give a file");
    look.place = Place::kStandardOutput;
    return look;
  }
  const std::wstring wide = Wide(path);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  look.full.resize(size);
  if (size == 0 || GetFullPathNameW(wide.c_str(), size, look.full.data(), nullptr) == 0) {
    return refuse("cannot write " + path + ": " + win32::ErrorText(GetLastError()));
  }
  look.full.resize(std::wcslen(look.full.c_str()));
  // DOS device names (NUL, CON, COM1) and the device namespace resolve to
  // \\.\NAME: only the null device and, where allowed, named pipes take an
  // output.
  const std::wstring lower = Lower(look.full);
  if (lower.rfind(L"\\\\.\\", 0) == 0 || lower.rfind(L"\\\\?\\", 0) == 0) {
    if (lower == L"\\\\.\\nul") {
      look.place = Place::kStream;
      return look;
    }
    if (pipes && lower.rfind(L"\\\\.\\pipe\\", 0) == 0) {
      look.place = Place::kStream;
      return look;
    }
    return refuse("cannot write " + path + ": it is a device, not a file");
  }
  const DWORD attributes = GetFileAttributesW(look.full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return look;  // nothing there: the open says why if it fails
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse("cannot write " + path + ": it is a folder");
  look.place = IsStandardOutput(look.full) ? Place::kStandardOutput : Place::kFile;
  return look;
}

}  // namespace

std::string OutputFile::Refusal(const std::string& path, Streams streams) { return LookAt(path, streams).refusal; }

bool OutputFile::NamesStandardOutput(const std::string& path) {
  return LookAt(path, Streams::kDevicesAndPipes).place == Place::kStandardOutput;
}

OutputFile::OutputFile(std::string path, mode_t mode, Streams streams) : path_(std::move(path)) {
  const Look look = LookAt(path_, streams);
  switch (look.place) {
    case Place::kRefused:
      error_ = look.refusal;
      return;
    case Place::kStandardOutput:
      fd_ = Wrap(GetStdHandle(STD_OUTPUT_HANDLE));
      stream_ = standard_output_ = true;
      return;
    case Place::kStream: {
      // A pipe with no server is refused at once (no wait for one).
      const HANDLE stream = CreateFileW(look.full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (stream == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        error_ = "cannot write " + path_ + ": " +
                 (error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND ? std::string("no program reads the pipe")
                                                                            : win32::ErrorText(error));
        return;
      }
      fd_ = Wrap(stream);
      stream_ = true;
      return;
    }
    case Place::kNew:
    case Place::kFile:
      break;
  }
  // A new file beside the path, never one that is there already and never
  // through a reparse point planted in its place; private to the user when
  // the mode asks for the owner alone.
  temp_ = path_ + ".part" + std::to_string(GetCurrentProcessId());
  win32::PrivateSecurity security;
  SECURITY_ATTRIBUTES* attributes = (mode & 077) == 0 ? security.Attributes() : nullptr;
  const HANDLE file = CreateFileW(Wide(temp_).c_str(), GENERIC_WRITE | DELETE, 0, attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = "cannot write " + path_ + ": " + win32::ErrorText(GetLastError());
    temp_.clear();
    return;
  }
  // Gone with the handle, whatever ends the process, until Commit keeps it.
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
  fd_ = Wrap(file);
}

OutputFile::~OutputFile() {
  if (stream_ && !standard_output_ && fd_ != -1) CloseHandle(Native(fd_));
  Discard();
}

void OutputFile::Discard() noexcept {
  if (done_ || temp_.empty()) return;
  done_ = true;
  if (fd_ != -1) {
    CloseHandle(Native(fd_));  // marked for deletion: the file goes with it
    fd_ = -1;
  }
  DeleteFileW(Wide(temp_).c_str());
}

void OutputFile::Fail(const std::string& why) {
  error_ = "cannot write " + (path_ == "-" ? std::string("standard output") : path_) + ": " + why;
  Discard();
  done_ = true;
}

bool OutputFile::Commit(std::span<const std::uint8_t> bytes) {
  if (fd_ == -1 || done_) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD moved = 0;
    if (!WriteFile(Native(fd_), bytes.data() + written, chunk, &moved, nullptr) || moved == 0) {
      Fail(win32::ErrorText(GetLastError()));
      return false;
    }
    written += moved;
  }
  if (stream_) {
    if (!standard_output_) CloseHandle(Native(fd_));
    fd_ = -1;
    done_ = true;
    return true;
  }
  FILE_DISPOSITION_INFO keep{FALSE};
  const bool kept = SetFileInformationByHandle(Native(fd_), FileDispositionInfo, &keep, sizeof keep) != FALSE;
  const DWORD keep_error = GetLastError();
  if (!kept) {
    Fail(win32::ErrorText(keep_error));
    return false;
  }
  CloseHandle(Native(fd_));
  fd_ = -1;
  if (!MoveFileExW(Wide(temp_).c_str(), Wide(path_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Fail(win32::ErrorText(GetLastError()));
    return false;
  }
  done_ = true;
  return true;
}

}  // namespace tavor::tools
