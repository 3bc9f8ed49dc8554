// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <numeric>

#include "console.h"
#include "hex.h"
#include "text.h"

namespace tavor::commands {

namespace {

using tools::ParseHex;
using tools::ParseNumber;

// The library's limits, as its header names them.
constexpr unsigned kLastWritablePage = TAVOR32_LAST_WRITABLE_PAGE;
// The highest page that can be read. The limit for writes, kLastWritablePage, is lower, so read
// and write commands check against different constants. The messages and help texts below spell
// out 6, 7, 28 and 32 as plain text, so a change to these limits has to be carried into those
// strings by hand.
constexpr unsigned kLastPage = TAVOR32_LAST_PAGE;
constexpr std::size_t kPageBytes = TAVOR32_PAGE_BYTES;
constexpr unsigned kLastBlock = TAVOR32_LAST_BLOCK;
constexpr std::size_t kBlockBytes = TAVOR32_BLOCK_BYTES;
constexpr std::size_t kVersionBytes = TAVOR32_READER_VERSION_BYTES;
// The ROM page is as long as any other page, so its buffer takes the page size.
constexpr std::size_t kRomBytes = TAVOR32_PAGE_BYTES;
constexpr std::size_t kTiBlockBytes = TAVOR32_TI_BLOCK_BYTES;
constexpr std::size_t kConfigBytes = TAVOR32_CONFIG_BYTES;
constexpr std::size_t kPasswordBytes = TAVOR32_PASSWORD_BYTES;
constexpr std::size_t kEm4100Bytes = TAVOR32_EM4100_CODE_BYTES;
constexpr std::size_t kMaxCrcBytes = TAVOR32_TI_CRC_MAX_BYTES;
constexpr std::size_t kCardImageBytes = TAVOR32_CARD_IMAGE_BYTES;
// A card holds what one read answer carries: up to 59 data bytes, ended by
// the end mark '?', which so can never be part of the data.
constexpr std::size_t kMagCapacity = TAVOR32_MAG_READ_MAX_BYTES;
constexpr std::uint8_t kMagEndMark = '?';
// Used only to build the answer of Lock. The value handed to the library does not have this bit
// added here.
constexpr std::uint8_t kLockBit7 = 0x80;
// The upper limit that lets a checked number be cast to std::uint8_t without losing bits.
constexpr unsigned kMaxByte = 255;

// ---------------------------------------------------------------------------
// Argument checks, the same whatever the source
// ---------------------------------------------------------------------------

std::string Required(std::optional<std::string> value, const std::string& missing) {
  // Only an absent value is refused here. An empty string counts as present and goes on to the
  // number or hex parser.
  if (!value) throw UsageError{"missing " + missing};
  return *value;
}

// Takes the next value from the source, parses it, then checks its range. With WordArguments the
// key is ignored and the value is simply the next word, so the order in which a command calls this
// is the order of its arguments on the command line.
unsigned long Number(ArgumentSource& args, std::string_view key, const std::string& what, unsigned long low,
                     unsigned long high, const std::string& missing, const std::string& note = "") {
  const std::string text = Required(args.Value(key), missing);
  const auto value = ParseNumber(text);
  if (!value) throw UsageError{what + " must be a number (decimal, or hex with 0x), not '" + text + "'"};
  // Both ends are allowed. The message repeats the text as typed, and the note sits between the
  // range and that text: page 7 for a page write gives "page number must be 0 to 6 (page 7 is the
  // ROM page, read only), not 7".
  if (*value < low || *value > high) {
    throw UsageError{what + " must be " + std::to_string(low) + " to " + std::to_string(high) + note + ", not " +
                     text};
  }
  return *value;
}

std::uint8_t Byte(ArgumentSource& args, std::string_view key, const std::string& what, const std::string& missing) {
  // The range check has already limited the number to 0 to 255, so the cast keeps its value: 255
  // stays 255, and 256 has thrown before it could wrap to 0.
  return std::uint8_t(Number(args, key, what, 0, kMaxByte, missing));
}

// A secret's text never goes into a message: it would end up on a screen,
// in a log or in a JSON answer.
Bytes CheckedHex(const std::string& text, const std::string& what, std::size_t low, std::size_t high,
                 bool secret = false) {
  // ParseHex describes its failure in this string. It reaches the user only for values that are
  // not secret; a secret gets the fixed message instead.
  std::string error;
  const auto bytes = ParseHex(text, error);
  if (!bytes && secret) throw UsageError{what + " is not hex (digits 0-9, A-F; the value is not shown)"};
  if (!bytes) throw UsageError{what + ": " + error};
  // The length is checked after parsing, so it counts bytes and not digits. With low and high both
  // 4 the message says "exactly 4"; with 1 and 28 it says "1 to 28". This message is used for
  // secrets too, since it gives the byte count but none of the content.
  if (bytes->size() < low || bytes->size() > high) {
    const std::string wanted = low == high ? "exactly " + std::to_string(low)
                                           : std::to_string(low) + " to " + std::to_string(high);
    throw UsageError{what + " must be " + wanted + " bytes of hex, got " + std::to_string(bytes->size())};
  }
  return *bytes;
}

// With WordArguments, Hex takes all the words that are left, so a command must read its other
// arguments before it calls this. The secret flag is passed on twice: to the source, which may
// then read the value from standard input, and to CheckedHex, which keeps the text out of its
// messages.
Bytes HexBytes(ArgumentSource& args, std::string_view key, const std::string& what, std::size_t low,
               std::size_t high, const std::string& missing, bool secret = false) {
  return CheckedHex(Required(args.Hex(key, secret), missing), what, low, high, secret);
}

// The library call, timed: the result's status, call text and duration.
Result Timed(std::string call, const Call& on, const std::function<std::int16_t()>& function) {
  // The function runs before Timed returns. That is why the commands can pass lambdas that capture
  // their local buffers by reference and use those buffers right afterwards.
  Result result;
  result.call = std::move(call);
  // A steady clock cannot jump when the system time is set, so the duration is never negative.
  // Only the function itself lies between the two readings.
  const auto started = std::chrono::steady_clock::now();
  result.status = function();
  result.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Most commands look at this flag before adding fields, so that a buffer the library may not
  // have filled is not shown as data.
  result.ok = result.status == TAVOR32_OK;
  // The reader's own status is fetched only when the reader refused the command, and directly
  // after the call, before anything else uses the reader. For other outcomes reader_status keeps
  // its initial value.
  if (result.status == TAVOR32_ERR_REFUSED) result.reader_status = tavor32_last_status(on.reader);
  return result;
}

// Braces make the bytes look like a C array in the call text, for example {…} around the output of
// FormatHex.
std::string Hex(const Bytes& bytes) { return "{" + tools::FormatHex(bytes) + "}"; }

std::string N(unsigned long value) { return std::to_string(value); }

// ---------------------------------------------------------------------------
// The commands
// ---------------------------------------------------------------------------

Operation NoArguments(ArgumentSource& args, std::string call, std::int16_t(TAVOR32_CALL* function)(tavor32_reader*)) {
  // Surplus arguments are refused while parsing, so a mistyped command fails before its operation
  // can run. The commands below keep the same order: read the arguments, call End, then return the
  // operation.
  args.End();
  // The outer lambda copies the text and the function pointer because it runs after this function
  // has returned. The inner one may capture by reference, since Timed calls it at once.
  return [call, function](const Call& on) { return Timed(call, on, [&] { return function(on.reader); }); };
}

Operation Version(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    // The legacy text too, which programs built on the 33 names show.
    char legacy[27] = {};
    // Only GetRfDllVersion_0 is timed; tavor32_version_string is called afterwards, when its field
    // is added. Both fields are added whatever the status is. The buffer starts out zeroed, so it
    // is a terminated string even if the call writes nothing to it.
    Result result = Timed("tavor32_version_string(), GetRfDllVersion_0(text)", on,
                          [&] { return GetRfDllVersion_0(legacy); });
    result.Text("version", tavor32_version_string());
    result.Text("legacy_text", legacy);
    return result;
  };
}

Operation ReaderVersion(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    // The buffer has the size the library's header gives, and its address is handed over as a bare
    // pointer with no length. The size must therefore stay tied to the library's constant.
    Bytes version(kVersionBytes);
    Result result = Timed("tavor32_reader_version(r, version)", on,
                          [&] { return tavor32_reader_version(on.reader, version.data()); });
    if (result.ok) result.Data("version", version, true);
    return result;
  };
}

