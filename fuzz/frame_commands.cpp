// SPDX-License-Identifier: Apache-2.0
// Every command that talks to the tag reader in frames, over replies the
// fuzzer makes: served per receive (each with its own timing), or as one
// stream across all the exchanges of a case. A case is up to four calls, so
// that what one call leaves behind meets the next.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "checks.h"
#include "link/default_reader.h"
#include "link/link.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace tavor32::fuzz {

namespace {

namespace memport = tavor32::port::memory;

// Half the stall classes are 0, so many replies come without a pause. The start delays fall on
// both sides of the reply time-outs the commands use (1, 2 and 3 seconds): 1300 is beyond the
// first alone, 2500 beyond the first two. Header 0x2D has start class 5 and stall class 5, so it
// gives a 1300 ms delay and a 1500 ms stall.
constexpr TimingClasses kFrameTiming{
    {0, kWaitFails, kShortWrites, 0, 300, 1300, 2500, kEarly},
    {0, 0, 0, 0, 500, 1500, 2500, 3500},
};
// Input left over after this many replies is not read.
constexpr std::size_t kMaxChunks = 64;

// The reader as the protocol's command descriptions define it, over the
// line model.
class ReaderModel {
 public:
  // The line is held by reference and keeps its place between calls, so it must outlive this
  // model.
  explicit ReaderModel(LineModel& line) : line_(line) {}

  // The link as the open and close calls leave it.
  bool open = false;
  std::uint32_t baud = 0;

  // A closed link gives -6 and touches nothing; a device that is gone, or a write cut short, gives
  // -12.
  std::int16_t Send(const Bytes& payload) {
    if (!open) return -6;
    const Bytes frame = RequestFrame(payload);
    std::size_t kept = 0;
    if (!line_.Write(frame.size(), &kept)) return -12;
    // The bytes of a cut-off write did reach the wire, so they are recorded although the send
    // fails: of a 6-byte frame with 3 taken, those 3 go on the list and the result is -12. An
    // empty write is left out because CheckWrites compares non-empty ones.
    if (kept != 0) writes_.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
    return kept == frame.size() ? 1 : -12;
  }

  // The reply: the mapped reader status; `reply` receives the payload when
  // the status is 1. A reply shorter than the `needs` payload bytes the
  // command takes from it (status included) counts as a communication
  // failure.
  std::int16_t Receive(std::uint32_t timeout_s, std::size_t needs, Bytes* reply) {
    const FrameReceipt receipt = ReceiveFrame(line_, timeout_s * 1000);
    // A time-out or a bad frame (-2 or -12) is passed on before any status is looked at.
    if (receipt.result != 1) return receipt.result;
    // `stored` ends with the sum, which is not payload. With an empty payload the sum is its one
    // byte and is read as the status below; if it maps to 1, the length of 0 still makes the
    // result -12.
    const std::size_t length = receipt.stored.size() - 1;
    const std::int16_t mapped = MapStatus(receipt.stored[0]);
    // A reader error outranks a short reply: when 5 bytes are needed, status 3 alone gives -3,
    // while status 1 alone gives -12.
    if (mapped == 1 && length < needs) return -12;
    // Filled in whatever the status, sum included, so callers look at it only after a result of 1.
    if (reply != nullptr) *reply = receipt.stored;
    return mapped;
  }

  // A failed send returns before the receive, so the model then records no receive for this
  // exchange. The default `needs` of 1 asks for the status byte alone.
  std::int16_t Exchange(const Bytes& payload, std::uint32_t timeout_s, std::size_t needs = 1,
                        Bytes* reply = nullptr) {
    const std::int16_t sent = Send(payload);
    if (sent != 1) return sent;
    return Receive(timeout_s, needs, reply);
  }

  // An open of port `number` at `baud` that meets `fault`: 1, -8 or -11.
  std::int16_t Open(int number, std::uint32_t at_baud, memport::OpenFault fault) {
    // A number out of range is refused before the release, so a link that is open stays open.
    if (number < 1 || number > 4) return -8;
    open = false;  // a link that is open is released first
    // An absent port leaves the link closed and the line where it was, since Reopen is not
    // reached.
    if (fault == memport::OpenFault::kAbsent) return -11;
    open = true;  // from here on open, even when configuring it fails
    line_.Reopen();
    // The other faults strike after the port has opened: the call reports -11, yet the link counts
    // as open and later commands do send.
    if (fault != memport::OpenFault::kNone) return -11;
    baud = at_baud;
    return 1;
  }

