// SPDX-License-Identifier: Apache-2.0
// The default reader of the 33 legacy names.
#include "link/default_reader.h"

#include <atomic>

namespace tavor32 {

namespace {

// The default reader is set up by whichever thread first needs it. A guarded
// local static would do the same, but pull a threads library into the
// Windows DLL.
constinit tavor32_reader g_default_reader{};
enum DefaultReaderState : int { kNotMade, kMaking, kMade };
constinit std::atomic<int> g_default_reader_state{kNotMade};

}  // namespace

tavor32_reader& DefaultReader() {
  if (g_default_reader_state.load(std::memory_order_acquire) == kMade) return g_default_reader;
  int expected = kNotMade;
  if (g_default_reader_state.compare_exchange_strong(expected, kMaking, std::memory_order_acq_rel)) {
    LinkInit(g_default_reader.link);
    g_default_reader_state.store(kMade, std::memory_order_release);
  } else {
    while (g_default_reader_state.load(std::memory_order_acquire) != kMade) sync::LetOthersRun();
  }
  return g_default_reader;
}

}  // namespace tavor32
