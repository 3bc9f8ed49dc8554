// SPDX-License-Identifier: Apache-2.0
// Decodes the traffic between a host and the reader into one line per unit:
// request frames ("beep param=05"), reply frames ("reply status=01 ok"), the
// card image reply, and the magnetic-stripe module's sequences and answers.
// Bytes may be fed in any chunks, in the order they were seen on the line;
// the decoder keeps what the last request leads it to expect next, since the
// layout of a reply depends on the request it answers. Used by tavor-sim
// --log and by tavor-spy.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavor::trace {

enum class Direction { kToDevice, kFromDevice };

struct Event {
  Direction direction = Direction::kToDevice;
  std::chrono::system_clock::time_point start;  // when the unit's first byte was seen
  std::string text;                             // "beep param=05"
  std::vector<std::uint8_t> bytes;              // the unit as on the line
  bool masked = false;                          // bytes hold a password that Format hides
  std::size_t mask_offset = 0, mask_length = 0;
};

struct DecoderOptions {
  // Password bytes (write and check password requests) are shown as "**"
  // unless this is set: traces end up in logs and bug reports.
  bool show_passwords = false;
};

class Decoder {
 public:
  explicit Decoder(DecoderOptions options = {});

  // Bytes seen on the line in one direction at `when`; returns the units
  // they completed, in order.
  std::vector<Event> Feed(Direction direction, std::span<const std::uint8_t> bytes,
                          std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

  // Ends every unit in progress: partial frames and stray bytes come out as
  // they are. Call it when the line has been idle for a while.
  std::vector<Event> Flush();

  // True when a unit is in progress in either direction.
  bool Pending() const;

 private:
  struct Side {
    std::vector<std::uint8_t> bytes;
    std::chrono::system_clock::time_point start;
  };
  enum class Expect { kNothing, kFrameReply, kCardImage, kMagReadAnswer, kMagWriteAnswer };

  void FeedHost(std::uint8_t byte, std::chrono::system_clock::time_point when, std::vector<Event>& out);
  void FeedDevice(std::uint8_t byte, std::chrono::system_clock::time_point when, std::vector<Event>& out);
  void EmitHost(std::string text, std::vector<Event>& out);
  void EmitDevice(std::string text, std::vector<Event>& out);
  // Bytes that belong to no unit gather in a side's stray run, which comes
  // out when a unit begins, when it grows long, or on Flush.
  void AddStray(Side& stray, Direction direction, std::uint8_t byte, std::chrono::system_clock::time_point when,
                std::vector<Event>& out);
  void EmitStray(Side& stray, Direction direction, std::vector<Event>& out);
  void FinishRequestFrame(std::vector<Event>& out);
  void FinishReplyFrame(std::vector<Event>& out);

  DecoderOptions options_;
  Side host_, device_, host_stray_, device_stray_;
  bool in_mag_write_ = false;  // the write header has been seen; data runs to the trailer
  Expect expect_ = Expect::kNothing;
  // The device may send its last reply once more (a simulator whose host lost
  // it does): the same kind of unit, starting with the same byte, is decoded
  // again instead of being shown as stray bytes.
  Expect unit_expect_ = Expect::kNothing;
  Expect last_reply_expect_ = Expect::kNothing;
  std::uint8_t last_reply_first_ = 0;
  bool again_ = false;
  std::uint8_t last_command_ = 0;
  std::vector<std::uint8_t> last_request_;
};

// Local time of day with milliseconds: "12:00:01.234".
std::string FormatTime(std::chrono::system_clock::time_point when);

// One line: "12:00:01.234 -> beep param=05  [53 02 0B 05 10]". Long units
// show their first bytes and their length.
std::string Format(const Event& event);

// What a frame request payload asks for, e.g. "read-page page=3"; password
// bytes are shown as "**" unless `show_passwords`.
std::string DescribeRequest(std::span<const std::uint8_t> payload, bool show_passwords = false);

// What a reply payload (status byte first) to command `command` says, e.g.
// "reply status=01 ok page=11 22 33 44".
std::string DescribeReply(std::uint8_t command, std::span<const std::uint8_t> payload);

}  // namespace tavor::trace
