// tavor: one subcommand per operation of the tavor32 reader, hex in and hex
// out, for trying the reader by hand and for scripts. Built on the public
// header alone: everything it knows about the device comes through the 33
// exported functions.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "tavor32.h"

namespace {

using tavor::tools::FormatHex;
using tavor::tools::IsPrintable;
using tavor::tools::JsonString;
using tavor::tools::ParseHex;
using tavor::tools::ParseNumber;
using tavor::tools::QuoteText;
using Bytes = std::vector<std::uint8_t>;

// Exit codes, one per class of outcome; the man page and --help list them.
enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,  // the tool itself failed (a thread, writing the output)
  kExitUsage = 2,     // unknown command or bad argument; nothing was sent
  kExitOpen = 3,      // the port could not be opened or configured
  kExitNoReply = 4,   // no reply, or the communication failed
  kExitRefused = 5,   // the reader, tag or module answered with a failure or a wrong answer
  kExitFile = 6,      // an output file could not be written
};

constexpr int kTagBaud = 2400;   // the tag reader's line speed
constexpr int kMagBaud = 9600;   // the magnetic-stripe module's line speed
constexpr int kBitsPerByte = 10;  // 8N1: start, 8 data, stop
constexpr std::size_t kCardImageBytes = 2048;
constexpr std::size_t kCardImageRequestBytes = 4;  // 'S', length, 0x09, sum
// The request and reply sizes serve the time estimate of the image command alone: 4 + 2050 bytes
// at 10 bits each are 20540 bits, about 8.6 s at 2400 baud and 2.1 s at 9600.
constexpr std::size_t kCardImageReplyBytes = 2050;  // 'S', 2048 bytes, sum
// Writes stop one page before reads do, since page 7 is the ROM page. DataRead and DataWrite work
// out the room left from these two limits: from page 0 that is 32 bytes to read, but 28 to write.
constexpr int kLastWritablePage = 6;
constexpr int kLastPage = 7;
constexpr int kPageBytes = 4;
constexpr int kLastBlock = 7;
constexpr std::size_t kTiBlockBytes = 10;
constexpr std::size_t kConfigBytes = 3;
constexpr std::size_t kPasswordBytes = 4;
constexpr std::size_t kBlockBytes = 4;
constexpr std::size_t kMaxCrcBytes = 16;
// The count goes to MG_CardWrite as a single byte, so a larger limit would be cut by the cast in
// MagWrite.
constexpr std::size_t kMaxMagWriteBytes = 255;
// Room for 59 data bytes and the end mark '?'.
constexpr std::size_t kMagReadBuffer = 60;
constexpr std::uint8_t kMagEndMark = '?';
constexpr std::uint8_t kLockBit7 = 0x80;
constexpr int kMaxPort = 4;

// ---------------------------------------------------------------------------
// Options and output
// ---------------------------------------------------------------------------

struct Options {
  int port = 1;
  // Run copies this into the environment variable of the chosen port once the whole command line
  // is parsed, so --device and --port may come in either order.
  std::optional<std::string> device;
  bool mag = false;
  bool trace = false;
  bool json = false;
};

// Run fills this while it parses the command line; Traced, Port::Open, Fail and the image command
// read it later. It has no lock, so it must not change once a command's work has begun.
Options g_options;

// Usage errors: the message says what is wrong; nothing has been sent.
struct UsageError {
  std::string message;
};

