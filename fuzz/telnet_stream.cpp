// SPDX-License-Identifier: Apache-2.0
// A reader behind the network over byte streams the fuzzer makes: the
// server's side of an rfc2217:// (or socket://) connection, in segments of
// any size and timing, through the network backend over the memory socket
// layer.
//
// A case: a flags byte (bit 0 socket:// instead of rfc2217://; bit 1 a
// server preamble that agrees the options and acknowledges the settings;
// bits 2-3 which calls run; bit 4 the preamble one byte per segment), then
// segments: a length byte (bits 0-6; bit 7 the server closes after it), a
// timing byte (bits 0-1 the delay class, bit 2 the segment waits for the
// client's next send) and the bytes.
//
// Judged against an independent Telnet decoder of the whole stream: every
// byte the protocol read is a data byte of the stream, in order; what the
// client sent decodes to exactly the blocks it wrote; it agrees to no option
// but its own; a socket:// open fails only against a server that closes
// without waiting for the client; and every wait is bounded.
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "net/memory_socket.h"
#include "tavor32.h"

namespace tavor32::fuzz {

namespace {

namespace memsock = tavor32::port::net::memory;

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

constexpr std::uint32_t kDelaysMs[4] = {0, 20, 900, 1500};
// The longest wait the protocol has: between two bytes of the card image.
constexpr std::uint64_t kLongestAllowedWaitMs = 30000;
constexpr std::uint64_t kSetUpMs = 6000;  // connection and negotiation
constexpr std::uint64_t kPerCallMs = 40000;

// The stream as Telnet defines it: data bytes (IAC IAC is one 0xFF), option
// requests (IAC verb option), sub-negotiations (IAC SB ... IAC SE, in which
// IAC IAC is one 0xFF of the sub-negotiation), and one-byte commands. An IAC
// inside a sub-negotiation before anything but SE or IAC ends it unfinished
// and starts that command.
struct Decoded {
  Bytes data;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> options;  // verb, option
};

Decoded Decode(const Bytes& stream) {
  enum { kData, kCommand, kOption, kSub, kSubIac } phase = kData;
  Decoded out;
  std::uint8_t verb = 0;
  for (const std::uint8_t byte : stream) {
    if (phase == kSubIac && byte != kSe && byte != kIac) phase = kCommand;
    switch (phase) {
      case kData:
        if (byte == kIac) {
          phase = kCommand;
        } else {
          out.data.push_back(byte);
        }
        break;
      case kCommand:
        if (byte == kIac) {
          out.data.push_back(byte);
          phase = kData;
        } else if (byte >= kWill) {
          verb = byte;
          phase = kOption;
        } else if (byte == kSb) {
          phase = kSub;
        } else {
          phase = kData;
        }
        break;
      case kOption:
        out.options.emplace_back(verb, byte);
        phase = kData;
        break;
      case kSub:
        if (byte == kIac) phase = kSubIac;
        break;
      case kSubIac:
        phase = byte == kSe ? kData : kSub;
        break;
    }
  }
  return out;
}

bool IsSubsequence(const Bytes& part, const Bytes& whole) {
  std::size_t at = 0;
  for (const std::uint8_t byte : part) {
    while (at < whole.size() && whole[at] != byte) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

struct Traffic {
  Bytes sent;
  Bytes received;
};

void TAVOR32_CALL Record(void* user, int32_t direction, const uint8_t* bytes, size_t count) {
  Traffic& traffic = *static_cast<Traffic*>(user);
  Bytes& into = direction == 0 ? traffic.sent : traffic.received;
  into.insert(into.end(), bytes, bytes + count);
}

Bytes Preamble() {
  const Bytes options = {kIac, kDo, kComPort, kIac, kWill, kBinary, kIac, kDo, kBinary,
                         kIac, kWill, kSuppressGoAhead, kIac, kDo, kSuppressGoAhead};
  return options;
}

Bytes SettingAnswers(std::uint32_t baud) {
  const Bytes speed = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                       static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  Bytes answers = {kIac, kSb, kComPort, 101};
  answers.insert(answers.end(), speed.begin(), speed.end());
  const Bytes rest = {kIac, kSe, kIac, kSb, kComPort, 102, 8, kIac, kSe, kIac, kSb, kComPort, 103, 1,
                      kIac, kSe, kIac, kSb, kComPort, 104, 1, kIac, kSe};
  answers.insert(answers.end(), rest.begin(), rest.end());
  return answers;
}

// Queues `bytes` as one segment, or one per byte.
bool Serve(const Bytes& bytes, std::size_t after_sends, bool split, Bytes& served) {
  served.insert(served.end(), bytes.begin(), bytes.end());
  if (!split) return memsock::QueueSegment({bytes.data(), bytes.size(), after_sends, 0, false});
  for (const std::uint8_t& byte : bytes) {
    if (!memsock::QueueSegment({&byte, 1, after_sends, 0, false})) return false;
  }
  return true;
}

// The calls of a case; each returns its result.
std::vector<int> RunCalls(tavor32_reader* reader, int selector) {
  std::vector<int> results;
  std::uint8_t buffer[2048];
  switch (selector) {
    case 0:
      results.push_back(tavor32_beep(reader, 0xFF));
      results.push_back(tavor32_page_read(reader, 3, buffer));
      break;
    case 1: {
      size_t length = 0;
      results.push_back(tavor32_mag_read(reader, buffer, 64, &length));
      break;
    }
    case 2:
      results.push_back(tavor32_card_image_read(reader, buffer, nullptr, nullptr));
      break;
    default: {
      std::uint8_t type = 0;
      results.push_back(tavor32_ti_read(reader, buffer, &type));
      results.push_back(tavor32_beep(reader, 1));
      break;
    }
  }
  return results;
}

}  // namespace

std::string CheckTelnetStream(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool raw = (flags & 0x01) != 0;
  const bool preamble = (flags & 0x02) != 0 && !raw;
  const int selector = (flags >> 2) & 0x03;
  const bool split_preamble = (flags & 0x10) != 0;
  const std::uint32_t baud = selector == 1 ? 9600 : 2400;

  memsock::Reset();
  Bytes served;
  std::size_t sends = 0;
  std::size_t segments = 0;
  bool closes_unasked = false;  // the server closes before the client has sent anything
  if (preamble) {
    // After the client's option requests, and after its settings.
    if (!Serve(Preamble(), 1, split_preamble, served) ||
        !Serve(SettingAnswers(baud), 2, split_preamble, served)) {
      return "the preamble does not fit the memory socket";
    }
    sends = 2;
  }
  while (!in.Empty()) {
    const std::uint8_t length = in.Byte();
    const std::uint8_t timing = in.Byte();
    if ((timing & 0x04) != 0) ++sends;
    const Bytes bytes = in.Take(length & 0x7F);
    served.insert(served.end(), bytes.begin(), bytes.end());
    const bool close_after = (length & 0x80) != 0;
    if (!memsock::QueueSegment({bytes.data(), bytes.size(), sends, kDelaysMs[timing & 0x03], close_after})) break;
    ++segments;
    closes_unasked = close_after && sends == 0;
    if (close_after) break;
  }

  const std::string port = raw ? "socket://fuzz.example:4001" : "rfc2217://fuzz.example:4001";
  tavor32_reader* reader = nullptr;
  const int opened = tavor32_open(port.c_str(), baud, &reader);
  std::vector<int> results;
  Traffic traffic;
  if (opened == TAVOR32_OK) {
    tavor32_set_trace(reader, Record, &traffic);
    results = RunCalls(reader, selector);
    tavor32_close(reader);
  }

  std::string failure = CheckResultSet("tavor32_open", opened, {TAVOR32_OK, TAVOR32_ERR_OPEN});
  if (!failure.empty()) return failure;
  if (raw && opened != TAVOR32_OK && !closes_unasked) return "a socket:// port did not open";
  if (memsock::IsConnected()) return "the connection was left open";
  for (const int result : results) {
    failure = CheckResultSet("a call", result,
                             {TAVOR32_OK, TAVOR32_ERR_NO_ANSWER, TAVOR32_ERR_NO_REPLY, TAVOR32_ERR_EXHAUSTED,
                              TAVOR32_ERR_TYPE, TAVOR32_ERR_MISMATCH, TAVOR32_ERR_COMM, TAVOR32_ERR_REFUSED,
                              TAVOR32_ERR_GONE});
    if (!failure.empty()) return failure;
  }

  const Decoded from_server = raw ? Decoded{served, {}} : Decode(served);
  if (!IsSubsequence(traffic.received, from_server.data)) {
    return "the protocol read bytes the stream did not carry as data: " + Hex(traffic.received);
  }
  const Bytes sent(memsock::SentBytes(), memsock::SentBytes() + memsock::SentCount());
  const Decoded from_client = raw ? Decoded{sent, {}} : Decode(sent);
  if (from_client.data != traffic.sent) {
    return "what went out (" + Hex(sent) + ") is not what was written (" + Hex(traffic.sent) + ")";
  }
  for (const auto& [verb, option] : from_client.options) {
    const bool own = option == kBinary || option == kSuppressGoAhead || option == kComPort;
    if (!own && verb != kDont && verb != kWont) {
      return "the client agreed to option " + std::to_string(option);
    }
  }
  if (memsock::LongestWaitMs() > kLongestAllowedWaitMs) {
    return "a wait of " + std::to_string(memsock::LongestWaitMs()) + " ms";
  }
  const std::uint64_t limit = kSetUpMs + results.size() * kPerCallMs + segments * kDelaysMs[3];
  if (memsock::NowMs() > limit) return "the case took " + std::to_string(memsock::NowMs()) + " ms";
  return "";
}

}  // namespace tavor32::fuzz
