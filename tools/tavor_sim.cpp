// SPDX-License-Identifier: Apache-2.0
// tavor-sim: the reader simulator for application developers. Serves a
// simulated reader, its tags and its magnetic-stripe module on a
// pseudo-terminal (or on a TCP port over RFC 2217) until stopped, or runs
// one program against it; logs the traffic decoded; keeps the device's
// memory for the session and can load and save it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "hex.h"
#include "network_host.h"
#include "output_file.h"
#include "sim_session.h"
#include "tavor32.h"
#include "trace_decode.h"

namespace {

using tavor32::sim::DeviceHost;
using tavor32::sim::DeviceState;
using tavor32::sim::NetworkHost;
using tavor32::sim::SimulatorOptions;
using Bytes = std::vector<std::uint8_t>;
using tavor::tools::OutputFile;

// Serve returns the program's own status when a program was run, even if saving the state then
// failed, so after -- an exit code of 1, 2 or 6 may also come from the program.
enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,  // the pseudo-terminal or the port could not be made, or the state not saved
  kExitUsage = 2,
  kExitFile = 6,      // a --card or --state file could not be read
  kExitNotRun = 127,  // the program after -- could not be started
};

// 64 rows of kCardRowBytes. LoadCard accepts exactly this size, and LoadState takes row offsets
// below it.
constexpr std::size_t kCardImageBytes = 2048;
// Holds for --mag-data and for the state file's mag-data item alike. The error messages and the
// usage text spell out 59, so they must change with it.
constexpr std::size_t kMaxMagData = 59;
// Refused inside the data on both ways in, since a reader of the answer would take it for the end.
// It is 3F in hex, the form the state file's error message uses.
constexpr std::uint8_t kMagEndMark = '?';
// The unit of the state file's card items: SaveState steps by it, and LoadState accepts offsets
// that are multiples of it, from 0 to 2016.
constexpr std::size_t kCardRowBytes = 32;
// A unit still incomplete after this much silence is logged as it is:
// longer than the host's 1 s wait for a reply.
constexpr auto kIdleFlush = std::chrono::milliseconds(1500);
// Passed to Session::Wait on each turn of Serve's loop, so it sets how often the idle flush and
// the hold check run while no event comes.
constexpr auto kSignalPoll = std::chrono::milliseconds(200);

// The usage's lines that the platform's session gives (how it stops, what
// it serves on, its controls) are around these.
constexpr const char* kOptionsUsage =
    "options:\n"
    "  --link PATH            also make the symlink PATH to the pseudo-terminal\n"
    "  --listen HOST:PORT     serve the reader on the TCP port instead, as an RFC 2217\n"
    "                         serial server, paced at the speed the client sets; the\n"
    "                         first line is then its port string, rfc2217://HOST:PORT\n"
    "                         (PORT 0: any free port; [ADDRESS]:PORT for IPv6)\n"
    "  --baud-pacing on|off   send replies at the line's speed, 10 bit times a byte\n"
    "                         (on, the default), or at once (off; also --no-pacing)\n"
    "  --log                  print each request and reply decoded, with timestamps\n"
    "                         (on standard output; on standard error with --)\n"
    "  --show-passwords       show password bytes in the log (hidden by default)\n"
    "  --tag LIST             the tags in the field, comma-separated: at88, ti,\n"
    "                         em4100, blocks (the tag behind the block commands),\n"
    "                         all (the default) or none\n"
    "  --card FILE            the reader's 2048-byte card image, from FILE\n"
    "  --mag-data TEXT        the magnetic card's data (up to 59 bytes, no '?')\n"
    "  --state FILE           load the device's memory from FILE if it is a regular\n"
    "                         file, and save it there when the simulator stops (a\n"
    "                         character device such as /dev/null is only written)\n"
    "\n";

// The same text goes to standard output for --help and to standard error after a usage error.
std::string Usage() {
  return std::string(tavor::sim_session::UsageHead()) + kOptionsUsage + tavor::sim_session::UsageTail();
}

// A default Tags means every tag is present, which is what "all" relies on. ParseTags and Serve
// write "no tags" as four explicit false values; a field added here with a default of true would
// stay true in those lists until they are extended.
struct Tags {
  bool at88 = true, ti = true, em4100 = true, blocks = true;
};

