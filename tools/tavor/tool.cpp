// SPDX-License-Identifier: Apache-2.0
// tavor: one subcommand per operation of the tavor32 reader, hex in and hex
// out, for trying the reader by hand and for scripts. Built on the public
// header alone, on the reader-handle face: this file reads the command line,
// opens the reader and runs one command of the table (commands.h), whose
// result output.h prints; `tavor ports` and `--device auto` find the reader
// (ports.h).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "hex.h"
#include "open_cause.h"
#include "open_failure.h"
#include "output.h"
#include "output_file.h"
#include "port_names.h"
#include "ports.h"
#include "stops.h"
#include "tool.h"
#include "trace_decode.h"
#include "tavor32.h"

namespace {

using namespace tavor::output;
using tavor::OpenFailure;
using tavor::commands::Call;
using tavor::commands::Command;
using tavor::commands::Commands;
using tavor::commands::Family;
using tavor::commands::FindCommand;
using tavor::commands::Operation;
using tavor::commands::Result;
using tavor::commands::UsageError;
using tavor::commands::WordArguments;
using tavor::tools::OutputFile;

constexpr int kMaxPort = 4;

struct Options {
  int port = 1;
  std::optional<std::string> device;
  bool auto_device = false;  // --device auto: the one reader a probe finds
  bool mag = false;
  bool trace = false;
  bool json = false;
};

Options g_options;

// Every block written and every byte read, on the calling thread: decoded
// for --trace, and the moment to cancel a call that began just after a
// stop came (stops.h).
struct Traffic {
  tavor::trace::Decoder decoder;
  tavor32_reader* reader = nullptr;
  bool print = false;
  std::size_t received = 0;  // bytes from the device

