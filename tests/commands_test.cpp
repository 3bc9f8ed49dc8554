// SPDX-License-Identifier: Apache-2.0
// tavor's command table as another front end uses it: arguments from a
// source of its own (here by key, as from the fields of a request), the same
// checks as on the command line, and a structured result from a reader.
#ifdef TAVOR_TOOL

#include "commands.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using tavor::commands::ArgumentSource;
using tavor::commands::Call;
using tavor::commands::FindCommand;
using tavor::commands::Result;
using tavor::commands::UsageError;

// Arguments by key; every key must be asked for.
class KeyedArguments : public ArgumentSource {
 public:
  // Takes its own copy of the fields because lookups use it up: what is still in the map at End
  // was not taken by the command.
  explicit KeyedArguments(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}
  std::optional<std::string> Value(std::string_view key) override { return Take(key); }
  // Hands over the text as it stands and ignores the flag; no hex digits are decoded here.
  std::optional<std::string> Hex(std::string_view key, bool) override { return Take(key); }
  bool Switch(std::string_view key) override { return fields_.count(std::string(key)) != 0; }
  // Names the first leftover in key order. With parameter and volume given to beep, parameter has
  // been taken by then and volume is reported.
  void End() override {
    if (!fields_.empty()) throw UsageError{"unknown field '" + fields_.begin()->first + "'"};
  }

 private:
  // The value is copied out before the erase, which invalidates the iterator. Asking for the same
  // key again gives nullopt, just like a missing field.
  std::optional<std::string> Take(std::string_view key) {
    const auto found = fields_.find(std::string(key));
    if (found == fields_.end()) return std::nullopt;
    std::string value = found->second;
    fields_.erase(found);
    return value;
  }
  std::map<std::string, std::string> fields_;
};

// The message is a fragment that the error text must contain, not the whole text.
struct RefusalCase {
  const char* command;
  std::map<std::string, std::string> fields;
  const char* message;
};

class CommandTableRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Only parse is called, with no reader opened, so each refusal has to come from checking the
// arguments alone.
TEST_P(CommandTableRefusalTest, ChecksArgumentsFromAnySource) {
  const tavor::commands::Command* command = FindCommand(GetParam().command);
  ASSERT_NE(command, nullptr);
  KeyedArguments args(GetParam().fields);
  try {
    command->parse(args);
    // Reached only when parse returns without throwing; another exception type would pass the
    // handler below and fail the test as well.
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.message;
  }
}

// The data read limit depends on the first page: from page 6, pages 6 and 7 remain, 2 x 4 = 8
// bytes, so 9 is refused. The 60-character text is one over its limit, and 3F is the ASCII code of
// the question mark.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTableRefusalTest,
    ::testing::Values(RefusalCase{"page read", {{"page", "8"}}, "page number must be 0 to 7"},
                      RefusalCase{"page write", {{"page", "3"}, {"data", "1122"}}, "exactly 4 bytes"},
                      RefusalCase{"data read", {{"first_page", "6"}, {"length", "9"}}, "length must be 1 to 8"},
                      RefusalCase{"mag write", {{"text", std::string(60, 'x')}}, "at most 59 bytes"},
                      RefusalCase{"mag write", {{"hex", "41 3F"}}, "cannot hold '?'"},
                      RefusalCase{"beep", {}, "missing beep parameter"},
                      RefusalCase{"beep", {{"parameter", "1"}, {"volume", "9"}}, "unknown field 'volume'"}));

class CommandTableTest : public UnpacedSimFixture {
 protected:
  // The base set-up runs first, as the simulator must be there to give the path that is opened.
  void SetUp() override {
    UnpacedSimFixture::SetUp();
    ASSERT_EQ(tavor32_open(sim().Path().c_str(), tavor::commands::kTagBaud, &reader_), TAVOR32_OK);
  }
  // Undoes SetUp in reverse, closing the reader before the base class tears down its part.
  void TearDown() override {
    tavor32_close(reader_);
    UnpacedSimFixture::TearDown();
  }
  // Parsing yields a callable, which is then run with the call. The call is taken by value so the
  // reader can be filled in while a progress callback set by the test is kept. The name must be in
  // the table, as the lookup result is used unchecked.
  Result Run(const char* name, std::map<std::string, std::string> fields, Call call = {}) {
    KeyedArguments args(std::move(fields));
    call.reader = reader_;
    return FindCommand(name)->parse(args)(call);
  }
  tavor32_reader* reader_ = nullptr;
};

TEST_F(CommandTableTest, ResultCarriesTheStatusAndTheFields) {
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88.pages[3] = {'T', 'A', 'G', '!'}; });
  // The page is given in hex here and in decimal below; both must reach page 3.
  const Result read = Run("page read", {{"page", "0x3"}});
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.status, TAVOR32_OK);
  ASSERT_NE(read.Find("data"), nullptr);
  EXPECT_EQ(read.Find("data")->bytes, (tavor::commands::Bytes{'T', 'A', 'G', '!'}));
  EXPECT_TRUE(read.Find("data")->may_be_text);
  EXPECT_EQ(read.Find("page")->number, 3);

  // With the tag gone the same command must report a refusal, carrying the reader's raw status
  // byte beside the library's code.
  sim().Edit([](tavor32::sim::DeviceState& state) { state.at88_present = false; });
  const Result refused = Run("page read", {{"page", "3"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, TAVOR32_ERR_REFUSED);
  EXPECT_EQ(refused.reader_status, 0x83);
  EXPECT_EQ(refused.Find("data"), nullptr);  // no data from a refusal
}

TEST_F(CommandTableTest, CardImageTellsItsProgressAsTheBytesArrive) {
  std::vector<std::uint32_t> done;
  Call call;
  call.progress = [&](std::uint32_t bytes, std::uint32_t total) {
    EXPECT_EQ(total, 2048u);
    done.push_back(bytes);
  };
  const Result image = Run("image", {}, call);
  ASSERT_TRUE(image.ok) << image.status;
  EXPECT_EQ(image.Find("image")->bytes.size(), 2048u);
  // 2048 / 128 = 16 reports at the least. The order check below allows equal neighbours, and the
  // last report must cover the whole image.
  ASSERT_GE(done.size(), 16u);  // at least every 128 bytes
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), 2048u);
}

}  // namespace

#endif  // TAVOR_TOOL
