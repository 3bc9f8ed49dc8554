// The thread's record on Windows: fiber-local storage holding a zeroed block
// from the process heap, made when the thread first keeps something and
// freed by the system's callback when the thread ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "os/thread_record.h"

namespace tavor32::os {

namespace {

constexpr DWORD kNoIndex = FLS_OUT_OF_INDEXES;
constinit std::atomic<DWORD> g_index{kNoIndex};

void WINAPI FreeRecord(void* record) {
  if (record != nullptr) HeapFree(GetProcessHeap(), 0, record);
}

// The index of the records, allocated by whichever thread needs it first.
DWORD Index() {
  DWORD index = g_index.load(std::memory_order_acquire);
  if (index != kNoIndex) return index;
  const DWORD made = FlsAlloc(FreeRecord);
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
  void* record = FlsGetValue(index);
  if (record != nullptr || !make) return record;
  record = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kThreadRecordBytes);
  if (record != nullptr && FlsSetValue(index, record) == 0) {
    HeapFree(GetProcessHeap(), 0, record);
    record = nullptr;
  }
  return record;
}

}  // namespace tavor32::os
