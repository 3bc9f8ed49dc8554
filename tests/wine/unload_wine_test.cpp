// SPDX-License-Identifier: Apache-2.0
// A program that unloads the library while threads that kept a failed open
// are still running: the threads end after the unload, and the system calls
// nothing of the library that is gone. A second copy of the DLL is loaded, as
// the test program's own stays loaded to its end.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wine_fixture.h"

namespace tavor32::wine {

namespace {

constexpr char kCopy[] = "tavor32_unload.dll";

// An exported function of `library` as its own type.
template <typename Function>
Function* Find(HMODULE library, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

TEST(UnloadWineTest, ThreadsThatKeptAFailedOpenEndAfterTheLibraryIsUnloaded) {
  HMODULE library = LoadLibraryA(kCopy);
  ASSERT_NE(library, nullptr) << "LoadLibrary " << kCopy << ": " << GetLastError();
  const auto open = Find<decltype(tavor32_open)>(library, "tavor32_open");
  const auto last = Find<decltype(tavor32_last_open_failure)>(library, "tavor32_last_open_failure");
  ASSERT_NE(open, nullptr);
  ASSERT_NE(last, nullptr);

  constexpr int kThreads = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int kept = 0;
  bool unloaded = false;
  std::int32_t reasons[kThreads] = {};
  std::thread threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i] = std::thread([&, i] {
      tavor32_reader* reader = nullptr;
      open("COM256", 2400, &reader);
      const std::int32_t reason = last(nullptr, 0, nullptr);
      std::unique_lock lock(mutex);
      reasons[i] = reason;
      ++kept;
      changed.notify_all();
      changed.wait(lock, [&] { return unloaded; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return kept == kThreads; });
  }
  ASSERT_NE(FreeLibrary(library), 0);
  EXPECT_EQ(GetModuleHandleA(kCopy), nullptr) << "the copy is still loaded: the test proves nothing";
  {
    std::lock_guard lock(mutex);
    unloaded = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  for (const std::int32_t reason : reasons) EXPECT_EQ(reason, TAVOR32_OPEN_NAME);
}

}  // namespace

}  // namespace tavor32::wine
