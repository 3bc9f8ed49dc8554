// SPDX-License-Identifier: Apache-2.0
// Writing a result to a path the user names, without harming what is there.
//
// The path is looked at when the OutputFile is made, before any work that
// could be lost, without following a symlink at its end:
// - a missing path, a regular file or a symlink to one (or to nothing): the
//   bytes go to a new temporary file beside it (PATH.part<pid>, created
//   exclusively, never through a symlink) that Commit renames over PATH; a
//   regular file that is replaced keeps its mode (and owner, where allowed),
//   and a symlink is replaced itself, never written through. On failure, and
//   when the OutputFile is destroyed without a Commit, the temporary file is
//   removed, so PATH keeps what it had;
// - "-", and a path that is or leads to this process's own standard output
//   (/dev/stdout, /proc/self/fd/1, the file standard output is redirected
//   to): written through descriptor 1;
// - a character device (a terminal, /dev/null) and, where allowed, a FIFO,
//   named directly: written directly. A FIFO must already have a reader, so
//   that nothing waits for one. A symlink to a device or a FIFO is refused:
//   a link planted where the output goes must not send it elsewhere;
// - anything else (a directory, a socket, a block device) is refused.
// That is Linux (output_file_posix.cpp); Windows has its own counterparts of
// each case (output_file_win32.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace tavor::tools {

class OutputFile {
 public:
  enum class Streams {
    kDevices,           // character devices
    kDevicesAndPipes,   // character devices, FIFOs and "-"
  };

  OutputFile(std::string path, mode_t mode, Streams streams);

  // Why `path` cannot take an output, by what it is now; empty when it can.
  // The constructor checks the same, so this is for a check long before the
  // output is made.
  static std::string Refusal(const std::string& path, Streams streams);
  // True when `path` is or leads to this process's standard output ("-"
  // included): it is written through descriptor 1, and is nothing to read.
  static bool NamesStandardOutput(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Why the path cannot be written; empty when it can.
  const std::string& Error() const { return error_; }
  // True when the bytes go straight to a stream (a device, a FIFO, "-").
  bool IsStream() const { return stream_; }
  // True when the stream is this process's standard output.
  bool IsStandardOutput() const { return standard_output_; }

  // Writes `bytes` and, for a file, puts it in place of PATH. False with
  // Error() set when that failed (the temporary file is gone then).
  bool Commit(std::span<const std::uint8_t> bytes);

  // Removes the temporary file now; with no other call, so a signal handler
  // may use it. Nothing to do for a stream or after a Commit.
  void Discard() noexcept;

 private:
  void Fail(const std::string& why);

  std::string path_;
  std::string temp_;
  std::intptr_t fd_ = -1;  // a descriptor, or a HANDLE
  bool stream_ = false;
  bool standard_output_ = false;
  bool done_ = false;
  std::string error_;
};

}  // namespace tavor::tools
