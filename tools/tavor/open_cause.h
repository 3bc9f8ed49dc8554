// Why a local serial port would not open, for the tools' messages: the
// library reports only that it failed (-11), so the path is looked at and
// tried as the library opens it, without writing to it.
#pragma once

#include <string>

namespace tavor::local {

// The most likely cause, in a sentence without a full stop: a path that
// does not exist (`when_missing` says so), no permission (with the device's
// group), not a serial device, or a port another program holds.
std::string OpenFailureCause(const std::string& path, const std::string& when_missing);

}  // namespace tavor::local