// What a command found: text lines for people, fields for --json.
class Report {
 public:
  // Lines reach standard output only after a success without --json. After a failure Run prints
  // them on standard error, which is why a command may add notes for that case too.
  void Line(std::string text) { lines_.push_back(std::move(text)); }
  // Values are stored already encoded as JSON, and Json pastes them in unchanged. A new kind of
  // field must therefore encode its value before it calls Add.
  void String(const std::string& key, const std::string& value) { Add(key, JsonString(value)); }
  void Number(const std::string& key, long value) { Add(key, std::to_string(value)); }
  void Bool(const std::string& key, bool value) { Add(key, value ? "true" : "false"); }
  void Hex(const std::string& key, const Bytes& bytes) { Add(key, JsonString(FormatHex(bytes, false))); }
  // Hex, and the bytes as text too when they are printable.
  void HexText(const std::string& key, const Bytes& bytes) {
    Hex(key, bytes);
    // The text goes under a second key, so the hex is there whether or not the bytes are
    // printable: for the bytes 0x41 0x42 under "data", "data" holds 4142 and "data_text" holds AB.
    if (IsPrintable(bytes)) String(key + "_text", std::string(bytes.begin(), bytes.end()));
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  // Builds the object by hand: four fixed keys first, then the fields in the order they were first
  // added. Add does not compare against the fixed keys, so a field named "command", "ok", "status"
  // or "exit" would appear twice.
  std::string Json(const std::string& command, bool ok, int status, int exit_code) const {
    std::string out = "{\"command\":" + JsonString(command) + ",\"ok\":" + (ok ? "true" : "false") +
                      ",\"status\":" + std::to_string(status) + ",\"exit\":" + std::to_string(exit_code);
    for (const auto& [key, value] : fields_) out += "," + JsonString(key) + ":" + value;
    return out + "}";
  }

 private:
  // Setting a key again replaces its value and keeps its place, so a field occurs once in the
  // object. The search is linear, which is enough for the handful of fields a command adds.
  void Add(const std::string& key, std::string value) {
    for (auto& field : fields_) {
      if (field.first == key) {
        field.second = std::move(value);
        return;
      }
    }
    fields_.emplace_back(key, std::move(value));
  }
  std::vector<std::string> lines_;
  // A vector of pairs rather than a map, because the order of insertion is the order of output.
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ---------------------------------------------------------------------------
// Result codes in words
// ---------------------------------------------------------------------------

enum class Family { kNone, kFrame, kMag };

// Commands that speak to a tag, for which a refusal most often means that no
// tag (or not the right one) is in the field.
bool TalksToTag(const std::string& command) {
  // These must match Command::name letter by letter: a command renamed in the table but not here
  // would start to get the hint about the tag. The magnetic-stripe commands need no entry, since
  // Meaning returns before it asks about them.
  for (const char* reader : {"reader-version", "beep", "power on", "power off", "ee read", "ee write", "image"}) {
    if (command == reader) return false;
  }
  return true;
}

std::string StatusBytes(int status) {
  // Goes back from the code to the bytes it may stand for. The top bit of the byte does not
  // survive in the code, so both forms are given: -5 yields 0x05 or 0x85.
  return "0x" + FormatHex(Bytes{std::uint8_t(-status)}) + " or 0x" + FormatHex(Bytes{std::uint8_t(-status | 0x80)});
}

// What a status code means for the command that returned it. Reader status
// bytes map into the range of the library's own codes, so a code that has a
// meaning of its own may also be the reader's answer: the text says so.
std::string Meaning(int status, const std::string& command, Family family) {
  // Stays empty when the code says nothing special about this command, and the end of the function
  // then picks the general words. TAVOR32_ERR_TYPE, for example, is explained for "ti rom" only;
  // for "page read" it ends up as a refusal by the reader.
  std::string own;
  switch (status) {
    case TAVOR32_OK:
      return "success";
    case TAVOR32_OK_ZERO:
      // The block commands have this code as their success, so Run does not ask for its meaning
      // there. For the commands whose success is TAVOR32_OK it is a failure, and it needs words of
      // its own because negating 0 would hide the second byte, 0x80.
      return family == Family::kFrame ? "the reader answered with status byte 0x00 or 0x80, not success"
                                      : "no success";
    case TAVOR32_ERR_NO_ANSWER:
      own = "the magnetic-stripe module sent no answer within 5 s" +
            std::string(family == Family::kMag ? " (no card swiped, or no module on this port?)" : "");
      break;
    case TAVOR32_ERR_NO_REPLY:
      own = family == Family::kMag ? "waiting for the module's answer failed"
                                   : "no reply from the reader within 1 s (is it connected and powered, and the "
                                     "port the right one?)";
      break;
    case TAVOR32_ERR_EXHAUSTED:
      if (command == "ti rom") own = "every attempt failed: no read whose CRC-16 came out zero";
      if (command == "mag read") own = "60 bytes came from the module without the end mark '?'";
      break;
    case TAVOR32_ERR_TYPE:
      if (command == "ti rom") own = "the transponder's type byte is not 'R' (0x52)";
      break;
    case TAVOR32_ERR_MISMATCH:
      if (command == "ti write") own = "the reader's echo differs from the block written: the write did not take";
      if (family == Family::kMag) own = "the module's final answer byte is not 'p': it reports a failure";
      break;
    case TAVOR32_ERR_NOT_OPEN:
      own = "the port link is not open";
      break;
    case TAVOR32_ERR_RANGE:
      own = "an argument is out of range";
      break;
    case TAVOR32_ERR_OPEN:
      return "the port could not be opened or configured";
    case TAVOR32_ERR_COMM:
      own = family == Family::kMag ? "communication failure: a wrong or missing answer byte from the module"
                                   : "communication failure: a write or read error, a malformed reply, a wrong sum, "
                                     "or a reply byte that did not arrive";
      break;
    default:
      break;
  }
  // Only the reader's own protocol carries a status byte that could share the code, so for the
  // module, and for a failed open (which Run passes as kNone), the library's meaning is the whole
  // answer.
  if (family != Family::kFrame) return own.empty() ? "failure" : own;
  // Without an open port no reader was asked, so no status byte is offered as a second reading.
  if (status == TAVOR32_ERR_OPEN || status == TAVOR32_ERR_NOT_OPEN) return own;
  if (!own.empty()) return own + "; a reader status byte " + StatusBytes(status) + " gives the same code";
  return "the reader refused: it answered with status byte " + StatusBytes(status) +
         (TalksToTag(command) ? "; is the tag in the field?" : "");
}

int ExitFor(int status) {
  // Groups the codes into the classes a script can branch on. Whatever has no case here counts as
  // a refusal or a wrong answer, so a new code for a communication failure needs a case, and a
  // place in the list of kExitHelp.
  switch (status) {
    case TAVOR32_ERR_OPEN:
      return kExitOpen;
    case TAVOR32_ERR_NO_ANSWER:
    case TAVOR32_ERR_NO_REPLY:
    case TAVOR32_ERR_NOT_OPEN:
    case TAVOR32_ERR_COMM:
      return kExitNoReply;
    default:
      return kExitRefused;
  }
}

std::string PortPath(int port) {
  // Applies the rule that the help text gives for the library: port 3 is the value of
  // TAVOR32_COM3, or /dev/ttyS2 when that is not set. The result serves the messages only; the
  // library is given the port number, not this path.
  const std::string variable = "TAVOR32_COM" + std::to_string(port);
  const char* value = std::getenv(variable.c_str());
  return value != nullptr ? value : "/dev/ttyS" + std::to_string(port - 1);
}

// Why opening `path` most likely failed, found by looking at the path.
std::string OpenFailureCause(int port) {
  // The checks go from the certain to the vague: a network address, a missing path, missing
  // rights, the wrong kind of file. When none of them applies, a port held by another program is
  // the guess that remains. The path is looked at after the failure, so its state may have changed
  // since the open.
  const std::string path = PortPath(port);
  // An address is no file name: it has to be sorted out before stat, which would report it as a
  // device that does not exist.
  if (path.find("://") != std::string::npos) {
    return "no serial server took the connection to " + path +
           " within 3 s, or it did not agree the options and line settings, or the string is not "
           "rfc2217://HOST:PORT or socket://HOST:PORT (see docs/network.md)";
  }
  const std::string variable = "TAVOR32_COM" + std::to_string(port);
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return path + " does not exist: is the reader (or its USB adapter) plugged in? Port " + std::to_string(port) +
             " opens " + variable + " when set, else /dev/ttyS" + std::to_string(port - 1) +
             "; choose the device with --device PATH";
    }
    if (errno == EACCES) return "no permission to reach " + path + ": " + std::strerror(errno);
    return "cannot reach " + path + ": " + std::strerror(errno);
  }
  // access asks for both directions, since a reader is written to and read from. It judges by the
  // real user and group ids of the process.
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    std::string group = "dialout";
    // The group that owns the device file is the one to join. The usual 'dialout' stays in the
    // message when the group id has no entry in the group database.
    if (const struct group* owner = getgrgid(info.st_gid); owner != nullptr) group = owner->gr_name;
    return "no permission to open " + path + " (group '" + group +
           "'): add your user to the group, e.g. 'sudo usermod -aG " + group + " $USER', then log in again";
  }
  if (!S_ISCHR(info.st_mode)) return path + " is not a serial device";
  return path + " is probably held by another program (the library opens ports exclusively), or it is not a "
                "serial port";
}

// ---------------------------------------------------------------------------
// Library calls, traced on request
// ---------------------------------------------------------------------------

std::int16_t Traced(const std::string& call, const std::function<std::int16_t()>& function,
                    const std::function<std::string()>& output = {}) {
  // The two clock readings enclose the call alone, so the time shown leaves out the formatting of
  // the trace line. A steady clock is used because the wall clock may be set while a call waits
  // for the reader.
  const auto started = std::chrono::steady_clock::now();
  // The call is made whether or not tracing is on; only the report about it is optional.
  const std::int16_t status = function();
  if (g_options.trace) {
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    std::string line = "trace: " + call + " = " + std::to_string(status);
    char took[32];
    std::snprintf(took, sizeof took, " (%.1f ms)", elapsed.count());
    line += took;
    if (output) line += "; " + output();
    // Standard error, so that the single JSON object on standard output stays whole with --trace
    // and --json together.
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return status;
}

// The port link for one command, closed when the command is done.
class Port {
 public:
  // Opens the port; false with `status` set when it failed.
  bool Open(bool mag, std::int16_t& status) {
    const std::string call = std::string(mag ? "MG_OpenCommPort" : "AT88RF256_12_OpenCommPort") + "(" +
                             std::to_string(g_options.port) + ")";
    status = Traced(call, [&] {
      // The two functions open the same port number for different devices, and a command's family
      // or --mag decides between them. The link they open belongs to the library, not to this
      // object, which remembers only that a close is due.
      return mag ? MG_OpenCommPort(std::int16_t(g_options.port)) : AT88RF256_12_OpenCommPort(std::int16_t(g_options.port));
    });
    // A link that opened but could not be configured is open and is closed here.
    open_ = true;
    return status == TAVOR32_OK;
  }
  ~Port() {
    // Runs when Run leaves the block that holds the port, also when the work throws FileError or
    // the open has failed. The status of the close shows in the trace alone and does not change
    // the command's result.
    if (open_) Traced("AT88RF256_12_CloseCommPort()", [] { return AT88RF256_12_CloseCommPort(); });
  }

 private:
  bool open_ = false;
};

// ---------------------------------------------------------------------------
// Argument parsing
// ---------------------------------------------------------------------------

unsigned long Number(const std::string& text, const std::string& what, unsigned long low, unsigned long high,
                     const std::string& note = "") {
  // Text that is no number and a number out of range get separate messages. Both limits are
  // inclusive. The callers cast the result to a byte or an int without a further check, which
  // keeps the value because no caller passes a `high` above 255.
  const auto value = ParseNumber(text);
  if (!value) throw UsageError{what + " must be a number (decimal, or hex with 0x), not '" + text + "'"};
  if (*value < low || *value > high) {
    throw UsageError{what + " must be " + std::to_string(low) + " to " + std::to_string(high) + note + ", not " +
                     text};
  }
  return *value;
}

// Reads the hex from standard input when the argument is "-": keeps
// passwords out of the process list and the shell history.
std::string HexSource(const std::string& text) {
  // The dash must be the whole argument. One line is read, and at the end of input it is empty,
  // which leaves the refusal to the checks in HexArgument. This happens while the arguments are
  // prepared, so the port is not yet open while someone types.
  if (text != "-") return text;
  std::string line;
  std::getline(std::cin, line);
  return line;
}

Bytes HexArgument(const std::string& text, const std::string& what, std::size_t low, std::size_t high) {
  std::string error;
  // The commands that take HEX all come through here, so "-" works for page data or a TI block as
  // well as for a password.
  const auto bytes = ParseHex(HexSource(text), error);
  if (!bytes) throw UsageError{what + ": " + error};
  // Equal limits mean a fixed length and get the word "exactly" in the message: a password of 3
  // bytes is answered with "must be exactly 4 bytes of hex, got 3".
  if (bytes->size() < low || bytes->size() > high) {
    const std::string wanted = low == high ? "exactly " + std::to_string(low)
                                           : std::to_string(low) + " to " + std::to_string(high);
    throw UsageError{what + " must be " + wanted + " bytes of hex, got " + std::to_string(bytes->size())};
  }
  return *bytes;
}

// The arguments after the command words. Hex may be given as one argument or
// spread over several ("11 22 33 44" unquoted): the rest are joined.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> words) : words_(std::move(words)) {}
  std::string Next(const std::string& what) {
    // `what` names the missing argument in the user's words; Run adds the usage line of the
    // command below it.
    if (next_ >= words_.size()) throw UsageError{"missing " + what};
    return words_[next_++];
  }
  std::string Rest(const std::string& what) {
    if (next_ >= words_.size()) throw UsageError{"missing " + what};
    // Takes all that is left, so it has to be the last call for a command's arguments, and no End
    // is needed after it.
    std::string joined;
    // One space goes between the words, however many the user typed: the shell has already split
    // them. For "mag write" this means that text with several spaces in a row must be quoted to be
    // written as typed.
    for (; next_ < words_.size(); ++next_) joined += (joined.empty() ? "" : " ") + words_[next_];
    return joined;
  }
  bool Take(const std::string& flag) {
    // Looks at the next word only and leaves it in place when it differs, so a flag counts only
    // where the command asks for it: "-o" must follow "image" directly.
    if (next_ < words_.size() && words_[next_] == flag) {
      ++next_;
      return true;
    }
    return false;
  }
  void End() const {
    // Called while the arguments are prepared, so a stray word is refused before the port is
    // opened.
    if (next_ < words_.size()) throw UsageError{"unexpected argument '" + words_[next_] + "'"};
  }

 private:
  std::vector<std::string> words_;
  std::size_t next_ = 0;
};

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

