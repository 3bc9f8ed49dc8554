#include "output.h"

#include <cstdio>
#include <functional>
#include <map>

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
using tools::QuoteText;

constexpr std::size_t kPageBytes = 4;
constexpr std::size_t kDumpRow = 16;

const Bytes& BytesOf(const Result& result, const char* key) {
  static const Bytes none;
  const Field* field = result.Find(key);
  return field != nullptr ? field->bytes : none;
}

long NumberOf(const Result& result, const char* key) {
  const Field* field = result.Find(key);
  return field != nullptr ? field->number : 0;
}

std::string HexLine(const Bytes& bytes) {
  return FormatHex(bytes) + (IsPrintable(bytes) ? "  " + QuoteText(bytes) : "");
}

std::string N(long value) { return std::to_string(value); }

std::vector<std::string> Dump(const Bytes& image) {
  std::vector<std::string> lines;
  for (std::size_t offset = 0; offset < image.size(); offset += kDumpRow) {
    const Bytes row(image.begin() + long(offset), image.begin() + long(std::min(offset + kDumpRow, image.size())));
    std::string text;
    for (std::uint8_t b : row) text += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
    char head[24];
    std::snprintf(head, sizeof head, "%04zX", offset);
    lines.push_back(std::string(head) + "  " + FormatHex(row) + "  |" + text + "|");
  }
  return lines;
}

using Lines = std::vector<std::string>;
using Formatter = std::function<Lines(const Result&)>;

const std::map<std::string, Formatter>& Formatters() {
  static const std::map<std::string, Formatter> formatters = {
      {"version",
       [](const Result& r) { return Lines{"tavor32 " + r.Find("version")->text + " (" + r.Find("legacy_text")->text + ")"}; }},
      {"reader-version", [](const Result& r) { return Lines{"reader version: " + HexLine(BytesOf(r, "version"))}; }},
      {"beep", [](const Result& r) { return Lines{"beep " + N(NumberOf(r, "parameter"))}; }},
      {"power on", [](const Result&) { return Lines{"power on"}; }},
      {"power off", [](const Result&) { return Lines{"power off"}; }},
      {"ee read",
       [](const Result& r) {
         return Lines{"EEPROM " + FormatHex(BytesOf(r, "location")) + ": " + FormatHex(BytesOf(r, "data"))};
       }},
      {"ee write",
       [](const Result& r) {
         return Lines{"wrote EEPROM " + FormatHex(BytesOf(r, "location")) + ": " + FormatHex(BytesOf(r, "data"))};
       }},
      {"page read",
       [](const Result& r) { return Lines{"page " + N(NumberOf(r, "page")) + ": " + HexLine(BytesOf(r, "data"))}; }},
      {"page write",
       [](const Result& r) {
         return Lines{"wrote page " + N(NumberOf(r, "page")) + ": " + FormatHex(BytesOf(r, "data"))};
       }},
      {"data read",
       [](const Result& r) {
         const long first = NumberOf(r, "first_page");
         const long last = first + (NumberOf(r, "length") - 1) / long(kPageBytes);
         return Lines{"pages " + N(first) + "-" + N(last) + ": " + HexLine(BytesOf(r, "data"))};
       }},
      {"data write",
       [](const Result& r) {
         const long first = NumberOf(r, "first_page");
         const Bytes& data = BytesOf(r, "data");
         const long last = first + long((data.size() + kPageBytes - 1) / kPageBytes) - 1;
         return Lines{"wrote pages " + N(first) + "-" + N(last) + ": " + FormatHex(data)};
       }},
      {"rom", [](const Result& r) { return Lines{"ROM page 7: " + HexLine(BytesOf(r, "rom"))}; }},
      {"lock",
       [](const Result& r) {
         return Lines{"wrote lock byte " + FormatHex(BytesOf(r, "lock")) + " (bit 7 is always sent set)"};
       }},
      {"config", [](const Result& r) { return Lines{"wrote configuration " + FormatHex(BytesOf(r, "config"))}; }},
      {"password write", [](const Result&) { return Lines{"wrote password"}; }},
      {"password check", [](const Result&) { return Lines{"password accepted"}; }},
      {"disable", [](const Result&) { return Lines{"disable command sent"}; }},
      {"image",
       [](const Result& r) {
         const std::string sum = FormatHex(BytesOf(r, "sum"));
         if (r.Find("image") == nullptr) {
           return Lines{"wrote the 2048-byte card image to the file (sum " + sum + ")"};
         }
         Lines lines = Dump(BytesOf(r, "image"));
         lines.push_back("sum " + sum + " (checked)");
         return lines;
       }},
      {"ti read",
       [](const Result& r) {
         return Lines{"block: " + FormatHex(BytesOf(r, "block")), "type:  " + HexLine(BytesOf(r, "type"))};
       }},
      {"ti write",
       [](const Result& r) {
         return Lines{"wrote block " + FormatHex(BytesOf(r, "block")) + " (echo matches; reply byte " +
                      FormatHex(BytesOf(r, "reply_byte")) + ")"};
       }},
      {"ti crc", [](const Result& r) { return Lines{"CRC-16: " + FormatHex(BytesOf(r, "crc"))}; }},
      {"ti rom", [](const Result& r) { return Lines{"block: " + FormatHex(BytesOf(r, "block")) + " (CRC checked)"}; }},
      {"em4100", [](const Result& r) { return Lines{"EM4100 code: " + FormatHex(BytesOf(r, "code"))}; }},
      {"block read",
       [](const Result& r) {
         return Lines{"block " + N(NumberOf(r, "block")) + ": " + HexLine(BytesOf(r, "data"))};
       }},
      {"block write",
       [](const Result& r) {
         return Lines{"wrote block " + N(NumberOf(r, "block")) + ": " + FormatHex(BytesOf(r, "data"))};
       }},
      {"mag clear", [](const Result&) { return Lines{"sent the clear sequence"}; }},
      {"mag read",
       [](const Result& r) {
         const Bytes& data = BytesOf(r, "data");
         return Lines{"magnetic card: " + N(long(data.size())) + " bytes" + (data.empty() ? "" : ": " + HexLine(data))};
       }},
      {"mag write",
       [](const Result& r) {
         const Bytes& data = BytesOf(r, "data");
         return Lines{"wrote " + N(long(data.size())) + " bytes to the magnetic card" +
                      (data.empty() ? "" : ": " + HexLine(data))};
       }},
  };
  return formatters;
}