// What ParseArguments found, unchanged afterwards. An empty optional means the option was not
// given, which differs from an empty value: --mag-data "" still replaces the data loaded from the
// state file. Without listen the reader is served on a pseudo-terminal, and an empty program means
// none is run.
struct Options {
  SimulatorOptions simulator;
  std::optional<tavor32::sim::ListenAddress> listen;
  bool log = false;
  bool show_passwords = false;
  Tags tags;
  std::optional<std::string> card_file;
  std::optional<Bytes> mag_data;
  std::optional<std::string> state_file;
  std::vector<std::string> program;
};

// Not derived from std::exception, so main needs a handler of its own for it; that handler adds
// the usage text and exits with kExitUsage.
struct UsageError {
  std::string message;
};
// Also outside std::exception. main prints the message without the usage text and exits with
// kExitFile.
struct FileError {
  std::string message;
};

// Starts from no tags and adds each name in turn, so "at88,ti" gives those two and "at88,none"
// still gives at88. Names are compared exactly: a space after a comma makes the name unknown, and
// so does an empty item between two commas.
Tags ParseTags(const std::string& list) {
  Tags tags{false, false, false, false};
  std::stringstream stream(list);
  std::string name;
  bool any = false;
  while (std::getline(stream, name, ',')) {
    any = true;
    if (name == "at88") {
      tags.at88 = true;
    } else if (name == "ti") {
      tags.ti = true;
    } else if (name == "em4100") {
      tags.em4100 = true;
    } else if (name == "blocks") {
      tags.blocks = true;
    } else if (name == "all") {
      // Tags{} takes the member defaults, which are all true.
      tags = Tags{};
    } else if (name != "none") {
      // "none" reaches this test and passes without effect: it adds nothing and does not clear
      // names given before it.
      throw UsageError{"--tag: unknown tag '" + name + "' (at88, ti, em4100, blocks, all or none)"};
    }
  }
  // An empty list yields no item at all, so the loop body does not run. Without this check it
  // would silently mean "none".
  if (!any) throw UsageError{"--tag needs a list of tags"};
  return tags;
}

// Reads the arguments from left to right, a later option overriding an earlier one of the same
// kind. --help and --version exit as soon as they are reached, so a bad argument before them is
// reported instead. Checks that involve two options wait until after the loop, because options may
// come in any order.
Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, so "--link --log" makes "--log" the path.
    // Advancing i here keeps the loop from reading the value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      std::exit(kExitOk);
    } else if (arg == "--version") {
      std::printf("tavor-sim %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);
      std::exit(kExitOk);
    } else if (arg == "--") {
      // Everything after -- belongs to the program, including words that look like options of the
      // simulator; hence the break once they are copied.
      options.program.assign(argv + i + 1, argv + argc);
      if (options.program.empty()) throw UsageError{"no PROGRAM after --"};
      break;
    } else if (arg == "--link") {
      options.simulator.link_path = value();
    } else if (arg == "--listen") {
      const std::string text = value();
      options.listen = tavor32::sim::ParseListenAddress(text);
      if (!options.listen) throw UsageError{"--listen takes HOST:PORT or [ADDRESS]:PORT, not '" + text + "'"};
    } else if (arg == "--baud-pacing") {
      const std::string mode = value();
      if (mode != "on" && mode != "off") throw UsageError{"--baud-pacing must be on or off, not '" + mode + "'"};
      options.simulator.pacing = mode == "on";
    } else if (arg == "--no-pacing") {
      options.simulator.pacing = false;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--show-passwords") {
      options.show_passwords = true;
    } else if (arg == "--tag") {
      options.tags = ParseTags(value());
    } else if (arg == "--card") {
      options.card_file = value();
    } else if (arg == "--mag-data") {
      const std::string text = value();
      // Counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
      if (text.size() > kMaxMagData) {
        throw UsageError{"--mag-data holds at most 59 bytes, got " + std::to_string(text.size())};
      }
      if (text.find(char(kMagEndMark)) != std::string::npos) {
        throw UsageError{"--mag-data cannot hold '?': it is the end mark of the module's answer"};
      }
      options.mag_data = Bytes(text.begin(), text.end());
    } else if (arg == "--state") {
      options.state_file = value();
    } else {
      throw UsageError{"unknown argument '" + arg + "'"};
    }
  }
  // The default link path is empty, so a non-empty one means that --link was given.
  if (options.listen && !options.simulator.link_path.empty()) {
    throw UsageError{"--link makes a link to a pseudo-terminal; with --listen there is none"};
  }
  // A null refusal means the platform can run a program. The refusal matters only if one was asked
  // for.
  if (const char* refusal = tavor::sim_session::ProgramRefusal(); refusal && !options.program.empty()) {
    throw UsageError{refusal};
  }
  // A platform without pseudo-terminals can still serve with --listen, so its refusal counts only
  // when that is absent.
  if (const char* refusal = tavor::sim_session::PtyRefusal(); refusal && !options.listen) throw UsageError{refusal};
  return options;
}

