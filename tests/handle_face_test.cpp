// SPDX-License-Identifier: Apache-2.0
// The reader-handle face: each command's bytes and results on a reader opened
// by name, its own results for refusals and vanished devices, outputs written
// on success only, the sound versions of the legacy quirks, opening rules,
// tracing, progress, and the result texts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tag_test_support.h"
#include "tavor32.h"

namespace {

using tagtest::Bytes;
using tagtest::Frame;
using tagtest::kMarker;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;

// A reader opened by the simulator's device path, closed at the end.
class HandleFixture : public tagtest::TagFixture {
 protected:
  // The reader is closed while the base fixture is still set up. In a test that never called Open,
  // or that opened readers of its own, reader_ is null here.
  void TearDown() override {
    tavor32_close(reader_);
    reader_ = nullptr;
    tagtest::TagFixture::TearDown();
  }

  // Closes the fixture's previous reader first, because an open reader holds its port exclusively
  // and a second open of the same path would be refused. A failed open is only recorded as a test
  // failure, so the returned pointer can be null. The fixture owns the reader: a test must not
  // close it itself, or TearDown would close it a second time.
  tavor32_reader* Open(std::uint32_t baud = 2400) {
    tavor32_close(reader_);
    reader_ = nullptr;
    EXPECT_EQ(tavor32_open(sim().Path().c_str(), baud, &reader_), TAVOR32_OK);
    return reader_;
  }

  tavor32_reader* reader() { return reader_; }

