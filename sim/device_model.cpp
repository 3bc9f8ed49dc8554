// SPDX-License-Identifier: Apache-2.0
// The reader as a state machine over request bytes: frame and module
// sequence parsing, the command table, and the faults a test scripts.
#include "device_model.h"

#include <algorithm>
#include <numeric>

namespace tavor32::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Page operation byte: page number in the upper four bits, operation below.
constexpr std::uint8_t kPageOpWrite = 0x08;
// The operation sits in the low four bits, so 0x34 reads page 3 and 0x38 writes it.
constexpr std::uint8_t kPageOpRead = 0x04;
// Also the highest page number: page 7 can be read, a write to it gets kStatusReadOnly, and pages
// 8 to 15 are bad requests.
constexpr std::uint8_t kRomPage = 7;
constexpr std::uint8_t kLastBlock = 7;
constexpr std::uint8_t kUnsetEeprom = 0xFF;

// Fixed bytes after the command code (and fillers) of the tag commands.
constexpr std::uint8_t kLockMarker = 0x0C;
constexpr std::uint8_t kConfigMarker = 0x4C;
constexpr std::uint8_t kPasswordMarker = 0x1C;
constexpr std::uint8_t kDisableMarker = 0x60;
constexpr std::uint8_t kCheckMarker = 0x70;
constexpr std::uint8_t kFiller = 0x55;
constexpr std::array<std::uint8_t, 2> kTiWriteHead{0xBB, 0xEB};
constexpr std::array<std::uint8_t, 3> kTiWriteTail{0x00, 0x03, 0x00};

constexpr std::uint8_t kFloodFiller = 0x00;

// Adds modulo 256: 0xFF and 0x02 give 0x101, which is cut to 0x01. An empty span sums to 0.
std::uint8_t Sum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

template <std::size_t N>
bool StartsWith(const Bytes& bytes, const std::array<std::uint8_t, N>& prefix) {
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The reverse of StartsWith: here `bytes` may be the shorter one, as when a sequence is still
// arriving. With equal sizes it is a full match.
template <std::size_t N>
bool IsPrefixOf(const Bytes& bytes, const std::array<std::uint8_t, N>& sequence) {
  return bytes.size() <= N && std::equal(bytes.begin(), bytes.end(), sequence.begin());
}

template <std::size_t N>
bool EndsWith(const Bytes& bytes, const std::array<std::uint8_t, N>& suffix) {
  return bytes.size() >= N && std::equal(suffix.begin(), suffix.end(), bytes.end() - N);
}

Bytes Status(std::uint8_t status) { return Bytes{status}; }

template <typename Data>
Bytes Ok(const Data& data) {
  // Sized once: g++ 12 at -O3 takes a growing insert after a one-byte
  // initialiser for an overflow (-Warray-bounds) and fails the release build.
  Bytes payload(1 + data.size());
  payload[0] = kStatusOk;
  std::copy(data.begin(), data.end(), payload.begin() + 1);
  return payload;
}

}  // namespace

