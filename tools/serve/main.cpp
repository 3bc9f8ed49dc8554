// SPDX-License-Identifier: Apache-2.0
// tavor-serve: the readers named at start, served to web applications over
// a local HTTP API. See docs/tavor-serve.1 and docs/serve.md.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autostart.h"
#include "hex.h"
#include "output.h"
#include "service.h"
#include "stop.h"
#include "token.h"

namespace {

using tavor::output::kExitInternal;
using tavor::output::kExitOk;
using tavor::output::kExitUsage;
using tavor::serve::ReaderConfig;
using tavor::serve::ServiceOptions;
using tavor::serve::StartError;

// The help text repeats this value as "default 8217", so the two have to change together.
constexpr int kDefaultPort = 8217;
// Milliseconds, with both ends allowed. The help for --poll spells out 50 and 60000, so that text
// has to follow a change here.
constexpr unsigned long kMaxPollMs = 60000;
constexpr unsigned long kMinPollMs = 50;
// Connections that may wait for their request head, per request served.
constexpr std::size_t kWaitingPerConnection = 4;

// The help comes in three pieces because the token file's line and the autostart lines are written
// by other modules; UsageText joins them in order. Each piece ends with a newline, so the inserted
// text starts on a line of its own.
const char kUsageHead[] =
    "usage: tavor-serve --reader NAME=PORT[@BAUD] [--reader ...] [OPTIONS]\n"
    "Serves the readers named here to web applications over a local HTTP API\n"
    "(JSON, /v1/...), with their event streams and a page at /.\n"
    "\n"
    "  --reader NAME=PORT[@BAUD]  a reader: NAME in requests, PORT as tavor32_open takes it\n"
    "                         (COM1..COM4 or a device path), or auto: the one reader that a\n"
    "                         probe of the USB serial ports finds (one reader at most); @2400\n"
    "                         or @9600 fixes its speed (tag reader or magnetic-stripe module\n"
    "                         only); repeatable\n"
    "  --port N               TCP port (default 8217; 0 picks a free one)\n"
    "  --listen ADDR          listen on ADDR instead of 127.0.0.1 (see the warning it gives)\n"
    "  --allow-origin ORIGIN  let pages of ORIGIN call the API: scheme, host and port, exact, as\n"
    "                         https://app.example or http://127.0.0.1:8000; repeatable\n"
    "  --allow-host NAME[:PORT]  accept NAME in the Host header too (at this port, or at PORT);\n"
    "                         repeatable\n";

// After the token file's line (token.h).
const char kUsageMiddle[] =
    "  --print-url            print the page's address with the token in its fragment\n"
    "  --poll MS              look for a tag every MS ms between requests (50 to 60000; off)\n"
    "  --poll-with COMMAND    the command that looks: rom (default), em4100 or 'ti read'\n"
    "  --max-connections N    requests served at once (default 32)\n";

// After the platform's lines (autostart.h).
const char kUsageTail[] =
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM; 128+N ended at once by a second signal N;\n"
    "2 usage; 3 a reader's port would not open (or 'auto' found no reader, or several); 1 the\n"
    "address is in use or cannot be bound, or the token file cannot be used.\n";

std::string UsageText() {
  return std::string(kUsageHead) + tavor::serve::TokenFileHelp() + kUsageMiddle + tavor::serve::AutostartHelp() +
         kUsageTail;
}

// Thrown by the argument checks and caught in main, which prints the message, then the whole help,
// and exits with kExitUsage. A StartError prints its message alone and brings its own exit code.
struct Usage {
  std::string message;
};

std::mutex g_log_mutex;

// The service gets this as its log too, so the readers' poll threads may call it while other
// threads do. The lock keeps each line whole.
void LogLine(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  std::cerr << "tavor-serve: " << line << std::endl;
}

// A device path relative to where tavor-serve was started; a name (COM1) or
// an address (scheme://host:port) is left as it is.
std::string Absolute(const std::string& port) {
  // "COM1" and "auto" have no slash and stay as they are, as does "/dev/ttyS0"; "dev/tag" given in
  // /home becomes "/home/dev/tag".
  if (port.empty() || port[0] == '/' || port.find('/') == std::string::npos ||
      port.find("://") != std::string::npos) {
    return port;
  }
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return port;
  return std::string(cwd.data()) + "/" + port;
}

// "desk=/dev/ttyUSB0@9600" gives the name "desk", the port "/dev/ttyUSB0" and the speed 9600. The
// split is at the first '=', so a port may hold others. Which characters a name may have is
// checked later, by the Service constructor.
ReaderConfig ParseReader(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
    throw Usage{"--reader wants NAME=PORT[@BAUD], not '" + text + "'"};
  }
  ReaderConfig config{text.substr(0, equals), text.substr(equals + 1), std::nullopt};
  // The last '@' starts a speed only when nothing but digits follows it: a path such as
  // /dev/serial@hub keeps its '@' and leaves the speed open.
  const std::size_t at = config.port.rfind('@');
  if (at != std::string::npos && at + 1 < config.port.size() &&
      config.port.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    const std::string baud = config.port.substr(at + 1);
    // Compared as text, so "02400" is refused too, and the std::stoul below gets one of two known
    // strings and cannot throw.
    if (baud != "2400" && baud != "9600") {
      throw Usage{"--reader " + config.name + ": BAUD is 2400 (tag reader) or 9600 (magnetic-stripe module), not " +
                  baud};
    }
    config.baud = std::uint32_t(std::stoul(baud));
    config.port.erase(at);
  }
  config.port = Absolute(config.port);
  return config;
}