 private:
  tavor32_reader* reader_ = nullptr;
};

// One command of the handle face: what it sends on success, and what its
// output looks like afterwards.
struct CommandCase {
  std::string name;
  // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
  // instead of dumping the bytes of the struct.
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
  std::uint32_t baud;
  // Prepares the simulated device before the reader is opened; an empty function leaves the device
  // in its default state.
  std::function<void(DeviceState&)> state;
  // Runs the command with outputs starting as markers; returns the result
  // and puts the output bytes in `out`.
  std::function<std::int16_t(tavor32_reader*, Bytes& out)> run;
  // The requests expected, in order, one entry for each. An empty list means that they are not
  // compared.
  std::vector<Bytes> requests;
  // Expected contents of `out` after the call; when empty, `out` is not compared.
  Bytes output;
};

// Rows make the buffer one byte longer than the command may fill, so a marker that survives at the
// end shows that nothing was written past the output.
Bytes Markers(std::size_t count) { return Bytes(count, kMarker); }

// The magnetic read and write rows both expect this command to go out ahead of their own.
const Bytes kMagClear = {0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41};
const Bytes kMagReadCommand = {0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A};

// The second byte of a page request holds the page in its high half: writing page 3 sends 3 << 4 |
// 8 = 0x38 and reading it sends 3 << 4 | 4 = 0x34. Each page read is expected twice, because the
// library reads a page in two exchanges before it hands the bytes over.
std::vector<CommandCase> CommandCases() {
  const Bytes page_bytes = {0x11, 0x22, 0x33, 0x44};
  const Bytes ti_block = {0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00};
  // Captures the bytes by value, because the returned rows run long after this function's locals
  // are gone.
  auto with_page3 = [page_bytes](DeviceState& s) { std::copy(page_bytes.begin(), page_bytes.end(), s.at88.pages[3].begin()); };
  return {
      {"Beep", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_beep(r, 0x05); }, {Frame({0x0B, 0x05})}, {}},
      {"PowerOn", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_power_on(r); }, {Frame({0x0C})}, {}},
      {"PowerOff", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_power_off(r); }, {Frame({0x0D})}, {}},
      {"EepromWrite", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_eeprom_write(r, 0x00, 0x10, 0x55); },
       {Frame({0x14, 0x00, 0x10, 0x55})}, {}},
      {"EepromRead", 2400, [](DeviceState& s) { s.eeprom[0x0010] = 0x5A; },
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(1);
         return tavor32_eeprom_read(r, 0x00, 0x10, out.data());
       },
       {Frame({0x15, 0x00, 0x10})}, {0x5A}},
      {"ReaderVersion", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         // The version is five characters; the sixth byte has to stay a marker, so no terminating
         // zero is written after the text.
         out = Markers(6);
         return tavor32_reader_version(r, out.data());
       },
       {Frame({0x0A})}, {'T', 'V', '3', '.', '2', kMarker}},
      {"PageWrite", 2400, {}, [page_bytes](tavor32_reader* r, Bytes&) { return tavor32_page_write(r, 3, page_bytes.data()); },
       {Frame({0x01, 0x38, 0x11, 0x22, 0x33, 0x44})}, {}},
      {"PageRead", 2400, with_page3,
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(5);
         return tavor32_page_read(r, 3, out.data());
       },
       {Frame({0x02, 0x34}), Frame({0x02, 0x34})}, {0x11, 0x22, 0x33, 0x44, kMarker}},
      {"DataReadWritesExactlyTheLength", 2400, with_page3,
       [](tavor32_reader* r, Bytes& out) {
         // Five bytes from page 3 take the whole of page 3 and the first byte of page 4, hence two
         // requests for each of the two pages. The other three bytes read from page 4 must not
         // reach the buffer, which leaves the sixth byte a marker.
         out = Markers(6);
         return tavor32_data_read(r, 3, out.data(), 5);
       },
       {Frame({0x02, 0x34}), Frame({0x02, 0x34}), Frame({0x02, 0x44}), Frame({0x02, 0x44})},
       {0x11, 0x22, 0x33, 0x44, 0x00, kMarker}},
      {"DataWriteWholePages", 2400, {},
       [](tavor32_reader* r, Bytes&) {
         // Eight bytes fill pages 5 and 6 exactly, so two writes go out and no read comes before
         // them.
         const Bytes run = {1, 2, 3, 4, 5, 6, 7, 8};
         return tavor32_data_write(r, 5, run.data(), run.size());
       },
       {Frame({0x01, 0x58, 1, 2, 3, 4}), Frame({0x01, 0x68, 5, 6, 7, 8})}, {}},
      {"RomRead", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(5);
         return tavor32_rom_read(r, out.data());
       },
       {Frame({0x02, 0x74}), Frame({0x02, 0x74})}, {0xA8, 0x25, 0x61, 0x2C, kMarker}},
      {"LockWrite", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_lock_write(r, 0x00); },
       {Frame({0x03, 0x0C, 0x80, 0x55, 0x55, 0x55})}, {}},
      {"ConfigWrite", 2400, {},
       [](tavor32_reader* r, Bytes&) {
         const Bytes config = {0x01, 0x02, 0x03};
         return tavor32_config_write(r, config.data());
       },
       {Frame({0x04, 0x4C, 0x55, 0x01, 0x02, 0x03})}, {}},
      {"PasswordWrite", 2400, {},
       [](tavor32_reader* r, Bytes&) {
         const Bytes password = {0, 0, 0, 0};
         return tavor32_password_write(r, password.data());
       },
       {Frame({0x05, 0x1C, 0, 0, 0, 0})}, {}},
      {"PasswordCheck", 2400, {},
       [](tavor32_reader* r, Bytes&) {
         const Bytes password = {0, 0, 0, 0};
         return tavor32_password_check(r, password.data());
       },
       {Frame({0x07, 0x70, 0, 0, 0, 0})}, {}},
      {"ChipDisable", 2400, {}, [](tavor32_reader* r, Bytes&) { return tavor32_chip_disable(r); }, {Frame({0x06, 0x60})}, {}},
      {"CardImage", 2400, [](DeviceState& s) { for (std::size_t i = 0; i < s.card_image.size(); ++i) s.card_image[i] = static_cast<std::uint8_t>(i); },
       [](tavor32_reader* r, Bytes& out) {
         // The image is 2048 bytes; the one after it guards the end.
         out = Markers(2049);
         const std::int16_t result = tavor32_card_image_read(r, out.data(), nullptr, nullptr);
         // Only four samples are kept for comparison. The device holds i mod 256 at offset i, so
         // offset 255 gives 0xFF and offset 2047 gives 2047 mod 256 = 0xFF, while offset 2048 is
         // the guard.
         out = Bytes{out[0], out[255], out[2047], out[2048]};
         return result;
       },
       {Frame({0x09})}, {0x00, 0xFF, 0xFF, kMarker}},
      {"TiWrite", 2400, {},
       [ti_block](tavor32_reader* r, Bytes& out) {
         out = Markers(1);
         return tavor32_ti_write(r, ti_block.data(), out.data());
       },
       {Frame({0x1E, 0xBB, 0xEB, 0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00, 0x00, 0x03, 0x00})},
       {'R'}},
      {"TiRead", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         Bytes block = Markers(10);
         std::uint8_t type = kMarker;
         const std::int16_t result = tavor32_ti_read(r, block.data(), &type);
         // The row's expected output is empty, so for this command only the request and the result
         // are compared.
         out = block;
         out.push_back(type);
         return result;
       },
       {Frame({0x1F})}, {}},
      {"TiCrc", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(3);
         // Nine bytes of data, so the request carries 0x09 between the command code and the data.
         const Bytes data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
         return tavor32_ti_crc(r, data.data(), data.size(), out.data());
       },
       // CRC-16/KERMIT of "123456789" is 0x2189, low byte first.
       {Frame({0x20, 0x09, '1', '2', '3', '4', '5', '6', '7', '8', '9'})}, {0x89, 0x21, kMarker}},
      {"TiReadChecked", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(11);
         // The last argument limits the number of reads tried. The row lists neither requests nor
         // output, so only the result counts here.
         return tavor32_ti_read_checked(r, out.data(), 3);
       },
       {}, {}},
      {"Em4100", 2400, {},
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(5);
         return tavor32_em4100_read(r, out.data());
       },
       {Frame({0x23})}, {0x12, 0x34, 0x56, 0x78, kMarker}},
      {"BlockWriteSucceedsWithOne", 2400, {},
       [](tavor32_reader* r, Bytes&) {
         const Bytes data = {9, 8, 7, 6};
         return tavor32_block_write(r, 7, data.data());
       },
       {Frame({0x24, 0x07, 9, 8, 7, 6})}, {}},
      {"BlockReadSucceedsWithOne", 2400, [](DeviceState& s) { s.blocks[2] = {4, 3, 2, 1}; },
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(5);
         return tavor32_block_read(r, 2, out.data());
       },
       {Frame({0x28, 0x02})}, {4, 3, 2, 1, kMarker}},
      {"MagClear", 9600, {}, [](tavor32_reader* r, Bytes&) { return tavor32_mag_clear(r); }, {kMagClear}, {}},
      {"MagRead", 9600, [](DeviceState& s) { s.mag_data = {'1', '2', '3'}; },
       [](tavor32_reader* r, Bytes& out) {
         out = Markers(4);
         // Starts at a value the card data cannot give, so the 3 appended to the output below must
         // have been stored by the call. The capacity passed is exactly the length of the data,
         // which has to be enough.
         std::size_t length = 99;
         const std::int16_t result = tavor32_mag_read(r, out.data(), 3, &length);
         out.push_back(static_cast<std::uint8_t>(length));
         return result;
       },
       {kMagClear, kMagReadCommand}, {'1', '2', '3', kMarker, 3}},
      {"MagWrite", 9600, {},
       [](tavor32_reader* r, Bytes& out) {
         // Here `out` is the input. Comparing it afterwards shows that the call left the caller's
         // data as it was.
         out = {'1', '2', '3'};
         return tavor32_mag_write(r, out.data(), out.size());
       },
       {kMagClear, {0x1B, 0x25, 0x42, 0x1B, 0x74, '1', '2', '3', 0x1D, 0x1B, 0x5C, 0x1B, 0x6A}}, {'1', '2', '3'}},
  };
}

