// SPDX-License-Identifier: Apache-2.0
// The thread's record on Linux: thread-local storage, there for every thread.
#include <cstddef>

#include "os/thread_record.h"

namespace tavor32::os {

namespace {

alignas(std::max_align_t) constinit thread_local unsigned char t_record[kThreadRecordBytes] = {};

}  // namespace

void* ThreadRecord(bool) { return t_record; }

}  // namespace tavor32::os