  void Print(const std::vector<tavor::trace::Event>& events) const {
    for (const auto& event : events) std::fprintf(stderr, "trace: %s\n", tavor::trace::Format(event).c_str());
  }
  static void TAVOR32_CALL Seen(void* user, std::int32_t direction, const std::uint8_t* bytes, std::size_t count) {
    auto& traffic = *static_cast<Traffic*>(user);
    if (tavor::stops::Number() != 0) tavor32_cancel(traffic.reader);
    if (direction != 0) traffic.received += count;
    if (!traffic.print) return;
    traffic.Print(traffic.decoder.Feed(direction == 0 ? tavor::trace::Direction::kToDevice
                                                      : tavor::trace::Direction::kFromDevice,
                                       std::span(bytes, count)));
  }
};

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

constexpr const char* kOptionsHelp =
    "  --mag          open at the magnetic-stripe module's 9600 baud (the mag commands always do)\n"
    "  --trace        print the traffic with the reader, decoded, and each library call with\n"
    "                 its result on standard error (password bytes hidden)\n"
    "  --json         print exactly one JSON object on standard output, also on failure\n"
    "  --help         this text; 'tavor COMMAND --help' or 'tavor help COMMAND' for one command\n"
    "  --version      print the version of tavor and exit\n";

constexpr const char* kExitHelp =
    "exit codes:\n"
    "  0  success\n"
    "  1  the tool itself failed\n"
    "  2  usage: unknown command or bad argument (nothing was sent)\n"
    "  3  the port could not be opened (result -11)\n"
    "  4  no reply, communication failure or the device gone (results -1, -2, -6, -12, -15)\n"
    "  5  the reader, tag or module refused or answered wrongly (any other result)\n"
    "  6  an output file could not be written\n";

void PrintOptionsAndExitCodes() {
  std::printf("\noptions:\n%s%s\n%s%s", tavor::port_names::OptionsHelp(), kOptionsHelp, kExitHelp,
              tavor::stops::ExitCodesHelp());
}

// `tavor ports`: not a command of the table, which holds the operations on
// a reader (tavor-serve offers them on its readers); its help is shown as
// theirs is.
const Command& PortsCommand() {
  static const Command kPorts{
      .name = "ports",
      .synopsis = "[--probe [PORT...]]",
      .summary = "list the serial ports; with --probe, find the reader on them",
      .details =
          "Lists the machine's serial ports with what each one is, opening none of them. --probe asks the USB serial "
          "ports (adapters and CDC-ACM devices) for the reader's version, and only those: a port of the machine "
          "itself (ttyS) is often a console or carries another device, so it is probed only when named, and the "
          "system console never. --probe PORT... asks the named ports only. Exit 0 when the list was made and, with "
          "--probe, a reader found; 4 when the ports probed answered no reader; 3 when one could not be probed or "
          "the list could not be made.",
  };
  return kPorts;
}

// `tavor ports` first, then the table.
std::vector<const Command*> ListedCommands() {
  std::vector<const Command*> all{&PortsCommand()};
  for (const Command& command : Commands()) all.push_back(&command);
  return all;
}

std::string Usage(const Command& command) {
  return "tavor [OPTIONS] " + command.name + (command.synopsis.empty() ? "" : " " + command.synopsis);
}

// The commands whose name starts with `prefix` (all for ""), one a line.
void PrintCommandList(const std::string& prefix) {
  for (const Command* command : ListedCommands()) {
    if (command->name.rfind(prefix, 0) != 0) continue;
    std::string left = command->name + (command->synopsis.empty() ? "" : " " + command->synopsis);
    std::printf("  %-30s %s\n", left.c_str(), command->summary.c_str());
  }
}

void PrintHelp() {
  std::printf("usage: tavor [--port N | --device PATH] [--mag] [--trace] [--json] COMMAND ARGS\n\n"
              "Runs one operation of the tavor32 card reader and shows the result: data in hex\n"
              "(and as text where it is text). Numbers are decimal or hex with 0x; HEX is written\n"
              "as 0A1B, \"0a 1b\" or 0x0A,0x1B.\n\ncommands:\n");
  PrintCommandList("");
  PrintOptionsAndExitCodes();
}

// The help of a family of two-word commands ("page": page read, page write).
void PrintFamilyHelp(const std::string& first) {
  std::printf("usage: tavor [OPTIONS] %s COMMAND ARGS\n\ncommands:\n", first.c_str());
  PrintCommandList(first + " ");
  std::printf("\n'tavor %s COMMAND --help' shows one of them; 'tavor --help' lists every command and option.\n",
              first.c_str());
}

void PrintCommandHelp(const Command& command) {
  std::string summary = command.summary;
  summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
  std::printf("usage: %s\n\n%s.\n", Usage(command).c_str(), summary.c_str());
  if (!command.details.empty()) std::printf("%s\n", command.details.c_str());
  PrintOptionsAndExitCodes();
}

// The command the first one or two words name; `used` is set to how many.
const Command* FindCommandWords(const std::vector<std::string>& words, std::size_t& used) {
  if (words.empty()) return nullptr;
  if (words.size() >= 2) {
    if (const Command* command = FindCommand(words[0] + " " + words[1])) {
      used = 2;
      return command;
    }
  }
  used = 1;
  return FindCommand(words[0]);
}

// Words that start a two-word command, for a message that lists the second words.
std::string SecondWords(const std::string& first) {
  std::string list;
  for (const auto& command : Commands()) {
    if (command.name.rfind(first + " ", 0) == 0) list += (list.empty() ? "" : ", ") + command.name.substr(first.size() + 1);
  }
  return list;
}

// ---------------------------------------------------------------------------
// The port
// ---------------------------------------------------------------------------

std::string PortName() { return g_options.device ? *g_options.device : "COM" + std::to_string(g_options.port); }

// The path port N leads to, for the message of a failed open.
std::string PortPath() {
  return g_options.device ? *g_options.device : tavor::port_names::PortPath(g_options.port);
}

// Why the open failed, as the library tells it, and how to name another port
// in this tool's terms.
std::string OpenFailureCause(const OpenFailure& why) {
  return why.text + tavor::tools::ToolOpenHint(why.reason, g_options.port, g_options.device.has_value());
}

// The open reader, closed when the command is done: the port's exclusive
// hold ends with it.
class Reader {
 public:
  ~Reader() { Close(); }
  // The library's result, or nothing when a stop signal ended the open.
  std::optional<std::int16_t> Open(bool mag, Traffic& traffic) {
    const std::uint32_t baud = mag ? tavor::commands::kMagBaud : tavor::commands::kTagBaud;
    std::int16_t status = TAVOR32_ERR_OPEN;
    if (tavor::ports::IsNetworkPort(PortPath())) {
      const std::optional<std::int16_t> opened = tavor::stops::OpenWatching(PortName(), baud, &reader_, &failure_);
      if (!opened) return std::nullopt;
      status = *opened;
    } else {
      status = tavor::OpenTellingWhy(PortName(), baud, &reader_, &failure_);
    }
    if (status == TAVOR32_OK) {
      traffic.reader = reader_;
      tavor32_set_trace(reader_, Traffic::Seen, &traffic);
      tavor::stops::Watch(reader_);
    }
    return status;
  }
  void Close() {
    tavor::stops::Watch(nullptr);
    tavor32_close(reader_);
    reader_ = nullptr;
  }
  tavor32_reader* Get() const { return reader_; }
  // Why the last open failed.
  const OpenFailure& Failure() const { return failure_; }