class HandleCommandTest : public HandleFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HandleCommandTest, SendsTheCommandsBytesAndSucceedsWithOne) {
  const CommandCase& c = GetParam();
  // The state is edited before the port is opened, so the device is ready when the first request
  // arrives.
  if (c.state) sim().Edit(c.state);
  tavor32_reader* r = Open(c.baud);
  ASSERT_NE(r, nullptr);
  Bytes out;
  EXPECT_EQ(c.run(r, out), TAVOR32_OK);
  if (!c.requests.empty()) {
    // A call that has succeeded does not by itself show that the simulator has recorded every
    // request, so the test waits for the expected number, at most 2 s, before comparing.
    ASSERT_TRUE(sim().WaitForRequests(c.requests.size(), std::chrono::seconds(2)));
    EXPECT_EQ(RequestBytes(), c.requests);
  }
  if (!c.output.empty()) {
    EXPECT_EQ(out, c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleCommandTest, ::testing::ValuesIn(CommandCases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A reader status byte other than 1 is a refusal of its own, with the status
// kept, where the legacy face would give -(s & 0x7F); no output is written.
struct RefusalCase {
  std::string name;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  // The code of the request whose replies are spoiled. Commands can share one: the ROM, page and
  // data reads are all scripted through 0x02.
  int command;
  std::function<std::int16_t(tavor32_reader*, Bytes& out)> run;
  // Size of the buffer that has to stay untouched; 0 for a command that has no output.
  std::size_t output_bytes;
};

// The type of a TI read goes to the eleventh byte of the same buffer, right behind the ten-byte
// block, so one comparison covers both outputs. The checksum row passes null data with length 0,
// which has to get past the argument checks for the scripted status to be reached.
std::vector<RefusalCase> RefusalCases() {
  return {
      {"EepromRead", 0x15, [](tavor32_reader* r, Bytes& out) { return tavor32_eeprom_read(r, 1, 2, out.data()); }, 1},
      {"ReaderVersion", 0x0A, [](tavor32_reader* r, Bytes& out) { return tavor32_reader_version(r, out.data()); }, 5},
      {"PageRead", 0x02, [](tavor32_reader* r, Bytes& out) { return tavor32_page_read(r, 1, out.data()); }, 4},
      {"DataRead", 0x02, [](tavor32_reader* r, Bytes& out) { return tavor32_data_read(r, 0, out.data(), 8); }, 8},
      {"TiRead", 0x1F,
       [](tavor32_reader* r, Bytes& out) { return tavor32_ti_read(r, out.data(), out.data() + 10); }, 11},
      {"TiCrc", 0x20, [](tavor32_reader* r, Bytes& out) { return tavor32_ti_crc(r, nullptr, 0, out.data()); }, 2},
      {"Em4100", 0x23, [](tavor32_reader* r, Bytes& out) { return tavor32_em4100_read(r, out.data()); }, 4},
      {"BlockRead", 0x28, [](tavor32_reader* r, Bytes& out) { return tavor32_block_read(r, 1, out.data()); }, 4},
      {"RomRead", 0x02, [](tavor32_reader* r, Bytes& out) { return tavor32_rom_read(r, out.data()); }, 4},
      {"TiWrite", 0x1E,
       [](tavor32_reader* r, Bytes& out) {
         const std::uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         return tavor32_ti_write(r, block, out.data());
       },
       1},
      {"Beep", 0x0B, [](tavor32_reader* r, Bytes&) { return tavor32_beep(r, 1); }, 0},
      {"PasswordCheck", 0x07,
       [](tavor32_reader* r, Bytes&) {
         const std::uint8_t password[4] = {1, 2, 3, 4};
         return tavor32_password_check(r, password);
       },
       0},
  };
}

class HandleRefusalTest : public HandleFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HandleRefusalTest, StatusOtherThanOneIsRefusedWithTheStatusKeptAndNoOutput) {
  const RefusalCase& c = GetParam();
  tavor32_reader* r = Open();
  ASSERT_NE(r, nullptr);
  // 0x86 would read as "not open" and 0x00 as success through the legacy face.
  for (const std::uint8_t status : {std::uint8_t{0x86}, std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0x82}}) {
    SCOPED_TRACE(static_cast<int>(status));
    // A command that stops at its first refusal leaves the rest of the script unused; without
    // this, those entries would be met by the next status's round.
    sim().ClearScript();
    // Four entries cover the longest row: eight bytes of data are two pages, each read twice.
    // Whichever of its requests a command reaches, the reply is the spoiled one.
    for (int i = 1; i <= 4; ++i) sim().Script(c.command, i, tagtest::StatusOnly(status));
    Bytes out = Markers(c.output_bytes);
    EXPECT_EQ(c.run(r, out), TAVOR32_ERR_REFUSED);
    // The status is kept as the raw byte, so 0x82 reads back as 130. The legacy face would fold it
    // to -(0x82 & 0x7F) = -2, which there is also the result for no reply.
    EXPECT_EQ(tavor32_last_status(r), status);
    EXPECT_EQ(out, Markers(c.output_bytes));
  }
}

TEST_P(HandleRefusalTest, BadReplyFrameIsACommunicationFailureWithNoOutput) {
  const RefusalCase& c = GetParam();
  tavor32_reader* r = Open();
  ASSERT_NE(r, nullptr);
  // As in the refusal test, every exchange that a row can reach is spoiled.
  for (int i = 1; i <= 4; ++i) sim().Script(c.command, i, tagtest::WrongSum());
  Bytes out = Markers(c.output_bytes);
  EXPECT_EQ(c.run(r, out), TAVOR32_ERR_COMM);
  EXPECT_EQ(out, Markers(c.output_bytes));
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The commands whose own checks fail after a good reply frame write nothing
// either: the reply byte of a write whose echo differs, the block of a
// checked read that never passes.
struct CheckCase {
  std::string name;
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
  // Takes the whole simulator and not just its state, because some rows script replies while
  // others edit what the tag holds.
  std::function<void(tavor32::sim::Simulator&)> arrange;
  std::function<std::int16_t(tavor32_reader*, Bytes& out)> run;
  std::size_t output_bytes;
  std::int16_t result;
};

// The first row's reply is a good frame: status 1, the type 'R' and ten zeros, which differ from
// the block 1 to 10 that was sent. The 'R' has therefore arrived, and still must not be passed on.
// For the checked read, bad frames and bad checksums both use up the three tries and end as
// exhausted, while a wrong type has a result of its own.
std::vector<CheckCase> CheckCases() {
  const auto checked_read = [](tavor32_reader* r, Bytes& out) { return tavor32_ti_read_checked(r, out.data(), 3); };
  return {
      {"TiWriteWhoseEchoDiffers",
       [](tavor32::sim::Simulator& sim) { sim.Script(0x1E, 1, tagtest::Reply({1, 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})); },
       [](tavor32_reader* r, Bytes& out) {
         const std::uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         return tavor32_ti_write(r, block, out.data());
       },
       1, TAVOR32_ERR_MISMATCH},
      {"TiReadCheckedWhoseReadsAllFail",
       [](tavor32::sim::Simulator& sim) { tagtest::ScriptInOrder(sim, 0x1F, {tagtest::WrongSum(), tagtest::WrongSum(), tagtest::WrongSum()}); },
       checked_read, 10, TAVOR32_ERR_EXHAUSTED},
      {"TiReadCheckedOfAWrongType",
       [](tavor32::sim::Simulator& sim) { sim.Edit([](DeviceState& s) { s.ti.type = 'W'; }); },
       checked_read, 10, TAVOR32_ERR_TYPE},
      {"TiReadCheckedWhoseCrcNeverComesOutZero",
       [](tavor32::sim::Simulator& sim) {
         // The tag's replies are sound frames here; it is the checksum over these ten bytes that
         // does not come out as zero, on each of the tries.
         sim.Edit([](DeviceState& s) { s.ti.block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; });
       },
       checked_read, 10, TAVOR32_ERR_EXHAUSTED},
  };
}

class HandleCheckTest : public HandleFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HandleCheckTest, FailedCheckWritesNoOutput) {
  const CheckCase& c = GetParam();
  c.arrange(sim());
  tavor32_reader* r = Open();
  ASSERT_NE(r, nullptr);
  Bytes out = Markers(c.output_bytes);
  EXPECT_EQ(c.run(r, out), c.result);
  EXPECT_EQ(out, Markers(c.output_bytes));
}

INSTANTIATE_TEST_SUITE_P(Commands, HandleCheckTest, ::testing::ValuesIn(CheckCases()),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

using HandleTest = HandleFixture;

TEST_F(HandleTest, PageReadWritesNothingWhenOnlyTheSecondExchangeFails) {
  tavor32_reader* r = Open();
  // The 2 spoils only the second reply. The first has already delivered the page, so the caller's
  // buffer may be filled only after both exchanges have succeeded.
  sim().Script(0x02, 2, tagtest::WrongSum());
  std::uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  EXPECT_EQ(tavor32_page_read(r, 0, page), TAVOR32_ERR_COMM);
  EXPECT_EQ(Bytes(page, page + 4), Markers(4));
}

TEST_F(HandleTest, PartialFinalPageOfDataWriteKeepsTheTagsOtherBytes) {
  sim().Edit([](DeviceState& s) {
    s.at88.pages[2] = {0xA0, 0xA1, 0xA2, 0xA3};
    s.at88.pages[3] = {0xB0, 0xB1, 0xB2, 0xB3};
  });
  tavor32_reader* r = Open();
  // Six bytes fill page 2 and half of page 3. A page write carries four bytes, so the last two for
  // page 3 have to come from the tag: 5, 6, 0xB2, 0xB3.
  const Bytes run = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(tavor32_data_write(r, 2, run.data(), run.size()), TAVOR32_OK);
  const DeviceState state = sim().Snapshot();
  EXPECT_EQ(state.at88.pages[2], (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(state.at88.pages[3], (std::array<std::uint8_t, 4>{5, 6, 0xB2, 0xB3}));
  // The partial page is read before anything is written.
  const auto requests = RequestBytes();
  ASSERT_EQ(requests.size(), 4u);
  // Page 3 is read twice, then pages 2 and 3 are written. With the reads in front, a read that
  // fails can stop the run while the tag is still unchanged.
  EXPECT_EQ(tagtest::Codes(requests), (Bytes{0x02, 0x02, 0x01, 0x01}));
}

TEST_F(HandleTest, RunsThatWouldPassTheLastPageAreRefusedBeforeAnythingIsSent) {
  tavor32_reader* r = Open();
  Bytes buffer = Markers(64);
  struct Run {
    std::uint8_t first;
    std::size_t length;
    bool write;
  };
  // Writes may reach pages 0 to 6, which is 7 * 4 = 28 bytes, and reads pages 0 to 7, which is 32,
  // so 29 and 33 are one byte too many. A run is judged by the last page it touches: 9 bytes from
  // page 5 need pages 5, 6 and 7, and 7 cannot be written; 5 bytes from page 7 would run on into
  // page 8.
  for (const Run run : {Run{5, 9, true}, Run{7, 1, true}, Run{0, 29, true}, Run{200, 1, true}, Run{7, 5, false},
                        Run{0, 33, false}, Run{8, 1, false}, Run{0, 1000, false}}) {
    SCOPED_TRACE(std::to_string(run.first) + "+" + std::to_string(run.length));
    const std::int16_t result = run.write ? tavor32_data_write(r, run.first, buffer.data(), run.length)
                                          : tavor32_data_read(r, run.first, buffer.data(), run.length);
    EXPECT_EQ(result, TAVOR32_ERR_RANGE);
  }
  // No byte has reached the device, so a run is checked as a whole and not page by page while it
  // is being sent.
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  EXPECT_EQ(buffer, Markers(64));
  // The longest runs that fit do succeed.
  EXPECT_EQ(tavor32_data_write(r, 0, buffer.data(), 28), TAVOR32_OK);
  EXPECT_EQ(tavor32_data_read(r, 0, buffer.data(), 32), TAVOR32_OK);
}

TEST_F(HandleTest, ArgumentsOutOfRangeSendNothing) {
  tavor32_reader* r = Open();
  std::uint8_t bytes[64] = {};
  std::size_t length = 0;
  // The limits differ by direction: page 7 is refused for writing, while for reading the first
  // page refused is 8.
  EXPECT_EQ(tavor32_page_write(r, 7, bytes), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_page_read(r, 8, bytes), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_ti_crc(r, bytes, 17, bytes), TAVOR32_ERR_RANGE);
  // Zero tries is a bad argument, not a read that has run out of tries.
  EXPECT_EQ(tavor32_ti_read_checked(r, bytes, 0), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_block_write(r, 8, bytes), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_block_read(r, 8, bytes), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_mag_write(r, bytes, 256), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_page_read(r, 0, nullptr), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_mag_read(r, bytes, sizeof bytes, nullptr), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_beep(nullptr, 1), TAVOR32_ERR_RANGE);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

TEST_F(HandleTest, MagReadIntoTooSmallABufferTellsTheSizeNeeded) {
  sim().Edit([](DeviceState& s) { s.mag_data = {'A', 'B', 'C', 'D', 'E'}; });
  tavor32_reader* r = Open(9600);
  Bytes data = Markers(4);
  std::size_t length = 0;
  // The buffer holds four bytes and the card five. The length is stored although the call fails,
  // so a caller can learn the size and try again with a larger buffer, and the buffer gets no
  // partial data.
  EXPECT_EQ(tavor32_mag_read(r, data.data(), data.size(), &length), TAVOR32_ERR_RANGE);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(data, Markers(4));
}

TEST_F(HandleTest, MagWriteNeverWritesIntoItsData) {
  tavor32_reader* r = Open(9600);
  const Bytes original = {'H', 'E', 'L', 'L', 'O'};
  Bytes data = original;
  EXPECT_EQ(tavor32_mag_write(r, data.data(), data.size()), TAVOR32_OK);
  EXPECT_EQ(data, original);
  // The device received the five bytes as given, so the framing around them did not alter them.
  EXPECT_EQ(sim().Snapshot().mag_data, original);
  // A wrong answer leaves it alone too.
  sim().Script(tavor32::sim::kMagWrite, 1, Fault{FaultKind::kRaw, 0, {0x1B, 0x54, 0x73}});
  // A length of 0 gets past the argument checks and reaches the scripted answer; otherwise the
  // result would be a range error.
  EXPECT_EQ(tavor32_mag_write(r, data.data(), 0), TAVOR32_ERR_COMM);
  EXPECT_EQ(data, original);
}

TEST_F(HandleTest, OpenRefusesWhatIsNotAPortAndFallsBackToNothing) {
  // A pointer that is not null, used only as a marker and never followed, so that a null
  // afterwards must have been stored by the failed open.
  tavor32_reader* r = reinterpret_cast<tavor32_reader*>(&r);
  const std::string missing = "/nonexistent/tavor32/port";
  for (const char* name : {"", "COM0", "COM5", "ttyS0", "dev/ttyS0", "COM1x", missing.c_str(), "/dev/null", "/"}) {
    SCOPED_TRACE(name);
    // Set again in each round, because the round before has left it null.
    r = reinterpret_cast<tavor32_reader*>(&r);
    EXPECT_EQ(tavor32_open(name, 2400, &r), TAVOR32_ERR_OPEN);
    EXPECT_EQ(r, nullptr);
  }
  // Bad arguments are told apart from bad ports: an unsupported speed or a null pointer is a range
  // error even though the path names a real device.
  EXPECT_EQ(tavor32_open(sim().Path().c_str(), 4800, &r), TAVOR32_ERR_RANGE);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(tavor32_open(nullptr, 2400, &r), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_open(sim().Path().c_str(), 2400, nullptr), TAVOR32_ERR_RANGE);
}

TEST_F(HandleTest, ComOneMapsAsTheLegacyOpenMapsPortOne) {
  tavor32_reader* r = nullptr;
  ASSERT_EQ(tavor32_open("COM1", 9600, &r), TAVOR32_OK);
  EXPECT_EQ(tavor32_mag_clear(r), TAVOR32_OK);
  ASSERT_TRUE(sim().WaitForRequests(1, std::chrono::seconds(2)));
  // The simulator records the line speed along with each request, which shows that the speed asked
  // for was really set on the port.
  EXPECT_EQ(sim().Requests()[0].baud, 9600u);
  // Closed before the next open stores into the same variable, which would otherwise lose the only
  // pointer to this reader.
  tavor32_close(r);
  // COM2 leads to a path that does not exist: refused, nothing else tried.
  EXPECT_EQ(tavor32_open("COM2", 2400, &r), TAVOR32_ERR_OPEN);
  // An empty variable is refused; it never falls back to /dev/ttyS0.
  setenv("TAVOR32_COM1", "", 1);
  EXPECT_EQ(tavor32_open("COM1", 2400, &r), TAVOR32_ERR_OPEN);
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_ERR_OPEN);
  // The refused legacy open has left the default reader closed, so a command on it reports that
  // and not a communication failure.
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
}

// "COM1" to "COM4" name the four legacy ports, each through its own
// variable; "COM5" is no legacy port, whatever its variable says.
TEST_F(HandleTest, ComNamesOneToFourOpenTheirPortsAndFiveIsRefused) {
  for (int number = 1; number <= 5; ++number) {
    const std::string name = "COM" + std::to_string(number);
    SCOPED_TRACE(name);
    // All five variables lead to the same working device, so COM5 can be refused only because of
    // its name.
    setenv(("TAVOR32_" + name).c_str(), sim().Path().c_str(), 1);
    tavor32_reader* r = nullptr;
    if (number == 5) {
      EXPECT_EQ(tavor32_open(name.c_str(), 2400, &r), TAVOR32_ERR_OPEN);
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_EQ(tavor32_open(name.c_str(), 2400, &r), TAVOR32_OK);
      EXPECT_EQ(tavor32_beep(r, 1), TAVOR32_OK);
      // The next name opens the same device, which is possible only once this reader has let go of
      // it.
      tavor32_close(r);
    }
    unsetenv(("TAVOR32_" + name).c_str());
  }
  // One beep for each of COM1 to COM4; the refused COM5 sent nothing.
  EXPECT_EQ(sim().Requests().size(), 4u);
}

TEST_F(HandleTest, APortIsHeldExclusivelyAgainstOtherReadersAndTheDefaultReader) {
  tavor32_reader* first = nullptr;
  ASSERT_EQ(tavor32_open(sim().Path().c_str(), 2400, &first), TAVOR32_OK);
  tavor32_reader* second = nullptr;
  EXPECT_EQ(tavor32_open(sim().Path().c_str(), 2400, &second), TAVOR32_ERR_OPEN);
  EXPECT_EQ(second, nullptr);
  // The hold counts within one process too: the legacy open is refused just as the second handle
  // was.
  EXPECT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_ERR_OPEN);
  tavor32_close(first);
  // Once it is closed the port opens again, the exclusive hold released.
  EXPECT_EQ(tavor32_beep(Open(), 1), TAVOR32_OK);
}

TEST_F(HandleTest, DefaultReaderIsTheLegacyLinkAndGivesHandleResults) {
  // The pointer exists before any legacy open and stays the same. Until the port is open, commands
  // through it give the not-open result.
  tavor32_reader* legacy = tavor32_default_reader();
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(tavor32_default_reader(), legacy);
  EXPECT_EQ(tavor32_beep(legacy, 1), TAVOR32_ERR_NOT_OPEN);
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(tavor32_beep(legacy, 1), TAVOR32_OK);
  sim().Script(0x0B, 1, tagtest::StatusOnly(0x82));
  EXPECT_EQ(tavor32_beep(legacy, 1), TAVOR32_ERR_REFUSED);
  // The entry above was used up by the handle call, so it is scripted again. The same status then
  // gives a refusal through the handle and -(0x82 & 0x7F) = -2 through the legacy name.
  sim().Script(0x0B, 1, tagtest::StatusOnly(0x82));
  EXPECT_EQ(AT88RF256_12_Beep(1), -2);
  // The status kept by the legacy call can be read through the handle, since both work on one
  // link.
  EXPECT_EQ(tavor32_last_status(legacy), 0x82);
  // Closing the default reader closes the legacy link and frees nothing.
  tavor32_close(legacy);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  EXPECT_EQ(tavor32_default_reader(), legacy);
}

TEST_F(HandleTest, LastStatusIsMinusOneUntilAReplyArrives) {
  tavor32_reader* r = Open();
  // A value that no reply byte, 0 to 255, can equal.
  EXPECT_EQ(tavor32_last_status(r), -1);
  EXPECT_EQ(tavor32_last_status(nullptr), -1);
  sim().Script(0x0C, 1, tagtest::StatusOnly(0x83));
  EXPECT_EQ(tavor32_power_on(r), TAVOR32_ERR_REFUSED);
  EXPECT_EQ(tavor32_last_status(r), 0x83);
  EXPECT_EQ(tavor32_power_on(r), TAVOR32_OK);
  EXPECT_EQ(tavor32_last_status(r), 1);
}

TEST_F(HandleTest, VanishedDeviceIsGoneAtOnceAndStaysGone) {
  tavor32_reader* r = Open();
  ASSERT_EQ(tavor32_beep(r, 1), TAVOR32_OK);
  sim().HangUp();
  std::uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  // The first round finds out that the device has gone and the later ones start from that state;
  // both have to give the same result, for the framed commands and for the magnetic ones.
  for (int call = 0; call < 3; ++call) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tavor32_page_read(r, 1, page), TAVOR32_ERR_GONE);
    EXPECT_EQ(tavor32_mag_clear(r), TAVOR32_ERR_GONE);
    // Two calls together stay under half a second, less than a single 1 s wait for a first byte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(Bytes(page, page + 4), Markers(4));
}

TEST_F(HandleTest, VanishedDeviceStaysACommunicationFailureForTheLegacyNames) {
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  sim().HangUp();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);
  // The second call reports the same failure and not a closed port: the legacy link counts as open
  // until it is closed.
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);
  // The legacy ROM loop goes on through a failing line, as it always has.
  std::uint8_t block[10] = {};
  EXPECT_EQ(TI0034_ReadRom(block, 3), TAVOR32_ERR_EXHAUSTED);
}

// Blocks written are kept apart, one entry for each callback, while bytes read are joined, because
// a reply may reach the callback in several pieces.
struct Traced {
  std::vector<Bytes> sent;
  Bytes received;
};

// Direction 0 means bytes written to the device; any other value is taken as bytes read. The bytes
// are copied, so nothing here depends on the buffer after the callback has returned.
void TAVOR32_CALL Collect(void* user, int32_t direction, const uint8_t* bytes, size_t count) {
  auto* traced = static_cast<Traced*>(user);
  if (direction == 0) {
    traced->sent.emplace_back(bytes, bytes + count);
  } else {
    traced->received.insert(traced->received.end(), bytes, bytes + count);
  }
}

TEST_F(HandleTest, TraceGetsEveryBlockWrittenAndEveryByteReadUntilTurnedOff) {
  sim().Edit([](DeviceState& s) { s.em4100_code = {0xDE, 0xAD, 0xBE, 0xEF}; });
  tavor32_reader* r = Open();
  Traced traced;
  ASSERT_EQ(tavor32_set_trace(r, Collect, &traced), TAVOR32_OK);
  std::uint8_t code[4];
  ASSERT_EQ(tavor32_em4100_read(r, code), TAVOR32_OK);
  EXPECT_EQ(traced.sent, (std::vector<Bytes>{Frame({0x23})}));
  // The trace shows the raw line: start byte, length, status and sum are there as well as the four
  // code bytes.
  EXPECT_EQ(traced.received, Frame({0x01, 0xDE, 0xAD, 0xBE, 0xEF}));
  // Turned off before `traced` goes out of scope, since the reader itself lives until TearDown.
  ASSERT_EQ(tavor32_set_trace(r, nullptr, nullptr), TAVOR32_OK);
  ASSERT_EQ(tavor32_beep(r, 1), TAVOR32_OK);
  EXPECT_EQ(traced.sent.size(), 1u);
  EXPECT_EQ(tavor32_set_trace(nullptr, Collect, &traced), TAVOR32_ERR_RANGE);
}

struct Progress {
  std::vector<std::uint32_t> done;
  std::uint32_t total = 0;
};

void TAVOR32_CALL Record(void* user, uint32_t done, uint32_t total) {
  auto* progress = static_cast<Progress*>(user);
  progress->done.push_back(done);
  // Overwritten by each call, so what stays is the total given last.
  progress->total = total;
}

TEST_F(HandleTest, CardImageProgressComesAtLeastEvery128BytesAndAtTheEnd) {
  tavor32_reader* r = Open();
  Progress progress;
  std::vector<std::uint8_t> image(2048);
  ASSERT_EQ(tavor32_card_image_read(r, image.data(), Record, &progress), TAVOR32_OK);
  ASSERT_FALSE(progress.done.empty());
  EXPECT_EQ(progress.total, 2048u);
  EXPECT_EQ(progress.done.back(), 2048u);
  // Starting at 0 holds the first report to the same limit. Each report must be higher than the
  // one before by at most 128, so 2048 bytes need at least 2048 / 128 = 16 reports.
  std::uint32_t previous = 0;
  for (const std::uint32_t done : progress.done) {
    EXPECT_GT(done, previous);
    EXPECT_LE(done - previous, 128u);
    previous = done;
  }
}

TEST_F(HandleTest, CardImageWithAWrongSumWritesNothing) {
  sim().Edit([](DeviceState& s) { s.card_sum_wrong = true; });
  tavor32_reader* r = Open();
  // A buffer of the full size, so bytes copied out during the transfer, ahead of the check of the
  // sum, would show as lost markers.
  Bytes image = Markers(2048);
  EXPECT_EQ(tavor32_card_image_read(r, image.data(), nullptr, nullptr), TAVOR32_ERR_COMM);
  EXPECT_EQ(image, Markers(2048));
}

// Calls made from inside a callback, on the callback's own thread, once: the
// first time the callback runs.
struct FromCallback {
  std::function<void()> calls;
  bool ran = false;
  void RunOnce() {
    if (ran) return;
    // Set before the calls are made, so a callback that they set off in turn finds it true and
    // cannot recurse.
    ran = true;
    calls();
  }
};

// The trace and progress callbacks differ in signature; both just pass the user pointer on, which
// must be a FromCallback that outlives the call being traced.
void TAVOR32_CALL TraceCalls(void* user, int32_t, const uint8_t*, size_t) { static_cast<FromCallback*>(user)->RunOnce(); }
void TAVOR32_CALL ProgressCalls(void* user, uint32_t, uint32_t) { static_cast<FromCallback*>(user)->RunOnce(); }

// A call on a reader from inside its own callbacks would wait for the call
// it came from: it is refused at once and sends nothing. Asking the last
// status, and calls on another reader, work there.
TEST_F(HandleTest, CallsOnAReaderFromItsOwnCallbacksAreRefusedAtOnce) {
  // A second device with a path of its own, so that a call on another reader can succeed while the
  // first one is busy.
  tavor32::sim::Simulator other_sim(SimOptions());
  tavor32_reader* other = nullptr;
  ASSERT_EQ(tavor32_open(other_sim.Path().c_str(), 2400, &other), TAVOR32_OK);
  tavor32_reader* r = Open();
  std::vector<std::pair<std::string, std::int16_t>> results;
  // Results are gathered in the callback and compared as one list after the outer call, which also
  // checks that each call was made exactly once and in order.
  auto note = [&](const char* name, std::int16_t result) { results.emplace_back(name, result); };
  std::uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  std::uint8_t image[2048];
  FromCallback calls{[&] {
    note("beep", tavor32_beep(r, 1));
    note("page_read", tavor32_page_read(r, 1, page));
    note("card_image_read", tavor32_card_image_read(r, image, nullptr, nullptr));
    note("set_trace", tavor32_set_trace(r, nullptr, nullptr));
    note("last_status", tavor32_last_status(r));
    note("beep on another reader", tavor32_beep(other, 1));
  }};
  // Only the last status differs between the two phases. It is -1 while the very first request
  // goes out, before any reply has arrived, and 1 during the card image, left there by the
  // power-on that succeeded.
  auto expected = [](std::int16_t last_status) {
    return std::vector<std::pair<std::string, std::int16_t>>{{"beep", TAVOR32_ERR_REENTERED},
                                                             {"page_read", TAVOR32_ERR_REENTERED},
                                                             {"card_image_read", TAVOR32_ERR_REENTERED},
                                                             {"set_trace", TAVOR32_ERR_REENTERED},
                                                             {"last_status", last_status},
                                                             {"beep on another reader", TAVOR32_OK}};
  };

  // From the trace, as the power-on request goes out.
  ASSERT_EQ(tavor32_set_trace(r, TraceCalls, &calls), TAVOR32_OK);
  EXPECT_EQ(tavor32_power_on(r), TAVOR32_OK);
  EXPECT_EQ(results, expected(-1));
  EXPECT_EQ(Bytes(page, page + 4), Markers(4));
  // The trace stayed as it was set; only the power-on went out.
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{Frame({0x0C})}));
  // The same call that was refused inside the callback succeeds here, with no exchange running.
  ASSERT_EQ(tavor32_set_trace(r, nullptr, nullptr), TAVOR32_OK);

  // From the card image's progress.
  results.clear();
  // Arms the callback again for the second phase. The record is cleared as well, so the earlier
  // power-on does not count among the requests compared below.
  calls.ran = false;
  sim().ClearRecord();
  // The inner calls name the same image buffer as this one, which is harmless because they are
  // refused before they could write to it.
  EXPECT_EQ(tavor32_card_image_read(r, image, ProgressCalls, &calls), TAVOR32_OK);
  EXPECT_EQ(results, expected(1));
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{Frame({0x09})}));
  tavor32_close(other);
}