// Commands that speak to a tag, for which a refusal most often means that no
// tag (or not the right one) is in the field.
bool TalksToTag(const std::string& command) {
  for (const char* reader : {"reader-version", "beep", "power on", "power off", "ee read", "ee write", "image"}) {
    if (command == reader) return false;
  }
  return true;
}

// What a refusal's status byte most likely says: the status bytes the
// simulated reader answers with, each with its own hint (bit 7 may be set or
// not).
std::string RefusalHint(int reader_status, const std::string& command) {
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
      return TalksToTag(command) ? "is the tag in the field?" : "";
  }
}

}  // namespace

std::vector<std::string> TextLines(const Command& command, const Result& result) {
  const auto found = Formatters().find(command.name);
  return found != Formatters().end() ? found->second(result) : Lines{};
}

std::vector<std::string> FailureNotes(const Command& command, const Result&) {
  if (command.name == "data write") return {"note: the pages before the failing one stay written"};
  return {};
}

// The library's text for the result, and what it most likely means for this
// command.
std::string Meaning(const Result& result, const Command* command) {
  const int status = result.status;
  const std::string name = command != nullptr ? command->name : "";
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
    case TAVOR32_ERR_EXHAUSTED:
      if (name == "ti rom") hint = "no read whose CRC-16 came out zero";
      if (name == "mag read") hint = "60 bytes came from the module without the end mark '?'";
      break;
    case TAVOR32_ERR_MISMATCH:
      if (name == "ti write") hint = "the reader's echo differs from the block written: the write did not take";
      if (mag) hint = "the module's final answer byte is not 'p': it reports a failure";
      break;
    case TAVOR32_ERR_COMM:
      hint = mag ? "a wrong or missing answer byte from the module"
                 : "a write or read error, a malformed reply, a wrong sum, or a reply byte that did not arrive";
      break;
    case TAVOR32_ERR_REFUSED: {
      const std::string byte = "status byte 0x" + FormatHex(Bytes{std::uint8_t(result.reader_status)});
      hint = result.reader_status < 0 ? "" : byte;
      const std::string why = result.reader_status < 0 ? "" : RefusalHint(result.reader_status, name);
      if (!why.empty()) hint += ": " + why;
      break;
    }
    case TAVOR32_ERR_GONE:
      hint = "unplugged, or its line hung up";
      break;
    default:
      break;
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
      return kExitRefused;
  }
}

namespace {

// The fields as members of a JSON object, each after a comma.
std::string JsonMembers(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) {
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