 private:
  tavor32_reader* reader_ = nullptr;
  OpenFailure failure_;
};

// ---------------------------------------------------------------------------
// Running one command
// ---------------------------------------------------------------------------

// What a failed command's result means here: the library's text, with what
// the tool knows besides (a network port, a reader that sent nothing).
std::string FailureMeaning(const Result& result, const Command& command, bool silent) {
  if (silent) return "every attempt failed: the reader answered none of them; is it connected and powered?";
  if (result.status == TAVOR32_ERR_GONE && tavor::ports::IsNetworkPort(PortPath())) {
    return std::string(tavor32_strerror(result.status)) +
           "; the server closed the connection (or lost the device behind it)";
  }
  return Meaning(result, &command);
}

// A command of the table with its arguments checked, and where its image goes.
struct Prepared {
  const Command* command = nullptr;
  Operation operation;
  std::unique_ptr<OutputFile> file;  // -o FILE of a command that returns an image
};

class Run {
 public:
  explicit Run(tavor::ports::Lister lister) : lister_(std::move(lister)) {}
  int Main(int argc, char** argv);

 private:
  // The global options into g_options and the other words into `words`;
  // an exit code when that ends the run (--version, a usage error).
  std::optional<int> ReadCommandLine(int argc, char** argv, std::vector<std::string>* words, bool* help);
  // The command the words name, with its arguments checked and its output
  // file ready; an exit code when the run ends there (help, a usage error,
  // an output file that cannot be written).
  std::optional<int> Prepare(std::vector<std::string> words, bool help, Prepared* prepared);
  // Opens the reader the prepared command talks to; an exit code when that
  // fails.
  std::optional<int> OpenReader(Prepared& prepared, Reader& reader, Traffic& traffic);
  // Runs the prepared command on the open reader and shows its result.
  int RunCommand(Prepared& prepared, Reader& reader, Traffic& traffic);

  int Fail(int exit_code, std::optional<int> status, const std::string& message,
           const std::vector<tavor::commands::Field>& fields = {});
  // The exit after a stop signal.
  int Interrupted(std::optional<int> status);
  void Trace(const Result& result) const;
  // `tavor ports` with the words after it.
  int Ports(const std::vector<std::string>& words);
  // Lists the ports and probes them as `request` asks, tracing each probe;
  // a stop signal ends the probes.
  tavor::ports::Survey Survey(const tavor::ports::Request& request) const;
  // --device auto: the port of the one reader found, or the exit code.
  std::optional<int> FindReader();

