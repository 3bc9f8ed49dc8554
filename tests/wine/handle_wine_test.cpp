// SPDX-License-Identifier: Apache-2.0
// The reader-handle face through the DLL: every function against the
// simulator, refusals with the status kept, the port names Windows takes,
// and a device that vanishes, which the preloaded shim makes Wine report as
// Windows reports an unplugged adapter.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

using sim::FaultKind;

// Fills output buffers before a call: a byte that still holds it afterwards was left alone.
constexpr std::uint8_t kMarker = 0xEE;
// "At once": well within one reply wait of 1 s, on a loaded machine.
constexpr milliseconds kAtOnce{500};

class HandleTest : public WineSimTest {};

// One function of the handle face: its call, with its outputs checked inside.
struct FaceCall {
  const char* name;
  // The reader calls use 2400 and the magnetic ones 9600. The loop opens the port again whenever
  // this changes, so entries with the same rate stand together.
  std::uint32_t baud;
  std::function<int16_t(tavor32_reader*)> call;
};

// The simulator's answers are not paced, so the long replies take no line
// time; each function's bytes and every failure are tested on Linux.
TEST_F(HandleTest, EveryFunctionAnswersThroughTheDll) {
  // Comes before the Set calls, so that the preset values land in the simulator the calls will
  // talk to.
  sim().New(false, std::chrono::microseconds(20000));
  sim().Set("page 3 11223344");
  sim().Set("mag_data 313233");
  Bytes image(sim::kCardImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  sim().Set("card_image " + ToHex(image));

  const uint8_t four[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  const uint8_t password[4] = {0, 0, 0, 0};
  // The order matters, since all calls share one simulator. Each write comes before the read that
  // expects its bytes, and mag_read needs the preset 313233 before mag_write replaces it.
  // chip_disable is the last of the reader calls because the chip does not answer after it.
  const std::vector<FaceCall> calls = {
      {"beep", 2400, [](tavor32_reader* r) { return tavor32_beep(r, 2); }},
      {"power_off", 2400, [](tavor32_reader* r) { return tavor32_power_off(r); }},
      {"power_on", 2400, [](tavor32_reader* r) { return tavor32_power_on(r); }},
      {"eeprom_write", 2400, [](tavor32_reader* r) { return tavor32_eeprom_write(r, 0x01, 0x02, 0x5A); }},
      {"eeprom_read", 2400,
       [](tavor32_reader* r) {
         uint8_t value = kMarker;
         const int16_t result = tavor32_eeprom_read(r, 0x01, 0x02, &value);
         EXPECT_EQ(value, 0x5A);
         return result;
       }},
      {"reader_version", 2400,
       [](tavor32_reader* r) {
         // One byte more than the five characters of the version: the marker must survive, so no
         // terminator is written.
         uint8_t version[6];
         std::memset(version, kMarker, sizeof version);
         const int16_t result = tavor32_reader_version(r, version);
         EXPECT_EQ(ToHex(Bytes(version, version + 6)), ToHex(Bytes{'T', 'V', '3', '.', '2', kMarker}));
         return result;
       }},
      {"page_read", 2400,
       [](tavor32_reader* r) {
         uint8_t page[4] = {};
         const int16_t result = tavor32_page_read(r, 3, page);
         EXPECT_EQ(ToHex(Bytes(page, page + 4)), "11223344");
         return result;
       }},
      {"page_write", 2400, [&](tavor32_reader* r) { return tavor32_page_write(r, 4, four); }},
      {"data_write", 2400,
       [](tavor32_reader* r) {
         // Six bytes cover page 1 and half of page 2, clear of the preset page 3 and of page 4,
         // which is checked at the end.
         const uint8_t run[6] = {1, 2, 3, 4, 5, 6};
         return tavor32_data_write(r, 1, run, sizeof run);
       }},
      {"data_read", 2400,
       [](tavor32_reader* r) {
         // The read ends inside page 2. The seventh byte guards against the rest of that page
         // spilling past the length asked for.
         uint8_t data[7];
         std::memset(data, kMarker, sizeof data);
         const int16_t result = tavor32_data_read(r, 1, data, 6);
         EXPECT_EQ(ToHex(Bytes(data, data + 7)), ToHex(Bytes{1, 2, 3, 4, 5, 6, kMarker}));
         return result;
       }},
      {"rom_read", 2400,
       [](tavor32_reader* r) {
         uint8_t rom[4] = {};
         return tavor32_rom_read(r, rom);
       }},
      {"config_write", 2400,
       [](tavor32_reader* r) {
         const uint8_t config[3] = {1, 2, 3};
         return tavor32_config_write(r, config);
       }},
      {"password_write", 2400, [&](tavor32_reader* r) { return tavor32_password_write(r, password); }},
      {"password_check", 2400, [&](tavor32_reader* r) { return tavor32_password_check(r, password); }},
      {"lock_write", 2400, [](tavor32_reader* r) { return tavor32_lock_write(r, 0x00); }},
      {"card_image_read", 2400,
       [&](tavor32_reader* r) {
         // Exactly the image, with no room for the sum, unlike the buffer of the legacy function.
         // The two null pointers show that the remaining outputs may be left out.
         Bytes received(sim::kCardImageSize, kMarker);
         const int16_t result = tavor32_card_image_read(r, received.data(), nullptr, nullptr);
         // Compared inside EXPECT_TRUE, so that a failure does not print two buffers of 2048
         // bytes.
         EXPECT_TRUE(received == image);
         return result;
       }},
      {"ti_read", 2400,
       [](tavor32_reader* r) {
         uint8_t block[10] = {};
         uint8_t type = 0;
         const int16_t result = tavor32_ti_read(r, block, &type);
         EXPECT_EQ(type, 'R');
         return result;
       }},
      {"ti_read_checked", 2400,
       [](tavor32_reader* r) {
         uint8_t block[10] = {};
         return tavor32_ti_read_checked(r, block, 3);
       }},
      {"ti_crc", 2400,
       [](tavor32_reader* r) {
         // "123456789" is the customary check input for CRCs. The CRC-16 variant known as Kermit
         // gives 0x2189 for it, so the expected 89 21 also fixes the byte order: low byte first.
         const uint8_t data[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
         uint8_t crc[2] = {};
         const int16_t result = tavor32_ti_crc(r, data, sizeof data, crc);
         EXPECT_EQ(ToHex(Bytes(crc, crc + 2)), "8921");
         return result;
       }},
      {"ti_write", 2400,
       [](tavor32_reader* r) {
         const uint8_t block[10] = {0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40, 0x00, 0x00};
         uint8_t reply = 0;
         return tavor32_ti_write(r, block, &reply);
       }},
      {"em4100_read", 2400,
       [](tavor32_reader* r) {
         uint8_t code[4] = {};
         const int16_t result = tavor32_em4100_read(r, code);
         EXPECT_EQ(ToHex(Bytes(code, code + 4)), "12345678");
         return result;
       }},
      {"block_write", 2400, [&](tavor32_reader* r) { return tavor32_block_write(r, 5, four); }},
      {"block_read", 2400,
       [](tavor32_reader* r) {
         uint8_t block[4] = {};
         const int16_t result = tavor32_block_read(r, 5, block);
         EXPECT_EQ(ToHex(Bytes(block, block + 4)), "0a0b0c0d");
         return result;
       }},
      {"chip_disable", 2400, [](tavor32_reader* r) { return tavor32_chip_disable(r); }},
      {"mag_clear", 9600, [](tavor32_reader* r) { return tavor32_mag_clear(r); }},
      {"mag_read", 9600,
       [](tavor32_reader* r) {
         // The capacity passed is 3, just what the card holds, so this also covers a buffer filled
         // to its last byte; the fourth byte must stay untouched.
         uint8_t data[4];
         std::memset(data, kMarker, sizeof data);
         size_t length = 0;
         const int16_t result = tavor32_mag_read(r, data, 3, &length);
         EXPECT_EQ(ToHex(Bytes(data, data + 4)), ToHex(Bytes{'1', '2', '3', kMarker}));
         EXPECT_EQ(length, 3u);
         return result;
       }},
      {"mag_write", 9600,
       [](tavor32_reader* r) {
         const uint8_t data[2] = {'9', '8'};
         return tavor32_mag_write(r, data, sizeof data);
       }},
  };
  ReaderPtr reader;
  // No entry has rate 0, so the first one always opens the port.
  std::uint32_t baud = 0;
  for (const FaceCall& c : calls) {
    SCOPED_TRACE(c.name);
    if (c.baud != baud) {
      // Closes the old handle first. The assignment alone would run Open while COM1 is still held,
      // and Windows lets a serial port be opened only once at a time.
      reader.reset();
      reader = Open("COM1", c.baud);
      ASSERT_NE(reader, nullptr);
      baud = c.baud;
    }
    EXPECT_EQ(c.call(reader.get()), TAVOR32_OK);
    // A reader reply carries a status byte, 01 for success. The magnetic module's answers have
    // none, so the status stays at -1 on a handle used only for it.
    EXPECT_EQ(tavor32_last_status(reader.get()), c.baud == 2400 ? 1 : -1);
  }
  // TAVOR32_OK alone would not show that the right bytes went to the right place, so the simulator
  // is asked what it now holds.
  EXPECT_EQ(sim().Get("page 4"), "0a0b0c0d");
  EXPECT_EQ(sim().Get("eeprom 0x0102"), "5a");
  EXPECT_EQ(sim().Get("mag_data"), "3938");
}

TEST_F(HandleTest, RefusalKeepsTheStatusAndWritesNothing) {
  ReaderPtr reader = Open("COM1", 2400);
  ASSERT_NE(reader, nullptr);
  // With the chip taken away the reader still replies, but with a failure status. That makes it a
  // refusal rather than a communication error, and the status byte stays available from the
  // handle.
  sim().Set("at88_present 0");
  uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  EXPECT_EQ(tavor32_page_read(reader.get(), 1, page), TAVOR32_ERR_REFUSED);
  EXPECT_EQ(tavor32_last_status(reader.get()), sim::kStatusNoTag);
  EXPECT_EQ(ToHex(Bytes(page, page + 4)), ToHex(Bytes(4, kMarker)));
}

// Windows port names: "COMn" for any n up to 255 in any case, or a device
// path; nothing else, and never a fallback to another port.
TEST_F(HandleTest, OpenTakesWindowsPortNamesAndRefusesTheRest) {
  for (const char* name : {"COM1", "com1", "\\\\.\\COM1"}) {
    SCOPED_TRACE(name);
    // Lives for one round only, so the port is free again before the next spelling of the same
    // name is tried.
    ReaderPtr reader = Open(name, 2400);
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
  }
  ReaderPtr reader = Open("COM2", 9600);  // the second simulator
  EXPECT_EQ(tavor32_mag_clear(reader.get()), TAVOR32_OK);
  reader.reset();
  int not_a_reader = 0;
  // Among these, COM0 and COM256 lie just outside the range, COM01 has a leading zero and "COM1 "
  // a trailing space. COM3 is well formed but must fail too, not end up on one of the simulated
  // ports.
  for (const char* name : {"", "COM", "COM0", "COM01", "COM3", "COM256", "COM1 ", "/dev/ttyS0", "\\\\.\\"}) {
    SCOPED_TRACE(name);
    // Starts as a non-null pointer, which is never followed, so that the null found after the call
    // proves that a failed open clears it.
    auto* opened = reinterpret_cast<tavor32_reader*>(&not_a_reader);
    EXPECT_EQ(tavor32_open(name, 2400, &opened), TAVOR32_ERR_OPEN);
    EXPECT_EQ(opened, nullptr);
  }
  tavor32_reader* opened = nullptr;
  // Arguments that can never work, such as an unsupported rate or a null pointer, give the range
  // error. A name that cannot be opened, even an empty one, gives the open error.
  EXPECT_EQ(tavor32_open("COM1", 4800, &opened), TAVOR32_ERR_RANGE);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(tavor32_open(nullptr, 2400, &opened), TAVOR32_ERR_RANGE);
  EXPECT_EQ(tavor32_open("COM1", 2400, nullptr), TAVOR32_ERR_RANGE);
  // One beep for each of the three good spellings: the refused opens sent nothing to COM1, and the
  // magnetic clear went to the second simulator.
  EXPECT_TRUE(sim().Requests().size() == 3u);
  EXPECT_STREQ(tavor32_version_string(), "1.2.0");
  // One byte for each part of the version: 01, 02 and 00 stand for 1.2.0.
  EXPECT_EQ(tavor32_version(), 0x010200u);
}

// ---- a device that vanishes --------------------------------------------------

class GoneTest : public WineSimTest {};

TEST_F(GoneTest, VanishedDeviceIsGoneAtOnceThroughTheHandleFaceAndStaysGone) {
  ReaderPtr reader = Open("COM1", 2400);
  // Proves that the line worked before the device goes, so the errors below come from the hang-up.
  ASSERT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
  sim().HangUp();
  uint8_t page[4] = {kMarker, kMarker, kMarker, kMarker};
  // Repeated because the result must not change once the loss has been noticed. The time limit
  // covers the three calls of a round together, so none of them can sit out a reply wait of 1 s.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
    EXPECT_EQ(tavor32_page_read(reader.get(), 1, page), TAVOR32_ERR_GONE);
    EXPECT_EQ(tavor32_mag_clear(reader.get()), TAVOR32_ERR_GONE);
    EXPECT_LT(Since(start), kAtOnce);
  }
  EXPECT_EQ(ToHex(Bytes(page, page + 4)), ToHex(Bytes(4, kMarker)));
  // Closed and opened again, the reader finds the device back.
  reader.reset();
  // The device has to be back before the port is opened; the new handle starts without the old
  // one's gone state.
  sim().New();
  reader = Open("COM1", 2400);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

// The legacy names keep their results; only the time changes: a vanished
// device is a communication failure at once, never "no reply" after 1 s or
// "no answer" after 5 s.
TEST_F(GoneTest, VanishedDeviceIsACommunicationFailureAtOnceThroughTheLegacyNames) {
  struct LegacyCall {
    const char* name;
    std::function<int16_t()> call;
    int16_t result;
  };
  // Room for the largest output among these calls, a card image of 2048 bytes plus its sum.
  uint8_t buffer[2049];
  uint8_t count = kMarker;
  const std::vector<LegacyCall> calls = {
      {"AT88RF256_12_Beep", [] { return AT88RF256_12_Beep(1); }, TAVOR32_ERR_COMM},
      {"AT88RF256_12_ReadPage", [&] { return AT88RF256_12_ReadPage(buffer, 1); }, TAVOR32_ERR_COMM},
      {"AT88RF256_12_ReadDataCard", [&] { return AT88RF256_12_ReadDataCard(buffer); }, TAVOR32_ERR_COMM},
      // The ROM loop goes on through a failing line, as it always has.
      {"TI0034_ReadRom", [&] { return TI0034_ReadRom(buffer, 3); }, TAVOR32_ERR_EXHAUSTED},
      {"MG_CLE", [] { return MG_CLE(); }, TAVOR32_ERR_COMM},
      {"MG_CardRead", [&] { return MG_CardRead(buffer, &count); }, TAVOR32_ERR_COMM},
      {"MG_CardWrite", [&] { return MG_CardWrite(buffer, 4); }, TAVOR32_ERR_COMM},
  };
  // The legacy functions take no handle and work on whichever port was opened last. Both families
  // are therefore called after either way of opening, and the results must be the same.
  for (const bool magstripe : {false, true}) {
    SCOPED_TRACE(magstripe ? "opened for the magnetic-stripe module" : "opened for the reader");
    sim().New();
    if (magstripe) {
      OpenMagstripe();
    } else {
      OpenReader();
    }
    sim().HangUp();
    // Filled once and not between calls, so the check after the rounds covers all fourteen calls:
    // seven functions, two rounds.
    std::memset(buffer, kMarker, sizeof buffer);
    for (int round = 0; round < 2; ++round) {
      for (const LegacyCall& c : calls) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_LT(Since(start), kAtOnce);
      }
    }
    EXPECT_EQ(count, kMarker);
    EXPECT_EQ(std::count(buffer, buffer + sizeof buffer, kMarker), static_cast<long>(sizeof buffer));
    // Frees the port for the next pass, which opens it in the other way.
    AT88RF256_12_CloseCommPort();
  }
}

// A device that goes while a call waits for it ends the wait, through both
// faces, instead of being taken for a silent one.
TEST_F(GoneTest, DeviceThatVanishesDuringAMagneticWaitEndsTheWaitAtOnce) {
  struct Face {
    const char* name;
    std::function<int16_t()> call;
    int16_t result;
  };
  ReaderPtr reader;
  uint8_t data[60];
  size_t length = 0;
  uint8_t count = 0;
  const Face faces[] = {
      {"handle face", [&] { return tavor32_mag_read(reader.get(), data, sizeof data, &length); }, TAVOR32_ERR_GONE},
      {"legacy face", [&] { return MG_CardRead(data, &count); }, TAVOR32_ERR_COMM},
  };
  for (const Face& face : faces) {
    SCOPED_TRACE(face.name);
    sim().New();
    // The expected result also tells the faces apart: only the handle face reports a lost device
    // with a code of its own.
    if (face.result == TAVOR32_ERR_GONE) {
      reader = Open("COM1", 9600);
    } else {
      OpenMagstripe();
    }
    // The read gets no answer, so the call is still waiting when the device is taken away.
    sim().Script(sim::kMagRead, 1, FaultKind::kSilence);
    int16_t result = 0;
    Clock::time_point returned;
    // Runs the blocking call while this thread pulls the device. result and returned are read only
    // after join, so they need no lock.
    std::thread worker([&] {
      result = face.call();
      returned = Clock::now();
    });
    // A magnetic read sends a clear first and then the read itself, so the second request shows
    // that the call has reached the wait to be tested.
    ASSERT_TRUE(sim().WaitForRequests(2, milliseconds(3000)));
    std::this_thread::sleep_for(milliseconds(300));
    // Taken just before the hang-up, so the time measured covers only the end of the wait and not
    // the 300 ms before it.
    const Clock::time_point gone = Clock::now();
    sim().HangUp();
    worker.join();
    EXPECT_EQ(result, face.result);
    EXPECT_LT(returned - gone, kAtOnce);
    // Only one of the two was opened in this round. Closing both leaves the port free for the next
    // face, whichever it is.
    reader.reset();
    AT88RF256_12_CloseCommPort();
  }
}

TEST_F(GoneTest, DeviceThatVanishesPartWayThroughACardImageIsGone) {
  // The device goes after 300 bytes of the reply, well short of the 2050 that make up a whole one.
  sim().Script(sim::kCmdCardImage, 1, FaultKind::kHangUp, 300);
  ReaderPtr reader = Open("COM1", 2400);
  Bytes image(sim::kCardImageSize, kMarker);
  // At ten bits a byte, 300 bytes are 3000 bits, or 1.25 s at 2400 baud. The limit below adds only
  // the margin for noticing the loss.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(tavor32_card_image_read(reader.get(), image.data(), nullptr, nullptr), TAVOR32_ERR_GONE);
  // 300 bytes take 1.25 s on the line.
  EXPECT_LT(Since(start), milliseconds(1250) + kAtOnce);
  // Although 300 bytes had arrived, the caller's buffer is unchanged: a part of an image is not
  // handed over.
  EXPECT_EQ(image, Bytes(sim::kCardImageSize, kMarker));
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
}

}  // namespace
}  // namespace tavor32::wine