// The same for the legacy names on the default reader, from its trace.
TEST_F(HandleTest, LegacyCallsFromTheDefaultReadersTraceAreRefusedAtOnce) {
  OpenReader();
  tavor32_reader* legacy = tavor32_default_reader();
  std::vector<std::pair<std::string, std::int16_t>> results;
  auto note = [&](const char* name, std::int16_t result) { results.emplace_back(name, result); };
  std::uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  // The legacy ways to open and close are among these calls. Unlike tavor32_close, which may be
  // called from a callback and cancels the running call, the legacy closes are refused and leave
  // the port open.
  FromCallback calls{[&] {
    note("AT88RF256_12_Beep", AT88RF256_12_Beep(1));
    note("AT88RF256_12_ReadPage", AT88RF256_12_ReadPage(page, 1));
    note("InitCommDev", InitCommDev(0));
    note("CloseCommDev", CloseCommDev(0));
    note("AT88RF256_12_CloseCommPort", AT88RF256_12_CloseCommPort());
    note("tavor32_beep", tavor32_beep(legacy, 1));
  }};
  ASSERT_EQ(tavor32_set_trace(legacy, TraceCalls, &calls), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  // The trace belongs to the default reader, which outlives this test, while `calls` does not, so
  // it has to be taken off here.
  ASSERT_EQ(tavor32_set_trace(legacy, nullptr, nullptr), TAVOR32_OK);
  EXPECT_EQ(results, (std::vector<std::pair<std::string, std::int16_t>>{
                         {"AT88RF256_12_Beep", TAVOR32_ERR_REENTERED},
                         {"AT88RF256_12_ReadPage", TAVOR32_ERR_REENTERED},
                         {"InitCommDev", TAVOR32_ERR_REENTERED},
                         {"CloseCommDev", TAVOR32_ERR_REENTERED},
                         {"AT88RF256_12_CloseCommPort", TAVOR32_ERR_REENTERED},
                         {"tavor32_beep", TAVOR32_ERR_REENTERED}}));
  EXPECT_EQ(Bytes(page, page + 4), Markers(4));
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{Frame({0x0C})}));
  // The default reader is still open and usable.
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

