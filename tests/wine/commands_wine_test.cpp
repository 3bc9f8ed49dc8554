// SPDX-License-Identifier: Apache-2.0
// Every command family end to end through the DLL: what the simulated reader
// and module hold before and after, and what the caller gets back.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

// Most tests look from both ends: sim().Get shows what reached the simulated device, and the
// output buffers show what came back through the DLL.
class CommandsTest : public WineSimTest {};

// Counts up from first, wrapping after FF, so neighbouring bytes differ and a shifted or repeated
// byte is noticed.
Bytes Pattern(std::size_t count, std::uint8_t first) {
  Bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST_F(CommandsTest, ReaderServices) {
  OpenReader();
  uint8_t version[7] = {};
  ASSERT_EQ(GetRfRwVersion_1(version), TAVOR32_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(version), 5), "TV3.2");
  EXPECT_EQ(AT88RF256_12_Beep(3), TAVOR32_OK);
  EXPECT_EQ(sim().Get("beeps"), "1");
  EXPECT_EQ(AT88RF256_12_PowerOff(), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);

  const uint8_t written = 0x5A;
  ASSERT_EQ(eeWriteByte(0x12, 0x34, &written), TAVOR32_OK);
  // The two address bytes join with the high one first: 0x12 and 0x34 address 0x1234.
  EXPECT_EQ(sim().Get("eeprom 0x1234"), "5a");
  uint8_t read_back = 0;
  ASSERT_EQ(eeReadByte(0x12, 0x34, &read_back), TAVOR32_OK);
  EXPECT_EQ(read_back, written);
}

TEST_F(CommandsTest, At88PagesAndProtection) {
  OpenReader();
  // Ten bytes fill pages 1 and 2, four bytes each, and half of page 3, so both the write and the
  // read end inside a page.
  const Bytes data = Pattern(10, 0x40);
  ASSERT_EQ(AT88RF256_12_WriteData(data.data(), 1, static_cast<uint8_t>(data.size())), TAVOR32_OK);
  EXPECT_EQ(sim().Get("page 1"), "40414243");
  uint8_t read[12] = {};
  ASSERT_EQ(AT88RF256_12_ReadData(read, 1, static_cast<uint8_t>(data.size())), TAVOR32_OK);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read));

  sim().Set("page 7 a1b2c3d4");
  uint8_t rom[8];
  // The EE fill proves that the last four bytes are really set to zero: the result is page 7
  // followed by four zero bytes.
  std::memset(rom, 0xEE, sizeof rom);
  ASSERT_EQ(AT88RF256_12_ReadRom(rom), TAVOR32_OK);
  EXPECT_EQ(ToHex(Bytes(rom, rom + 8)), "a1b2c3d400000000");

  const uint8_t config[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(AT88RF256_12_WriteConfigurationBits(config), TAVOR32_OK);
  const uint8_t password[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(AT88RF256_12_WritePassword(password), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_CheckPassword(password), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_WriteLockByte(0x01), TAVOR32_OK);
  // Must come last: from here on the chip no longer answers, and the page read below returns the
  // no-tag status, its top bit cleared, as a negative number.
  EXPECT_EQ(AT88RF256_12_DisableChip(), TAVOR32_OK);
  uint8_t page[4] = {};
  EXPECT_EQ(AT88RF256_12_ReadPage(page, 0), -(sim::kStatusNoTag & 0x7F));
}

TEST_F(CommandsTest, TiTransponder) {
  OpenReader();
  uint8_t block[10] = {};
  uint8_t type = 0;
  ASSERT_EQ(TI0036_Read(block, &type), TAVOR32_OK);
  EXPECT_EQ(type, 'R');
  // Neither starts at zero, so the zeros checked below must have been written by the call.
  uint8_t first = 0xEE;
  uint8_t second = 0xEE;
  ASSERT_EQ(TI0036_CalCRC16(block, 10, &first, &second), TAVOR32_OK);
  EXPECT_EQ(first, 0);  // the block carries its own CRC
  EXPECT_EQ(second, 0);
  uint8_t rom[10] = {};
  EXPECT_EQ(TI0034_ReadRom(rom, 3), TAVOR32_OK);
  EXPECT_TRUE(std::equal(rom, rom + 10, block));

  uint8_t reply_byte = 0;
  EXPECT_EQ(TI0036_Write(block, &reply_byte), TAVOR32_OK);
}

TEST_F(CommandsTest, Em4100AndBlocks) {
  OpenReader();
  uint8_t code[4] = {};
  ASSERT_EQ(EM4100_ReadRom(code), TAVOR32_OK);
  EXPECT_EQ(ToHex(Bytes(code, code + 4)), "12345678");

  uint8_t block[4] = {0xCA, 0xFE, 0x11, 0x13};
  // The argument 2 writes and 3 reads, with 5 as the block number. The same pointer parameter is
  // the source of one and the target of the other, and success is TAVOR32_OK_ZERO here, not
  // TAVOR32_OK.
  ASSERT_EQ(Command57(0, 0, 0, 0, 2, 5, block), TAVOR32_OK_ZERO);
  EXPECT_EQ(sim().Get("block 5"), "cafe1113");
  uint8_t read[4] = {};
  ASSERT_EQ(Command57(0, 0, 0, 0, 3, 5, read), TAVOR32_OK_ZERO);
  EXPECT_TRUE(std::equal(read, read + 4, block));
}

TEST_F(CommandsTest, MagneticCardWriteThenRead) {
  OpenMagstripe();
  Bytes data = Pattern(40, 0x30);
  // The pattern runs from 30 to 57. A data byte equal to the end mark would be taken for the end
  // of the data, so it is turned into a space.
  std::replace(data.begin(), data.end(), sim::kMagEndMark, std::uint8_t{0x20});
  Bytes sent = data;  // byte 0 takes each answer byte
  ASSERT_EQ(MG_CardWrite(sent.data(), static_cast<uint8_t>(sent.size())), TAVOR32_OK);
  EXPECT_EQ(sent[0], sim::kMagFinalOk);
  EXPECT_EQ(sim().Get("mag_data"), ToHex(data));

  uint8_t read[60] = {};
  uint8_t count = 0;
  ASSERT_EQ(MG_CardRead(read, &count), TAVOR32_OK);
  // Stops the test on a wrong count, because read[count] below picks out the final answer byte
  // stored right after the data.
  ASSERT_EQ(count, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read));
  EXPECT_EQ(read[count], sim::kMagFinalOk);
  EXPECT_EQ(MG_CLE(), TAVOR32_OK);
}

// The long reply: 2050 bytes at 2400 baud, one overlapped read per byte.
TEST_F(CommandsTest, CardImageAtLineSpeed) {
  Bytes image(sim::kCardImageSize);
  // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block by one (byte 0 is
  // 00, byte 256 is 01), so a lost or doubled block shows.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  sim().Set("card_image " + ToHex(image));
  OpenReader();
  // One byte longer than the image, because the legacy function also stores the sum behind it.
  Bytes received(sim::kCardImageSize + 1);
  ASSERT_EQ(AT88RF256_12_ReadDataCard(received.data()), TAVOR32_OK);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), received.begin()));
  EXPECT_EQ(received.back(), static_cast<std::uint8_t>(std::accumulate(image.begin(), image.end(), 0u)));
}

}  // namespace
}  // namespace tavor32::wine
