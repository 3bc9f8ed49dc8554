// SPDX-License-Identifier: Apache-2.0
// Telnet with the COM-PORT option, as an RFC 2217 serial server speaks it:
// the byte-level receiver that takes the server's stream apart into data
// bytes, option negotiation and sub-negotiations, and the builders of what
// the client sends. No I/O here: the network backend feeds it what the socket
// delivered, in pieces of any size, and sends what it queues.
//
// The receiver keeps its whole state between pieces, so a command or a
// sub-negotiation split across reads at any byte is taken apart exactly as if
// it had come in one piece. Only data bytes leave it as data; an escaped 0xFF
// (IAC IAC) leaves as one 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavor32::port::telnet {

// Telnet commands.
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

// The options the client takes part in.
inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// COM-PORT commands from client to server; the server's answer to command c
// is c + kServerAnswer.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerAnswer = 100;

inline constexpr std::uint8_t kDataBits8 = 8;
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopBitsOne = 1;
// Purge the server's buffer of bytes received from the serial device.
inline constexpr std::uint8_t kPurgeFromDevice = 1;

// Where one side of an option stands (RFC 1143's states, without the
// queue bits: the client never changes its mind).
enum class Option : std::uint8_t {
  kNo,       // off
  kAsked,    // the client asked for it and waits for the answer
  kYes,      // on
};

// The four line settings as the server acknowledged them.
struct Settings {
  std::uint32_t baud;
  std::uint8_t data_bits;
  std::uint8_t parity;
  std::uint8_t stop_bits;
  std::uint8_t answered;  // a bit per setting: 1 << (command - kSetBaudRate)
};
inline constexpr std::uint8_t kAllSettingsAnswered = 0x0F;

// Longest sub-negotiation kept; longer ones are taken apart and ignored.
inline constexpr std::size_t kSubnegotiationBytes = 12;
// Room for answers to the server's option requests, sent at the next chance.
inline constexpr std::size_t kAnswerBytes = 48;

struct Receiver {
  enum class Phase : std::uint8_t {
    kData,        // plain data
    kCommand,     // after IAC
    kOption,      // after IAC WILL/WONT/DO/DONT: the option byte is next
    kSub,         // inside IAC SB ... (the option byte first)
    kSubCommand,  // after IAC inside a sub-negotiation
  };
  Phase phase;
  std::uint8_t verb;  // WILL, WONT, DO or DONT while in kOption
  std::uint8_t sub[kSubnegotiationBytes];
  std::uint8_t sub_count;
  bool sub_overflow;
  // The client's side ("WILL") and the server's side ("DO") of each option
  // the client takes part in, by OptionIndex.
  Option local[3];
  Option remote[3];
  Settings settings;
  std::uint8_t answers[kAnswerBytes];
  std::uint8_t answer_count;
  // Purges asked of the server whose answer has not come yet. The server
  // answers a purge after it has thrown its buffer away, so every data byte
  // before the answer left the device before the purge: while one is
  // outstanding, data bytes are dropped.
  std::uint8_t purges_unanswered;
  std::uint32_t purge_answers;  // every purge answer the server has sent
};

// A receiver for a connection that has just opened: everything off.
void Reset(Receiver& receiver);

// Takes `count` bytes of the server's stream and writes the data bytes
// among them to `data` (room for `count` bytes); returns how many. Answers
// to option requests are queued in the receiver; acknowledged settings are
// kept in it.
std::size_t Receive(Receiver& receiver, const std::uint8_t* bytes, std::size_t count, std::uint8_t* data);

// Queues the client's own option requests: WILL COM-PORT, DO and WILL
// BINARY, DO and WILL SUPPRESS-GO-AHEAD (those already on are not asked
// again). Call once, right after the connection opened.
void AskForOptions(Receiver& receiver);

// Where the negotiation stands.
enum class Negotiation {
  kPending,  // still waiting for an answer
  kAgreed,   // COM-PORT on the client's side, BINARY both ways
  kRefused,  // the server refused one of them
};
Negotiation NegotiationState(const Receiver& receiver);

// Forgets the first `count` queued answer bytes (receiver.answers), once
// they have been sent.
void DropAnswers(Receiver& receiver, std::size_t count);

// Longest COM-PORT command that ComPortCommand writes.
inline constexpr std::size_t kMaxCommandBytes = 2 + 2 + 2 * 4 + 2;

// Writes IAC SB COM-PORT `command` `value` IAC SE to `out`, with any 0xFF in
// the value doubled; returns its length.
std::size_t ComPortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t count, std::uint8_t* out);

// Writes the four line-setting commands for `baud`, 8 data bits, no parity
// and one stop bit to `out` (room for 4 * kMaxCommandBytes); returns the
// length.
std::size_t LineSettingCommands(std::uint32_t baud, std::uint8_t* out);

// Copies data bytes from `bytes` to `out` with every 0xFF doubled, until
// `count` bytes are taken or `room` is full; `taken` receives how many data
// bytes went in. Returns the length written.
std::size_t Escape(const std::uint8_t* bytes, std::size_t count, std::uint8_t* out, std::size_t room,
                   std::size_t* taken);

}  // namespace tavor32::port::telnet
