// SPDX-License-Identifier: Apache-2.0
// The command table of the tavor tools: every operation of the reader as a
// named command with its argument checks and its library call, independent of
// how the arguments arrive and how the result is shown. `tavor` feeds it the
// words of its command line; another front end feeds it the fields of its own
// requests through an ArgumentSource of its own, and gets the same checks.
//
//   const Command* command = FindCommand("page read");
//   WordArguments words({"3"});                  // or a source of your own
//   Operation operation = command->parse(words); // throws UsageError; nothing sent
//   Result result = operation(Call{reader});     // one exchange on the open reader
//   if (result.ok) ...result.fields...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavor32.h"

namespace tavor::commands {

using Bytes = std::vector<std::uint8_t>;

// An argument is missing, malformed or out of range; nothing has been sent.
struct UsageError {
  std::string message;
};

// Where a command's arguments come from. Each command asks for its arguments
// in order, by key ("page", "data"); a source answers by position (words on
// a command line) or by key (fields of a request).
class ArgumentSource {
 public:
  virtual ~ArgumentSource() = default;
  // One value as text (a number is decimal or 0x hex), or nothing when it is
  // missing.
  virtual std::optional<std::string> Value(std::string_view key) = 0;
  // Hex bytes as text, which a command line may spread over its remaining
  // words. `secret`: the value is a password; a source may take it from a
  // private channel (tavor reads "-" from standard input).
  virtual std::optional<std::string> Hex(std::string_view key, bool secret) = 0;
  // A switch that changes how the next argument is read ("hex" for mag
  // write's --hex); true when it is given.
  virtual bool Switch(std::string_view key) = 0;
  // Throws UsageError when the source holds arguments no one asked for.
  virtual void End() = 0;
};

// The arguments as a list of words: Value takes the next word, Hex the rest
// joined by spaces, Switch("hex") a word "--hex".
class WordArguments : public ArgumentSource {
 public:
  explicit WordArguments(std::vector<std::string> words) : words_(std::move(words)) {}
  std::optional<std::string> Value(std::string_view key) override;
  std::optional<std::string> Hex(std::string_view key, bool secret) override;
  bool Switch(std::string_view key) override;
  void End() override;
  // Reads a secret given as "-"; by default one line of standard input,
  // without echo on a terminal.
  std::function<std::string()> read_secret;

 private:
  std::vector<std::string> words_;
  std::size_t next_ = 0;
};

// One item of a result, for text and JSON alike.
struct Field {
  enum class Kind { kNumber, kBool, kText, kBytes };
  std::string key;
  Kind kind = Kind::kNumber;
  long number = 0;
  bool flag = false;
  std::string text;
  Bytes bytes;
  bool may_be_text = false;  // kBytes: the bytes are also shown as text when printable
};

// What an operation found.
struct Result {
  std::int16_t status = 0;  // the library's result
  bool ok = false;          // the status is the command's success
  // After TAVOR32_ERR_REFUSED: the reader's status byte (tavor32_last_status).
  std::int16_t reader_status = -1;
  std::vector<Field> fields;  // in a fixed order per command
  std::string call;           // the library call as made, for a trace ("tavor32_page_read(r, 3, page)")
  double elapsed_ms = 0;      // how long the call took

  const Field* Find(std::string_view key) const;
  void Number(std::string key, long value);
  void Bool(std::string key, bool value);
  void Text(std::string key, std::string value);
  void Data(std::string key, Bytes bytes, bool may_be_text = false);
};

// How an operation runs: on which reader, with whom to tell the progress of
// a long read (the card image; may be empty).
struct Call {
  tavor32_reader* reader = nullptr;
  std::function<void(std::uint32_t done, std::uint32_t total)> progress;
};

// A command with its arguments checked, ready to run.
using Operation = std::function<Result(const Call&)>;

// Which line a command speaks, and so at which speed its port is opened.
enum class Family {
  kNone,   // touches no port
  kFrame,  // the tag reader, 2400 baud
  kMag,    // the magnetic-stripe module, 9600 baud
};

// What a failure result means for one command, beside the library's text.
struct ResultHint {
  std::int16_t status;
  std::string text;
};

struct Command {
  std::string name{};      // "page read"; words joined by one space
  std::string synopsis{};  // "P HEX"
  std::string summary{};   // one line, lower case, no full stop
  std::string details{};   // the arguments' ranges and the command's quirks
  Family family = Family::kNone;
  // It speaks to a tag (or a card) through the reader, not to the reader
  // alone: a refusal most often means that the tag is not in the field.
  bool talks_to_tag = false;
  bool returns_image = false;  // the result holds "image": 2048 bytes a front end may write to a file
  std::function<Operation(ArgumentSource&)> parse{};  // throws UsageError
  // tavor's lines for a successful result (text.h).
  std::vector<std::string> (*text)(const Result&) = nullptr;
  // What a failure result means for this command, by result code.
  std::vector<ResultHint> hints{};
  // A note to add to any failure of this command ("" for none).
  std::string failure_note{};
};

inline constexpr std::uint32_t kTagBaud = 2400;
inline constexpr std::uint32_t kMagBaud = 9600;

// Every command, in the order help lists them.
const std::vector<Command>& Commands();
// The command named `name` ("page read"), or nullptr.
const Command* FindCommand(std::string_view name);

}  // namespace tavor::commands
