// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <cstdio>

#include "hex.h"

namespace tavor::output {

namespace {

using commands::Bytes;
using commands::Command;
using commands::Family;
using commands::Field;
using commands::Result;
using tools::FormatHex;
using tools::IsPrintable;
using tools::JsonString;

// Turns a command's result into what the user gets to see: text lines, failure notes, a sentence
// of meaning, an exit code or a JSON object. The meaning starts from the library's text for the
// status and adds a hint picked by status, command family and the command's own list. JSON is
// built by joining strings, with one field writer serving both the top level and the nested
// records. The functions return their results and print nothing themselves.
std::string N(long value) { return std::to_string(value); }

// What a refusal's status byte most likely says: the status bytes the
// simulated reader answers with, each with its own hint (bit 7 may be set or
// not).
std::string RefusalHint(int reader_status, const Command* command) {
  // Masking bit 7 makes 0x83 and 0x03 select the same hint.
  switch (reader_status & 0x7F) {
    case 0x03:
      return "no tag answered: is the tag in the field, and not disabled?";
    case 0x04:
      return "the reader did not take the request: a command, length or page or block number it does not know";
    case 0x07:
      return "the tag did not accept the password";
    case 0x09:
      return "the page is read-only (page 7 is the ROM page)";
    case 0x0C:
      return "the request arrived with a wrong sum: noise on the line?";
    default:
      // An empty answer here makes Meaning show the status byte alone, without a colon after it.
      return command != nullptr && command->talks_to_tag ? "is the tag in the field?" : "";
  }
}

}  // namespace

std::vector<std::string> TextLines(const Command& command, const Result& result) {
  // A command may have no formatter, so it is tested before the call and then gives no lines.
  return command.text != nullptr ? command.text(result) : std::vector<std::string>{};
}

std::vector<std::string> FailureNotes(const Command& command, const Result&) {
  if (command.failure_note.empty()) return {};
  return {"note: " + command.failure_note};
}

// The library's text for the result, and what it most likely means for this
// command.
std::string Meaning(const Result& result, const Command* command) {
  const int status = result.status;
  // The command is null when the result is that of the port's open, so the null test has to come
  // before the family is read.
  const bool mag = command != nullptr && command->family == Family::kMag;
  std::string hint;
  switch (status) {
    case TAVOR32_ERR_NO_ANSWER:
      if (mag) hint = "no card swiped, or no module on this port?";
      break;
    case TAVOR32_ERR_NO_REPLY:
      hint = mag ? "waiting for the module's answer failed"
                 : "is it connected and powered, and the port the right one?";
      break;
    case TAVOR32_ERR_MISMATCH:
      if (mag) hint = "the module's final answer byte is not 'p': it reports a failure";
      break;
    case TAVOR32_ERR_COMM:
      hint = mag ? "a wrong or missing answer byte from the module"
                 : "a write or read error, a malformed reply, a wrong sum, or a reply byte that did not arrive";
      break;
    case TAVOR32_ERR_REFUSED: {
      const std::string byte = "status byte 0x" + FormatHex(Bytes{std::uint8_t(result.reader_status)});
      // A negative reader_status means there is no byte to show. The cast above would turn -1 into
      // 0xFF, so the byte text is used only for values from 0 up; 0x07 gives "status byte 0x07:
      // the tag did not accept the password".
      hint = result.reader_status < 0 ? "" : byte;
      const std::string why = result.reader_status < 0 ? "" : RefusalHint(result.reader_status, command);
      if (!why.empty()) hint += ": " + why;
      break;
    }
    case TAVOR32_ERR_GONE:
      hint = "unplugged, or its line hung up";
      break;
    default:
      break;
  }
  // The command's own word on the result goes before any other.
  if (command != nullptr) {
    for (const commands::ResultHint& own : command->hints) {
      // This replaces the general hint instead of adding to it. The loop runs on after a match, so
      // the last matching entry wins, and an entry with an empty text leaves just the library's
      // wording.
      if (own.status == status) hint = own.text;
    }
  }
  return std::string(tavor32_strerror(std::int16_t(status))) + (hint.empty() ? "" : "; " + hint);
}

int ExitFor(int status) {
  switch (status) {
    case TAVOR32_ERR_OPEN:
      return kExitOpen;
    case TAVOR32_ERR_NO_ANSWER:
    case TAVOR32_ERR_NO_REPLY:
    case TAVOR32_ERR_NOT_OPEN:
    case TAVOR32_ERR_COMM:
    case TAVOR32_ERR_GONE:
      return kExitNoReply;
    case TAVOR32_ERR_CANCELLED:
      return kExitInternal;
    default:
      // Every status without a case ends here, such as a refusal or a mismatch. TAVOR32_OK has no
      // case either, so a caller must deal with success before asking for an exit code.
      return kExitRefused;
  }
}

namespace {

// The fields as members of a JSON object, each after a comma.
std::string JsonMembers(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) {
    // The leading comma lets the members follow directly after "exit", which Json writes in every
    // object; an empty field list adds nothing.
    out += "," + JsonString(field.key) + ":";
    switch (field.kind) {
      case Field::Kind::kNumber:
        out += N(field.number);
        break;
      case Field::Kind::kBool:
        out += field.flag ? "true" : "false";
        break;
      case Field::Kind::kText:
        out += JsonString(field.text);
        break;
      case Field::Kind::kBytes:
        out += JsonString(FormatHex(field.bytes, false));
        // The hex form is written in any case. A field that may be text and is printable gets a
        // second member: key "version" with the bytes 31 32 also yields "version_text":"12".
        if (field.may_be_text && IsPrintable(field.bytes)) {
          out += "," + JsonString(field.key + "_text") + ":" +
                 JsonString(std::string(field.bytes.begin(), field.bytes.end()));
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::string Json(const std::optional<std::string>& command, bool ok, std::optional<int> status, int exit_code,
                 const std::vector<Field>& fields, const std::optional<std::string>& error,
                 const std::vector<RecordList>& lists) {
  std::string out = "{\"command\":" + (command ? JsonString(*command) : "null") +
                    ",\"ok\":" + (ok ? "true" : "false") + ",\"status\":" + (status ? N(*status) : "null") +
                    ",\"exit\":" + N(exit_code) + JsonMembers(fields);
  for (const RecordList& list : lists) {
    out += "," + JsonString(list.key) + ":[";
    for (std::size_t i = 0; i < list.records.size(); ++i) {
      // JsonMembers starts each member with a comma, which would be invalid right after the
      // opening brace. A record without fields comes out as {}.
      std::string members = JsonMembers(list.records[i]);
      if (!members.empty()) members.erase(0, 1);  // the first one's comma
      out += std::string(i == 0 ? "" : ",") + "{" + members + "}";
    }
    out += "]";
  }
  if (error) out += ",\"error\":" + JsonString(*error);
  return out + "}";
}

}  // namespace tavor::output
