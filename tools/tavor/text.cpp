// SPDX-License-Identifier: Apache-2.0
// The lines tavor prints for a command's successful result, one function per
// command of the table (commands.cpp names each its own).
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "hex.h"

namespace tavor::text {

namespace {

using commands::Bytes;
using commands::Field;
using commands::Result;
using tools::FormatHex;
using tools::IsPrintable;
using tools::QuoteText;

constexpr std::size_t kPageBytes = TAVOR32_PAGE_BYTES;
constexpr std::size_t kDumpRow = 16;

// A missing key reads as empty bytes, the same as a field that holds none. kNone is static so that
// the returned reference stays valid in that case; otherwise the reference is to the found field's
// own bytes and lasts only as long as they do.
const Bytes& BytesOf(const Result& result, const char* key) {
  static const Bytes kNone;
  const Field* field = result.Find(key);
  return field != nullptr ? field->bytes : kNone;
}

// A missing key reads as 0, so a caller cannot tell it from a field whose number is 0.
long NumberOf(const Result& result, const char* key) {
  const Field* field = result.Find(key);
  return field != nullptr ? field->number : 0;
}

// The quoted text follows the hex only when IsPrintable accepts the whole value.
std::string HexLine(const Bytes& bytes) {
  return FormatHex(bytes) + (IsPrintable(bytes) ? "  " + QuoteText(bytes) : "");
}

std::string N(long value) { return std::to_string(value); }

// Nothing pads a short last row, so its text column starts further left: 20 bytes give row 0000
// with 16 bytes and row 0010 with 4. An empty image gives no lines.
std::vector<std::string> Dump(const Bytes& image) {
  std::vector<std::string> lines;
  for (std::size_t offset = 0; offset < image.size(); offset += kDumpRow) {
    // The min keeps the end iterator inside the image when fewer than kDumpRow bytes remain.
    const Bytes row(image.begin() + long(offset), image.begin() + long(std::min(offset + kDumpRow, image.size())));
    std::string text;
    // One character per byte, with a dot for whatever is outside printable ASCII, so control bytes
    // never reach the terminal.
    for (std::uint8_t b : row) text += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
    char head[24];
    std::snprintf(head, sizeof head, "%04zX", offset);
    lines.push_back(std::string(head) + "  " + FormatHex(row) + "  |" + text + "|");
  }
  return lines;
}

}  // namespace

// Both fields must be present: Find's pointer is used directly here, without the fallback of
// BytesOf and NumberOf.
Lines Version(const Result& r) {
  return Lines{"tavor32 " + r.Find("version")->text + " (" + r.Find("legacy_text")->text + ")"};
}

Lines ReaderVersion(const Result& r) { return Lines{"reader version: " + HexLine(BytesOf(r, "version"))}; }

Lines Beep(const Result& r) { return Lines{"beep " + N(NumberOf(r, "parameter"))}; }

Lines PowerOn(const Result&) { return Lines{"power on"}; }

Lines PowerOff(const Result&) { return Lines{"power off"}; }

Lines EeRead(const Result& r) {
  return Lines{"EEPROM " + FormatHex(BytesOf(r, "location")) + ": " + FormatHex(BytesOf(r, "data"))};
}

Lines EeWrite(const Result& r) {
  return Lines{"wrote EEPROM " + FormatHex(BytesOf(r, "location")) + ": " + FormatHex(BytesOf(r, "data"))};
}

Lines PageRead(const Result& r) { return Lines{"page " + N(NumberOf(r, "page")) + ": " + HexLine(BytesOf(r, "data"))}; }

Lines PageWrite(const Result& r) {
  return Lines{"wrote page " + N(NumberOf(r, "page")) + ": " + FormatHex(BytesOf(r, "data"))};
}

Lines DataRead(const Result& r) {
  const long first = NumberOf(r, "first_page");
  // The last page is inclusive: from page 4, a length of two pages plus one byte gives 4 + 2 = 6.
  // The cast keeps the division signed; an unsigned one would turn the -1 of a zero length into a
  // huge number.
  const long last = first + (NumberOf(r, "length") - 1) / long(kPageBytes);
  return Lines{"pages " + N(first) + "-" + N(last) + ": " + HexLine(BytesOf(r, "data"))};
}

Lines DataWrite(const Result& r) {
  const long first = NumberOf(r, "first_page");
  const Bytes& data = BytesOf(r, "data");
  // Rounds up to whole pages, counting from the data itself: two pages plus one byte make 3 pages,
  // so from page 4 the last is 6.
  const long last = first + long((data.size() + kPageBytes - 1) / kPageBytes) - 1;
  return Lines{"wrote pages " + N(first) + "-" + N(last) + ": " + FormatHex(data)};
}

Lines Rom(const Result& r) { return Lines{"ROM page 7: " + HexLine(BytesOf(r, "rom"))}; }

// The note on bit 7 is fixed text; the byte is shown as the result holds it, and the bit is not
// tested here.
Lines Lock(const Result& r) {
  return Lines{"wrote lock byte " + FormatHex(BytesOf(r, "lock")) + " (bit 7 is always sent set)"};
}

Lines Config(const Result& r) { return Lines{"wrote configuration " + FormatHex(BytesOf(r, "config"))}; }

// The result is left unread, so the password cannot appear in the output.
Lines PasswordWrite(const Result&) { return Lines{"wrote password"}; }

Lines PasswordCheck(const Result&) { return Lines{"password accepted"}; }

Lines Disable(const Result&) { return Lines{"disable command sent"}; }

Lines Image(const Result& r) {
  const std::string sum = FormatHex(BytesOf(r, "sum"));
  // With -o, RunCommand takes the image out of the fields once the file is committed. The test
  // must use Find, since BytesOf would make a missing image look like an empty one.
  if (r.Find("image") == nullptr) {
    return Lines{"wrote the 2048-byte card image to the file (sum " + sum + ")"};
  }
  Lines lines = Dump(BytesOf(r, "image"));
  lines.push_back("sum " + sum + " (checked)");
  return lines;
}

Lines TiRead(const Result& r) {
  return Lines{"block: " + FormatHex(BytesOf(r, "block")), "type:  " + HexLine(BytesOf(r, "type"))};
}

Lines TiWrite(const Result& r) {
  return Lines{"wrote block " + FormatHex(BytesOf(r, "block")) + " (echo matches; reply byte " +
               FormatHex(BytesOf(r, "reply_byte")) + ")"};
}

Lines TiCrc(const Result& r) { return Lines{"CRC-16: " + FormatHex(BytesOf(r, "crc"))}; }

Lines TiRom(const Result& r) { return Lines{"block: " + FormatHex(BytesOf(r, "block")) + " (CRC checked)"}; }

Lines Em4100(const Result& r) { return Lines{"EM4100 code: " + FormatHex(BytesOf(r, "code"))}; }

// "block" is read as a number here, but as bytes in TiRead, TiWrite and TiRom.
Lines BlockRead(const Result& r) {
  return Lines{"block " + N(NumberOf(r, "block")) + ": " + HexLine(BytesOf(r, "data"))};
}

Lines BlockWrite(const Result& r) {
  return Lines{"wrote block " + N(NumberOf(r, "block")) + ": " + FormatHex(BytesOf(r, "data"))};
}

Lines MagClear(const Result&) { return Lines{"sent the clear sequence"}; }

Lines MagRead(const Result& r) {
  const Bytes& data = BytesOf(r, "data");
  // Without data the line ends after the count, "magnetic card: 0 bytes", with no dangling colon.
  return Lines{"magnetic card: " + N(long(data.size())) + " bytes" + (data.empty() ? "" : ": " + HexLine(data))};
}

Lines MagWrite(const Result& r) {
  const Bytes& data = BytesOf(r, "data");
  return Lines{"wrote " + N(long(data.size())) + " bytes to the magnetic card" +
               (data.empty() ? "" : ": " + HexLine(data))};
}

}  // namespace tavor::text