Operation Beep(ArgumentSource& args) {
  const std::uint8_t parameter = Byte(args, "parameter", "beep parameter", "beep parameter N");
  args.End();
  return [parameter](const Call& on) {
    Result result = Timed("tavor32_beep(r, " + N(parameter) + ")", on,
                          [&] { return tavor32_beep(on.reader, parameter); });
    // The field repeats the parameter that was sent; it is not something the reader reported.
    if (result.ok) result.Number("parameter", parameter);
    return result;
  };
}

Operation EeRead(ArgumentSource& args) {
  // The two reads must stay in this order. WordArguments ignores the keys, so "ee read 1 2" gives
  // first = 1 and second = 2 only because first is read first.
  const std::uint8_t first = Byte(args, "location1", "location byte A", "first location byte A");
  const std::uint8_t second = Byte(args, "location2", "location byte B", "second location byte B");
  args.End();
  return [first, second](const Call& on) {
    // A local of the operation, not of the parser, so each run starts from 0. The inner lambda
    // passes its address to the library, and it outlives that call.
    std::uint8_t value = 0;
    Result result = Timed("tavor32_eeprom_read(r, " + N(first) + ", " + N(second) + ", &value)", on,
                          [&] { return tavor32_eeprom_read(on.reader, first, second, &value); });
    if (result.ok) {
      result.Data("location", Bytes{first, second});
      result.Data("data", Bytes{value});
    }
    return result;
  };
}