  tavor::ports::Lister lister_;
  std::optional<std::string> command_name_;
};

int Run::Fail(int exit_code, std::optional<int> status, const std::string& message,
              const std::vector<tavor::commands::Field>& fields) {
  std::fprintf(stderr, "tavor: %s\n", message.c_str());
  if (g_options.json) std::printf("%s\n", Json(command_name_, false, status, exit_code, fields, message).c_str());
  return exit_code;
}

int Run::Interrupted(std::optional<int> status) {
  const int number = tavor::stops::Number();
  return Fail(kExitInterrupted + number, status,
              std::string("interrupted by ") + tavor::stops::Name(number) +
                  "; the port is closed and no partial output is left");
}

void Run::Trace(const Result& result) const {
  if (!g_options.trace || result.call.empty()) return;
  std::fprintf(stderr, "trace: %s = %d (%.1f ms)\n", result.call.c_str(), result.status, result.elapsed_ms);
}

tavor::ports::Survey Run::Survey(const tavor::ports::Request& request) const {
  const auto list = [this] {
    tavor::ports::Listing listing = lister_();
    if (g_options.trace) {
      std::fprintf(stderr, "trace: tavor32_list_ports(ports, N, &count) = %d: %zu ports\n", listing.status,
                   listing.ports.size());
    }
    return listing;
  };
  return tavor::ports::Take(list, request, [](const tavor::ports::Probe& probe) {
    if (g_options.trace && probe.left_alone.empty()) {
      std::fprintf(stderr, "trace: tavor32_probe(\"%s\", version) = %d (%.1f ms)\n", probe.port.c_str(), probe.status,
                   probe.elapsed_ms);
    }
    return tavor::stops::Number() == 0;
  });
}

int Run::Ports(const std::vector<std::string>& words) {
  tavor::ports::Request request;
  if (!words.empty()) {
    if (words[0] != "--probe") {
      return Fail(kExitUsage, std::nullopt, "unexpected argument '" + words[0] + "'\nusage: " + Usage(PortsCommand()));
    }
    request.probe = true;
    for (auto word = words.begin() + 1; word != words.end(); ++word) request.named.push_back(tavor::port_names::DevicePath(*word));
  }
  const tavor::ports::Survey survey = Survey(request);
  if (tavor::stops::Number() != 0) return Interrupted(std::nullopt);
  if (survey.listing.status != TAVOR32_OK) {
    return Fail(kExitOpen, survey.listing.status,
                std::string("the serial ports could not be listed: ") + tavor32_strerror(survey.listing.status));
  }
  const std::vector<std::string> readers = tavor::ports::Readers(survey);
  int exit_code = kExitOk;
  if (request.probe && readers.empty()) {
    exit_code = kExitNoReply;
    for (const tavor::ports::Probe& probe : survey.probes) {
      const bool answered = probe.status == TAVOR32_ERR_NO_REPLY || probe.status == TAVOR32_ERR_COMM ||
                            probe.status == TAVOR32_ERR_REFUSED;
      if (!probe.left_alone.empty() || !answered) exit_code = kExitOpen;
    }
  }
  if (g_options.json) {
    RecordList ports{"ports", {}};
    for (const tavor32_port_info& port : survey.listing.ports) ports.records.push_back(tavor::ports::PortFields(port));
    std::vector<RecordList> lists{ports};
    if (request.probe) {
      RecordList probes{"probes", {}};
      for (const tavor::ports::Probe& probe : survey.probes) probes.records.push_back(tavor::ports::ProbeFields(probe));
      RecordList found{"readers", {}};
      for (const std::string& reader : readers) {
        Result port;
        port.Text("port", reader);
        found.records.push_back(port.fields);
      }
      lists.push_back(probes);
      lists.push_back(found);
    }
    const std::optional<std::string> error =
        exit_code == kExitOk ? std::nullopt : std::optional<std::string>("no reader found");
    std::printf("%s\n", Json(command_name_, exit_code == kExitOk, survey.listing.status, exit_code, {}, error, lists).c_str());
  } else {
    for (const std::string& line : tavor::ports::TextLines(survey, request)) std::printf("%s\n", line.c_str());
  }
  if (std::fflush(stdout) != 0) return tavor::stops::Number() != 0 ? Interrupted(std::nullopt) : kExitInternal;
  return exit_code;
}

std::optional<int> Run::FindReader() {
  const tavor::ports::Survey survey = Survey({.probe = true, .named = {}});
  if (tavor::stops::Number() != 0) return Interrupted(std::nullopt);
  const tavor::ports::Choice choice = tavor::ports::ChooseReader(survey);
  if (!choice.port) {
    return Fail(kExitOpen, std::nullopt,
                "--device auto: " + choice.error +
                    "\n  name the reader's port with --device PATH; 'tavor ports --probe' shows what each port "
                    "answered");
  }
  g_options.device = *choice.port;
  return std::nullopt;
}

std::optional<int> Run::ReadCommandLine(int argc, char** argv, std::vector<std::string>* words, bool* help) {
  // A --json anywhere among the options makes even an error in the words
  // before it JSON.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) g_options.json = true;
  }
  bool options_done = false;
  // Global options may come anywhere before "--"; after it every word is an argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done) {
      words->push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--version") {
      std::printf("tavor %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);
      return kExitOk;
    } else if (arg == "--mag") {
      g_options.mag = true;
    } else if (arg == "--trace") {
      g_options.trace = true;
    } else if (arg == "--json") {
      g_options.json = true;
    } else if (arg == "--port" || arg == "--device") {
      if (i + 1 >= argc) return Fail(kExitUsage, std::nullopt, arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--device") {
        if (value.empty()) return Fail(kExitUsage, std::nullopt, "--device needs a path");
        g_options.auto_device = value == "auto";
        if (g_options.auto_device) {
          g_options.device.reset();
        } else {
          g_options.device = tavor::port_names::DevicePath(value);
        }
      } else {
        const auto port = tavor::tools::ParseNumber(value);
        if (!port || *port < 1 || *port > kMaxPort) {
          return Fail(kExitUsage, std::nullopt, "--port must be 1 to 4, not '" + value + "'");
        }
        g_options.port = int(*port);
      }
    } else if (arg.rfind("--", 0) == 0 && arg != "--hex" && arg != "--probe") {
      return Fail(kExitUsage, std::nullopt, "unknown option '" + arg + "'; 'tavor --help' lists them");
    } else {
      words->push_back(arg);
    }
  }
  return std::nullopt;
}

