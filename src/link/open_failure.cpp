// SPDX-License-Identifier: Apache-2.0
// The calling thread's last failed open, kept for tavor32_last_open_failure
// in the thread's own record (os/thread_record.h): no lock, and threads that
// open at once never see each other's.
#include <new>

#include "link/link.h"
#include "os/thread_record.h"

namespace tavor32 {

namespace {

static_assert(sizeof(port::OpenFailure) <= os::kThreadRecordBytes);

// A record of zero bytes is an OpenFailure of no failure.
port::OpenFailure* Record(bool make) { return std::launder(static_cast<port::OpenFailure*>(os::ThreadRecord(make))); }

}  // namespace

Outcome OpenFailed(const port::OpenFailure& why) {
  if (port::OpenFailure* record = Record(true)) *record = why;
  return Outcome::kOpenFailed;
}

const port::OpenFailure& LastOpenFailure() {
  static constexpr port::OpenFailure kNoFailure{};
  const port::OpenFailure* record = Record(false);
  return record != nullptr ? *record : kNoFailure;
}

}  // namespace tavor32