Operation EeWrite(ArgumentSource& args) {
  const std::uint8_t first = Byte(args, "location1", "location byte A", "first location byte A");
  const std::uint8_t second = Byte(args, "location2", "location byte B", "second location byte B");
  // Read last because it is the third word of "ee write A B BYTE".
  const std::uint8_t value = Byte(args, "value", "data byte", "data BYTE");
  args.End();
  return [first, second, value](const Call& on) {
    Result result = Timed("tavor32_eeprom_write(r, " + N(first) + ", " + N(second) + ", " + N(value) + ")", on,
                          [&] { return tavor32_eeprom_write(on.reader, first, second, value); });
    // On success the answer holds the location and the byte that was requested. The cell is not
    // read back here.
    if (result.ok) {
      result.Data("location", Bytes{first, second});
      result.Data("data", Bytes{value});
    }
    return result;
  };
}

Operation PageRead(ArgumentSource& args) {
  // Page 7 is accepted here, unlike in PageWrite. The limit is far below 256, so the cast loses
  // nothing.
  const auto page = std::uint8_t(Number(args, "page", "page number", 0, kLastPage, "page number P"));
  args.End();
  return [page](const Call& on) {
    Bytes data(kPageBytes);
    Result result = Timed("tavor32_page_read(r, " + N(page) + ", page)", on,
                          [&] { return tavor32_page_read(on.reader, page, data.data()); });
    if (result.ok) {
      result.Number("page", page);
      result.Data("data", data, true);
    }
    return result;
  };
}

Operation PageWrite(ArgumentSource& args) {
  const auto page = std::uint8_t(Number(args, "page", "page number", 0, kLastWritablePage, "page number P",
                                        " (page 7 is the ROM page, read only)"));
  // Must come after the page number, because with WordArguments it takes the rest of the line. Low
  // and high are equal, so a short page is refused and not padded.
  const Bytes data = HexBytes(args, "data", "page data", kPageBytes, kPageBytes, "page data HEX");
  args.End();
  // The page and its bytes are copied into the operation, which runs after the parser's locals are
  // gone.
  return [page, data](const Call& on) {
    Result result = Timed("tavor32_page_write(r, " + N(page) + ", " + Hex(data) + ")", on,
                          [&] { return tavor32_page_write(on.reader, page, data.data()); });
    if (result.ok) {
      result.Number("page", page);
      result.Data("data", data);
    }
    return result;
  };
}

Operation DataRead(ArgumentSource& args) {
  const auto first = unsigned(Number(args, "first_page", "first page", 0, kLastPage, "first page P"));
  // The bytes from the first page to the end of page 7: page 0 gives (7 + 1 - 0) * 4 = 32, page 6
  // gives 8 and page 7 gives 4. The subtraction is unsigned, so it relies on the range check
  // above; a first page of 9 would wrap to a huge number.
  const std::size_t room = (kLastPage + 1 - first) * kPageBytes;
  // The upper limit depends on the first page, so that page has to be read and checked before the
  // length. A length of 0 is refused. For page 6, a length of 9 fails with a note that pages 6 to
  // 7 hold 8 bytes.
  const auto length = std::size_t(Number(args, "length", "length", 1, room, "length LEN",
                                         " (pages " + N(first) + " to 7 hold " + N(room) + " bytes)"));
  args.End();
  return [first, length](const Call& on) {
    // Sized to the requested length, which need not be a multiple of the page size. The same
    // length is passed to the library along with the pointer.
    Bytes data(length);
    Result result = Timed("tavor32_data_read(r, " + N(first) + ", data, " + N(length) + ")", on,
                          [&] { return tavor32_data_read(on.reader, std::uint8_t(first), data.data(), length); });
    if (result.ok) {
      result.Number("first_page", first);
      result.Number("length", long(length));
      result.Data("data", data, true);
    }
    return result;
  };
}

Operation DataWrite(ArgumentSource& args) {
  const auto first = unsigned(Number(args, "first_page", "first page", 0, kLastWritablePage, "first page P",
                                     " (page 7 is the ROM page, read only)"));
  // As in DataRead, but ending at page 6: page 0 gives (6 + 1 - 0) * 4 = 28, page 5 gives 8 and
  // page 6 gives 4. The check on the first page keeps the unsigned subtraction from wrapping.
  const std::size_t room = (kLastWritablePage + 1 - first) * kPageBytes;
  // The length may be anything from 1 byte up to the room left and need not fill its last page: 6
  // bytes from page 2 cover page 2 and half of page 3.
  const Bytes data = HexBytes(args, "data", "data from page " + N(first) + " (pages " + N(first) + " to 6)", 1,
                              room, "data HEX");
  args.End();
  return [first, data](const Call& on) {
    Result result = Timed("tavor32_data_write(r, " + N(first) + ", " + Hex(data) + ", " + N(data.size()) + ")", on,
                          [&] { return tavor32_data_write(on.reader, std::uint8_t(first), data.data(), data.size()); });
    // Added before the status is looked at, so a failed write still says where it started. That
    // matters because pages ahead of the failing one may already have been changed. The data
    // itself is added only on success.
    result.Number("first_page", first);
    if (result.ok) result.Data("data", data);
    return result;
  };
}

