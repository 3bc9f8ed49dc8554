// SPDX-License-Identifier: Apache-2.0
// The Telnet receiver and the client's COM-PORT commands (telnet.h).
#include "net/telnet.h"

namespace tavor32::port::telnet {

namespace {

constexpr int kNotTakenPart = -1;
constexpr std::size_t kOptionAnswerBytes = 3;  // IAC verb option
constexpr std::size_t kBaudBytes = 4;
constexpr std::size_t kSettingBytes = 1;

int OptionIndex(std::uint8_t option) {
  switch (option) {
    case kOptionBinary: return 0;
    case kOptionSuppressGoAhead: return 1;
    case kOptionComPort: return 2;
    default: return kNotTakenPart;
  }
}

// Queues IAC `verb` `option`. A server that floods requests faster than they
// can be answered loses the answers past the room; nothing else is lost.
void Answer(Receiver& receiver, std::uint8_t verb, std::uint8_t option) {
  if (receiver.answer_count + kOptionAnswerBytes > kAnswerBytes) return;
  receiver.answers[receiver.answer_count++] = kIac;
  receiver.answers[receiver.answer_count++] = verb;
  receiver.answers[receiver.answer_count++] = option;
}

// The server offers (WILL) or withdraws (WONT) its side of an option, or
// asks the client to turn its own side on (DO) or off (DONT). Options the
// client takes no part in are refused: DONT to a WILL, WONT to a DO; a
// request that matches where an option already stands is not answered, so
// negotiation never loops.
void Negotiate(Receiver& receiver, std::uint8_t verb, std::uint8_t option) {
  const int index = OptionIndex(option);
  if (index == kNotTakenPart) {
    if (verb == kWill) Answer(receiver, kDont, option);
    if (verb == kDo) Answer(receiver, kWont, option);
    return;
  }
  const bool server_side = verb == kWill || verb == kWont;
  const bool turn_on = verb == kWill || verb == kDo;
  Option& state = server_side ? receiver.remote[index] : receiver.local[index];
  const std::uint8_t agree = server_side ? kDo : kWill;
  const std::uint8_t decline = server_side ? kDont : kWont;
  if (turn_on) {
    if (state == Option::kNo) Answer(receiver, agree, option);
    state = Option::kYes;
  } else {
    if (state == Option::kYes) Answer(receiver, decline, option);
    state = Option::kNo;  // from kAsked: refused
  }
}

std::uint32_t BigEndian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// A whole sub-negotiation has arrived: the server's answers to the line
// settings are kept; everything else (modem and line state notices, flow
// control, the purge's answer, other options) has nothing to tell the
// client.
void FinishSubnegotiation(Receiver& receiver) {
  if (receiver.sub_overflow || receiver.sub_count < 2 || receiver.sub[0] != kOptionComPort) return;
  const std::uint8_t command = receiver.sub[1];
  if (command == kServerAnswer + kPurgeData) {
    ++receiver.purge_answers;
    if (receiver.purges_unanswered != 0) --receiver.purges_unanswered;
    return;
  }
  const std::uint8_t* value = receiver.sub + 2;
  const std::size_t length = receiver.sub_count - 2u;
  Settings& settings = receiver.settings;
  if (command < kServerAnswer + kSetBaudRate || command > kServerAnswer + kSetStopSize) return;
  const std::uint8_t setting = command - kServerAnswer;
  if (setting == kSetBaudRate) {
    if (length != kBaudBytes) return;
    settings.baud = BigEndian(value);
  } else {
    if (length != kSettingBytes) return;
    if (setting == kSetDataSize) settings.data_bits = value[0];
    if (setting == kSetParity) settings.parity = value[0];
    if (setting == kSetStopSize) settings.stop_bits = value[0];
  }
  settings.answered |= static_cast<std::uint8_t>(1u << (setting - kSetBaudRate));
}

void AddToSubnegotiation(Receiver& receiver, std::uint8_t byte) {
  if (receiver.sub_count < kSubnegotiationBytes) {
    receiver.sub[receiver.sub_count++] = byte;
  } else {
    receiver.sub_overflow = true;
  }
}

// The byte after an IAC outside a sub-negotiation. True when it is a data
// byte (the second of IAC IAC).
bool Command(Receiver& receiver, std::uint8_t byte) {
  switch (byte) {
    case kIac:
      receiver.phase = Receiver::Phase::kData;
      return true;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
      receiver.verb = byte;
      receiver.phase = Receiver::Phase::kOption;
      return false;
    case kSb:
      receiver.sub_count = 0;
      receiver.sub_overflow = false;
      receiver.phase = Receiver::Phase::kSub;
      return false;
    default:
      // NOP, GA, DM, a stray SE and the other one-byte commands carry
      // nothing for a serial line.
      receiver.phase = Receiver::Phase::kData;
      return false;
  }
}

}  // namespace

void Reset(Receiver& receiver) { receiver = Receiver{}; }

std::size_t Receive(Receiver& receiver, const std::uint8_t* bytes, std::size_t count, std::uint8_t* data) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (receiver.phase) {
      case Receiver::Phase::kData:
        if (byte == kIac) {
          receiver.phase = Receiver::Phase::kCommand;
        } else if (receiver.purges_unanswered == 0) {
          data[out++] = byte;
        }
        break;
      case Receiver::Phase::kCommand:
        if (Command(receiver, byte) && receiver.purges_unanswered == 0) data[out++] = kIac;
        break;
      case Receiver::Phase::kOption:
        Negotiate(receiver, receiver.verb, byte);
        receiver.phase = Receiver::Phase::kData;
        break;
      case Receiver::Phase::kSub:
        if (byte == kIac) {
          receiver.phase = Receiver::Phase::kSubCommand;
        } else {
          AddToSubnegotiation(receiver, byte);
        }
        break;
      case Receiver::Phase::kSubCommand:
        if (byte == kSe) {
          FinishSubnegotiation(receiver);
          receiver.phase = Receiver::Phase::kData;
        } else if (byte == kIac) {
          AddToSubnegotiation(receiver, kIac);
          receiver.phase = Receiver::Phase::kSub;
        } else {
          // A command inside an unfinished sub-negotiation: the
          // sub-negotiation is given up and the command taken as it is.
          if (Command(receiver, byte) && receiver.purges_unanswered == 0) data[out++] = kIac;
        }
        break;
    }
  }
  return out;
}