  const std::vector<Bytes>& Writes() const { return writes_; }

 private:
  LineModel& line_;
  // What went on the wire, in order over the whole case; RunCase compares it once the last call is
  // done.
  std::vector<Bytes> writes_;
};

// Model of the page read with its double exchange: the page of the first
// reply, the result of the second.
std::int16_t ModelReadPage(ReaderModel& reader, std::uint8_t page, Bytes* out) {
  // Refused before anything is sent, so neither the line nor `out` changes.
  if (page > 7) return -8;
  // The page number goes in the high half of the second byte: page 3 gives 0x34.
  const Bytes request{0x02, static_cast<std::uint8_t>(page << 4 | 0x04)};
  Bytes reply;
  const std::int16_t first = reader.Exchange(request, 3, 5, &reply);
  if (first != 1) return first;
  // Stored before the second exchange, so `out` holds the page even when that exchange fails and
  // its error is returned. `out` must have room for four bytes.
  std::copy(reply.begin() + 1, reply.begin() + 5, out->begin());
  // Just the status of this reply counts; it may be shorter than the first, and any data in it is
  // dropped.
  return reader.Exchange(request, 3);
}

// Here `page` is the four data bytes and `number` the page, unlike in ModelReadPage, where `page`
// is the number.
std::int16_t ModelWritePage(ReaderModel& reader, const Bytes& page, std::uint8_t number) {
  // Page 7 can be read but not written, so the limit is one lower than for a read.
  if (number > 6) return -8;
  Bytes request{0x01, static_cast<std::uint8_t>(number << 4 | 0x08)};
  request.insert(request.end(), page.begin(), page.begin() + 4);
  std::int16_t result = 0;
  // Any failure is tried once more, a failed send included, so a case can show the same request
  // twice on the wire. Page 2 is sent as 0x28 both times.
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = reader.Exchange(request, 3);
    if (result == 1) return 1;
  }
  // The second attempt's error, whatever the first one was.
  return result;
}

// The twelve bytes needed are the status, the type and ten block bytes. On any other result than 1
// neither output is touched, and callers rely on that to expect their old content.
std::int16_t ModelTiRead(ReaderModel& reader, Bytes* block, std::uint8_t* type) {
  Bytes reply;
  const std::int16_t result = reader.Exchange({0x1F}, 2, 12, &reply);
  if (result != 1) return result;
  *type = reply[1];
  std::copy(reply.begin() + 2, reply.begin() + 12, block->begin());
  return 1;
}

std::int16_t ModelTiCrc(ReaderModel& reader, const Bytes& data, std::uint8_t count, std::uint8_t* first,
                        std::uint8_t* second) {
  // More than 16 bytes are refused with nothing sent; a count of 0 is allowed and sends just the
  // command and the count. `data` must hold at least `count` bytes.
  if (count > 16) return -8;
  Bytes request{0x20, count};
  request.insert(request.end(), data.begin(), data.begin() + count);
  Bytes reply;
  // Needs the status and the two result bytes, which are stored in the order they arrive.
  const std::int16_t result = reader.Exchange(request, 1, 3, &reply);
  if (result != 1) return result;
  *first = reply[1];
  *second = reply[2];
  return 1;
}

// What the version buffer must hold whenever the version exchange gives anything but 1.
constexpr std::array<std::uint8_t, 7> kNotConnected{0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};
// Compared with its terminating zero: 26 characters and the zero make the 27 bytes of the buffer
// in GivesTheLibraryVersion.
constexpr char kLibraryVersion[] = "V1.01 5/5/2002 (Tavor.dll)";

// The range follows from MapStatus: 0xFF gives -127, 0x81 gives -1, and both 0x00 and 0x80 give 0.
// The model's own -2, -6 and -12 lie inside it.
constexpr int kFrameLow = -127;  // the results of a frame command: 1, 0, and -1 to -127
constexpr int kFrameHigh = 1;