Operation Rom(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    Bytes rom(kRomBytes);
    Result result = Timed("tavor32_rom_read(r, rom)", on, [&] { return tavor32_rom_read(on.reader, rom.data()); });
    if (result.ok) result.Data("rom", rom, true);
    return result;
  };
}

Operation Lock(ArgumentSource& args) {
  const std::uint8_t value = Byte(args, "lock", "lock value", "lock value V");
  args.End();
  return [value](const Call& on) {
    Result result = Timed("tavor32_lock_write(r, " + N(value) + ")", on,
                          [&] { return tavor32_lock_write(on.reader, value); });
    // The answer shows the lock byte with bit 7 set, while the call text shows the value as given:
    // for 5 the call reads tavor32_lock_write(r, 5) and the field holds 0x85. The OR yields an
    // int, so the cast is needed to put it in a braced list of bytes.
    if (result.ok) result.Data("lock", Bytes{std::uint8_t(value | kLockBit7)});
    return result;
  };
}

Operation Config(ArgumentSource& args) {
  // Equal limits mean that exactly 3 bytes are accepted, which is what the library reads through
  // the bare pointer below.
  const Bytes config = HexBytes(args, "config", "configuration", kConfigBytes, kConfigBytes, "configuration HEX");
  args.End();
  return [config](const Call& on) {
    Result result = Timed("tavor32_config_write(r, " + Hex(config) + ")", on,
                          [&] { return tavor32_config_write(on.reader, config.data()); });
    if (result.ok) result.Data("config", config);
    return result;
  };
}

Operation Password(ArgumentSource& args, bool check) {
  // The last argument marks the value as secret. That lets "-" stand for reading it from standard
  // input, and it keeps the text out of the hex error message.
  const Bytes password = HexBytes(args, "password", "password", kPasswordBytes, kPasswordBytes,
                                  "password HEX (or - to read it from standard input)", true);
  args.End();
  return [password, check](const Call& on) {
    // The call is shown without the password: traces end up in logs.
    Result result = Timed(std::string(check ? "tavor32_password_check" : "tavor32_password_write") +
                              "(r, {** ** ** **})",
                          on, [&] {
                            // Both functions take the same arguments, so one flag is enough to
                            // choose between presenting the password and writing a new one. The
                            // call text above picks its name by the same flag.
                            return check ? tavor32_password_check(on.reader, password.data())
                                         : tavor32_password_write(on.reader, password.data());
                          });
    // Added for a check on failure as well as on success. It is false for every status other than
    // TAVOR32_OK, so the status is needed to tell a refused password from, say, a failed transfer.
    // A password write adds no fields at all.
    if (check) result.Bool("accepted", result.ok);
    return result;
  };
}

Operation Image(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    Bytes image(kCardImageBytes);
    // Connects the library's C callback to the std::function in the call. A static member function
    // has a plain address and can carry the calling convention the library expects; the
    // std::function itself travels through the user pointer. The cast in Tell must name exactly
    // the type of on.progress, since a void pointer carries no type to check.
    struct Progress {
      static void TAVOR32_CALL Tell(void* user, std::uint32_t done, std::uint32_t total) {
        (*static_cast<const std::function<void(std::uint32_t, std::uint32_t)>*>(user))(done, total);
      }
    };
    // Calling an empty std::function throws std::bad_function_call. When no progress function is
    // set, the library therefore gets a null callback and a null user pointer.
    const bool tell = static_cast<bool>(on.progress);
    Result result = Timed("tavor32_card_image_read(r, image, progress)", on, [&] {
      // The const_cast is there only because the C interface takes a plain void pointer; Tell
      // casts it back to const and does not change the object. The pointer is valid for the whole
      // read, as the call object outlives Timed.
      return tavor32_card_image_read(on.reader, image.data(), tell ? Progress::Tell : nullptr,
                                     tell ? const_cast<void*>(static_cast<const void*>(&on.progress)) : nullptr);
    });
    // The sum adds all the image bytes as unsigned and keeps the low 8 bits: 2048 bytes of 0x01
    // add up to 0x800, which gives a sum byte of 0x00.
    if (result.ok) {
      // The library has checked the image against the reply's sum byte, which so is this.
      result.Data("sum", Bytes{std::uint8_t(std::accumulate(image.begin(), image.end(), 0u))});
      result.Data("image", image);
    }
    return result;
  };
}

