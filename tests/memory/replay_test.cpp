// SPDX-License-Identifier: Apache-2.0
// Replays every file of the fuzz corpus (seeds, and every input that once
// found a defect) through the same checks as the fuzz targets, in the normal
// test suite and with any compiler.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"

namespace {

namespace fs = std::filesystem;
using Check = std::string (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Check check;
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryCaseHoldsItsInvariants) {
  const fs::path folder = fs::path(TAVOR32_FUZZ_CORPUS) / GetParam().name;
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no cases in " << folder;
  for (const fs::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    EXPECT_EQ(GetParam().check(bytes.data(), bytes.size()), "") << file.filename();
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::Values(Target{"frame_commands", tavor32::fuzz::CheckFrameCommands},
                                           Target{"frame_stream", tavor32::fuzz::CheckFrameStream},
                                           Target{"card_image", tavor32::fuzz::CheckCardImage},
                                           Target{"magstripe", tavor32::fuzz::CheckMagstripe},
                                           Target{"handle_face", tavor32::fuzz::CheckHandleFace},
                                           Target{"telnet_stream", tavor32::fuzz::CheckTelnetStream}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