// A command checks its arguments, then returns the work to do on the open
// port: that work returns the library's status and fills the report.
using Work = std::function<int(Report&)>;

// A row of the table that drives the program: FindCommand matches `name`, the help prints the
// texts, and Run calls `prepare` before the port is open and the returned work after it. `prepare`
// may throw UsageError or FileError, and both then end the run with nothing sent.
struct Command {
  std::string name;      // "page read"
  std::string synopsis;  // "P"
  std::string summary;
  std::string details;
  Family family;             // which line protocol it speaks; kNone: touches no port
  int success;               // the status that means success
  // The returned work runs after `prepare` has ended, so it must hold its values by copy; a
  // reference to a local of `prepare` would dangle by then.
  std::function<Work(Arguments&)> prepare;
};

std::string HexLine(const Bytes& bytes) {
  return FormatHex(bytes) + (IsPrintable(bytes) ? "  " + QuoteText(bytes) : "");
}

std::string CallArgs(const Bytes& bytes) { return "{" + FormatHex(bytes) + "}"; }

Work PageRead(Arguments& args) {
  const auto page = std::uint8_t(Number(args.Next("page number P"), "page number", 0, kLastPage));
  args.End();
  // The page is captured by value, while the buffer is local to the work and is captured by
  // reference only for the call, which ends before the buffer does. The other commands follow the
  // same split.
  return [page](Report& report) {
    Bytes data(kPageBytes);
    const int status = Traced("AT88RF256_12_ReadPage(buffer, " + std::to_string(page) + ")",
                              [&] { return AT88RF256_12_ReadPage(data.data(), page); });
    // Fields and lines are added only after a success; otherwise the JSON of a failed read would
    // show the zeros of an untouched buffer as data.
    if (status == TAVOR32_OK) {
      report.Number("page", page);
      report.Hex("data", data);
      report.Line("page " + std::to_string(page) + ": " + HexLine(data));
    }
    return status;
  };
}

Work PageWrite(Arguments& args) {
  // Page 7 is refused here, as a usage error, so the attempt never reaches the reader.
  const auto page = std::uint8_t(Number(args.Next("page number P"), "page number", 0, kLastWritablePage,
                                        " (page 7 is the ROM page, read only)"));
  const Bytes data = HexArgument(args.Rest("page data HEX"), "page data", kPageBytes, kPageBytes);
  return [page, data](Report& report) {
    const int status = Traced("AT88RF256_12_WritePage(" + CallArgs(data) + ", " + std::to_string(page) + ")",
                              [&] { return AT88RF256_12_WritePage(data.data(), page); });
    if (status == TAVOR32_OK) {
      report.Number("page", page);
      report.Hex("data", data);
      report.Line("wrote page " + std::to_string(page) + ": " + FormatHex(data));
    }
    return status;
  };
}

Work DataRead(Arguments& args) {
  const auto first = int(Number(args.Next("first page P"), "first page", 0, kLastPage));
  // Bytes from the first page to the end of page 7: 32 from page 0, 4 from page 7. This is the
  // upper limit for LEN, and it also keeps LEN within the byte it is cast to.
  const int room = (kLastPage + 1 - first) * kPageBytes;
  const auto length = std::uint8_t(Number(args.Next("length LEN"), "length", 1, std::size_t(room),
                                          " (pages " + std::to_string(first) + " to 7 hold " + std::to_string(room) +
                                              " bytes)"));
  args.End();
  return [first, length](Report& report) {
    // The buffer is rounded up to whole pages, since the tag is read by the page: for 5 bytes, (5
    // + 3) / 4 * 4 gives 8.
    Bytes data((length + kPageBytes - 1) / kPageBytes * kPageBytes);
    const int status = Traced("AT88RF256_12_ReadData(buffer, " + std::to_string(first) + ", " +
                                  std::to_string(length) + ")",
                              [&] { return AT88RF256_12_ReadData(data.data(), std::uint8_t(first), length); });
    if (status == TAVOR32_OK) {
      // Cuts the rest of the last page off again, so that the report holds just the bytes asked
      // for.
      data.resize(length);
      report.Number("first_page", first);
      report.Number("length", length);
      report.HexText("data", data);
      // Subtracting 1 before the division keeps a full page from counting as the start of the
      // next: 4 bytes from page 2 show as "2-2", and 5 bytes as "2-3".
      report.Line("pages " + std::to_string(first) + "-" + std::to_string(first + (length - 1) / kPageBytes) +
                  ": " + HexLine(data));
    }
    return status;
  };
}