// Values 0 to 3 also mean no fault, so half of the byte values let the open succeed: 13 leaves 5
// and picks kQueueSizes, 10 leaves 2 and picks none.
memport::OpenFault OpenFaultOf(std::uint8_t byte) {
  switch (byte % 8) {
    case 4: return memport::OpenFault::kAbsent;
    case 5: return memport::OpenFault::kQueueSizes;
    case 6: return memport::OpenFault::kLoadSettings;
    case 7: return memport::OpenFault::kStoreSettings;
    default: return memport::OpenFault::kNone;
  }
}

// An open call with the port number and the fault it meets from `in`.
std::string RunOpen(const char* function, Input& in, ReaderModel& reader, std::uint32_t baud,
                    const std::function<int16_t(int16_t)>& open) {
  const auto port = static_cast<std::int16_t>(in.Byte() % 8 - 2);  // -2 to 5: a few out of range
  // Read even when the port is out of range, so the layout of the arguments does not depend on the
  // port.
  const memport::OpenFault fault = OpenFaultOf(in.Byte());
  // Set for kNone too, because the model takes this open to meet exactly `fault`, whatever an
  // earlier call of the case had set for the port.
  if (port >= 1 && port <= 4) memport::SetOpenFault(port, fault);
  const int got = open(port);
  const int want = reader.Open(port, baud, fault);
  std::string failure = Join({CheckResultSet(function, got, {1, -8, -11}), Compare(function, got, want)});
  // The link state is compared after failed opens as well, since some of them leave it open and
  // others closed.
  if (failure.empty() && memport::IsOpen() != reader.open) failure = std::string(function) + ": link left in the wrong state";
  // The speed is judged only after a successful open.
  if (failure.empty() && want == 1 && memport::Baud() != baud) failure = std::string(function) + ": wrong line speed";
  return failure;
}

std::string WritesAPage(const char* name, Input& in, ReaderModel& reader) {
  const Bytes page = in.Take(4);
  Bytes full = page;
  // Fills up with zeros when the case has run out of bytes, so the library can read four bytes in
  // any case.
  full.resize(4);
  const std::uint8_t number = in.Byte();
  GuardedBuffer buffer(full);
  const int got = AT88RF256_12_WritePage(buffer.Data(), number);
  return Join({CheckResultSet(name, got, {-8}, kFrameLow, kFrameHigh),
               Compare(name, got, ModelWritePage(reader, full, number)), buffer.Check("page", full)});
}

std::string ReadsAPage(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t number = in.Byte();
  // Both sides start from the same pattern and the model overwrites its copy, so a refused page or
  // a failed first exchange must leave the caller's buffer as it was.
  Bytes expected = Pattern(4, 0x40);
  GuardedBuffer buffer(expected);
  const int got = AT88RF256_12_ReadPage(buffer.Data(), number);
  // Has to run before the buffer is checked, because it puts the page into `expected`.
  const int want = ModelReadPage(reader, number, &expected);
  return Join({CheckResultSet(name, got, {-8}, kFrameLow, kFrameHigh), Compare(name, got, want),
               buffer.Check("page", expected)});
}

std::string WritesData(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t first = in.Byte();
  const std::uint8_t length = in.Byte();
  Bytes data = in.Take(length);
  data.resize(length);
  GuardedBuffer buffer(data);
  const int got = AT88RF256_12_WriteData(buffer.Data(), first, length);
  // Pages of four run bytes; a final partial page keeps at its other
  // positions what the page before had there, zero in a short run.
  int want = 1;
  // Kept from page to page on purpose. Data 1 to 6 goes out as 1 2 3 4 and then 5 6 3 4; data 1 2
  // alone goes out as 1 2 0 0.
  Bytes area(4, 0);
  std::uint8_t page = first;
  // The first failure ends the run, and the pages before it stay written: 12 bytes from page 5
  // write pages 5 and 6, then page 7 gives -8. A length of 0 sends nothing and gives 1.
  for (std::size_t k = 0; k < length && want == 1; k += 4) {
    for (std::size_t i = 0; i < 4 && k + i < length; ++i) area[i] = data[k + i];
    want = ModelWritePage(reader, area, page++);
  }
  return Join({CheckResultSet(name, got, {-8}, kFrameLow, kFrameHigh), Compare(name, got, want),
               buffer.Check("data", data)});
}

