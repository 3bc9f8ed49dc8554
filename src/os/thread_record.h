// SPDX-License-Identifier: Apache-2.0
// Storage of the calling thread's own for the one record the library keeps
// per thread: the thread's last failed open (link/open_failure.cpp). It is
// kThreadRecordBytes bytes, zero until the thread first keeps something.
// Linux: thread-local storage. Windows: one of kThreadRecords records of
// the library's static storage, lent to the thread on its first use and
// given back when it ends (thread_local would pull a threads library into
// the DLL). Neither takes memory from the heap.
#pragma once

#include <cstddef>

namespace tavor32::os {

inline constexpr std::size_t kThreadRecordBytes = 512;
// Windows: how many threads may hold a record at once.
inline constexpr std::size_t kThreadRecords = 128;

// The calling thread's record, aligned for any type; with `make` false,
// nullptr when the thread has none yet. nullptr also when there is no room
// for one (on Windows, kThreadRecords running threads hold one already).
void* ThreadRecord(bool make);

}  // namespace tavor32::os