Operation TiRead(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    Bytes block(kTiBlockBytes);
    // The type byte comes back through its own pointer, apart from the 10-byte block, and is
    // reported as a separate field.
    std::uint8_t type = 0;
    Result result = Timed("tavor32_ti_read(r, block, &type)", on,
                          [&] { return tavor32_ti_read(on.reader, block.data(), &type); });
    if (result.ok) {
      result.Data("block", block);
      result.Data("type", Bytes{type}, true);
    }
    return result;
  };
}

Operation TiWrite(ArgumentSource& args) {
  const Bytes block = HexBytes(args, "block", "TI block", kTiBlockBytes, kTiBlockBytes, "block HEX");
  args.End();
  return [block](const Call& on) {
    std::uint8_t reply = 0;
    Result result = Timed("tavor32_ti_write(r, " + Hex(block) + ", &reply)", on,
                          [&] { return tavor32_ti_write(on.reader, block.data(), &reply); });
    // A reply that does not match the block ends in TAVOR32_ERR_MISMATCH, for which the command
    // table holds a hint. In that case neither the block nor the reply byte is put in the result.
    if (result.ok) {
      result.Data("block", block);
      result.Data("reply_byte", Bytes{reply});
    }
    return result;
  };
}

Operation TiCrc(ArgumentSource& args) {
  // The lower limit is 0, so empty data passes the length check and is sent with length 0. The
  // argument itself must still be there: with no word left, WordArguments returns nothing and the
  // command stops with "missing data HEX".
  const Bytes data = HexBytes(args, "data", "CRC data", 0, kMaxCrcBytes, "data HEX");
  args.End();
  return [data](const Call& on) {
    // A CRC-16 takes two bytes. They are shown in the order the library stores them, without being
    // combined into one number.
    Bytes crc(2);
    Result result = Timed("tavor32_ti_crc(r, " + Hex(data) + ", " + N(data.size()) + ", crc)", on,
                          [&] { return tavor32_ti_crc(on.reader, data.data(), data.size(), crc.data()); });
    if (result.ok) result.Data("crc", crc);
    return result;
  };
}

Operation TiRom(ArgumentSource& args) {
  // Starts at 1, since 0 attempts would ask for no read at all, and ends at 255 because the count
  // is passed as one byte.
  const auto attempts = std::uint8_t(Number(args, "attempts", "ATTEMPTS", 1, kMaxByte, "number of ATTEMPTS"));
  args.End();
  return [attempts](const Call& on) {
    Bytes block(kTiBlockBytes);
    // The repeated reads happen inside this one library call, so the measured time covers all the
    // attempts together. If none succeeds, the status is TAVOR32_ERR_EXHAUSTED and no block is
    // reported.
    Result result = Timed("tavor32_ti_read_checked(r, block, " + N(attempts) + ")", on,
                          [&] { return tavor32_ti_read_checked(on.reader, block.data(), attempts); });
    if (result.ok) result.Data("block", block);
    return result;
  };
}

Operation Em4100(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    Bytes code(kEm4100Bytes);
    Result result = Timed("tavor32_em4100_read(r, code)", on,
                          [&] { return tavor32_em4100_read(on.reader, code.data()); });
    if (result.ok) result.Data("code", code);
    return result;
  };
}

Operation BlockRead(ArgumentSource& args) {
  // Blocks have their own limit and size constants, separate from those of the pages, even though
  // both are numbered 0 to 7 and hold 4 bytes.
  const auto block = std::uint8_t(Number(args, "block", "block number", 0, kLastBlock, "block number N"));
  args.End();
  return [block](const Call& on) {
    Bytes data(kBlockBytes);
    Result result = Timed("tavor32_block_read(r, " + N(block) + ", data)", on,
                          [&] { return tavor32_block_read(on.reader, block, data.data()); });
    if (result.ok) {
      result.Number("block", block);
      result.Data("data", data, true);
    }
    return result;
  };
}

Operation BlockWrite(ArgumentSource& args) {
  const auto block = std::uint8_t(Number(args, "block", "block number", 0, kLastBlock, "block number N"));
  // Read after the block number, because the hex takes all the remaining words.
  const Bytes data = HexBytes(args, "data", "block data", kBlockBytes, kBlockBytes, "block data HEX");
  args.End();
  return [block, data](const Call& on) {
    Result result = Timed("tavor32_block_write(r, " + N(block) + ", " + Hex(data) + ")", on,
                          [&] { return tavor32_block_write(on.reader, block, data.data()); });
    if (result.ok) {
      result.Number("block", block);
      result.Data("data", data);
    }
    return result;
  };
}