std::string ReadsData(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t first = in.Byte();
  const std::uint8_t length = in.Byte();
  // Whole pages are stored, so the buffer is the length rounded up to four: 5 needs 8 bytes, 8
  // needs 8, and 0 needs none.
  const std::size_t size = (length + 3u) / 4u * 4u;
  Bytes expected = Pattern(size, 0x80);
  GuardedBuffer buffer(expected);
  const int got = AT88RF256_12_ReadData(buffer.Data(), first, length);
  int want = 1;
  std::uint8_t page = first;
  for (std::size_t offset = 0; offset < length; offset += 4) {
    Bytes area(4);
    want = ModelReadPage(reader, page++, &area);
    // Leaves before the copy, so a page whose second exchange failed does not reach the caller
    // here, although ReadPage would have stored it. That page and the later ones keep their
    // pattern.
    if (want != 1) break;
    std::copy(area.begin(), area.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return Join({CheckResultSet(name, got, {-8}, kFrameLow, kFrameHigh), Compare(name, got, want),
               buffer.Check("data", expected)});
}

std::string ReadsTheRom(const char* name, Input& /*in*/, ReaderModel& reader) {
  GuardedBuffer buffer(Pattern(8, 0x21));
  const int got = AT88RF256_12_ReadRom(buffer.Data());
  // Starts at zero and not at the pattern: when no page arrives, all eight bytes of the caller's
  // buffer must be zero. The last four are zero in every case.
  Bytes page(4, 0);
  const int want = ModelReadPage(reader, 7, &page);
  Bytes expected = page;
  expected.resize(8, 0);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh), Compare(name, got, want),
               buffer.Check("rom", expected)});
}

std::string WritesTheLockByte(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t lock = in.Byte();
  const int got = AT88RF256_12_WriteLockByte(lock);
  // The top bit is always set in what is sent: a lock byte of 0x05 goes out as 0x85. There is one
  // attempt, unlike for a page write.
  const int want = reader.Exchange({0x03, 0x0C, static_cast<std::uint8_t>(lock | 0x80), 0x55, 0x55, 0x55}, 3);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want)});
}

std::string WritesTheConfiguration(const char* name, Input& in, ReaderModel& reader) {
  Bytes config = in.Take(3);
  config.resize(3);
  // The buffer is input to the call; its check shows that the library neither changed it nor wrote
  // around it.
  GuardedBuffer buffer(config);
  const int got = AT88RF256_12_WriteConfigurationBits(buffer.Data());
  const int want = reader.Exchange({0x04, 0x4C, 0x55, config[0], config[1], config[2]}, 3);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("config", config)});
}

std::string WritesThePassword(const char* name, Input& in, ReaderModel& reader) {
  Bytes password = in.Take(4);
  password.resize(4);
  GuardedBuffer buffer(password);
  const int got = AT88RF256_12_WritePassword(buffer.Data());
  const Bytes request{0x05, 0x1C, password[0], password[1], password[2], password[3]};
  int want = 0;
  // A bad or missing reply sends the request once more and the second result stands.
  // ModelWritePage differs in that it also repeats a failed send.
  for (int attempt = 0; attempt < 2; ++attempt) {
    want = reader.Send(request);
    if (want != 1) break;  // a failed send is not tried again
    want = reader.Receive(3, 1, nullptr);
    if (want == 1) break;
  }
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("password", password)});
}

std::string DisablesTheChip(const char* name, Input& /*in*/, ReaderModel& reader) {
  const int got = AT88RF256_12_DisableChip();
  // The exchange is modelled after the library call, whose result is already in `got`; the two
  // sides share no state, so each goes through the replies by itself.
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, reader.Exchange({0x06, 0x60}, 3))});
}

std::string ChecksThePassword(const char* name, Input& in, ReaderModel& reader) {
  Bytes password = in.Take(4);
  password.resize(4);
  GuardedBuffer buffer(password);
  const int got = AT88RF256_12_CheckPassword(buffer.Data());
  // Sent once, with no second attempt as in the password write.
  const int want = reader.Exchange({0x07, 0x70, password[0], password[1], password[2], password[3]}, 3);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("password", password)});
}

