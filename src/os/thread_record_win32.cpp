// SPDX-License-Identifier: Apache-2.0
// The thread's record on Windows: one of a fixed set of records in the
// library's own static storage, lent to a thread when it first keeps
// something and given back when it ends. A fiber-local slot holds which one
// (its number plus one), and the slot's callback, which the system runs as a
// thread ends, gives it back. No heap: thread_local would pull a threads
// library into the DLL, and its emulation allocates.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os/thread_record.h"

namespace tavor32::os {

namespace {

constexpr DWORD kNoIndex = FLS_OUT_OF_INDEXES;

struct alignas(std::max_align_t) Record {
  unsigned char bytes[kThreadRecordBytes];
};

constinit Record g_records[kThreadRecords] = {};
constinit std::atomic<bool> g_lent[kThreadRecords] = {};
constinit std::atomic<DWORD> g_index{kNoIndex};

// Gives the record back; the next thread finds it zero.
void WINAPI GiveBack(void* value) {
  const auto number = reinterpret_cast<std::uintptr_t>(value);
  if (number == 0 || number > kThreadRecords) return;
  std::memset(g_records[number - 1].bytes, 0, kThreadRecordBytes);
  g_lent[number - 1].store(false, std::memory_order_release);
}

// Frees the slot when the library is unloaded (its callback would otherwise
// point into code that is gone), giving every record back.
struct SlotKeeper {
  ~SlotKeeper() {
    const DWORD index = g_index.exchange(kNoIndex, std::memory_order_acq_rel);
    if (index != kNoIndex) FlsFree(index);
  }
};
constinit SlotKeeper g_slot_keeper;

// The slot, allocated by whichever thread needs it first.
DWORD Index() {
  DWORD index = g_index.load(std::memory_order_acquire);
  if (index != kNoIndex) return index;
  const DWORD made = FlsAlloc(GiveBack);
  if (made == kNoIndex) return kNoIndex;
  DWORD expected = kNoIndex;
  if (g_index.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  FlsFree(made);  // another thread was first
  return expected;
}

}  // namespace

void* ThreadRecord(bool make) {
  const DWORD index = Index();
  if (index == kNoIndex) return nullptr;
  const auto number = reinterpret_cast<std::uintptr_t>(FlsGetValue(index));
  if (number != 0) return g_records[number - 1].bytes;
  if (!make) return nullptr;
  for (std::size_t i = 0; i < kThreadRecords; ++i) {
    bool lent = false;
    if (g_lent[i].load(std::memory_order_relaxed)) continue;
    if (!g_lent[i].compare_exchange_strong(lent, true, std::memory_order_acquire)) continue;
    if (FlsSetValue(index, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1))) == 0) {
      g_lent[i].store(false, std::memory_order_release);
      return nullptr;
    }
    return g_records[i].bytes;
  }
  return nullptr;  // every record is lent to a thread that is still running
}

}  // namespace tavor32::os