// ---------------------------------------------------------------------------
// The state file: one item a line, bytes in hex, '#' starts a comment.
// ---------------------------------------------------------------------------

std::string Hex(std::span<const std::uint8_t> bytes) { return tavor::tools::FormatHex(bytes); }

// Reads the rest of the line and demands exactly N bytes, N being deduced from the array passed
// in. The target is written only after the check, so a bad line leaves it as it was. A key with
// nothing after it leaves the text empty and fails too.
template <std::size_t N>
void ReadBytes(std::istringstream& rest, std::array<std::uint8_t, N>& into, const std::string& where) {
  std::string text, error;
  std::getline(rest, text);
  const auto bytes = tavor::tools::ParseHex(text, error);
  if (!bytes || bytes->size() != N) {
    throw FileError{where + ": expected " + std::to_string(N) + " bytes of hex" + (error.empty() ? "" : ": " + error)};
  }
  std::copy(bytes->begin(), bytes->end(), into.begin());
}

// Takes one word and leaves the rest of the line for ReadBytes, so it must be called first. The
// limit is exclusive: with 2048, 2047 passes and 2048 is refused.
unsigned ReadIndex(std::istringstream& rest, unsigned limit, const std::string& where) {
  std::string word;
  rest >> word;
  const auto value = tavor::tools::ParseNumber(word);
  if (!value || *value >= limit) throw FileError{where + ": index '" + word + "' out of range"};
  return unsigned(*value);
}

// Lays the file's items over the state it is given: items that are absent keep their present
// value, and a repeated item takes its last value. The keys must match those SaveState writes. An
// error partway leaves the state half updated, which does no harm in Serve because the exception
// ends the run before a host is made.
void LoadState(const std::string& path, DeviceState& state) {
  std::ifstream file(path);
  if (!file) throw FileError{"cannot read " + path + ": " + std::strerror(errno)};
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string where = path + ":" + std::to_string(number);
    // Cutting at the '#' allows a comment after a value as well as on its own line.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream rest(line);
    std::string key;
    // Blank lines, and lines that held just a comment, have no key left and are skipped.
    if (!(rest >> key)) continue;
    // Holder for the one-byte items, so that ReadBytes can check their length like that of the
    // others.
    std::array<std::uint8_t, 1> one{};
    if (key == "reader-version") {
      ReadBytes(rest, state.reader_version, where);
    } else if (key == "eeprom") {
      std::array<std::uint8_t, 3> entry{};
      ReadBytes(rest, entry, where);
      // The first two bytes are the location, high byte first, and the third is its value: 01, 02,
      // FF puts FF at location 0x0102.
      state.eeprom[std::uint16_t(entry[0] << 8 | entry[1])] = entry[2];
    } else if (key == "at88-page") {
      const unsigned page = ReadIndex(rest, unsigned(state.at88.pages.size()), where);
      ReadBytes(rest, state.at88.pages[page], where);
    } else if (key == "at88-lock") {
      ReadBytes(rest, one, where);
      state.at88.lock = one[0];
    } else if (key == "at88-config") {
      ReadBytes(rest, state.at88.config, where);
    } else if (key == "at88-password") {
      ReadBytes(rest, state.at88.password, where);
    } else if (key == "at88-disabled") {
      ReadBytes(rest, one, where);
      // Any value but 00 counts as disabled; SaveState writes it back as 01.
      state.at88.disabled = one[0] != 0;
    } else if (key == "ti-block") {
      ReadBytes(rest, state.ti.block, where);
    } else if (key == "ti-type") {
      ReadBytes(rest, one, where);
      state.ti.type = one[0];
    } else if (key == "em4100-code") {
      ReadBytes(rest, state.em4100_code, where);
    } else if (key == "block") {
      const unsigned block = ReadIndex(rest, unsigned(state.blocks.size()), where);
      ReadBytes(rest, state.blocks[block], where);
    } else if (key == "card") {
      const unsigned offset = ReadIndex(rest, unsigned(kCardImageBytes), where);
      std::array<std::uint8_t, kCardRowBytes> row{};
      // Together with the limit above, this makes 2016 the highest offset, so the copy of 32 bytes
      // ends at 2048 at the latest.
      if (offset % kCardRowBytes != 0) throw FileError{where + ": card row offset must be a multiple of 32"};
      ReadBytes(rest, row, where);
      // The copy below needs the full size. Bytes added by the resize are zero, which is how rows
      // that SaveState left out come back; for further card lines it changes nothing.
      state.card_image.resize(kCardImageBytes);
      std::copy(row.begin(), row.end(), state.card_image.begin() + offset);
    } else if (key == "mag-data") {
      std::string text, error;
      // The length varies, so ReadBytes does not fit. The limits are those of --mag-data, so the
      // file cannot bring in data that the command line refuses.
      std::getline(rest, text);
      const auto bytes = tavor::tools::ParseHex(text, error);
      if (!bytes || bytes->size() > kMaxMagData ||
          std::find(bytes->begin(), bytes->end(), kMagEndMark) != bytes->end()) {
        throw FileError{where + ": mag-data must be 0 to 59 bytes of hex without 3F"};
      }
      state.mag_data = *bytes;
    } else {
      throw FileError{where + ": unknown item '" + key + "'"};
    }
  }
}