Operation MagRead(ArgumentSource& args) {
  args.End();
  return [](const Call& on) {
    // Starts at full capacity so that the library has room for the longest answer; that capacity
    // is passed along, and the real length comes back through the pointer.
    Bytes data(kMagCapacity);
    std::size_t length = 0;
    Result result = Timed("tavor32_mag_read(r, data, " + N(data.size()) + ", &length)", on,
                          [&] { return tavor32_mag_read(on.reader, data.data(), data.size(), &length); });
    if (result.ok) {
      // Cuts the buffer down to the bytes received: after a read of 5 bytes it shrinks from 59 to
      // 5, and the unused zeros do not appear in the answer. It is done only on success, when the
      // length is meaningful.
      data.resize(length);
      result.Number("count", long(length));
      result.Data("data", data, true);
    }
    return result;
  };
}

Operation MagWrite(ArgumentSource& args) {
  Bytes data;
  // The switch has to be tried first. Otherwise "--hex" would itself be taken as the text to
  // write.
  if (args.Switch("hex")) {
    data = HexBytes(args, "hex", "magnetic card data", 0, kMagCapacity, "data HEX after --hex");
  } else {
    // Hex is used here for plain text because it joins the remaining words with single spaces: the
    // words AB and 12 become the 5 bytes of "AB 12". The text is not parsed as hex, and as it is
    // not marked secret, a lone "-" is written as that character.
    const std::string text = Required(args.Hex("text", false), "TEXT to write (or --hex HEX)");
    data.assign(text.begin(), text.end());
    // The limit counts bytes, not characters, so a character that takes two bytes in UTF-8 uses up
    // two of the 59. The hex branch needs no such test, as HexBytes has already checked its
    // length.
    if (data.size() > kMagCapacity) {
      throw UsageError{"magnetic card data must be at most " + N(kMagCapacity) + " bytes, got " + N(data.size())};
    }
  }
  args.End();
  // Placed after both branches so that it catches a '?' in the text as well as 3F given in hex. It
  // throws while parsing, so nothing has been sent to the module yet.
  if (std::find(data.begin(), data.end(), kMagEndMark) != data.end()) {
    throw UsageError{"magnetic card data cannot hold '?' (0x3F): it ends the data of every read"};
  }
  return [data](const Call& on) {
    Result result = Timed("tavor32_mag_write(r, " + Hex(data) + ", " + N(data.size()) + ")", on,
                          [&] { return tavor32_mag_write(on.reader, data.data(), data.size()); });
    if (result.ok) {
      result.Number("count", long(data.size()));
      result.Data("data", data, true);
    }
    return result;
  };
}

Operation MagClear(ArgumentSource& args) { return NoArguments(args, "tavor32_mag_clear(r)", tavor32_mag_clear); }