// Both ends are allowed: with low at 50, 50 passes and 49 is refused. Callers rely on the range
// when they narrow the result, as --port does to int.
unsigned long Number(const std::string& option, const std::string& text, unsigned long low, unsigned long high) {
  const auto value = tavor::tools::ParseNumber(text);
  if (!value || *value < low || *value > high) {
    throw Usage{option + " wants a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                text + "'"};
  }
  return *value;
}

// Decides only whether main logs the warning about listening without TLS; it does not limit where
// the service listens. The text is tested as written, with no name lookup.
bool IsLoopbackAddress(const std::string& address) {
  return address == "::1" || address == "localhost" || address.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  options.port = kDefaultPort;
  options.log = LogLine;
  std::string token_file;
  bool print_url = false;
  // --install-autostart, --remove-autostart: the service's own arguments
  // are checked, and kept for the user's logon, or the entry goes.
  enum class Autostart { kNone, kInstall, kRemove } autostart = Autostart::kNone;
  std::vector<std::string> service_args;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Where this option begins. next() moves i on to the option's value, so first to i spans the
      // option and what it took.
      const std::size_t first = i;
      const std::string& arg = args[i];
      // Takes the following argument whatever it looks like: "--port --help" makes "--help" the
      // value. arg still refers to the option after i has moved, so messages name the right one.
      auto next = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw Usage{arg + " needs a value"};
        return args[++i];
      };
      // Answered as soon as it is reached: later arguments are not looked at, while a mistake
      // before it has already ended in a usage error.
      if (arg == "--help" || arg == "-h") {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
      } else if (arg == "--version") {
        std::printf("tavor-serve %d.%d.%d\n", TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);
        return kExitOk;
      } else if (arg == "--reader") {
        options.readers.push_back(ParseReader(next()));
      } else if (arg == "--port") {
        options.port = int(Number(arg, next(), 0, 65535));
      } else if (arg == "--listen") {
        options.address = next();
      } else if (arg == "--allow-origin") {
        options.allow_origins.push_back(tavor::serve::CheckOrigin(next()));
      } else if (arg == "--allow-host") {
        options.allow_hosts.push_back(tavor::serve::CheckHost(next()));
      } else if (arg == "--token-file") {
        token_file = next();
      } else if (arg == "--print-url") {
        print_url = true;
      } else if (arg == "--poll") {
        options.poll = std::chrono::milliseconds(Number(arg, next(), kMinPollMs, kMaxPollMs));
      } else if (arg == "--poll-with") {
        options.poll_command = next();
      } else if (arg == "--max-connections") {
        options.limits.max_connections = Number(arg, next(), 1, 1024);
        // Raised and lowered with the limit above: 32 requests served at once let 128 connections
        // wait.
        options.limits.max_waiting = kWaitingPerConnection * options.limits.max_connections;
      } else if (arg == "--install-autostart" || arg == "--remove-autostart") {
        const Autostart asked = arg == "--install-autostart" ? Autostart::kInstall : Autostart::kRemove;
        if (autostart != Autostart::kNone && autostart != asked) {
          throw Usage{"--install-autostart and --remove-autostart exclude each other"};
        }
        autostart = asked;
        // Skips the copy at the end of the loop, so the arguments kept for logon do not include
        // the switch that asked to keep them.
        continue;
      } else {
        throw Usage{"unknown argument '" + arg + "'"};
      }
      // A range ends one past its last element, hence i + 1: "--port 9000" copies two arguments,
      // "--print-url" one.
      service_args.insert(service_args.end(), args.begin() + long(first), args.begin() + long(i) + 1);
    }
    // Comes before the check for readers, because removing the entry needs none.
    if (autostart == Autostart::kRemove) {
      std::printf("%s\n", tavor::serve::RemoveAutostart().c_str());
      return kExitOk;
    }
    if (options.readers.empty()) throw Usage{"name at least one reader with --reader NAME=PORT"};
    if (autostart == Autostart::kInstall) {
      std::printf("%s\n", tavor::serve::InstallAutostart(service_args).c_str());
      return kExitOk;
    }
  } catch (const Usage& usage) {
    std::cerr << "tavor-serve: " << usage.message << "\n" << UsageText();
    return kExitUsage;
  } catch (const StartError& error) {
    std::cerr << "tavor-serve: " << error.message << "\n";
    return error.exit_code;
  }

  // The token file is looked at first, but made only once the service can
  // start: a start that fails leaves nothing behind.
  std::optional<std::string> token;
  try {
    if (token_file.empty()) token_file = tavor::serve::DefaultTokenPath();
    // An empty result means that there is no token yet, and CreateToken fills it in below. A
    // TokenError ends the start before a port is opened.
    token = tavor::serve::LoadToken(token_file);
  } catch (const tavor::serve::TokenError& error) {
    std::cerr << "tavor-serve: " << error.message << "\n";
    return kExitInternal;
  }

  if (!IsLoopbackAddress(options.address)) {
    LogLine("warning: listening on " + options.address +
            " without TLS: the token and every tag's data cross the network in clear, and anyone who can see "
            "that traffic can drive the readers. Listen on 127.0.0.1, or put a TLS proxy in front.");
  }

  // Before the service's threads start; the main thread takes the stop
  // requests below.
  tavor::serve::PrepareStops();

  std::unique_ptr<tavor::serve::Service> service;
  bool created = false;
  try {
    // The constructor checks names and origins, Open takes the readers' ports and binds the
    // address, and Serve starts the polls and the server. The token has to exist by then, since
    // Serve hands it to the request checks.
    service = std::make_unique<tavor::serve::Service>(options);
    service->Open();
    if (!token) token = tavor::serve::CreateToken(token_file, created);
    service->Serve(*token);
  } catch (const StartError& error) {
    std::cerr << "tavor-serve: " << error.message << "\n";
    return error.exit_code;
  } catch (const tavor::serve::TokenError& error) {
    std::cerr << "tavor-serve: " << error.message << "\n";
    return kExitInternal;
  }
  const std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                          : options.address;
  // Port() rather than options.port, which is 0 when a free port was asked for.
  const std::string url = "http://" + host + ":" + std::to_string(service->Port()) + "/";
  std::printf("listening on %s\n", url.c_str());
  std::printf("token %s %s\n", created ? "made in" : "read from", token_file.c_str());
  // Browsers do not send the fragment to the server, so the token stays out of the request line
  // when the page is opened.
  if (print_url) std::printf("open %s#token=%s\n", url.c_str(), token->c_str());
  // Standard output is usually buffered when it is a pipe or a file; without the flush, a program
  // waiting for these lines might not see them while the service runs.
  std::fflush(stdout);

  tavor::serve::StopOnRequest(
      [](const char* name) { LogLine(std::string("stopping (") + name + "); a second signal ends it at once"); },
      [&service] { service->Stop(); }, tavor::serve::EndAtOnce);
  return kExitOk;
}