// A regular file is replaced whole (output_file.h), so a crash never leaves
// half a state; readable by the owner only, since it holds the tag's
// password. A character device (/dev/null) is written directly.
bool SaveState(const std::string& path, const DeviceState& state, std::string& error) {
  // The whole text is built in memory first, so the file is written with a single Commit.
  std::ostringstream out;
  out << "# tavor-sim state: the simulated device's memory; one item a line, bytes in hex\n";
  out << "reader-version " << Hex(state.reader_version) << "\n";
  // The page number is written as a decimal index, and LoadState checks it against the size of the
  // same array.
  for (std::size_t page = 0; page < state.at88.pages.size(); ++page) {
    out << "at88-page " << page << " " << Hex(state.at88.pages[page]) << "\n";
  }
  // Wrapped in an array because Hex takes a span of bytes.
  out << "at88-lock " << Hex(std::array{state.at88.lock}) << "\n";
  out << "at88-config " << Hex(state.at88.config) << "\n";
  out << "at88-password " << Hex(state.at88.password) << "\n";
  out << "at88-disabled " << (state.at88.disabled ? "01" : "00") << "\n";
  out << "ti-block " << Hex(state.ti.block) << "\n";
  out << "ti-type " << Hex(std::array{state.ti.type}) << "\n";
  out << "em4100-code " << Hex(state.em4100_code) << "\n";
  for (std::size_t block = 0; block < state.blocks.size(); ++block) {
    out << "block " << block << " " << Hex(state.blocks[block]) << "\n";
  }
  for (const auto& [location, value] : state.eeprom) {
    // Splits the location as LoadState joins it: 0x0102 becomes 01 and 02, followed by the value.
    out << "eeprom " << Hex(std::array{std::uint8_t(location >> 8), std::uint8_t(location & 0xFF), value}) << "\n";
  }
  out << "mag-data " << Hex(state.mag_data) << "\n";
  // Only the rows of the card image that are not all zero.
  for (std::size_t offset = 0; offset + kCardRowBytes <= state.card_image.size(); offset += kCardRowBytes) {
    const auto row = std::span(state.card_image).subspan(offset, kCardRowBytes);
    if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; })) continue;
    // The offset is in bytes, not a row number: the fourth row is "card 96".
    out << "card " << offset << " " << Hex(row) << "\n";
  }

  OutputFile file(path, 0600, OutputFile::Streams::kDevices);
  const std::string text = out.str();
  // A failure to open is tested first, so Commit is not called on a file that already has an
  // error. Either failure leaves its reason in Error().
  if (!file.Error().empty() || !file.Commit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    error = file.Error();
    return false;
  }
  return true;
}

// Returns exactly 2048 bytes or throws; a shorter or longer file is neither padded nor cut.
Bytes LoadCard(const std::string& path) {
  struct stat info{};
  // Opening a directory for reading can succeed on some systems and fail only at the first read,
  // so it is named here. If stat itself fails, the open below reports the reason.
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw FileError{"cannot read " + path + ": it is a directory"};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FileError{"cannot read " + path + ": " + std::strerror(errno)};
  Bytes image;
  // These iterators read the stream's buffer directly, so an exception from a failed read comes
  // straight through instead of setting the stream's error state.
  try {
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception& error) {
    throw FileError{"cannot read " + path + ": " + error.what()};
  }
  if (image.size() != kCardImageBytes) {
    throw FileError{path + " holds " + std::to_string(image.size()) + " bytes; a card image is 2048"};
  }
  return image;
}