// tavor32_close from inside a callback cancels the call it came from and
// closes the reader as that call returns: the port is free at once after.
TEST_F(HandleTest, CloseFromTheReadersOwnCallbackClosesItWhenTheCallReturns) {
  // Opened into a local and not through Open(): the callback closes this reader, and TearDown
  // would otherwise close the fixture's pointer to it again.
  tavor32_reader* r = nullptr;
  ASSERT_EQ(tavor32_open(sim().Path().c_str(), 2400, &r), TAVOR32_OK);
  FromCallback close{[&] { tavor32_close(r); }};
  ASSERT_EQ(tavor32_set_trace(r, TraceCalls, &close), TAVOR32_OK);
  // Closed as its request went out: the reply is not waited for.
  std::uint8_t code[4] = {kMarker, kMarker, kMarker, kMarker};
  // The result says that the call was cancelled, and the code buffer keeps its markers. The reader
  // is closed by the time this returns, so `r` must not be used after it.
  EXPECT_EQ(tavor32_em4100_read(r, code), TAVOR32_ERR_CANCELLED);
  EXPECT_EQ(Bytes(code, code + 4), Markers(4));
  // Opening the same path succeeds only if the exclusive hold has already been released.
  EXPECT_EQ(tavor32_beep(Open(), 1), TAVOR32_OK);
}