std::string WritesATiBlock(const char* name, Input& in, ReaderModel& reader) {
  Bytes block = in.Take(10);
  block.resize(10);
  GuardedBuffer input(block);
  Bytes reply_byte = Pattern(1, 0x99);
  GuardedBuffer output(reply_byte);
  const int got = TI0036_Write(input.Data(), output.Data());
  Bytes request{0x1E, 0xBB, 0xEB};
  request.insert(request.end(), block.begin(), block.end());
  request.insert(request.end(), {0x00, 0x03, 0x00});
  Bytes reply;
  // The reply must bring the status, one byte for the caller and the ten block bytes echoed.
  int want = reader.Exchange(request, 3, 12, &reply);
  if (want == 1) {
    // Stored before the echo is compared, so the caller gets this byte even when the result is -5.
    reply_byte[0] = reply[1];
    if (!std::equal(block.begin(), block.end(), reply.begin() + 2)) want = -5;
  }
  return Join({CheckResultSet(name, got, {-5}, kFrameLow, kFrameHigh),
               Compare(name, got, want), input.Check("block", block),
               output.Check("reply byte", reply_byte)});
}

std::string ReadsATiBlock(const char* name, Input& /*in*/, ReaderModel& reader) {
  Bytes block = Pattern(10, 0x31);
  // A start value that must still be there when the read fails.
  std::uint8_t type = 0x77;
  GuardedBuffer block_buffer(block);
  GuardedBuffer type_buffer({type});
  const int got = TI0036_Read(block_buffer.Data(), type_buffer.Data());
  const int want = ModelTiRead(reader, &block, &type);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh), Compare(name, got, want),
               block_buffer.Check("block", block), type_buffer.Check("type", {type})});
}

std::string WorksOutATiCrc(const char* name, Input& in, ReaderModel& reader) {
  // Not limited to the 16 the command accepts, so refusals are covered too. The buffer is exactly
  // `count` bytes, which puts the guard right behind the last one.
  const std::uint8_t count = in.Byte();
  Bytes data = in.Take(count);
  data.resize(count);
  GuardedBuffer data_buffer(data);
  std::uint8_t first = 0x12;
  std::uint8_t second = 0x34;
  GuardedBuffer first_buffer({first});
  GuardedBuffer second_buffer({second});
  const int got = TI0036_CalCRC16(data_buffer.Data(), count, first_buffer.Data(), second_buffer.Data());
  const int want = ModelTiCrc(reader, data, count, &first, &second);
  return Join({CheckResultSet(name, got, {-8}, kFrameLow, kFrameHigh),
               Compare(name, got, want), data_buffer.Check("data", data),
               first_buffer.Check("first", {first}), second_buffer.Check("second", {second})});
}

std::string ReadsATiRom(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t attempts = in.Byte();
  Bytes block = Pattern(10, 0x51);
  GuardedBuffer buffer(block);
  const int got = TI0034_ReadRom(buffer.Data(), attempts);
  // Stands when the attempts run out, and at once when `attempts` is 0, with nothing sent.
  int want = -3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::uint8_t type = 0;
    const std::int16_t read = ModelTiRead(reader, &block, &type);
    // A closed link ends the loop, while any other failed read uses up an attempt and goes on.
    if (read == -6) {
      want = -6;
      break;
    }
    if (read != 1) continue;
    if (type != 0x52) {
      want = -4;
      break;
    }
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    // The ten bytes go back to the reader for the calculation. A failure here, even a time-out,
    // ends the call with its own code and is not tried again.
    const std::int16_t crc = ModelTiCrc(reader, block, 10, &first, &second);
    if (crc != 1) {
      want = crc;
      break;
    }
    // Two zero bytes accept the block; anything else moves on to the next attempt. The block of
    // the last good read stays in the buffer even when the result is -3 or -4.
    if (first == 0 && second == 0) {
      want = 1;
      break;
    }
  }
  return Join({CheckResultSet(name, got, {-3, -4}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("block", block)});
}

std::string ReadsAnEmCode(const char* name, Input& /*in*/, ReaderModel& reader) {
  Bytes code = Pattern(4, 0x61);
  GuardedBuffer buffer(code);
  const int got = EM4100_ReadRom(buffer.Data());
  Bytes reply;
  // Needs the status and the four code bytes; on failure the buffer keeps its pattern.
  const int want = reader.Exchange({0x23}, 3, 5, &reply);
  if (want == 1) std::copy(reply.begin() + 1, reply.begin() + 5, code.begin());
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("code", code)});
}