std::optional<int> Run::Prepare(std::vector<std::string> words, bool help, Prepared* prepared) {
  std::size_t used = 0;
  const Command* command = FindCommandWords(words, used);
  if (help && words.empty()) {
    PrintHelp();
    return kExitOk;
  }
  if (help && command != nullptr) {
    PrintCommandHelp(*command);
    return kExitOk;
  }
  if (command == nullptr) {
    const std::string second = words.empty() ? "" : SecondWords(words[0]);
    if (help && !second.empty()) {
      PrintFamilyHelp(words[0]);
      return kExitOk;
    }
    if (words.empty()) return Fail(kExitUsage, std::nullopt, "no command given; 'tavor --help' lists them");
    if (!second.empty()) {
      return Fail(kExitUsage, std::nullopt,
                  "'" + words[0] + "' needs one of: " + second + " (" +
                      (words.size() > 1 ? "not '" + words[1] + "'" : "none given") + ")");
    }
    return Fail(kExitUsage, std::nullopt, "unknown command '" + words[0] + "'; 'tavor --help' lists them");
  }
  command_name_ = command->name;
  prepared->command = command;

  std::vector<std::string> rest(words.begin() + long(used), words.end());
  std::unique_ptr<OutputFile>& file = prepared->file;
  if (command->returns_image && !rest.empty() && rest[0] == "-o") {
    if (rest.size() < 2) return Fail(kExitUsage, std::nullopt, "missing output FILE after -o\nusage: " + Usage(*command));
    file = std::make_unique<OutputFile>(rest[1], 0644, OutputFile::Streams::kDevicesAndPipes);
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  WordArguments args(std::move(rest));
  try {
    prepared->operation = command->parse(args);
  } catch (const UsageError& error) {
    if (tavor::stops::Number() != 0) return Interrupted(std::nullopt);
    return Fail(kExitUsage, std::nullopt, error.message + "\nusage: " + Usage(*command));
  }
  if (file && !file->Error().empty()) return Fail(kExitFile, std::nullopt, file->Error());
  if (file && file->IsStandardOutput() && g_options.json) {
    return Fail(kExitUsage, std::nullopt, "--json and -o to standard output cannot share it");
  }
  return std::nullopt;
}

std::optional<int> Run::OpenReader(Prepared& prepared, Reader& reader, Traffic& traffic) {
  if (g_options.auto_device) {
    if (const std::optional<int> failed = FindReader()) return *failed;
  }
  const bool mag = prepared.command->family == Family::kMag || g_options.mag;
  const std::optional<std::int16_t> opened = reader.Open(mag, traffic);
  if (!opened) {
    // The open goes on on its own thread and cannot be waited for.
    prepared.file.reset();
    const int code = Interrupted(std::nullopt);
    std::fflush(stdout);
    std::fflush(stderr);
    tavor::stops::EndNow(code);
  }
  Result open;
  open.status = *opened;
  open.call = "tavor32_open(\"" + PortName() + "\", " + (mag ? "9600" : "2400") + ", &r)";
  Trace(open);
  if (open.status == TAVOR32_OK) return std::nullopt;
  std::string message = "cannot open " +
                        (g_options.device ? *g_options.device
                                          : "port " + std::to_string(g_options.port) + " (" + PortPath() + ")") +
                        ": " + std::to_string(open.status) + " (" + Meaning(open, nullptr) + ")";
  if (open.status == TAVOR32_ERR_OPEN) message += "\n  likely cause: " + OpenFailureCause(reader.Failure());
  return Fail(ExitFor(open.status), open.status, message);
}

int Run::RunCommand(Prepared& prepared, Reader& reader, Traffic& traffic) {
  const Command& command = *prepared.command;
  std::unique_ptr<OutputFile>& file = prepared.file;
  Call call{reader.Get(), {}};
  const bool show_progress = command.returns_image && tavor::tools::IsTerminal(stderr);
  if (show_progress) {
    call.progress = [](std::uint32_t done, std::uint32_t total) {
      constexpr std::uint32_t kWidth = 30;
      const std::uint32_t filled = total == 0 ? kWidth : done * kWidth / total;
      std::fprintf(stderr, "\rreading card image [%s%s] %4u of %u bytes", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, ' ').c_str(), done, total);
      std::fflush(stderr);
    };
  }
  Result result = prepared.operation(call);
  // Released before anything is printed: a reader of the output that went
  // away (SIGPIPE) or a stop signal now must not leave the port held.
  reader.Close();
  if (show_progress) std::fprintf(stderr, "\r\033[K");
  if (traffic.print) traffic.Print(traffic.decoder.Flush());
  Trace(result);
  if (tavor::stops::Number() != 0) return Interrupted(result.status);
  if (!result.ok) {
    for (const auto& note : FailureNotes(command, result)) std::fprintf(stderr, "tavor: %s\n", note.c_str());
    // Every attempt failed and the reader sent nothing at all: it did not
    // answer (a result that covers refusals and wrong answers too).
    const bool silent = result.status == TAVOR32_ERR_EXHAUSTED && traffic.received == 0;
    return Fail(silent ? kExitNoReply : ExitFor(result.status), result.status,
                command.name + " failed: " + std::to_string(result.status) + " (" +
                    FailureMeaning(result, command, silent) + ")",
                result.fields);
  }

  if (file) {
    std::vector<tavor::commands::Field> kept;
    std::vector<std::uint8_t> image;
    for (auto& field : result.fields) {
      if (field.key == "image") {
        image = std::move(field.bytes);
      } else {
        kept.push_back(std::move(field));
      }
    }
    result.fields = std::move(kept);
    if (!file->Commit(image)) return Fail(kExitFile, result.status, file->Error());
    result.Number("bytes", long(image.size()));
  }

  FILE* out = file && file->IsStandardOutput() ? stderr : stdout;
  if (g_options.json) {
    std::fprintf(out, "%s\n", Json(command_name_, true, result.status, kExitOk, result.fields, std::nullopt).c_str());
  } else {
    for (const auto& line : TextLines(command, result)) std::fprintf(out, "%s\n", line.c_str());
  }
  if (std::fflush(stdout) != 0) return tavor::stops::Number() != 0 ? Interrupted(result.status) : kExitInternal;
  return kExitOk;
}

int Run::Main(int argc, char** argv) {
  std::vector<std::string> words;
  bool help = false;
  if (const std::optional<int> done = ReadCommandLine(argc, argv, &words, &help)) return *done;
  if (!words.empty() && words[0] == "help") {
    words.erase(words.begin());
    help = true;
  }
  if (!words.empty() && words[0] == PortsCommand().name) {
    command_name_ = PortsCommand().name;
    if (help) {
      PrintCommandHelp(PortsCommand());
      return kExitOk;
    }
    return Ports(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  Prepared prepared;
  if (const std::optional<int> done = Prepare(std::move(words), help, &prepared)) return *done;
  Traffic traffic;
  traffic.print = g_options.trace;
  Reader reader;
  if (prepared.command->family != Family::kNone) {
    if (const std::optional<int> failed = OpenReader(prepared, reader, traffic)) return *failed;
  }
  if (tavor::stops::Number() != 0) return Interrupted(std::nullopt);
  return RunCommand(prepared, reader, traffic);
}

}  // namespace

int tavor::RunTool(int argc, char** argv, tavor::ports::Lister lister) {
  tavor::stops::Catch();
  try {
    return Run(std::move(lister)).Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavor: %s\n", error.what());
    return kExitInternal;
  }
}
