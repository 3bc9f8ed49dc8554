// SPDX-License-Identifier: Apache-2.0
#include "trace_decode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "hex.h"
#include "protocol.h"

namespace tavor::trace {
namespace {

using tools::FormatHex;
using Bytes = std::span<const std::uint8_t>;

using namespace tavor32::sim;  // the protocol table the simulator answers from

constexpr std::size_t kCardReplyBytes = 1 + kCardImageSize + 1;  // start, image, sum
constexpr std::size_t kStrayChunk = 64;  // a flood without frames comes out in pieces of this size
// Format prints a unit of up to this many bytes whole and cuts a longer one to its first 16: 24
// bytes show in full, 25 show as 16 and a length.
constexpr std::size_t kShownBytes = 24;

// Adds modulo 256. Callers pass the payload without the start and length bytes: for 53 02 0B 05 10
// that is 0B 05, which gives 10, the last byte.
std::uint8_t Sum(Bytes bytes) {
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum);
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string HexAndText(Bytes bytes) {
  std::string out = FormatHex(bytes);
  if (tools::IsPrintable(bytes)) out += " " + tools::QuoteText(bytes);
  return out;
}

// True when `bytes` is a beginning of `prefix`, not the other way round, so a unit can be tested
// while it is still growing. Anything longer than the prefix fails; a caller that needs the whole
// sequence compares sizes as well.
template <std::size_t N>
bool StartsWith(Bytes bytes, const std::array<std::uint8_t, N>& prefix) {
  if (bytes.size() > N) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != prefix[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool EndsWith(Bytes bytes, const std::array<std::uint8_t, N>& suffix) {
  if (bytes.size() < N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (bytes[bytes.size() - N + i] != suffix[i]) return false;
  }
  return true;
}

// Payload bytes [from, from + count) as hex, or a note that the payload is short.
std::string Field(std::string_view name, Bytes payload, std::size_t from, std::size_t count, bool text = false) {
  // subspan does not check its range, so a short payload has to leave here.
  if (payload.size() < from + count) return std::string(name) + "=(missing)";
  Bytes field = payload.subspan(from, count);
  return std::string(name) + "=" + (text ? HexAndText(field) : FormatHex(field));
}

std::string Password(Bytes payload, std::size_t from, bool show) {
  if (payload.size() < from + 4) return "password=(missing)";
  return show ? Field("password", payload, from, 4) : "password=** ** ** **";
}

// The fields of a request, after its name.
std::string RequestFields(Bytes payload, bool show_passwords) {
  auto byte = [&](std::size_t i) { return i < payload.size() ? Hex2(payload[i]) : std::string("??"); };
  // A shift of 4 takes the page from the high half of the byte: 35 (hex) gives page=3, while op=
  // shows the whole byte.
  auto number = [&](std::size_t i, unsigned shift) {
    return i < payload.size() ? std::to_string(payload[i] >> shift) : std::string("?");
  };
  switch (payload[0]) {
    case kCmdWritePage:
      return " page=" + number(1, 4) + " op=" + byte(1) + " " + Field("data", payload, 2, 4);
    case kCmdReadPage:
      return " page=" + number(1, 4) + " op=" + byte(1);
    case kCmdWriteLock:
      return " lock=" + byte(2) + " fixed=" + byte(1) + " filler=" + byte(3);
    case kCmdWriteConfig:
      return " " + Field("config", payload, 3, 3) + " fixed=" + byte(1) + " filler=" + byte(2);
    case kCmdWritePassword:
    case kCmdCheckPassword:
      return " " + Password(payload, 2, show_passwords);
    case kCmdDisable:
      return " fixed=" + byte(1);
    case kCmdBeep:
      return " param=" + byte(1);
    case kCmdEepromWrite:
      return " location=" + byte(1) + " " + byte(2) + " data=" + byte(3);
    case kCmdEepromRead:
      return " location=" + byte(1) + " " + byte(2);
    case kCmdTiWrite:
      return " " + Field("block", payload, 3, 10) + " fixed=" + byte(1) + " " + byte(2) + "/" + byte(13) + " " +
             byte(14) + " " + byte(15);
    case kCmdTiCrc: {
      // The request carries its own data count. A count larger than the data that follows makes
      // Field say (missing) instead of showing a part.
      const std::size_t count = payload.size() > 1 ? payload[1] : 0;
      return " count=" + std::to_string(count) + " " + Field("data", payload, 2, count);
    }
    case kCmdBlockWrite:
      return " block=" + number(1, 0) + " " + Field("data", payload, 2, 4);
    case kCmdBlockRead:
      return " block=" + number(1, 0);
    default:
      return "";
  }
}

}  // namespace

std::string DescribeRequest(Bytes payload, bool show_passwords) {
  if (payload.empty()) return "empty request frame";
  const CommandInfo* command = FindCommand(payload[0]);
  if (command == nullptr) {
    return "command " + Hex2(payload[0]) + " payload=" + FormatHex(payload) + " (not a command of this reader)";
  }
  std::string text = command->name + RequestFields(payload, show_passwords);
  std::size_t expected = command->request_length;
  // Command byte, count byte, then the counted data: a count of 5 expects 7 bytes. Without a count
  // byte the expectation is 2, so a lone command byte is reported as too short.
  if (expected == kVariableLength) expected = (payload.size() > 1 ? payload[1] : 0) + std::size_t{2};
  if (payload.size() != expected) {
    text += " (payload " + std::to_string(payload.size()) + " bytes, expected " + std::to_string(expected) + ")";
  }
  return text;
}

// The payload does not name the command it answers, so the caller supplies it to pick the layout
// of the bytes after the status.
std::string DescribeReply(std::uint8_t command, Bytes payload) {
  if (payload.empty()) return "reply with no payload (no status byte)";
  const std::uint8_t status = payload[0];
  std::string text = "reply status=" + Hex2(status);
  // What a refusal becomes is the library face's business (-14 with the
  // status kept, or the legacy -(s & 0x7F)); the line shows the byte.
  if (status != kStatusOk) return text + " refused";
  text += " ok";
  switch (command) {
    case kCmdReadPage:
      return text + " " + Field("page", payload, 1, 4);
    case kCmdVersion:
      return text + " " + Field("version", payload, 1, 5, true);
    case kCmdEepromRead:
      return text + " " + Field("data", payload, 1, 1);
    case kCmdTiWrite:
      return text + " " + Field("byte", payload, 1, 1) + " " + Field("echo", payload, 2, 10);
    case kCmdTiRead:
      return text + " " + Field("type", payload, 1, 1, true) + " " + Field("block", payload, 2, 10);
    case kCmdTiCrc: {
      std::string crc = Field("crc", payload, 1, 2);
      if (payload.size() >= 3 && payload[1] == 0 && payload[2] == 0) crc += " (zero)";
      return text + " " + crc;
    }
    case kCmdEm4100Read:
      return text + " " + Field("code", payload, 1, 4);
    case kCmdBlockRead:
      return text + " " + Field("block", payload, 1, 4);
    default:
      return text;
  }
}

Decoder::Decoder(DecoderOptions options) : options_(options) {}

// An awaited reply does not count: a complete request leaves nothing pending by itself, although
// expect_ is set.
bool Decoder::Pending() const {
  return !host_.bytes.empty() || !device_.bytes.empty() || !host_stray_.bytes.empty() ||
         !device_stray_.bytes.empty() || in_mag_write_;
}

// Unit state stays in the members between calls, so a unit may be split over several of them. The
// two directions share expect_, so a request has to be fed before its reply.
std::vector<Event> Decoder::Feed(Direction direction, Bytes bytes, std::chrono::system_clock::time_point when) {
  std::vector<Event> out;
  for (std::uint8_t b : bytes) {
    if (direction == Direction::kToDevice) {
      FeedHost(b, when, out);
    } else {
      FeedDevice(b, when, out);
    }
  }
  return out;
}

// Clearing last_reply_expect_ ends the wait for a repeated reply: once a host unit has come out, a
// device byte is no longer matched against the reply before it.
void Decoder::EmitHost(std::string text, std::vector<Event>& out) {
  last_reply_expect_ = Expect::kNothing;
  Event event{Direction::kToDevice, host_.start, std::move(text), std::move(host_.bytes)};
  // A moved-from vector has no promised content, and FeedHost takes empty bytes as the sign that a
  // new unit begins.
  host_.bytes.clear();
  out.push_back(std::move(event));
}

// Callers set expect_ back to kNothing first, so the kind of this unit comes from unit_expect_,
// saved at its first byte. FeedDevice uses the kind and first byte kept here to recognize a
// repeat; an incomplete reply ended by Flush is remembered too.
void Decoder::EmitDevice(std::string text, std::vector<Event>& out) {
  last_reply_expect_ = unit_expect_;
  last_reply_first_ = device_.bytes.empty() ? 0 : device_.bytes[0];
  if (again_) text += " (sent again)";
  again_ = false;
  Event event{Direction::kFromDevice, device_.start, std::move(text), std::move(device_.bytes)};
  device_.bytes.clear();
  out.push_back(std::move(event));
}

// The run keeps the time of its first byte. 150 stray bytes in a row make two events of 64 and
// leave 22 waiting for the next unit or Flush.
void Decoder::AddStray(Side& stray, Direction direction, std::uint8_t byte,
                       std::chrono::system_clock::time_point when, std::vector<Event>& out) {
  if (stray.bytes.empty()) stray.start = when;
  stray.bytes.push_back(byte);
  if (stray.bytes.size() >= kStrayChunk) EmitStray(stray, direction, out);
}

void Decoder::EmitStray(Side& stray, Direction direction, std::vector<Event>& out) {
  if (stray.bytes.empty()) return;
  Event event{direction, stray.start, "", std::move(stray.bytes)};
  stray.bytes.clear();
  event.text = direction == Direction::kToDevice ? "bytes outside any request" : "bytes outside any reply";
  event.text += " (" + std::to_string(event.bytes.size()) + ")";
  out.push_back(std::move(event));
}

// FeedHost calls this when the frame is exactly its length byte plus 3 long, so the subtraction
// below cannot wrap; a length of 0 gives an empty payload. A bad sum is noted in the text, but the
// request still decides which reply is expected.
void Decoder::FinishRequestFrame(std::vector<Event>& out) {
  const Bytes frame(host_.bytes);
  const Bytes payload = frame.subspan(2, frame.size() - 3);
  std::string text = DescribeRequest(payload, options_.show_passwords);
  const std::uint8_t sum = Sum(payload);
  if (sum != frame.back()) text += " (bad sum " + Hex2(frame.back()) + ", should be " + Hex2(sum) + ")";
  // Moving the vector hands over its storage, so `payload` now views event.bytes and can still be
  // read below.
  Event event{Direction::kToDevice, host_.start, std::move(text), std::move(host_.bytes)};
  host_.bytes.clear();
  if (!payload.empty() && (payload[0] == kCmdWritePassword || payload[0] == kCmdCheckPassword) && payload.size() >= 6 &&
      !options_.show_passwords) {
    event.masked = true;
    // Start, length, command and one more byte come before the password, so it lies at 4 to 7 in
    // the frame, and the sum of a six-byte payload at 8.
    event.mask_offset = 4;
    event.mask_length = 5;  // the sum too: it would give away the sum of the password bytes
  }
  // This path does not go through EmitHost, so it has to end the wait for a repeat itself.
  last_reply_expect_ = Expect::kNothing;
  last_command_ = payload.empty() ? 0 : payload[0];
  // The card image has no length byte and is read by its fixed size; after any other command, even
  // an unknown one, a frame is expected.
  expect_ = last_command_ == kCmdCardImage ? Expect::kCardImage : Expect::kFrameReply;
  out.push_back(std::move(event));
}

// last_command_ stays set afterwards, so a repeat of this reply is read with the same layout.
void Decoder::FinishReplyFrame(std::vector<Event>& out) {
  const Bytes frame(device_.bytes);
  const Bytes payload = frame.subspan(2, frame.size() - 3);
  std::string text = DescribeReply(last_command_, payload);
  const std::uint8_t sum = Sum(payload);
  if (sum != frame.back()) text += " (bad sum " + Hex2(frame.back()) + ", should be " + Hex2(sum) + ")";
  if (payload.size() > kMaxReplyPayload) {
    text += " (length " + std::to_string(payload.size()) + " is over " + std::to_string(kMaxReplyPayload) + ")";
  }
  expect_ = Expect::kNothing;
  EmitDevice(std::move(text), out);
}

void Decoder::FeedHost(std::uint8_t byte, std::chrono::system_clock::time_point when, std::vector<Event>& out) {
  auto& unit = host_.bytes;
  if (unit.empty()) {
    if (byte != kFrameStart && byte != kEscape) {
      AddStray(host_stray_, Direction::kToDevice, byte, when, out);
      return;
    }
    EmitStray(host_stray_, Direction::kToDevice, out);
    host_.start = when;
  }
  unit.push_back(byte);

  if (in_mag_write_) {
    // The trailer is looked for before the length limit, so a write with the full kMagMaxWriteData
    // bytes still ends normally on its last byte. One byte more without a trailer gives up and
    // leaves expect_ as it was.
    if (EndsWith(Bytes(unit), kMagWriteTrailer)) {
      // The unit holds the header too: it was kept to show the whole write.
      const Bytes data = Bytes(unit).subspan(kMagWriteHeader.size(),
                                             unit.size() - kMagWriteHeader.size() - kMagWriteTrailer.size());
      in_mag_write_ = false;
      expect_ = Expect::kMagWriteAnswer;
      EmitHost("mag-write count=" + std::to_string(data.size()) + (data.empty() ? "" : " data=" + HexAndText(data)),
               out);
    } else if (unit.size() > kMagWriteHeader.size() + kMagMaxWriteData + kMagWriteTrailer.size()) {
      in_mag_write_ = false;
      EmitHost("mag-write header and " + std::to_string(unit.size() - kMagWriteHeader.size()) +
                   " bytes without a write trailer",
               out);
    }
    return;
  }

  const Bytes seen(unit);
  if (seen[0] == kFrameStart) {
    // Start, length and sum make the 3: a length of 2 ends the frame at 5 bytes, the largest
    // length, 255, at 258.
    if (seen.size() >= 2 && seen.size() == std::size_t{seen[1]} + 3) FinishRequestFrame(out);
    return;
  }
  // A module sequence: the bytes so far must begin one of the three.
  if (seen.size() == kMagClearSequence.size() && StartsWith(seen, kMagClearSequence)) {
    EmitHost("mag-clear", out);
    return;
  }
  if (seen.size() == kMagReadCommand.size() && StartsWith(seen, kMagReadCommand)) {
    expect_ = Expect::kMagReadAnswer;
    EmitHost("mag-read", out);
    return;
  }
  if (seen.size() == kMagWriteHeader.size() && StartsWith(seen, kMagWriteHeader)) {
    in_mag_write_ = true;
    return;
  }
  if (StartsWith(seen, kMagClearSequence) || StartsWith(seen, kMagReadCommand) || StartsWith(seen, kMagWriteHeader)) return;
  // No known sequence: the bytes before the last are stray, and the last may
  // begin the next unit.
  std::vector<std::uint8_t> bytes = std::move(unit);
  // `unit` refers to host_.bytes, so it must be empty before the last byte is fed again. That byte
  // is then judged as a first byte: an 'S' that breaks off a module sequence opens a request
  // frame.
  unit.clear();
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) AddStray(host_stray_, Direction::kToDevice, bytes[i], host_.start, out);
  FeedHost(bytes.back(), when, out);
}

// Reads one device byte by the layout in expect_, which the last request set. A finished or
// rejected answer puts it back to kNothing, and later bytes are stray until a new request or a
// repeat.
void Decoder::FeedDevice(std::uint8_t byte, std::chrono::system_clock::time_point when, std::vector<Event>& out) {
  auto& unit = device_.bytes;
  if (unit.empty()) {
    // A repeat is recognized by its first byte alone, and only while nothing is expected, so the
    // answer to a new request takes precedence.
    if (expect_ == Expect::kNothing && last_reply_expect_ != Expect::kNothing && byte == last_reply_first_) {
      expect_ = last_reply_expect_;
      again_ = true;
    }
    // Before a frame reply the host skips everything up to the first 'S';
    // with no request outstanding every byte is unexpected.
    if (expect_ == Expect::kNothing || (expect_ == Expect::kFrameReply && byte != kFrameStart)) {
      AddStray(device_stray_, Direction::kFromDevice, byte, when, out);
      return;
    }
    EmitStray(device_stray_, Direction::kFromDevice, out);
    device_.start = when;
    unit_expect_ = expect_;
  }
  unit.push_back(byte);
  const Bytes seen(unit);

  switch (expect_) {
    case Expect::kNothing:
      return;

    case Expect::kFrameReply:
      if (seen.size() >= 2 && seen.size() == std::size_t{seen[1]} + 3) FinishReplyFrame(out);
      return;

    case Expect::kCardImage:
      // Leading bytes are not skipped here as they are before a frame reply: a wrong first byte
      // ends the unit at once, and the bytes after it are not collected as an image.
      if (seen[0] != kFrameStart) {
        expect_ = Expect::kNothing;
        EmitDevice("card-image reply starts with " + Hex2(seen[0]) + ", not 'S' (53)", out);
        return;
      }
      if (seen.size() == kCardReplyBytes) {
        const Bytes image = seen.subspan(1, kCardImageSize);
        const std::uint8_t sum = Sum(image);
        std::string text = "card-image " + std::to_string(kCardImageSize) + " bytes sum=" + Hex2(seen.back());
        text += sum == seen.back() ? " ok" : " wrong (should be " + Hex2(sum) + ")";
        expect_ = Expect::kNothing;
        EmitDevice(std::move(text), out);
      }
      return;

    case Expect::kMagReadAnswer: {
      // Within the head each byte is checked as it comes, so a wrong head is reported at its first
      // wrong byte.
      if (seen.size() <= kMagReadHead.size()) {
        if (!StartsWith(seen, kMagReadHead)) {
          expect_ = Expect::kNothing;
          EmitDevice("mag-read answer with a wrong head (should be 1B 73)", out);
        }
        return;
      }
      const auto mark = std::find(unit.begin() + kMagReadHead.size(), unit.end(), kMagEndMark);
      const std::size_t count = static_cast<std::size_t>(mark - unit.begin()) - kMagReadHead.size();
      if (mark == unit.end()) {
        // With no mark found, count covers everything after the head. A full kMagCapacity bytes
        // may still be followed by the mark; one more ends the wait.
        if (count > kMagCapacity) {
          expect_ = Expect::kNothing;
          EmitDevice("mag-read answer: " + std::to_string(count) + " bytes without the end mark '?'", out);
        }
        return;
      }
      const std::size_t after = unit.size() - static_cast<std::size_t>(mark - unit.begin()) - 1;
      // Waits for the tail and one final byte. For 1B 73, three data bytes, '?' and five more
      // bytes, the mark is at 5, count is 3 and after is 11 - 5 - 1 = 5, so the answer is
      // complete.
      if (after < kMagReadTail.size() + 1) return;
      const Bytes data = seen.subspan(kMagReadHead.size(), count);
      const Bytes tail = seen.subspan(kMagReadHead.size() + count + 1, kMagReadTail.size());
      std::string text = "mag-read answer count=" + std::to_string(count);
      if (count != 0) text += " data=" + HexAndText(data);
      if (!StartsWith(tail, kMagReadTail)) {
        text += " wrong tail " + FormatHex(tail) + " (should be 1C 1B 54 72)";
      } else if (seen.back() != kMagFinalOk) {
        text += " final byte " + Hex2(seen.back()) + ", not 'p' (70)";
      } else {
        text += " ok";
      }
      expect_ = Expect::kNothing;
      EmitDevice(std::move(text), out);
      return;
    }

    case Expect::kMagWriteAnswer:
      // The fixed part is checked byte by byte; the one byte after it decides between ok and an
      // error.
      if (seen.size() <= kMagWriteAnswer.size()) {
        if (!StartsWith(seen, kMagWriteAnswer)) {
          expect_ = Expect::kNothing;
          EmitDevice("mag-write answer wrong (should be 1B 54 72 70)", out);
        }
        return;
      }
      expect_ = Expect::kNothing;
      EmitDevice(seen.back() == kMagFinalOk ? "mag-write answer ok"
                                          : "mag-write answer final byte " + Hex2(seen.back()) + ", not 'p' (70)",
                 out);
      return;
  }
}

// Host units come out before device units, whatever their times. A reply of which no byte has come
// stays expected, so a late one is still decoded.
std::vector<Event> Decoder::Flush() {
  std::vector<Event> out;
  EmitStray(host_stray_, Direction::kToDevice, out);
  if (!host_.bytes.empty()) {
    // Worked out before in_mag_write_ is cleared and EmitHost takes the bytes.
    const bool mag = in_mag_write_ || host_.bytes[0] == kEscape;
    in_mag_write_ = false;
    EmitHost(std::string(mag ? "incomplete module sequence" : "incomplete request frame") + " (" +
                 std::to_string(host_.bytes.size()) + " bytes)",
             out);
  }
  EmitStray(device_stray_, Direction::kFromDevice, out);
  if (!device_.bytes.empty()) {
    expect_ = Expect::kNothing;
    EmitDevice("incomplete reply (" + std::to_string(device_.bytes.size()) + " bytes)", out);
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  const auto time = std::chrono::system_clock::to_time_t(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&time, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return stamp;
}

std::string Format(const Event& event) {
  std::string raw;
  const std::size_t shown = event.bytes.size() <= kShownBytes ? event.bytes.size() : 16;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) raw += ' ';
    // With offset 4 and length 5 this hides bytes 4 to 8. The hiding happens in the printed line;
    // event.bytes keeps the real values.
    const bool hidden = event.masked && i >= event.mask_offset && i < event.mask_offset + event.mask_length;
    raw += hidden ? std::string("**") : Hex2(event.bytes[i]);
  }
  if (shown < event.bytes.size()) raw += " ... (" + std::to_string(event.bytes.size()) + " bytes)";

  return FormatTime(event.start) + (event.direction == Direction::kToDevice ? " -> " : " <- ") + event.text + "  [" +
         raw + "]";
}

}  // namespace tavor::trace