std::string RunsCommand57(const char* name, Input& in, ReaderModel& reader) {
  std::uint32_t unused[4];
  // Built with the first byte highest: 1, 2, 3, 4 gives 0x01020304. The model ignores these four
  // values, so they must not affect the outcome.
  for (std::uint32_t& value : unused) {
    const Bytes four = in.Take(4);
    value = 0;
    for (const std::uint8_t byte : four) value = value << 8 | byte;
  }
  const std::uint8_t mode = in.Byte();
  const std::uint8_t block = in.Byte();
  Bytes data = in.Take(4);
  data.resize(4);
  GuardedBuffer buffer(data);
  const int got = Command57(unused[0], unused[1], unused[2], unused[3], mode, block, buffer.Data());
  // Stays for any mode but 2 and 3, with nothing sent and the data unchanged.
  int want = -9;
  if (mode == 2) {
    want = block > 7 ? -8 : reader.Exchange({0x24, block, data[0], data[1], data[2], data[3]}, 3);
    // Success is 0 for this call, so 1 must not come out and the range checked ends at 0. A reader
    // status of 0x80 also gives 0, and in mode 3 the data is then unchanged.
    if (want == 1) want = 0;
  } else if (mode == 3) {
    Bytes reply;
    want = block > 7 ? -8 : reader.Exchange({0x28, block}, 3, 5, &reply);
    if (want == 1) {
      std::copy(reply.begin() + 1, reply.begin() + 5, data.begin());
      want = 0;
    }
  }
  return Join({CheckResultSet(name, got, {}, kFrameLow, 0), Compare(name, got, want),
               buffer.Check("data", data)});
}

std::string Beeps(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t parameter = in.Byte();
  const int got = AT88RF256_12_Beep(parameter);
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, reader.Exchange({0x0B, parameter}, 1))});
}

std::string PowersOn(const char* name, Input& /*in*/, ReaderModel& reader) {
  const int got = AT88RF256_12_PowerOn();
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, reader.Exchange({0x0C}, 1))});
}

std::string PowersOff(const char* name, Input& /*in*/, ReaderModel& reader) {
  const int got = AT88RF256_12_PowerOff();
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, reader.Exchange({0x0D}, 1))});
}

std::string WritesAReaderByte(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t first = in.Byte();
  const std::uint8_t second = in.Byte();
  const std::uint8_t data = in.Byte();
  GuardedBuffer buffer({data});
  const int got = eeWriteByte(first, second, buffer.Data());
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, reader.Exchange({0x14, first, second, data}, 1)),
               buffer.Check("data", {data})});
}

std::string ReadsAReaderByte(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t first = in.Byte();
  const std::uint8_t second = in.Byte();
  Bytes data{0x5A};
  GuardedBuffer buffer(data);
  const int got = eeReadByte(first, second, buffer.Data());
  Bytes reply;
  // The second byte needed is the value read; without it a good status still counts as -12 and the
  // caller's byte stays 0x5A.
  const int want = reader.Exchange({0x15, first, second}, 1, 2, &reply);
  if (want == 1) data[0] = reply[1];
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh), Compare(name, got, want),
               buffer.Check("data", data)});
}

std::string AsksTheReaderVersion(const char* name, Input& /*in*/, ReaderModel& reader) {
  Bytes version = Pattern(7, 0x70);
  GuardedBuffer buffer(version);
  const int got = GetRfRwVersion_1(buffer.Data());
  Bytes reply;
  const int want = reader.Exchange({0x0A}, 1, 6, &reply);
  // Success stores five bytes and leaves the last two of the seven as they were. Any failure, a
  // closed link included, overwrites all seven.
  if (want == 1) {
    std::copy(reply.begin() + 1, reply.begin() + 6, version.begin());
  } else {
    std::copy(kNotConnected.begin(), kNotConnected.end(), version.begin());
  }
  return Join({CheckResultSet(name, got, {}, kFrameLow, kFrameHigh),
               Compare(name, got, want), buffer.Check("version", version)});
}

std::string ClosesThePort(const char* name, Input& /*in*/, ReaderModel& reader) {
  const int got = AT88RF256_12_CloseCommPort();
  // Closing succeeds whether or not the link was open.
  reader.open = false;
  return Join({CheckResultSet(name, got, {1}), Compare(name, got, 1)});
}

