// Storage of the calling thread's own for the one record the library keeps
// per thread: the thread's last failed open (link/open_failure.cpp). It is
// kThreadRecordBytes bytes, zero until the thread first keeps something.
// Linux: thread-local storage. Windows: fiber-local storage, made on the
// thread's first use and freed when the thread ends (thread_local would pull
// a threads library into the DLL).
#pragma once

#include <cstddef>

namespace tavor32::os {

inline constexpr std::size_t kThreadRecordBytes = 512;

// The calling thread's record, aligned for any type; with `make` false,
// nullptr when the thread has none yet. nullptr also when the system has no
// room for one.
void* ThreadRecord(bool make);

}  // namespace tavor32::os