// Layout is start byte, length, payload, sum. The sum covers the payload alone, so a payload of 10
// 02 gives start, 02, 10, 02, 12. The length field is one byte and can describe at most 255
// payload bytes.
std::vector<std::uint8_t> MakeFrame(std::span<const std::uint8_t> payload) {
  Bytes frame(payload.size() + 3);
  frame[0] = kFrameStart;
  frame[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  frame.back() = Sum(payload);
  return frame;
}

DeviceModel::DeviceModel(std::chrono::microseconds processing_delay, DeviceState state)
    : processing_delay_(processing_delay), state_(std::move(state)) {}

// The parser's position is kept in members between calls, so a request may be split over several
// calls, and one call may complete several requests, returned in order of arrival.
std::vector<HandledRequest> DeviceModel::Feed(std::span<const std::uint8_t> bytes) {
  std::vector<HandledRequest> done;
  for (const std::uint8_t byte : bytes) Take(byte, done);
  return done;
}

void DeviceModel::Script(int command, int occurrence, Fault fault) {
  script_.push_back(Scripted{command, occurrence, 0, std::move(fault)});
}

void DeviceModel::ClearScript() { script_.clear(); }

// Drops a half-received request so that the next byte is read as the start of a new one. Device
// state and scripted faults stay as they are.
void DeviceModel::ForgetPartial() {
  parse_ = Parse::kIdle;
  pending_.clear();
}

void DeviceModel::Take(std::uint8_t byte, std::vector<HandledRequest>& done) {
  switch (parse_) {
    case Parse::kIdle:
      // Between requests, a byte that opens neither a frame nor a module sequence is dropped
      // without a reply or a record.
      if (byte == kFrameStart) {
        pending_.assign(1, byte);
        parse_ = Parse::kLength;
      } else if (byte == kEscape) {
        pending_.assign(1, byte);
        parse_ = Parse::kMagSequence;
      }
      return;
    case Parse::kLength:
      pending_.push_back(byte);
      length_ = byte;
      // An empty payload has to skip kPayload, which would take a byte before it compares sizes
      // and so swallow the sum.
      parse_ = length_ == 0 ? Parse::kSum : Parse::kPayload;
      return;
    case Parse::kPayload:
      pending_.push_back(byte);
      // pending_ also holds the start and length bytes: a payload of 3 is complete at 5 bytes.
      if (pending_.size() == 2 + length_) parse_ = Parse::kSum;
      return;
    case Parse::kSum: {
      pending_.push_back(byte);
      parse_ = Parse::kIdle;
      // Read before Complete, which moves pending_ away. The command is reported even when the sum
      // is wrong, so faults scripted for it still count this request.
      const int command = length_ == 0 ? kNoCommand : pending_[2];
      Complete(command, AnswerFrame(), done);
      return;
    }
    case Parse::kMagSequence:
      TakeMagSequenceByte(byte, done);
      return;
    case Parse::kMagData:
      pending_.push_back(byte);
      // Tested before the size limit, so a write of exactly the largest size still completes when
      // its trailer ends on the last permitted byte.
      if (EndsWith(pending_, kMagWriteTrailer)) {
        parse_ = Parse::kIdle;
        Complete(kMagWrite, AnswerMagWrite(), done);
      } else if (pending_.size() >= kMagWriteHeader.size() + kMagMaxWriteData + kMagWriteTrailer.size()) {
        // No trailer within the limit: the bytes are discarded with no reply and no
        // HandledRequest, and parsing starts afresh.
        parse_ = Parse::kIdle;
        pending_.clear();
      }
      return;
  }
}

void DeviceModel::TakeMagSequenceByte(std::uint8_t byte, std::vector<HandledRequest>& done) {
  pending_.push_back(byte);
  // A clear gets no reply, so std::nullopt is passed. Testing the size as well as the prefix makes
  // this a match of the whole sequence.
  if (pending_.size() == kMagClearSequence.size() && IsPrefixOf(pending_, kMagClearSequence)) {
    parse_ = Parse::kIdle;
    Complete(kMagClear, std::nullopt, done);
    return;
  }
  if (pending_.size() == kMagReadCommand.size() && IsPrefixOf(pending_, kMagReadCommand)) {
    parse_ = Parse::kIdle;
    // The stored data goes between the fixed head and the end mark, so its length is told by the
    // mark, not by a count.
    Bytes answer(kMagReadHead.begin(), kMagReadHead.end());
    answer.insert(answer.end(), state_.mag_data.begin(), state_.mag_data.end());
    answer.push_back(kMagEndMark);
    answer.insert(answer.end(), kMagReadTail.begin(), kMagReadTail.end());
    answer.push_back(kMagFinalOk);
    Complete(kMagRead, std::move(answer), done);
    return;
  }
  if (pending_.size() == kMagWriteHeader.size() && IsPrefixOf(pending_, kMagWriteHeader)) {
    parse_ = Parse::kMagData;
    return;
  }
  // Still the beginning of at least one known sequence, so keep the bytes and wait for more.
  if (IsPrefixOf(pending_, kMagClearSequence) || IsPrefixOf(pending_, kMagReadCommand) ||
      IsPrefixOf(pending_, kMagWriteHeader)) {
    return;
  }
  // Not a sequence of the module: drop it, but the byte that broke it may
  // itself open the next request.
  parse_ = Parse::kIdle;
  pending_.clear();
  // The recursion goes one level deep, because parse_ is kIdle by now and that branch of Take does
  // not come back here.
  Take(byte, done);
}

// The reply has been worked out, and any change to the device state made, before the faults run. A
// write hit by kSilence has therefore taken effect although the host hears nothing, as when a
// reply is lost on the line.
void DeviceModel::Complete(int command, std::optional<std::vector<std::uint8_t>> reply,
                           std::vector<HandledRequest>& done) {
  HandledRequest handled;
  handled.bytes = std::move(pending_);
  // A moved-from vector has unspecified contents; the next request needs an empty one.
  pending_.clear();
  handled.command = command;
  if (reply) {
    handled.reply.emplace();
    handled.reply->bytes = std::move(*reply);
    handled.reply->delay = processing_delay_;
  }
  ApplyFaults(command, handled.reply);
  done.push_back(std::move(handled));
}

std::optional<std::vector<std::uint8_t>> DeviceModel::AnswerFrame() {
  // A view into pending_, valid as long as pending_ is not changed while the answer is built.
  const std::span<const std::uint8_t> payload(pending_.data() + 2, length_);
  // A request with a wrong sum is refused before its command is looked at, so it changes no state.
  if (Sum(payload) != pending_.back()) return MakeFrame(Status(kStatusBadSum));
  // With extra bytes after it, this command goes on to AnswerPayload, which has no case for it and
  // answers kStatusBadRequest.
  if (length_ == 1 && payload[0] == kCmdCardImage) {
    // Not a reply frame: start byte, the image, its sum; no length, no status.
    Bytes image{kFrameStart};
    image.insert(image.end(), state_.card_image.begin(), state_.card_image.end());
    image.push_back(static_cast<std::uint8_t>(Sum(state_.card_image) + (state_.card_sum_wrong ? 1 : 0)));
    return image;
  }
  return MakeFrame(AnswerPayload(payload));
}

// Tag commands check in a fixed order: the request's form first, then whether a tag answers. A
// malformed request thus gets kStatusBadRequest even with no tag present, and a refused one leaves
// the state untouched.
std::vector<std::uint8_t> DeviceModel::AnswerPayload(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n == 0) return Status(kStatusBadRequest);
  // The size every command but the CRC has; a request of another size is refused.
  const bool sized = n == RequestLength(p[0]);
  // A disabled tag looks the same as an absent one to every command that needs it, reads included,
  // and no command here enables it again.
  const auto at88_ready = [this] { return state_.at88_present && !state_.at88.disabled; };
  At88Tag& at88 = state_.at88;
  switch (p[0]) {
    case kCmdWritePage: {
      // The page is taken before the size is checked, hence the guard on p[1]. For 0x38 this gives
      // page 3, operation 8.
      const std::uint8_t page = p.size() > 1 ? p[1] >> 4 : 0;
      if (!sized || (p[1] & 0x0F) != kPageOpWrite || page > kRomPage) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      if (page == kRomPage) return Status(kStatusReadOnly);
      // Copies to the end of the request, so RequestLength and the size of a page must agree.
      std::copy(p.begin() + 2, p.end(), at88.pages[page].begin());
      return Status(kStatusOk);
    }
    case kCmdReadPage: {
      const std::uint8_t page = p.size() > 1 ? p[1] >> 4 : 0;
      if (!sized || (p[1] & 0x0F) != kPageOpRead || page > kRomPage) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      return Ok(at88.pages[page]);
    }
    case kCmdWriteLock:
      if (!sized || p[1] != kLockMarker || p[3] != kFiller || p[4] != kFiller || p[5] != kFiller) {
        return Status(kStatusBadRequest);
      }
      if (!at88_ready()) return Status(kStatusNoTag);
      // The byte is stored as it came; page writes in this model do not consult it.
      at88.lock = p[2];
      return Status(kStatusOk);
    case kCmdWriteConfig:
      if (!sized || p[1] != kConfigMarker || p[2] != kFiller) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      std::copy(p.begin() + 3, p.end(), at88.config.begin());
      return Status(kStatusOk);
    case kCmdWritePassword:
      if (!sized || p[1] != kPasswordMarker) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      std::copy(p.begin() + 2, p.end(), at88.password.begin());
      return Status(kStatusOk);
    case kCmdDisable:
      if (!sized || p[1] != kDisableMarker) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      at88.disabled = true;
      return Status(kStatusOk);
    case kCmdCheckPassword:
      if (!sized || p[1] != kCheckMarker) return Status(kStatusBadRequest);
      if (!at88_ready()) return Status(kStatusNoTag);
      return Status(std::equal(p.begin() + 2, p.end(), at88.password.begin()) ? kStatusOk : kStatusWrongPassword);
    case kCmdVersion:
      if (!sized) return Status(kStatusBadRequest);
      return Ok(state_.reader_version);
    case kCmdBeep:
      if (!sized) return Status(kStatusBadRequest);
      ++state_.beeps;
      state_.last_beep = p[1];
      return Status(kStatusOk);
    case kCmdPowerOn:
    case kCmdPowerOff:
      if (!sized) return Status(kStatusBadRequest);
      state_.powered = p[0] == kCmdPowerOn;
      return Status(kStatusOk);
    case kCmdEepromWrite:
      if (!sized) return Status(kStatusBadRequest);
      // The address comes high byte first: 01 02 is cell 0x0102. Writing creates the cell if it
      // was unset.
      state_.eeprom[static_cast<std::uint16_t>(p[1] << 8 | p[2])] = p[3];
      return Status(kStatusOk);
    case kCmdEepromRead: {
      if (!sized) return Status(kStatusBadRequest);
      // Looks up without creating, so reading an unset cell gives 0xFF and leaves the map as it
      // was.
      const auto found = state_.eeprom.find(static_cast<std::uint16_t>(p[1] << 8 | p[2]));
      return Ok(std::array<std::uint8_t, 1>{found == state_.eeprom.end() ? kUnsetEeprom : found->second});
    }
    case kCmdTiWrite: {
      // Byte 0 is the command, 1 and 2 the head, 3 to 12 the block and 13 to 15 the tail. `sized`
      // must come first, as it keeps these offsets inside the request.
      if (!sized || !std::equal(kTiWriteHead.begin(), kTiWriteHead.end(), p.begin() + 1) ||
          !std::equal(kTiWriteTail.begin(), kTiWriteTail.end(), p.begin() + 13)) {
        return Status(kStatusBadRequest);
      }
      if (!state_.ti_present) return Status(kStatusNoTag);
      std::copy(p.begin() + 3, p.begin() + 13, state_.ti.block.begin());
      // A write answers in the same form as a read: status, tag type, then the block as now
      // stored.
      Bytes reply{kStatusOk, state_.ti.type};
      reply.insert(reply.end(), state_.ti.block.begin(), state_.ti.block.end());
      return reply;
    }
    case kCmdTiRead: {
      if (!sized) return Status(kStatusBadRequest);
      if (!state_.ti_present) return Status(kStatusNoTag);
      Bytes reply{kStatusOk, state_.ti.type};
      reply.insert(reply.end(), state_.ti.block.begin(), state_.ti.block.end());
      return reply;
    }
    case kCmdTiCrc: {
      // p[1] counts the data bytes after it, so a count of 3 needs a payload of 5. A count of 0 is
      // accepted and takes the CRC of no data.
      if (n < 2 || n != static_cast<std::size_t>(p[1]) + 2) return Status(kStatusBadRequest);
      const std::uint16_t crc = Crc16Kermit(p.subspan(2));
      // Low byte first: a CRC of 0x1234 is sent as 34 12.
      return Bytes{kStatusOk, static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)};
    }
    case kCmdEm4100Read:
      if (!sized) return Status(kStatusBadRequest);
      if (!state_.em4100_present) return Status(kStatusNoTag);
      return Ok(state_.em4100_code);
    case kCmdBlockWrite:
      // The block number fills the whole byte here, unlike the page number, which has the upper
      // four bits.
      if (!sized || p[1] > kLastBlock) return Status(kStatusBadRequest);
      if (!state_.blocks_present) return Status(kStatusNoTag);
      std::copy(p.begin() + 2, p.end(), state_.blocks[p[1]].begin());
      return Status(kStatusOk);
    case kCmdBlockRead:
      if (!sized || p[1] > kLastBlock) return Status(kStatusBadRequest);
      if (!state_.blocks_present) return Status(kStatusNoTag);
      return Ok(state_.blocks[p[1]]);
    default:
      return Status(kStatusBadRequest);
  }
}

