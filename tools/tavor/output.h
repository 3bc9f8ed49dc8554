// SPDX-License-Identifier: Apache-2.0
// What tavor prints: a command's result as lines of text or as one JSON
// object, the meaning of a result code, and the exit code for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace tavor::output {

// Exit codes, one per class of outcome; the man page and --help list them.
enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,  // the tool itself failed (writing the output)
  kExitUsage = 2,     // unknown command or bad argument; nothing was sent
  kExitOpen = 3,      // the port could not be opened or configured
  kExitNoReply = 4,   // no reply, or the communication failed
  kExitRefused = 5,   // the reader, tag or module answered with a failure or a wrong answer
  kExitFile = 6,      // an output file could not be written
  kExitInterrupted = 128,  // plus the signal's number: stopped by SIGINT (130) or SIGTERM (143)
};

// The lines tavor prints for a successful result of `command`.
std::vector<std::string> TextLines(const commands::Command& command, const commands::Result& result);
// Lines that explain a failed result further (may be none).
std::vector<std::string> FailureNotes(const commands::Command& command, const commands::Result& result);

// What result `status` means for `command` (nullptr: the port's open).
std::string Meaning(const commands::Result& result, const commands::Command* command);
int ExitFor(int status);

// Records under one key, each a JSON object of its fields: "ports":[{…},{…}].
struct RecordList {
  std::string key;
  std::vector<std::vector<commands::Field>> records;
};

// One JSON object: {"command":…, "ok":…, "status":…, "exit":…, fields…,
// lists…, "error":…}. `command` and `status` are null when there is none (a
// usage error before a command was found, or before anything was sent).
std::string Json(const std::optional<std::string>& command, bool ok, std::optional<int> status, int exit_code,
                 const std::vector<commands::Field>& fields, const std::optional<std::string>& error,
                 const std::vector<RecordList>& lists = {});

}  // namespace tavor::output