std::string ClosesTheMagPort(const char* name, Input& /*in*/, ReaderModel& reader) {
  const int got = MG_CloseCommPort();
  // Both families of calls share one link, so this also closes a port that
  // AT88RF256_12_OpenCommPort opened, and frame commands after it give -6.
  reader.open = false;
  return Join({CheckResultSet(name, got, {1}), Compare(name, got, 1)});
}

std::string ClosesTheDevice(const char* name, Input& in, ReaderModel& reader) {
  std::uint32_t unused = 0;
  for (const std::uint8_t byte : in.Take(4)) unused = unused << 8 | byte;
  // The argument takes no part in the expected result: the shared link is closed and 0 returned
  // for any value.
  const int got = CloseCommDev(unused);
  reader.open = false;
  return Join({CheckResultSet(name, got, {0}), Compare(name, got, 0)});
}

std::string OpensThePort(const char* name, Input& in, ReaderModel& reader) {
  return RunOpen(name, in, reader, 2400, AT88RF256_12_OpenCommPort);
}

std::string OpensTheMagPort(const char* name, Input& in, ReaderModel& reader) {
  // Differs from the tag reader's open in speed alone; frame commands that follow go over this
  // link.
  return RunOpen(name, in, reader, 9600, MG_OpenCommPort);
}

std::string InitialisesTheDevice(const char* name, Input& in, ReaderModel& reader) {
  const std::uint8_t index = in.Byte() % 8;  // 0 to 3 name COM1 to COM4
  const memport::OpenFault fault = OpenFaultOf(in.Byte());
  if (index < 4) memport::SetOpenFault(index + 1, fault);
  // Returns 0 whatever happens, so a failed open can be told only by the link state compared
  // below.
  const int got = InitCommDev(index);
  // An index of 4 to 7 opens nothing and leaves a link that is open alone.
  if (index < 4) reader.Open(index + 1, 2400, fault);
  std::string failure = Join({CheckResultSet(name, got, {0}), Compare(name, got, 0)});
  if (failure.empty() && memport::IsOpen() != reader.open) {
    failure = std::string(name) + ": link left in the wrong state";
  }
  return failure;
}

std::string GivesTheLibraryVersion(const char* name, Input& /*in*/, ReaderModel& /*reader*/) {
  // Exactly as long as the text with its zero, so one byte more would land in the guard.
  GuardedBuffer buffer(Pattern(27, 0x01));
  const int got = GetRfDllVersion_0(reinterpret_cast<char*>(buffer.Data()));
  return Join({CheckResultSet(name, got, {1}), Compare(name, got, 1),
               buffer.Check("text", Bytes(kLibraryVersion, kLibraryVersion + sizeof kLibraryVersion))});
}

// A call the fuzzer makes: the library function by name, and how its result,
// its buffers and the link it leaves are checked against the model (with
// arguments from the case's input).
struct Call {
  const char* name;
  // Returns an empty string when the call agrees with the model. It must also bring `reader` up to
  // date, or the calls after it would be judged against the wrong state.
  std::string (*check)(const char* name, Input& in, ReaderModel& reader);
};

// Indexed by the selector (modulo the count): the corpus was found in this
// order, so a new call goes at the end.
constexpr std::array<Call, 29> kCalls{{
    {.name = "WritePage", .check = WritesAPage},
    {.name = "ReadPage", .check = ReadsAPage},
    {.name = "WriteData", .check = WritesData},
    {.name = "ReadData", .check = ReadsData},
    {.name = "ReadRom", .check = ReadsTheRom},
    {.name = "WriteLockByte", .check = WritesTheLockByte},
    {.name = "WriteConfigurationBits", .check = WritesTheConfiguration},
    {.name = "WritePassword", .check = WritesThePassword},
    {.name = "DisableChip", .check = DisablesTheChip},
    {.name = "CheckPassword", .check = ChecksThePassword},
    {.name = "TI0036_Write", .check = WritesATiBlock},
    {.name = "TI0036_Read", .check = ReadsATiBlock},
    {.name = "TI0036_CalCRC16", .check = WorksOutATiCrc},
    {.name = "TI0034_ReadRom", .check = ReadsATiRom},
    {.name = "EM4100_ReadRom", .check = ReadsAnEmCode},
    {.name = "Command57", .check = RunsCommand57},
    {.name = "Beep", .check = Beeps},
    {.name = "PowerOn", .check = PowersOn},
    {.name = "PowerOff", .check = PowersOff},
    {.name = "eeWriteByte", .check = WritesAReaderByte},
    {.name = "eeReadByte", .check = ReadsAReaderByte},
    {.name = "GetRfRwVersion_1", .check = AsksTheReaderVersion},
    {.name = "GetRfDllVersion_0", .check = GivesTheLibraryVersion},
    {.name = "CloseCommPort", .check = ClosesThePort},
    {.name = "MG_CloseCommPort", .check = ClosesTheMagPort},
    {.name = "CloseCommDev", .check = ClosesTheDevice},
    {.name = "AT88RF256_12_OpenCommPort", .check = OpensThePort},
    {.name = "MG_OpenCommPort", .check = OpensTheMagPort},
    {.name = "InitCommDev", .check = InitialisesTheDevice},
}};