Work DataWrite(Arguments& args) {
  const auto first = int(Number(args.Next("first page P"), "first page", 0, kLastWritablePage,
                                " (page 7 is the ROM page, read only)"));
  // Counts up to page 6 only: 28 bytes from page 0, 4 from page 6. Data too long is thus refused
  // before a first page has been written.
  const std::size_t room = std::size_t(kLastWritablePage + 1 - first) * kPageBytes;
  const Bytes data = HexArgument(args.Rest("data HEX"), "data from page " + std::to_string(first) +
                                                            " (pages " + std::to_string(first) + " to 6)",
                                 1, room);
  return [first, data](Report& report) {
    const int status = Traced("AT88RF256_12_WriteData(" + CallArgs(data) + ", " + std::to_string(first) + ", " +
                                  std::to_string(data.size()) + ")",
                              [&] {
                                return AT88RF256_12_WriteData(data.data(), std::uint8_t(first),
                                                              std::uint8_t(data.size()));
                              });
    if (status == TAVOR32_OK) {
      report.Number("first_page", first);
      report.Hex("data", data);
      // Rounded up, because a partly filled page is written too: 6 bytes are (6 + 3) / 4 = 2
      // pages.
      const int pages = int((data.size() + kPageBytes - 1) / kPageBytes);
      report.Line("wrote pages " + std::to_string(first) + "-" + std::to_string(first + pages - 1) + ": " +
                  FormatHex(data));
      // The user gave fewer bytes than were written, so the report spells out what the last page
      // now holds. When the data ends on a page boundary there is nothing to tell.
      if (const std::size_t tail = data.size() % kPageBytes; tail != 0) {
        // The library fills the rest of a last partial page with the bytes the
        // page before had there, or zeros when there was no page before.
        Bytes last(data.end() - long(tail), data.end());
        for (std::size_t i = tail; i < std::size_t(kPageBytes); ++i) {
          // Picks the byte at the same place in the page before. With 6 bytes the tail is 2, so
          // for i = 2 and 3 the index is 6 - 2 - 4 + i: bytes 2 and 3 follow bytes 4 and 5. With
          // fewer than 4 bytes there is no page before, and zeros are shown.
          last.push_back(data.size() > std::size_t(kPageBytes) ? data[data.size() - tail - kPageBytes + i] : 0);
        }
        report.Hex("last_page", last);
        report.Line("note: page " + std::to_string(first + pages - 1) + " got " + FormatHex(last) +
                    " (the run does not fill it)");
      }
    } else {
      // Added on failure on purpose: Run prints the lines of a failed command on standard error,
      // and the user has to know that the tag may be partly changed.
      report.Line("note: the pages before the failing one stay written");
    }
    return status;
  };
}

Work Rom(Arguments& args) {
  args.End();
  return [](Report& report) {
    // Twice the size of a page, because the call fills 8 bytes even though only the first 4 are
    // shown.
    Bytes rom(8);
    const int status = Traced("AT88RF256_12_ReadRom(buffer)", [&] { return AT88RF256_12_ReadRom(rom.data()); });
    if (status == TAVOR32_OK) {
      rom.resize(kPageBytes);  // bytes 4 to 7 are always zero
      report.Hex("rom", rom);
      report.Line("ROM page 7: " + HexLine(rom));
    }
    return status;
  };
}

Work Lock(Arguments& args) {
  const auto value = std::uint8_t(Number(args.Next("lock value V"), "lock value", 0, 255));
  args.End();
  return [value](Report& report) {
    // The value goes to the library as typed; the bit it adds shows only in the report.
    const int status = Traced("AT88RF256_12_WriteLockByte(" + std::to_string(value) + ")",
                              [&] { return AT88RF256_12_WriteLockByte(value); });
    if (status == TAVOR32_OK) {
      // Repeats what the library does to the value, so that the report names the byte that reached
      // the tag: 5 is reported as 85.
      const Bytes sent{std::uint8_t(value | kLockBit7)};
      report.Hex("lock", sent);
      report.Line("wrote lock byte " + FormatHex(sent) + " (bit 7 is always sent set)");
    }
    return status;
  };
}

Work Config(Arguments& args) {
  const Bytes config = HexArgument(args.Rest("configuration HEX"), "configuration", kConfigBytes, kConfigBytes);
  return [config](Report& report) {
    const int status = Traced("AT88RF256_12_WriteConfigurationBits(" + CallArgs(config) + ")",
                              [&] { return AT88RF256_12_WriteConfigurationBits(config.data()); });
    if (status == TAVOR32_OK) {
      report.Hex("config", config);
      report.Line("wrote configuration " + FormatHex(config));
    }
    return status;
  };
}

Work Password(Arguments& args, bool check) {
  // Both password commands share this function and differ in the call made and the words shown.
  // The length is checked here, so a mistyped password is not presented to the tag.
  const Bytes password = HexArgument(args.Rest("password HEX (or - to read it from standard input)"), "password",
                                     kPasswordBytes, kPasswordBytes);
  return [password, check](Report& report) {
    // The password is masked in the trace, and the report does not repeat it either, so that it
    // does not end up in a terminal log or a saved output. Keep it that way when adding fields.
    const std::string call = std::string(check ? "AT88RF256_12_CheckPassword" : "AT88RF256_12_WritePassword") +
                             "({** ** ** **})";
    const int status = Traced(call, [&] {
      return check ? AT88RF256_12_CheckPassword(password.data()) : AT88RF256_12_WritePassword(password.data());
    });
    if (status == TAVOR32_OK) report.Line(check ? "password accepted" : "wrote password");
    // Set after a failure too, so that the JSON of a check has the field either way. False covers
    // any status other than success, also a reader that did not reply, so "status" must be read to
    // tell a wrong password from a lost connection.
    if (check) report.Bool("accepted", status == TAVOR32_OK);
    return status;
  };
}

Work Disable(Arguments& args) {
  args.End();
  return [](Report& report) {
    const int status = Traced("AT88RF256_12_DisableChip()", [] { return AT88RF256_12_DisableChip(); });
    if (status == TAVOR32_OK) report.Line("disable command sent");
    return status;
  };
}

// Shows elapsed time against the expected time of the card image on the
// terminal while the synchronous library call runs.
class Progress {
 public:
  explicit Progress(double expected_seconds) : expected_(expected_seconds) {
    // With standard error going to a file or a pipe no thread is started, and the destructor then
    // has nothing to stop.
    if (isatty(STDERR_FILENO) != 1) return;
    // Started in the body, not in the initializer list: the mutex, the condition variable and the
    // flag are declared after the thread, and Run must not use them before they exist.
    thread_ = std::thread([this] { Run(); });
  }
  ~Progress() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that it cannot slip in between the thread's test of the flag and
      // its wait. The wake-up would be lost there, and the thread would sit out the rest of its
      // 100 ms.
      done_ = true;
    }
    wake_.notify_all();
    // The thread uses the members of this object, so it has to end before they are destroyed; a
    // std::thread destroyed while still joinable would also end the whole program.
    thread_.join();
  }

 private:
  void Run() {
    const auto started = std::chrono::steady_clock::now();
    // Held for the whole loop except inside wait_for, which gives it up while it sleeps. That is
    // when the destructor gets its turn to set the flag.
    std::unique_lock lock(mutex_);
    while (!done_) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      constexpr int kWidth = 30;
      // The share of the expected time, in steps of the bar: 4.3 s of 8.6 s fill 15 of 30. The cap
      // matters when the read takes longer than expected, as the count of blanks below would
      // otherwise turn negative.
      const int filled = std::min(kWidth, int(elapsed / expected_ * kWidth));
      std::fprintf(stderr, "\rreading card image [%s%s] %4.1f s of about %.1f s", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, ' ').c_str(), elapsed, expected_);
      std::fflush(stderr);
      // Sleeps until the next redraw, or less when the destructor notifies. An early wake-up
      // without a reason does no harm: the loop tests the flag and draws once more.
      wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Goes back to the start of the line and erases it, so that the result or an error message
    // does not follow the remains of the bar.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  double expected_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
};

// The image goes to a temporary file beside FILE, renamed over it only once
// the read has succeeded: a failed read leaves an existing FILE as it was.
class OutputFile {
 public:
  // The temporary name is built from the member, since the parameter has been moved from by then;
  // this needs path_ to be declared before temp_. The file lies in the same directory because
  // rename cannot move a file to another file system. The process id keeps two runs at once apart.
  explicit OutputFile(std::string path) : path_(std::move(path)), temp_(path_ + ".part" + std::to_string(getpid())) {
    // O_EXCL refuses a name that is already there, a symbolic link included, so no other file is
    // truncated. A failure is kept as text instead of thrown, and the caller must look at Error()
    // before it goes on.
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  }
  ~OutputFile() {
    // A descriptor that is still open means that Commit did not finish: the read failed, or a
    // write did. The temporary file is then removed. After a commit fd_ is -1 and the file under
    // its final name is left alone.
    if (fd_ >= 0) {
      close(fd_);
      unlink(temp_.c_str());
    }
  }
  const std::string& Error() const { return error_; }
  bool Commit(const Bytes& bytes) {
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped, and starts again when a signal interrupted it.
    while (written < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        // The descriptor stays open here on purpose: the destructor sees it and removes the
        // partial file.
        return false;
      }
      written += std::size_t(n);
    }
    // The close comes first because some file systems report a failed write only then, and such a
    // file must not replace the old one. The rename swaps the new content in as one step.
    if (close(fd_) != 0 || rename(temp_.c_str(), path_.c_str()) != 0) {
      error_ = "cannot write " + path_ + ": " + std::strerror(errno);
      // close has given up the descriptor even when it reported an error, so the destructor must
      // not close the number again; the temporary file is therefore removed here.
      fd_ = -1;
      unlink(temp_.c_str());
      return false;
    }
    fd_ = -1;
    return true;
  }

 private:
  std::string path_, temp_;
  int fd_ = -1;
  std::string error_;
};