// Data holding the end mark is refused because a later read would seem to stop there. A refusal
// still gets a full answer, with a different last byte, and keeps the data stored before.
std::vector<std::uint8_t> DeviceModel::AnswerMagWrite() {
  const Bytes data(pending_.begin() + kMagWriteHeader.size(), pending_.end() - kMagWriteTrailer.size());
  Bytes answer(kMagWriteAnswer.begin(), kMagWriteAnswer.end());
  if (data.size() > kMagCapacity || std::find(data.begin(), data.end(), kMagEndMark) != data.end()) {
    answer.push_back(kMagFinalRefused);
    return answer;
  }
  state_.mag_data = data;
  answer.push_back(kMagFinalOk);
  return answer;
}

// Works in two passes: first every entry that matches counts this request and those due are taken
// out, then they are applied in the order they were scripted. Several faults can so build on one
// another, and one firing does not stop the others from counting.
void DeviceModel::ApplyFaults(int command, std::optional<Transmission>& reply) {
  std::vector<Fault> fired;
  for (auto entry = script_.begin(); entry != script_.end();) {
    if (entry->command == kAnyCommand || entry->command == command) {
      // With an occurrence of 2, the first matching request brings `seen` to 1 and the second
      // fires the fault, once. An occurrence of 0 does not match, since counting starts at 1.
      if (++entry->seen == entry->occurrence) {
        fired.push_back(std::move(entry->fault));
        // erase returns the entry that followed, so the increment below must be skipped or that
        // entry would miss this request.
        entry = script_.erase(entry);
        continue;
      }
    }
    ++entry;
  }
  // A fault that puts bytes on the line gives a silent request a reply.
  const auto transmission = [&]() -> Transmission& {
    if (!reply) {
      reply.emplace();
      reply->delay = processing_delay_;
    }
    return *reply;
  };
  for (Fault& fault : fired) {
    // A negative value counts as 0 where a fault needs a number of bytes.
    const std::size_t count = static_cast<std::size_t>(std::max(fault.value, 0));
    switch (fault.kind) {
      case FaultKind::kSilence:
        // A later fault in the same batch may still create a reply: silence then kStatus answers,
        // kStatus then silence does not.
        reply.reset();
        break;
      case FaultKind::kLate:
        // Added to the delay already set: 50 on top of a 2000 microsecond processing delay makes
        // 52 ms.
        if (reply) reply->delay += std::chrono::milliseconds(fault.value);
        break;
      case FaultKind::kJunkBefore: {
        Bytes& bytes = transmission().bytes;
        bytes.insert(bytes.begin(), fault.bytes.begin(), fault.bytes.end());
        break;
      }
      case FaultKind::kWrongSum:
        // Changes whatever byte comes last, wrapping from 0xFF to 0x00; in a frame that is the
        // sum.
        if (reply && !reply->bytes.empty()) ++reply->bytes.back();
        break;
      case FaultKind::kStatus:
        // Replaces the whole reply by a well-formed frame but keeps its delay. The value is cut to
        // its low eight bits.
        transmission().bytes = MakeFrame(Status(static_cast<std::uint8_t>(fault.value)));
        break;
      case FaultKind::kLengthByte:
        // The sum does not cover the length byte, so it still fits the payload and the length is
        // the one thing wrong in a frame.
        if (reply && reply->bytes.size() > 1) reply->bytes[1] = static_cast<std::uint8_t>(fault.value);
        break;
      case FaultKind::kFlood: {
        Bytes& bytes = transmission().bytes;
        // The former reply is wholly overwritten. The pattern repeats to fill the count: A B with
        // a count of 5 gives A B A B A.
        bytes.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
          bytes[i] = fault.bytes.empty() ? kFloodFiller : fault.bytes[i % fault.bytes.size()];
        }
        break;
      }
      case FaultKind::kCutOff:
        // The minimum keeps resize from padding a short reply with zeros. A count of 0 leaves a
        // reply with no bytes, not an absent one.
        if (reply) reply->bytes.resize(std::min(reply->bytes.size(), count));
        break;
      case FaultKind::kEarly:
        if (reply) {
          reply->early = true;
          reply->paced = false;
          reply->delay = std::chrono::microseconds{0};
        }
        break;
      case FaultKind::kHangUp:
        // Goes through transmission() so that a request without a reply, such as a clear, can
        // carry a hang-up too. The reply bytes are left as they are.
        transmission().hang_up_after = count;
        break;
      case FaultKind::kRaw:
        // Sent exactly as scripted, with no framing; kPayload below adds a start byte, length and
        // correct sum.
        transmission().bytes = fault.bytes;
        break;
      case FaultKind::kPayload:
        transmission().bytes = MakeFrame(fault.bytes);
        break;
    }
  }
}

}  // namespace tavor32::sim