// Builds the command table. Designated initializers must follow the order in which Command
// declares its members, so a new entry has to keep that order; members left out take their
// defaults.
std::vector<Command> MakeCommands() {
  const std::string mag_limits = "up to " + N(kMagCapacity) + " bytes, no '?'";
  // The parse function turns arguments into an operation, and text is the function that goes with
  // the command's result. Two-word names contain exactly one space, which FindCommand relies on.
  // The hints pair a status with an explanation, so they belong to the statuses that the command's
  // library call can return.
  return {
      {.name = "version",
       .summary = "show the library's version and its legacy version text",
       .details = "Touches no port.",
       .parse = Version,
       .text = text::Version},
      {.name = "reader-version",
       .summary = "show the reader's 5-byte version",
       .family = Family::kFrame,
       .parse = ReaderVersion,
       .text = text::ReaderVersion},
      {.name = "beep",
       .synopsis = "N",
       .summary = "make the reader beep",
       .details = "N (0 to 255) is sent to the reader unchanged.",
       .family = Family::kFrame,
       .parse = Beep,
       .text = text::Beep},
      {.name = "power on",
       .summary = "send the reader its power-on command",
       .family = Family::kFrame,
       .parse = [](ArgumentSource& a) { return NoArguments(a, "tavor32_power_on(r)", tavor32_power_on); },
       .text = text::PowerOn},
      {.name = "power off",
       .summary = "send the reader its power-off command",
       .family = Family::kFrame,
       .parse = [](ArgumentSource& a) { return NoArguments(a, "tavor32_power_off(r)", tavor32_power_off); },
       .text = text::PowerOff},
      {.name = "ee read",
       .synopsis = "A B",
       .summary = "read one byte of the reader's EEPROM",
       .details = "A and B (0 to 255 each) are the two location bytes, sent in this order.",
       .family = Family::kFrame,
       .parse = EeRead,
       .text = text::EeRead},
      {.name = "ee write",
       .synopsis = "A B BYTE",
       .summary = "write one byte of the reader's EEPROM",
       .details = "A and B (0 to 255 each) are the two location bytes, BYTE (0 to 255) the data.",
       .family = Family::kFrame,
       .parse = EeWrite,
       .text = text::EeWrite},
      {.name = "page read",
       .synopsis = "P",
       .summary = "read one 4-byte page of the AT88RF256-12 tag",
       .details = "P is 0 to 7 (7 is the ROM page).",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = PageRead,
       .text = text::PageRead},
      {.name = "page write",
       .synopsis = "P HEX",
       .summary = "write one 4-byte page of the AT88RF256-12 tag",
       .details = "P is 0 to 6; HEX is exactly 4 bytes. A failed write is tried once more.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = PageWrite,
       .text = text::PageWrite},
      {.name = "data read",
       .synopsis = "P LEN",
       .summary = "read LEN bytes from consecutive pages from page P",
       .details = "P is 0 to 7; LEN is 1 to the bytes left up to page 7 (32 from page 0).",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = DataRead,
       .text = text::DataRead},
      {.name = "data write",
       .synopsis = "P HEX",
       .summary = "write HEX over consecutive pages from page P",
       .details = "P is 0 to 6; HEX is 1 to the bytes left up to page 6 (28 from page 0). A last page that the data "
                  "does not fill is read first and keeps its other bytes. The pages before a failing one stay "
                  "written.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = DataWrite,
       .text = text::DataWrite,
       .failure_note = "the pages before the failing one stay written"},
      {.name = "rom",
       .summary = "read the tag's ROM page (page 7)",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = Rom,
       .text = text::Rom},
      {.name = "lock",
       .synopsis = "V",
       .summary = "write the tag's lock byte",
       .details = "V is 0 to 255; the library always sends it with bit 7 set. Locking a real tag may not be undoable.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = Lock,
       .text = text::Lock},
      {.name = "config",
       .synopsis = "HEX",
       .summary = "write the tag's 3 configuration bytes",
       .details = "HEX is exactly 3 bytes.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = Config,
       .text = text::Config},
      {.name = "password write",
       .synopsis = "HEX|-",
       .summary = "write the tag's 4-byte password",
       .details = "HEX is exactly 4 bytes; give - to read them from standard input, which keeps them out of the "
                  "process list and the shell history. A failed reply is tried once more.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = [](ArgumentSource& a) { return Password(a, false); },
       .text = text::PasswordWrite},
      {.name = "password check",
       .synopsis = "HEX|-",
       .summary = "present a 4-byte password to the tag",
       .details = "HEX is exactly 4 bytes, or - to read them from standard input.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = [](ArgumentSource& a) { return Password(a, true); },
       .text = text::PasswordCheck},
      {.name = "disable",
       .summary = "send the tag its chip-disable command",
       .details = "Disabling a real tag may not be undoable.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = [](ArgumentSource& a) { return NoArguments(a, "tavor32_chip_disable(r)", tavor32_chip_disable); },
       .text = text::Disable},
      {.name = "image",
       .synopsis = "[-o FILE]",
       .summary = "read the reader's 2048-byte card image",
       .details = "About 8.6 s at 2400 baud; on a terminal a progress line shows on standard error. Without -o the "
                  "image is shown as a hex dump; with -o FILE the 2048 bytes are written to FILE: a regular file is "
                  "replaced only after a good read, a terminal, pipe or character device (-o - for standard output) "
                  "is written directly.",
       .family = Family::kFrame,
       .returns_image = true,
       .parse = Image,
       .text = text::Image},
      {.name = "ti read",
       .summary = "read the TI transponder's 10-byte block and type byte",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = TiRead,
       .text = text::TiRead},
      {.name = "ti write",
       .synopsis = "HEX",
       .summary = "write a 10-byte block to the TI transponder",
       .details = "HEX is exactly 10 bytes; the write counts only if the reader echoes them.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = TiWrite,
       .text = text::TiWrite,
       .hints = {{TAVOR32_ERR_MISMATCH, "the reader's echo differs from the block written: the write did not take"}}},
      {.name = "ti crc",
       .synopsis = "HEX",
       .summary = "have the reader compute its CRC-16 over up to 16 bytes",
       .details = "HEX is 0 to 16 bytes.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = TiCrc,
       .text = text::TiCrc},
      {.name = "ti rom",
       .synopsis = "ATTEMPTS",
       .summary = "read the TI block until the reader's CRC-16 over it comes out zero",
       .details = "ATTEMPTS is 1 to 255.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = TiRom,
       .text = text::TiRom,
       .hints = {{TAVOR32_ERR_EXHAUSTED, "no read whose CRC-16 came out zero"}}},
      {.name = "em4100",
       .summary = "read the 4-byte code of the EM4100 tag",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = Em4100,
       .text = text::Em4100},
      {.name = "block read",
       .synopsis = "N",
       .summary = "read 4-byte block N (0 to 7)",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = BlockRead,
       .text = text::BlockRead},
      {.name = "block write",
       .synopsis = "N HEX",
       .summary = "write 4-byte block N (0 to 7)",
       .details = "HEX is exactly 4 bytes.",
       .family = Family::kFrame,
       .talks_to_tag = true,
       .parse = BlockWrite,
       .text = text::BlockWrite},
      {.name = "mag clear",
       .summary = "send the magnetic-stripe module its clear sequence",
       .details = "Opens the port at 9600 baud.",
       .family = Family::kMag,
       .talks_to_tag = true,
       .parse = MagClear,
       .text = text::MagClear},
      {.name = "mag read",
       .summary = "read the magnetic card (swipe it within 5 s)",
       .details = "Opens the port at 9600 baud; shows up to 59 data bytes.",
       .family = Family::kMag,
       .talks_to_tag = true,
       .parse = MagRead,
       .text = text::MagRead,
       .hints = {{TAVOR32_ERR_EXHAUSTED, "60 bytes came from the module without the end mark '?'"}}},
      {.name = "mag write",
       .synopsis = "TEXT|--hex HEX",
       .summary = "write the magnetic card (" + mag_limits + "; swipe it within 5 s)",
       .details = "Opens the port at 9600 baud. TEXT is written as its bytes; --hex HEX gives the bytes in hex. A "
                  "card holds what one read returns: up to 59 bytes, ended by the end mark '?', which so cannot be "
                  "part of the data.",
       .family = Family::kMag,
       .talks_to_tag = true,
       .parse = MagWrite,
       .text = text::MagWrite},
  };
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> WordArguments::Value(std::string_view) {
  // The key is ignored because words have only a position. Each successful call uses up one word,
  // so asking twice gives two different words.
  if (next_ >= words_.size()) return std::nullopt;
  return words_[next_++];
}

std::optional<std::string> WordArguments::Hex(std::string_view, bool secret) {
  if (next_ >= words_.size()) return std::nullopt;
  // The "-" counts as a request for standard input only if the value is secret and it is the last
  // word. In "- 11" it is joined with the rest and treated as hex text.
  if (secret && words_[next_] == "-" && next_ + 1 == words_.size()) {
    ++next_;
    // A read_secret function, if one is set, takes the place of the console prompt.
    return read_secret ? read_secret() : tools::ReadSecretLine("password (hex; not shown): ");
  }
  std::string joined;
  // Joins all the remaining words with single spaces, so hex typed in groups arrives as one text:
  // 11 and 22 become "11 22". The loop leaves next_ at the end, so a later call to End finds
  // nothing left over.
  for (; next_ < words_.size(); ++next_) joined += (joined.empty() ? "" : " ") + words_[next_];
  return joined;
}

bool WordArguments::Switch(std::string_view key) {
  // Looks only at the next word and uses it up only if it matches. A switch placed after other
  // words is not found here.
  if (next_ < words_.size() && words_[next_] == "--" + std::string(key)) {
    ++next_;
    return true;
  }
  return false;
}

void WordArguments::End() {
  // Names just the first leftover word, even if there are more.
  if (next_ < words_.size()) throw UsageError{"unexpected argument '" + words_[next_] + "'"};
}

const Field* Result::Find(std::string_view key) const {
  // A linear search that returns the first match. The functions that add fields do not check for
  // duplicates, so a second field with the same key would be stored but not found here. The
  // pointer leads into the vector and may become invalid once another field is added.
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

void Result::Number(std::string key, long value) {
  // Like the other adders below, this sets the kind and the one value member that goes with it.
  // Whoever reads a field must look at its kind first. Fields stay in the order in which the
  // commands add them.
  Field field;
  field.key = std::move(key);
  field.kind = Field::Kind::kNumber;
  field.number = value;
  fields.push_back(std::move(field));
}

void Result::Bool(std::string key, bool value) {
  Field field;
  field.key = std::move(key);
  field.kind = Field::Kind::kBool;
  field.flag = value;
  fields.push_back(std::move(field));
}

void Result::Text(std::string key, std::string value) {
  Field field;
  field.key = std::move(key);
  field.kind = Field::Kind::kText;
  field.text = std::move(value);
  fields.push_back(std::move(field));
}

void Result::Data(std::string key, Bytes bytes, bool may_be_text) {
  Field field;
  field.key = std::move(key);
  field.kind = Field::Kind::kBytes;
  field.bytes = std::move(bytes);
  // Recorded with the bytes as a mark for whoever shows them; the bytes are stored unchanged
  // either way.
  field.may_be_text = may_be_text;
  fields.push_back(std::move(field));
}

const std::vector<Command>& Commands() {
  // Built on the first call and then kept until the program ends, so references to the table and
  // pointers to its entries stay valid. C++ guarantees that the initialization runs once even if
  // several threads arrive together.
  static const std::vector<Command> kCommands = MakeCommands();
  return kCommands;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& command : Commands()) {
    // The whole name must match: "ee" does not find "ee read", so the caller has to join the words
    // with one space before asking. An unknown name gives a null pointer, which the caller must
    // check.
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace tavor::commands