// Changes just the presence flags. The tags' memory stays, so a tag taken out of the field comes
// back with what was written to it.
void PlaceTags(DeviceState& state, const Tags& tags) {
  state.at88_present = tags.at88;
  state.ti_present = tags.ti;
  state.em4100_present = tags.em4100;
  state.blocks_present = tags.blocks;
}

// Gives the form that --tag accepts, in a fixed order: at88 and em4100 present gives
// "at88,em4100", whatever order the user typed.
std::string TagNames(const Tags& tags) {
  std::string names;
  for (const auto& [present, name] : {std::pair{tags.at88, "at88"}, {tags.ti, "ti"}, {tags.em4100, "em4100"},
                                      {tags.blocks, "blocks"}}) {
    if (present) names += (names.empty() ? "" : ",") + std::string(name);
  }
  return names.empty() ? "none" : names;
}

// ---------------------------------------------------------------------------
// The traffic log
// ---------------------------------------------------------------------------

class Log {
 public:
  // The stream is borrowed: Log flushes it but does not close it.
  Log(FILE* out, bool show_passwords) : out_(out), decoder_({show_passwords}) {}

  // Reached through on_traffic while Serve's loop may be calling the other methods, hence the lock
  // in each public method. Bytes that do not complete a unit stay in the decoder until more arrive
  // or a flush prints them.
  void Traffic(bool from_device, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
    Print(decoder_.Feed(from_device ? tavor::trace::Direction::kFromDevice : tavor::trace::Direction::kToDevice,
                        bytes));
  }
  // Called on each turn of Serve's loop. With turns 200 ms apart, a partial unit whose last byte
  // came at 0 ms is kept at 1400 ms and printed at 1600 ms.
  void FlushWhenIdle() {
    std::lock_guard lock(mutex_);
    if (decoder_.Pending() && std::chrono::steady_clock::now() - last_ >= kIdleFlush) Print(decoder_.Flush());
  }
  // The printed time is the wall clock, while silence is measured with the steady clock, which
  // setting the system time does not disturb.
  void Note(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s -- %s\n", tavor::trace::FormatTime(std::chrono::system_clock::now()).c_str(),
                 text.c_str());
    std::fflush(out_);
  }
  // Flushes without waiting for silence, so a unit cut short by the end of the session is still
  // logged.
  void Finish() {
    std::lock_guard lock(mutex_);
    Print(decoder_.Flush());
  }

 private:
  // The caller must hold mutex_; locking it again here would be an error, as std::mutex is not
  // recursive. The flush makes lines appear at once even when the output is a pipe or a file.
  void Print(const std::vector<tavor::trace::Event>& events) {
    for (const auto& event : events) std::fprintf(out_, "%s\n", tavor::trace::Format(event).c_str());
    std::fflush(out_);
  }
  FILE* out_;
  // Guards decoder_ and last_, and keeps the lines of one call together in the output.
  std::mutex mutex_;
  tavor::trace::Decoder decoder_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs one session from start to saved state. All input files are read before the host is made, so