TEST(ResultTextTest, EveryCodeHasItsOwnTextAndUnknownCodesHaveOne) {
  std::vector<std::string> texts;
  // Runs from the lowest code up to success at 1 and takes in 0 on the way, so a new code below
  // the present lowest one needs a new starting point here.
  for (int code = TAVOR32_ERR_REENTERED; code <= TAVOR32_OK; ++code) {
    if (code == -7 || code == -10) continue;  // no such result
    const char* text = tavor32_strerror(static_cast<int16_t>(code));
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "unknown result") << code;
    texts.emplace_back(text);
  }
  // Sorting brings equal texts side by side, so adjacent_find reports any text that two codes
  // share.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  // The two gaps inside the range, a value beyond each end, and the limits of the 16-bit type.
  for (const int16_t code : {int16_t{-7}, int16_t{-10}, int16_t{-17}, int16_t{2}, int16_t{-32768}, int16_t{32767}}) {
    ASSERT_NE(tavor32_strerror(code), nullptr);
    EXPECT_STREQ(tavor32_strerror(code), "unknown result");
  }
}

TEST(VersionTest, NumberAndTextAgreeWithTheHeader) {
  // One byte each for the minor and patch numbers, with the major above them: 1.2.3 would give
  // 0x010203, which is 66051. A minor or patch number over 255 would spill into its neighbour.
  EXPECT_EQ(tavor32_version(),
            (uint32_t{TAVOR32_VERSION_MAJOR} << 16) | (TAVOR32_VERSION_MINOR << 8) | TAVOR32_VERSION_PATCH);
  EXPECT_EQ(std::string(tavor32_version_string()), std::to_string(TAVOR32_VERSION_MAJOR) + "." +
                                                       std::to_string(TAVOR32_VERSION_MINOR) + "." +
                                                       std::to_string(TAVOR32_VERSION_PATCH));
}

}  // namespace