// Runs the call `selector` chooses, with arguments from `in`.
std::string RunCall(std::uint8_t selector, Input& in, ReaderModel& reader) {
  // Any selector is valid: 30 leaves 1 and runs ReadPage.
  const Call& call = kCalls[selector % kCalls.size()];
  return call.check(call.name, in, reader);
}

// The same replies go to the memory port and to the line model, then each planned call runs on
// both. The port must be reset and loaded before it is opened, and the model is built from the
// same chunks.
std::string RunCase(const std::uint8_t* data, std::size_t size, bool stream) {
  Input in(data, size);
  // Each call's arguments come right after its selector; the calls run after
  // the line is set up, so they are read into a plan first.
  const std::vector<CallPlan> plans = TakeCallPlans(in);

  std::vector<Chunk> chunks;
  if (stream) {
    // Bit 7 hangs up after the last byte and bit 6 repairs the sums; the other bits are not used.
    const std::uint8_t header = in.Byte();
    Chunk all;
    all.bytes = in.Rest();
    all.hang_up = (header & 0x80) != 0;
    // Random bytes would seldom carry a good sum, so this lets a case get past the frame check to
    // the commands' own handling of replies.
    if ((header & 0x40) != 0) FixFrameSums(all.bytes);
    all.stall_at = all.bytes.size();
    chunks.push_back(all);
  } else {
    while (!in.Empty() && chunks.size() < kMaxChunks) {
      bool fix_sum = false;
      Chunk chunk = ReadChunk(in, kFrameTiming, &fix_sum);
      if (fix_sum) FixFrameSums(chunk.bytes);
      chunks.push_back(chunk);
    }
  }

  memport::Reset();
  if (stream) {
    if (!memport::ServeStream(chunks[0].bytes.data(), chunks[0].bytes.size(), chunks[0].hang_up)) return {};
  } else if (!QueueChunks(chunks)) {
    return {};  // beyond the port's capacities: not a case
  }
  // What an earlier case left in the reply buffer does not reach this one.
  std::memset(tavor32::DefaultLink().reply, 0xEE, sizeof tavor32::DefaultLink().reply);

  // Declared before the open, so every return from here on closes the link.
  ClosesAtEnd closes;
  if (AT88RF256_12_OpenCommPort(1) != TAVOR32_OK) return "the memory port did not open";
  if (memport::Baud() != 2400) return "the reader's port is not at 2400 baud";

  LineModel line(chunks, stream);
  ReaderModel reader(line);
  // Set directly, not through Open: the line model is new and has nothing to reopen.
  reader.open = true;
  for (const CallPlan& plan : plans) {
    // Each call reads from its own bytes; one that asks for more gets zeros and not the next
    // call's arguments.
    Input arguments(plan.arguments.data(), plan.arguments.size());
    const std::string failure = RunCall(plan.selector, arguments, reader);
    // Stops at the first disagreement, as later calls would start from states that no longer
    // match.
    if (!failure.empty()) return failure;
  }
  // Wire bytes and receive timing are compared once for the whole case, so a failure here may come
  // from any of its calls.
  return Join({CheckWrites(reader.Writes()), CheckReceives(line)});
}

}  // namespace

std::string CheckFrameCommands(const std::uint8_t* data, std::size_t size) { return RunCase(data, size, false); }

std::string CheckFrameStream(const std::uint8_t* data, std::size_t size) { return RunCase(data, size, true); }

}  // namespace tavor32::fuzz