// Kept apart from UsageError so that Run can answer with exit code 6. It is thrown while the
// arguments are prepared, when FILE cannot be created, and from the work, when the image cannot be
// stored.
struct FileError {
  std::string message;
};

Work Image(Arguments& args) {
  // Shared, because a std::function may be copied along with what it captures. The copies must
  // refer to one file, whose destructor removes the temporary only when the last of them is gone.
  std::shared_ptr<OutputFile> file;
  if (args.Take("-o")) {
    const std::string path = args.Next("output FILE after -o");
    // Checked before the file is made, so that a mistyped command line does not touch the
    // directory.
    args.End();
    file = std::make_shared<OutputFile>(path);
    // Opening the file this early reports a directory that cannot be written at once, not after a
    // read of more than 8 s.
    if (!file->Error().empty()) throw FileError{file->Error()};
  }
  args.End();
  return [file](Report& report) {
    // One byte more than the image, since the library puts the sum behind it.
    Bytes image(kCardImageBytes + 1);
    // Mirrors the choice Run makes for this command when it opens the port, so that the estimate
    // fits the real line speed. The command is of the reader's family, which leaves --mag as the
    // only way to 9600 baud.
    const int baud = g_options.mag ? kMagBaud : kTagBaud;
    const double expected = double((kCardImageRequestBytes + kCardImageReplyBytes) * kBitsPerByte) / baud;
    int status;
    {
      // The inner block ends the progress line before anything else is reported about the read;
      // the destructor waits for the thread.
      Progress progress(expected);
      status = Traced("AT88RF256_12_ReadDataCard(buffer)", [&] { return AT88RF256_12_ReadDataCard(image.data()); });
    }
    if (status != TAVOR32_OK) return status;
    // Saved before the resize below cuts it off.
    const std::uint8_t sum = image[kCardImageBytes];
    image.resize(kCardImageBytes);
    report.Hex("sum", Bytes{sum});
    if (file) {
      // The read itself has succeeded here, so a failure to store it is thrown as FileError
      // instead of being returned as a status. Run then reports exit code 6 with the status of the
      // good read.
      if (!file->Commit(image)) throw FileError{file->Error()};
      report.Number("bytes", long(image.size()));
      report.Line("wrote the 2048-byte card image to the file (sum " + FormatHex(Bytes{sum}) + ")");
      return status;
    }
    report.Hex("image", image);
    // The image is 128 rows of 16 bytes, with offsets from 0000 to 07F0. Each row takes a full 16
    // bytes without a check, which holds as long as the image size is a multiple of 16.
    for (std::size_t offset = 0; offset < image.size(); offset += 16) {
      const Bytes row(image.begin() + long(offset), image.begin() + long(offset + 16));
      std::string text;
      // Bytes outside the printable ASCII range show as a dot, so that control characters in the
      // image cannot disturb the terminal.
      for (std::uint8_t b : row) text += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
      char head[24];
      std::snprintf(head, sizeof head, "%04zX", offset);
      report.Line(std::string(head) + "  " + FormatHex(row) + "  |" + text + "|");
    }
    report.Line("sum " + FormatHex(Bytes{sum}) + " (checked)");
    return status;
  };
}

Work TiRead(Arguments& args) {
  args.End();
  return [](Report& report) {
    Bytes block(kTiBlockBytes);
    std::uint8_t type = 0;
    const int status = Traced("TI0036_Read(buffer, &type)", [&] { return TI0036_Read(block.data(), &type); });
    if (status == TAVOR32_OK) {
      report.Hex("block", block);
      report.HexText("type", Bytes{type});
      report.Line("block: " + FormatHex(block));
      report.Line("type:  " + HexLine(Bytes{type}));
    }
    return status;
  };
}

Work TiWrite(Arguments& args) {
  const Bytes block = HexArgument(args.Rest("block HEX"), "TI block", kTiBlockBytes, kTiBlockBytes);
  return [block](Report& report) {
    std::uint8_t reply = 0;
    const int status = Traced("TI0036_Write(" + CallArgs(block) + ", &reply)",
                              [&] { return TI0036_Write(block.data(), &reply); });
    // The reply byte is reported for a mismatch as well, because the reader did answer then. For
    // other failures it would be just the initial zero.
    if (status == TAVOR32_OK || status == TAVOR32_ERR_MISMATCH) report.Hex("reply_byte", Bytes{reply});
    if (status == TAVOR32_OK) {
      report.Hex("block", block);
      report.Line("wrote block " + FormatHex(block) + " (echo matches; reply byte " + FormatHex(Bytes{reply}) + ")");
    }
    return status;
  };
}

Work TiCrc(Arguments& args) {
  const Bytes data = HexArgument(args.Rest("data HEX"), "CRC data", 0, kMaxCrcBytes);
  return [data](Report& report) {
    std::uint8_t first = 0, second = 0;
    const int status = Traced("TI0036_CalCRC16(" + CallArgs(data) + ", " + std::to_string(data.size()) + ")",
                              [&] {
                                return TI0036_CalCRC16(data.data(), std::uint8_t(data.size()), &first, &second);
                              });
    if (status == TAVOR32_OK) {
      // The two bytes are kept in the order in which the library returns them and are not joined
      // to a number, so the report makes no claim about which is the high one.
      report.Hex("crc", Bytes{first, second});
      report.Line("CRC-16: " + FormatHex(Bytes{first, second}));
    }
    return status;
  };
}

Work TiRom(Arguments& args) {
  const auto attempts = std::uint8_t(Number(args.Next("number of ATTEMPTS"), "ATTEMPTS", 1, 255));
  args.End();
  return [attempts](Report& report) {
    Bytes block(kTiBlockBytes);
    const int status = Traced("TI0034_ReadRom(buffer, " + std::to_string(attempts) + ")",
                              [&] { return TI0034_ReadRom(block.data(), attempts); });
    if (status == TAVOR32_OK) {
      report.Hex("block", block);
      report.Line("block: " + FormatHex(block) + " (CRC checked)");
    } else if (status == TAVOR32_ERR_TYPE) {
      // The call read a block but did not accept its type, so the bytes are shown to let the user
      // see what is there. The command still fails, and Run prints this line on standard error.
      report.Hex("block", block);
      report.Line("block read: " + FormatHex(block));
    }
    return status;
  };
}

Work Em4100(Arguments& args) {
  args.End();
  return [](Report& report) {
    Bytes code(4);
    const int status = Traced("EM4100_ReadRom(buffer)", [&] { return EM4100_ReadRom(code.data()); });
    if (status == TAVOR32_OK) {
      report.Hex("code", code);
      report.Line("EM4100 code: " + FormatHex(code));
    }
    return status;
  };
}

// The two modes are passed as the fifth argument of Command57. The trace texts of the two commands
// spell out the 2 and the 3, so they have to change along with these constants.
constexpr std::uint8_t kBlockWriteMode = 2;
constexpr std::uint8_t kBlockReadMode = 3;

Work BlockRead(Arguments& args) {
  const auto block = std::uint8_t(Number(args.Next("block number N"), "block number", 0, kLastBlock));
  args.End();
  return [block](Report& report) {
    Bytes data(kBlockBytes);
    const int status = Traced("Command57(0, 0, 0, 0, 3, " + std::to_string(block) + ", buffer)",
                              [&] { return Command57(0, 0, 0, 0, kBlockReadMode, block, data.data()); });
    // Command57 reports success with TAVOR32_OK_ZERO, unlike the calls of the other commands. The
    // rows in the table name the same code as their success; if the two differed, a good read
    // would be reported as failed.
    if (status == TAVOR32_OK_ZERO) {
      report.Number("block", block);
      report.Hex("data", data);
      report.Line("block " + std::to_string(block) + ": " + HexLine(data));
    }
    return status;
  };
}

