// SPDX-License-Identifier: Apache-2.0
// The lines tavor prints for a command's successful result: one function
// per command, which the command table names in its `text` field.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace tavor::text {

using Lines = std::vector<std::string>;

// The functions here only format: they return lines without a newline, and the caller adds it and
// picks the stream, which is standard error when the image itself goes to standard output.
Lines Version(const commands::Result& result);
Lines ReaderVersion(const commands::Result& result);
Lines Beep(const commands::Result& result);
Lines PowerOn(const commands::Result& result);
Lines PowerOff(const commands::Result& result);
Lines EeRead(const commands::Result& result);
Lines EeWrite(const commands::Result& result);
Lines PageRead(const commands::Result& result);
Lines PageWrite(const commands::Result& result);
// The page range shown includes both ends, so data within one page shows the same number twice.
Lines DataRead(const commands::Result& result);
Lines DataWrite(const commands::Result& result);
Lines Rom(const commands::Result& result);
Lines Lock(const commands::Result& result);
Lines Config(const commands::Result& result);
// Confirms the write without showing the password.
Lines PasswordWrite(const commands::Result& result);
Lines PasswordCheck(const commands::Result& result);
Lines Disable(const commands::Result& result);
// Gives a hex dump and the sum while the result holds an "image" field, and a single line with the
// sum once the image has gone to a file.
Lines Image(const commands::Result& result);
Lines TiRead(const commands::Result& result);
Lines TiWrite(const commands::Result& result);
Lines TiCrc(const commands::Result& result);
Lines TiRom(const commands::Result& result);
Lines Em4100(const commands::Result& result);
Lines BlockRead(const commands::Result& result);
Lines BlockWrite(const commands::Result& result);
Lines MagClear(const commands::Result& result);
Lines MagRead(const commands::Result& result);
Lines MagWrite(const commands::Result& result);

}  // namespace tavor::text
