// SPDX-License-Identifier: Apache-2.0
// One libFuzzer target: the build names the check it runs
// (TAVOR32_FUZZ_CHECK). A failed check prints its reason and aborts, so the
// fuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = tavor32::fuzz::TAVOR32_FUZZ_CHECK(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