Work BlockWrite(Arguments& args) {
  const auto block = std::uint8_t(Number(args.Next("block number N"), "block number", 0, kLastBlock));
  Bytes data = HexArgument(args.Rest("block data HEX"), "block data", kBlockBytes, kBlockBytes);
  // Reads and writes share the data parameter of Command57, so it takes a pointer to writable
  // bytes. `mutable` makes the captured copy writable for that.
  return [block, data](Report& report) mutable {
    const int status = Traced("Command57(0, 0, 0, 0, 2, " + std::to_string(block) + ", " + CallArgs(data) + ")",
                              [&] { return Command57(0, 0, 0, 0, kBlockWriteMode, block, data.data()); });
    if (status == TAVOR32_OK_ZERO) {
      report.Number("block", block);
      report.Hex("data", data);
      report.Line("wrote block " + std::to_string(block) + ": " + FormatHex(data));
    }
    return status;
  };
}

Work Simple(Arguments& args, const char* call, std::int16_t (*function)(), const char* done) {
  args.End();
  // The two texts are captured as plain pointers, so callers have to pass string literals or other
  // text that outlives the work.
  return [call, function, done](Report& report) {
    const int status = Traced(std::string(call) + "()", function);
    if (status == TAVOR32_OK) report.Line(done);
    return status;
  };
}

Work Version(Arguments& args) {
  args.End();
  return [](Report& report) {
    // Zeroed, so that the text is terminated wherever the library stops writing.
    char text[27] = {};
    const int status = Traced("GetRfDllVersion_0(buffer)", [&] { return GetRfDllVersion_0(text); });
    // Reported without looking at the status, which Run compares afterwards. No port is opened for
    // this command, so it works without a reader.
    report.String("version", text);
    report.Line(text);
    return status;
  };
}

Work ReaderVersion(Arguments& args) {
  args.End();
  return [](Report& report) {
    Bytes version(7);
    const int status = Traced("GetRfRwVersion_1(buffer)", [&] { return GetRfRwVersion_1(version.data()); });
    if (status == TAVOR32_OK) {
      // The buffer is larger than the version; the two bytes behind it are dropped so that they do
      // not show up as part of it.
      version.resize(5);
      report.HexText("version", version);
      report.Line("reader version: " + HexLine(version));
    }
    return status;
  };
}

Work Beep(Arguments& args) {
  const auto parameter = std::uint8_t(Number(args.Next("beep parameter N"), "beep parameter", 0, 255));
  args.End();
  return [parameter](Report& report) {
    const int status = Traced("AT88RF256_12_Beep(" + std::to_string(parameter) + ")",
                              [&] { return AT88RF256_12_Beep(parameter); });
    if (status == TAVOR32_OK) report.Line("beep " + std::to_string(parameter));
    return status;
  };
}

Work EeRead(Arguments& args) {
  const auto first = std::uint8_t(Number(args.Next("first location byte A"), "location byte A", 0, 255));
  const auto second = std::uint8_t(Number(args.Next("second location byte B"), "location byte B", 0, 255));
  args.End();
  return [first, second](Report& report) {
    std::uint8_t data = 0;
    const int status = Traced("eeReadByte(" + std::to_string(first) + ", " + std::to_string(second) + ", &byte)",
                              [&] { return eeReadByte(first, second, &data); });
    if (status == TAVOR32_OK) {
      // Both location bytes go into one field in the order they were sent: A = 1 and B = 2 give
      // "0102".
      report.Hex("location", Bytes{first, second});
      report.Hex("data", Bytes{data});
      report.Line("EEPROM " + FormatHex(Bytes{first, second}) + ": " + FormatHex(Bytes{data}));
    }
    return status;
  };
}

Work EeWrite(Arguments& args) {
  const auto first = std::uint8_t(Number(args.Next("first location byte A"), "location byte A", 0, 255));
  const auto second = std::uint8_t(Number(args.Next("second location byte B"), "location byte B", 0, 255));
  const auto data = std::uint8_t(Number(args.Next("data BYTE"), "data byte", 0, 255));
  args.End();
  return [first, second, data](Report& report) {
    const int status = Traced("eeWriteByte(" + std::to_string(first) + ", " + std::to_string(second) + ", {" +
                                  FormatHex(Bytes{data}) + "})",
                              [&] { return eeWriteByte(first, second, &data); });
    if (status == TAVOR32_OK) {
      report.Hex("location", Bytes{first, second});
      report.Hex("data", Bytes{data});
      report.Line("wrote EEPROM " + FormatHex(Bytes{first, second}) + ": " + FormatHex(Bytes{data}));
    }
    return status;
  };
}

Work MagRead(Arguments& args) {
  args.End();
  return [](Report& report) {
    Bytes data(kMagReadBuffer);
    std::uint8_t count = 0;
    const int status = Traced("MG_CardRead(buffer, &count)", [&] { return MG_CardRead(data.data(), &count); });
    if (status == TAVOR32_OK) {
      // `count` comes from the library and says how much of the buffer was filled; without the
      // cut, the unused zeros would be reported as card data.
      data.resize(count);
      report.Number("count", count);
      report.HexText("data", data);
      // A card without data is still a success, and the colon and the hex are left out for it.
      report.Line("magnetic card: " + std::to_string(count) + " bytes" + (data.empty() ? "" : ": " + HexLine(data)));
    }
    return status;
  };
}

Work MagWrite(Arguments& args) {
  Bytes data;
  // Run lets "--hex" through as an ordinary word for this command, while it refuses other unknown
  // words that start with two dashes. Text that begins that way can be written after a "--".
  if (args.Take("--hex")) {
    data = HexArgument(args.Rest("data HEX after --hex"), "magnetic card data", 0, kMaxMagWriteBytes);
  } else {
    const std::string text = args.Rest("TEXT to write (or --hex HEX)");
    // The bytes of the argument are taken as the shell passed them, with no change of character
    // set.
    data.assign(text.begin(), text.end());
    // The hex form had its length checked by HexArgument; the text form needs a check of its own
    // before the count is cut to a byte.
    if (data.size() > kMaxMagWriteBytes) {
      throw UsageError{"magnetic card data must be at most 255 bytes, got " + std::to_string(data.size())};
    }
  }
  return [data](Report& report) mutable {
    if (std::find(data.begin(), data.end(), kMagEndMark) != data.end()) {
      // A warning, not a refusal: the write goes ahead. It goes to standard error, so it does not
      // mix with the JSON object.
      std::fprintf(stderr, "tavor: note: a read ends at the first '?' (0x3F), so it will not return all of it\n");
    }
    // The library reads the module's answer into byte 0, so it works on a copy.
    Bytes buffer = data.empty() ? Bytes(1) : data;
    // The length is that of the data, so an empty write passes 0 although the buffer has one byte
    // to take the answer. The report below uses `data`, which the answer has not overwritten.
    const int status = Traced("MG_CardWrite(" + CallArgs(data) + ", " + std::to_string(data.size()) + ")",
                              [&] { return MG_CardWrite(buffer.data(), std::uint8_t(data.size())); });
    if (status == TAVOR32_OK) {
      report.Number("count", long(data.size()));
      report.HexText("data", data);
      report.Line("wrote " + std::to_string(data.size()) + " bytes to the magnetic card" +
                  (data.empty() ? "" : ": " + HexLine(data)));
    }
    return status;
  };
}

Work MagClear(Arguments& args) { return Simple(args, "MG_CLE", MG_CLE, "sent the clear sequence"); }