// a bad file stops the run before anything is served. The log is declared before the simulator and
// is thus destroyed after it, which matters because the host's traffic callback refers to the log.
int Serve(const Options& options) {
  // Before the host thread starts (sim_session.h).
  tavor::sim_session::Session session;

  const bool running_program = !options.program.empty();
  std::optional<Log> log;
  // With a program running, standard output is left to the program.
  if (options.log) log.emplace(running_program ? stderr : stdout, options.show_passwords);
  // A copy, because the options are const and the traffic callback has to be added before the host
  // is constructed.
  SimulatorOptions simulator_options = options.simulator;
  if (log) simulator_options.on_traffic = [&log](bool from_device, auto bytes) { log->Traffic(from_device, bytes); };

  DeviceState initial;
  if (options.state_file) {
    // Refused now, not at the end of the session: a directory, a FIFO (whose
    // read would wait for a writer), a socket.
    const std::string refusal = OutputFile::Refusal(*options.state_file, OutputFile::Streams::kDevices);
    if (!refusal.empty()) throw FileError{"--state: " + refusal};
    // Its own standard output (--state /dev/stdout) is only written.
    struct stat info{};
    // A file that does not exist yet is no error: the session starts from the default memory, and
    // the file is created when the state is saved.
    if (!OutputFile::NamesStandardOutput(*options.state_file) && stat(options.state_file->c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      LoadState(*options.state_file, initial);
    }
  }
  // Applied after the state file, so --card and --mag-data win over what it holds.
  if (options.card_file) initial.card_image = LoadCard(*options.card_file);
  if (options.mag_data) initial.mag_data = *options.mag_data;
  // The state file does not record which tags are present, so this comes from --tag in each
  // session.
  PlaceTags(initial, options.tags);

  std::unique_ptr<DeviceHost> simulator;
  std::string where;  // the pty's path, or the network host's port string
  if (options.listen) {
    auto network = std::make_unique<NetworkHost>(*options.listen, simulator_options);
    where = network->Url();
    // The port string has to be taken before this move, which leaves network null.
    simulator = std::move(network);
  } else {
    simulator = tavor::sim_session::PtyHost(simulator_options, where);
  }
  // Done before the program starts or the address is printed, so a client that waits for either
  // finds the loaded memory in place.
  simulator->Edit([&](DeviceState& state) { state = initial; });

  int program_status = kExitOk;
  if (running_program) {
    std::string error;
    if (!session.Start(options.program, where, error)) {
      std::fprintf(stderr, "tavor-sim: cannot run %s: %s\n", options.program[0].c_str(), error.c_str());
      // Returns before the save below, so a program that could not be started leaves the state
      // file untouched.
      return kExitNotRun;
    }
  } else {
    std::printf("%s\n", where.c_str());
    // Standard output to a pipe is buffered in full; without the flush, a script waiting for the
    // address would not get it.
    std::fflush(stdout);
    // The hint is for a person at a terminal; a script that captures standard error does not get
    // it.
    if (tavor::tools::IsTerminal(stderr)) {
      std::fprintf(stderr, "tavor-sim: serving a simulated reader on %s%s (tags: %s); stop with Ctrl-C\n",
                   where.c_str(),
                   options.simulator.link_path.empty() ? "" : (" and " + options.simulator.link_path).c_str(),
                   TagNames(options.tags).c_str());
    }
  }

  for (;;) {
    const tavor::sim_session::Event event = session.Wait(kSignalPoll);
    // This and the hold check come before the event is looked at, so they run on every turn, with
    // or without an event.
    if (log) log->FlushWhenIdle();
    simulator->ReleaseAbandonedHold();
    if (event == tavor::sim_session::Event::kNone) continue;
    if (event == tavor::sim_session::Event::kTagsOut || event == tavor::sim_session::Event::kTagsIn) {
      // Putting the tags back restores the --tag choice, not every tag: with --tag at88, out and
      // in again gives at88 alone.
      const Tags tags = event == tavor::sim_session::Event::kTagsOut ? Tags{false, false, false, false} : options.tags;
      simulator->Edit([&](DeviceState& state) { PlaceTags(state, tags); });
      if (log) log->Note("tags in the field: " + TagNames(tags));
      continue;
    }
    // The program ended, or a stop came: the session ends, the state saved
    // and the link removed.
    if (event == tavor::sim_session::Event::kStop) session.StopProgram();
    program_status = session.ProgramStatus();
    break;
  }
  if (log) log->Finish();

  if (options.state_file) {
    std::string error;
    if (!SaveState(*options.state_file, simulator->Snapshot(), error)) {
      std::fprintf(stderr, "tavor-sim: %s\n", error.c_str());
      // The program's status takes precedence over the failed save, which is then visible just as
      // the message on standard error.
      return running_program ? program_status : kExitInternal;
    }
  }
  return running_program ? program_status : kExitOk;
}

}  // namespace

// Turns each kind of exception into its message and exit code. UsageError and FileError are plain
// structs that the std::exception handler would not catch, so removing their handlers would end
// the process through std::terminate.
int main(int argc, char** argv) {
  try {
    const Options options = ParseArguments(argc, argv);
    return Serve(options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "tavor-sim: %s\n\n%s", error.message.c_str(), Usage().c_str());
    return kExitUsage;
  } catch (const FileError& error) {
    std::fprintf(stderr, "tavor-sim: %s\n", error.message.c_str());
    return kExitFile;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavor-sim: %s\n", error.what());
    return kExitInternal;
  }
}