void AskForOptions(Receiver& receiver) {
  struct Request {
    Option& state;
    std::uint8_t verb;
    std::uint8_t option;
  };
  const Request requests[] = {
      {receiver.local[OptionIndex(kOptionComPort)], kWill, kOptionComPort},
      {receiver.remote[OptionIndex(kOptionBinary)], kDo, kOptionBinary},
      {receiver.local[OptionIndex(kOptionBinary)], kWill, kOptionBinary},
      {receiver.remote[OptionIndex(kOptionSuppressGoAhead)], kDo, kOptionSuppressGoAhead},
      {receiver.local[OptionIndex(kOptionSuppressGoAhead)], kWill, kOptionSuppressGoAhead},
  };
  for (const Request& request : requests) {
    if (request.state != Option::kNo) continue;
    Answer(receiver, request.verb, request.option);
    request.state = Option::kAsked;
  }
}

Negotiation NegotiationState(const Receiver& receiver) {
  const Option needed[] = {receiver.local[OptionIndex(kOptionComPort)], receiver.local[OptionIndex(kOptionBinary)],
                           receiver.remote[OptionIndex(kOptionBinary)]};
  Negotiation state = Negotiation::kAgreed;
  for (const Option option : needed) {
    if (option == Option::kNo) return Negotiation::kRefused;
    if (option == Option::kAsked) state = Negotiation::kPending;
  }
  return state;
}

void DropAnswers(Receiver& receiver, std::size_t count) {
  if (count > receiver.answer_count) count = receiver.answer_count;
  for (std::size_t i = count; i < receiver.answer_count; ++i) receiver.answers[i - count] = receiver.answers[i];
  receiver.answer_count = static_cast<std::uint8_t>(receiver.answer_count - count);
}

std::size_t ComPortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t count, std::uint8_t* out) {
  std::size_t length = 0;
  out[length++] = kIac;
  out[length++] = kSb;
  out[length++] = kOptionComPort;
  out[length++] = command;
  for (std::size_t i = 0; i < count; ++i) {
    out[length++] = value[i];
    if (value[i] == kIac) out[length++] = kIac;
  }
  out[length++] = kIac;
  out[length++] = kSe;
  return length;
}

std::size_t LineSettingCommands(std::uint32_t baud, std::uint8_t* out) {
  const std::uint8_t speed[kBaudBytes] = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                          static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  const std::uint8_t data_bits = kDataBits8;
  const std::uint8_t parity = kParityNone;
  const std::uint8_t stop_bits = kStopBitsOne;
  std::size_t length = ComPortCommand(kSetBaudRate, speed, sizeof speed, out);
  length += ComPortCommand(kSetDataSize, &data_bits, 1, out + length);
  length += ComPortCommand(kSetParity, &parity, 1, out + length);
  length += ComPortCommand(kSetStopSize, &stop_bits, 1, out + length);
  return length;
}

std::size_t Escape(const std::uint8_t* bytes, std::size_t count, std::uint8_t* out, std::size_t room,
                   std::size_t* taken) {
  std::size_t length = 0;
  std::size_t i = 0;
  for (; i < count; ++i) {
    const std::size_t needed = bytes[i] == kIac ? 2 : 1;
    if (length + needed > room) break;
    out[length++] = bytes[i];
    if (bytes[i] == kIac) out[length++] = kIac;
  }
  *taken = i;
  return length;
}

}  // namespace tavor32::port::telnet