const std::vector<Command>& Commands() {
  // Built at the first call and constant from then on. FindCommand returns pointers to these rows
  // and Run keeps one for the rest of the program, which is possible because the vector never
  // grows or moves.
  static const std::vector<Command> commands = {
      {"version", "", "show the library's version text", "Touches no port.", Family::kNone, TAVOR32_OK, Version},
      {"reader-version", "", "show the reader's 5-byte version", "", Family::kFrame, TAVOR32_OK, ReaderVersion},
      {"beep", "N", "make the reader beep", "N (0 to 255) is sent to the reader unchanged.", Family::kFrame,
       TAVOR32_OK, Beep},
      {"power on", "", "send the reader its power-on command", "", Family::kFrame, TAVOR32_OK,
       [](Arguments& a) { return Simple(a, "AT88RF256_12_PowerOn", AT88RF256_12_PowerOn, "power on"); }},
      {"power off", "", "send the reader its power-off command", "", Family::kFrame, TAVOR32_OK,
       [](Arguments& a) { return Simple(a, "AT88RF256_12_PowerOff", AT88RF256_12_PowerOff, "power off"); }},
      {"ee read", "A B", "read one byte of the reader's EEPROM",
       "A and B (0 to 255 each) are the two location bytes, sent in this order.", Family::kFrame, TAVOR32_OK, EeRead},
      {"ee write", "A B BYTE", "write one byte of the reader's EEPROM",
       "A and B (0 to 255 each) are the two location bytes, BYTE (0 to 255) the data.", Family::kFrame, TAVOR32_OK,
       EeWrite},
      {"page read", "P", "read one 4-byte page of the AT88RF256-12 tag", "P is 0 to 7 (7 is the ROM page).",
       Family::kFrame, TAVOR32_OK, PageRead},
      {"page write", "P HEX", "write one 4-byte page of the AT88RF256-12 tag",
       "P is 0 to 6; HEX is exactly 4 bytes. A failed write is tried once more.", Family::kFrame, TAVOR32_OK,
       PageWrite},
      {"data read", "P LEN", "read LEN bytes from consecutive pages from page P",
       "P is 0 to 7; LEN is 1 to the bytes left up to page 7 (32 from page 0).", Family::kFrame, TAVOR32_OK,
       DataRead},
      {"data write", "P HEX", "write whole pages from page P",
       "P is 0 to 6; HEX is 1 to the bytes left up to page 6 (28 from page 0). A last page that the data does not "
       "fill gets the bytes the page before had there (zeros for a single short page). The pages before a failing "
       "one stay written.",
       Family::kFrame, TAVOR32_OK, DataWrite},
      {"rom", "", "read the tag's ROM page (page 7)", "", Family::kFrame, TAVOR32_OK, Rom},
      {"lock", "V", "write the tag's lock byte",
       "V is 0 to 255; the library always sends it with bit 7 set. Locking a real tag may not be undoable.",
       Family::kFrame, TAVOR32_OK, Lock},
      {"config", "HEX", "write the tag's 3 configuration bytes", "HEX is exactly 3 bytes.", Family::kFrame,
       TAVOR32_OK, Config},
      {"password write", "HEX|-", "write the tag's 4-byte password",
       "HEX is exactly 4 bytes; give - to read them from standard input, which keeps them out of the process list "
       "and the shell history. A failed reply is tried once more.",
       Family::kFrame, TAVOR32_OK, [](Arguments& a) { return Password(a, false); }},
      {"password check", "HEX|-", "present a 4-byte password to the tag",
       "HEX is exactly 4 bytes, or - to read them from standard input.", Family::kFrame, TAVOR32_OK,
       [](Arguments& a) { return Password(a, true); }},
      {"disable", "", "send the tag its chip-disable command", "Disabling a real tag may not be undoable.",
       Family::kFrame, TAVOR32_OK, Disable},
      {"image", "[-o FILE]", "read the reader's 2048-byte card image",
       "About 8.6 s at 2400 baud; on a terminal a progress line shows on standard error. Without -o the image is "
       "shown as a hex dump; with -o FILE the 2048 bytes are written to FILE (replaced only after a good read).",
       Family::kFrame, TAVOR32_OK, Image},
      {"ti read", "", "read the TI transponder's 10-byte block and type byte", "", Family::kFrame, TAVOR32_OK,
       TiRead},
      {"ti write", "HEX", "write a 10-byte block to the TI transponder",
       "HEX is exactly 10 bytes; the write counts only if the reader echoes them.", Family::kFrame, TAVOR32_OK,
       TiWrite},
      {"ti crc", "HEX", "have the reader compute its CRC-16 over up to 16 bytes", "HEX is 0 to 16 bytes.",
       Family::kFrame, TAVOR32_OK, TiCrc},
      {"ti rom", "ATTEMPTS", "read the TI block until the reader's CRC-16 over it comes out zero",
       "ATTEMPTS is 1 to 255.", Family::kFrame, TAVOR32_OK, TiRom},
      {"em4100", "", "read the 4-byte code of the EM4100 tag", "", Family::kFrame, TAVOR32_OK, Em4100},
      {"block read", "N", "read 4-byte block N (0 to 7)", "", Family::kFrame, TAVOR32_OK_ZERO, BlockRead},
      {"block write", "N HEX", "write 4-byte block N (0 to 7)", "HEX is exactly 4 bytes.", Family::kFrame,
       TAVOR32_OK_ZERO, BlockWrite},
      {"mag clear", "", "send the magnetic-stripe module its clear sequence", "Opens the port at 9600 baud.",
       Family::kMag, TAVOR32_OK, MagClear},
      {"mag read", "", "read the magnetic card (swipe it within 5 s)",
       "Opens the port at 9600 baud; shows up to 59 data bytes.", Family::kMag, TAVOR32_OK, MagRead},
      {"mag write", "TEXT|--hex HEX", "write up to 255 bytes to the magnetic card (swipe it within 5 s)",
       "Opens the port at 9600 baud. TEXT is written as its bytes; --hex HEX gives the bytes in hex. A read stops "
       "at the first '?', so data holding one does not read back whole.",
       Family::kMag, TAVOR32_OK, MagWrite},
  };
  return commands;
}

constexpr const char* kOptionsHelp =
    "options:\n"
    "  --port N       port 1 to 4 (default 1); on Linux port N opens the path in TAVOR32_COMN,\n"
    "                 else /dev/ttyS<N-1>\n"
    "  --device PATH  open PATH as the chosen port (sets TAVOR32_COMN)\n"
    "  --mag          open at the magnetic-stripe module's 9600 baud (the mag commands always do)\n"
    "  --trace        print each library call and its result on standard error\n"
    "  --json         print exactly one JSON object on standard output, also on failure\n"
    "  --help         this text; 'tavor COMMAND --help' or 'tavor help COMMAND' for one command\n"
    "  --version      print the version of tavor and exit\n";

// Scripts depend on these numbers. The list repeats what ExitCode defines and ExitFor decides, so
// the three have to change together.
constexpr const char* kExitHelp =
    "exit codes:\n"
    "  0  success\n"
    "  1  the tool itself failed\n"
    "  2  usage: unknown command or bad argument (nothing was sent)\n"
    "  3  the port could not be opened (result -11)\n"
    "  4  no reply or communication failure (results -1, -2, -6, -12)\n"
    "  5  the reader, tag or module refused or answered wrongly (any other result)\n"
    "  6  an output file could not be written\n";

std::string Usage(const Command& command) {
  return "tavor [OPTIONS] " + command.name + (command.synopsis.empty() ? "" : " " + command.synopsis);
}

void PrintHelp() {
  std::printf("usage: tavor [--port N | --device PATH] [--mag] [--trace] [--json] COMMAND ARGS\n\n"
              "Runs one operation of the tavor32 card reader and shows the result: data in hex\n"
              "(and as text where it is text). Numbers are decimal or hex with 0x; HEX is written\n"
              "as 0A1B, \"0a 1b\" or 0x0A,0x1B.\n\ncommands:\n");
  for (const auto& command : Commands()) {
    std::string left = command.name + (command.synopsis.empty() ? "" : " " + command.synopsis);
    std::printf("  %-30s %s\n", left.c_str(), command.summary.c_str());
  }
  std::printf("\n%s\n%s", kOptionsHelp, kExitHelp);
}

void PrintCommandHelp(const Command& command) {
  std::string summary = command.summary;
  // The summaries are kept in lower case for the command list and get their capital only here. The
  // cast is needed because toupper is undefined for negative char values.
  summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
  std::printf("usage: %s\n\n%s.\n", Usage(command).c_str(), summary.c_str());
  if (!command.details.empty()) std::printf("%s\n", command.details.c_str());
  std::printf("\n%s\n%s", kOptionsHelp, kExitHelp);
}

const Command* FindCommand(const std::vector<std::string>& words, std::size_t& used) {
  if (words.empty()) return nullptr;
  for (const auto& command : Commands()) {
    // The whole table is searched for a two-word name first, so a command of two words would win
    // over a one-word command with the same start, whatever the order of the rows.
    if (words.size() >= 2 && command.name == words[0] + " " + words[1]) {
      used = 2;
      return &command;
    }
  }
  for (const auto& command : Commands()) {
    if (command.name == words[0]) {
      // Tells the caller where the arguments begin. Without a match `used` is left as it was.
      used = 1;
      return &command;
    }
  }
  return nullptr;
}

// Words that start a two-word command, for a message that lists the second words.
std::string SecondWords(const std::string& first) {
  std::string list;
  for (const auto& command : Commands()) {
    // The space is part of the prefix, so "page" finds "page read" and "page write" and gives
    // "read, write", while "pa" finds nothing. Run takes an empty list to mean that the word is
    // unknown.
    if (command.name.rfind(first + " ", 0) == 0) list += (list.empty() ? "" : ", ") + command.name.substr(first.size() + 1);
  }
  return list;
}

// ---------------------------------------------------------------------------
// main
// ---------------------------------------------------------------------------

int Fail(const std::string& command, int exit_code, int status, const std::string& message, Report& report) {
  // The message goes to standard error with or without --json; the object on standard output
  // carries it once more as "error", next to the fields the command had added before it failed.
  // Callers return the exit code from here directly.
  std::fprintf(stderr, "tavor: %s\n", message.c_str());
  if (g_options.json) {
    report.String("error", message);
    std::printf("%s\n", report.Json(command, false, status, exit_code).c_str());
  }
  return exit_code;
}

int Run(int argc, char** argv) {
  std::vector<std::string> words;
  bool help = false;
  bool options_done = false;
  // Global options may come anywhere before "--"; after it every word is an argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done) {
      words.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      // Takes effect as soon as it is met, so the words after it are not looked at.
      std::printf("tavor %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);
      return kExitOk;
    } else if (arg == "--mag") {
      g_options.mag = true;
    } else if (arg == "--trace") {
      g_options.trace = true;
    } else if (arg == "--json") {
      g_options.json = true;
    } else if (arg == "--port" || arg == "--device") {
      if (i + 1 >= argc) {
        Report report;
        return Fail("", kExitUsage, 0, arg + " needs a value", report);
      }
      // Takes the next word as it is, even one that looks like an option.
      const std::string value = argv[++i];
      if (arg == "--device") {
        if (value.empty()) {
          Report report;
          return Fail("", kExitUsage, 0, "--device needs a path", report);
        }
        g_options.device = value;
      } else {
        const auto port = ParseNumber(value);
        if (!port || *port < 1 || *port > kMaxPort) {
          Report report;
          return Fail("", kExitUsage, 0, "--port must be 1 to 4, not '" + value + "'", report);
        }
        g_options.port = int(*port);
      }
    } else if (arg.rfind("--", 0) == 0 && arg != "--hex") {
      Report report;
      return Fail("", kExitUsage, 0, "unknown option '" + arg + "'; 'tavor --help' lists them", report);
    } else {
      words.push_back(arg);
    }
  }

  if (!words.empty() && words[0] == "help") {
    // "help page read" becomes "page read" with the help flag set, the same as "page read --help".
    words.erase(words.begin());
    help = true;
  }
  std::size_t used = 0;
  const Command* command = FindCommand(words, used);
  // Answered before the arguments are checked, so help for a command needs no valid arguments and
  // no reader. An unknown command gets the general help.
  if (help) {
    if (command != nullptr) {
      PrintCommandHelp(*command);
    } else {
      PrintHelp();
    }
    return kExitOk;
  }
  Report report;
  if (command == nullptr) {
    if (words.empty()) return Fail("", kExitUsage, 0, "no command given; 'tavor --help' lists them", report);
    const std::string second = SecondWords(words[0]);
    // The first word does begin some command, so the message lists the words that can follow:
    // "page" alone is answered with "read, write".
    if (!second.empty()) {
      return Fail(words[0], kExitUsage, 0,
                  "'" + words[0] + "' needs one of: " + second + " (" +
                      (words.size() > 1 ? "not '" + words[1] + "'" : "none given") + ")",
                  report);
    }
    return Fail("", kExitUsage, 0, "unknown command '" + words[0] + "'; 'tavor --help' lists them", report);
  }

  Arguments args(std::vector<std::string>(words.begin() + long(used), words.end()));
  Work work;
  try {
    // All argument errors surface here, before the port is opened, which is what lets exit code 2
    // promise that nothing was sent.
    work = command->prepare(args);
  } catch (const UsageError& error) {
    return Fail(command->name, kExitUsage, 0, error.message + "\nusage: " + Usage(*command), report);
  } catch (const FileError& error) {
    return Fail(command->name, kExitFile, 0, error.message, report);
  }

  if (g_options.device) {
    const std::string variable = "TAVOR32_COM" + std::to_string(g_options.port);
    // Done before the port is opened, because the library takes the path from this variable; the
    // messages find the same path through PortPath. It overrides a value the user had exported,
    // for this process only.
    setenv(variable.c_str(), g_options.device->c_str(), 1);
  }

  int status = 0;
  try {
    if (command->family == Family::kNone) {
      status = work(report);
    } else {
      Port port;
      std::int16_t open_status = 0;
      // The magnetic-stripe commands open the port in the module's way without being told; --mag
      // asks for the same with the reader's commands.
      if (!port.Open(command->family == Family::kMag || g_options.mag, open_status)) {
        std::string message = "cannot open port " + std::to_string(g_options.port) + " (" +
                              PortPath(g_options.port) + "): " + std::to_string(open_status) + " (" +
                              Meaning(open_status, command->name, Family::kNone) + ")";
        if (open_status == TAVOR32_ERR_OPEN) message += "\n  likely cause: " + OpenFailureCause(g_options.port);
        return Fail(command->name, ExitFor(open_status), open_status, message, report);
      }
      status = work(report);
    }
  } catch (const FileError& error) {
    // The library had succeeded when the file could not be stored, so the status stays TAVOR32_OK
    // and the exit code alone tells the failure.
    return Fail(command->name, kExitFile, TAVOR32_OK, error.message, report);
  }

  // Compared with the command's own success code, not with TAVOR32_OK, because the block commands
  // succeed with TAVOR32_OK_ZERO.
  if (status != command->success) {
    for (const auto& line : report.Lines()) std::fprintf(stderr, "tavor: %s\n", line.c_str());
    const std::string message = command->name + " failed: " + std::to_string(status) + " (" +
                                Meaning(status, command->name, command->family) + ")";
    return Fail(command->name, ExitFor(status), status, message, report);
  }
  if (g_options.json) {
    std::printf("%s\n", report.Json(command->name, true, status, kExitOk).c_str());
  } else {
    for (const auto& line : report.Lines()) std::printf("%s\n", line.c_str());
  }
  // The output may still sit in the buffer until now, so a full disk behind a redirected output
  // can first show here. Without the check the tool would report success for a result that was not
  // written.
  if (std::fflush(stdout) != 0) return kExitInternal;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    // Catches what the standard library throws, such as the error of a thread that could not be
    // started. UsageError and FileError do not derive from std::exception and have to be caught
    // inside Run.
    std::fprintf(stderr, "tavor: %s\n", error.what());
    return kExitInternal;
  }
}
