// SPDX-License-Identifier: Apache-2.0
// tavor32-wine-sim: the reader simulator for the Windows suite, remote
// controlled. The test program runs under Wine and cannot host the simulator
// itself (a pseudo-terminal is a Linux object), so this program serves one
// simulator at a time on a pty reached through a fixed symlink (the path that
// Wine's COM1 names), and takes orders from the test over a TCP connection on
// the loopback interface: make a fresh simulator, script a fault, edit the
// device state, report what was received.
//
//   tavor32-wine-sim --link PATH [--ready]
//
// Prints "port N" (the control port) on stdout once it listens, then serves
// until SIGTERM or SIGINT, or until its parent dies. With --ready a simulator
// in its default state is there from the start, for programs that do not
// give orders (the examples).
//
// The protocol is one request line, one reply line: "ok ..." or "err ...".
// Bytes travel as hex. The requests:
//   new PACING DELAY_US        a fresh simulator in its default state; replies
//                              with the pty path
//   listen PACING DELAY_US     a fresh simulator in its default state served by
//                              its network host (tavor-sim --listen) on
//                              127.0.0.1 instead of the pty; replies with its
//                              TCP port. The other requests apply to it, but
//                              ser2net.
//   script COMMAND OCCURRENCE KIND VALUE HEX|-
//   clear-script
//   requests                   "ok N", then N lines "BAUD HEX"
//   clear-record
//   wait COUNT MS              "ok 1" once COUNT requests are recorded, "ok 0"
//                              when MS ran out first
//   baud                       the line speed the pty is set to
//   hang-up                    the device vanishes
//   set FIELD VALUE...         at88_present|ti_present|em4100_present 0|1,
//                              mag_data HEX, card_image HEX, page N HEX,
//                              ti_block HEX, ti_type BYTE
//   get FIELD...               beeps, mag_data, page N, eeprom LOCATION,
//                              block N
//   ser2net BAUD               a serial server (ser2net) in front of the
//                              simulator, its raw port at BAUD; replies with
//                              its RFC 2217 port and its raw port; a new
//                              simulator stops it
//   ser2net-kill               the serial server stops at once
//   hold 1|0                   another program holds the pty exclusively
//                              (TIOCEXCL), as a Linux program holds a port it
//                              has open, or lets it go; a new simulator lets
//                              it go
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "network_host.h"
#include "ser2net.h"
#include "simulator.h"

namespace {

using tavor32::sim::DeviceHost;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;

constexpr std::size_t kMaxLine = 1 << 16;  // a card image in hex fits with room to spare
constexpr int kLastFaultKind = static_cast<int>(FaultKind::kPayload);

std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0F];
  }
  return hex.empty() ? "-" : hex;
}

std::optional<std::vector<std::uint8_t>> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  if (hex == "-") return bytes;
  if (hex.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// Reads whole numbers in [low, high] from a request line.
bool ReadNumber(std::istringstream& in, long low, long high, long* out) {
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(word.c_str(), &end, 0);
  if (errno != 0 || end == word.c_str() || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

template <std::size_t N>
bool ReadExactHex(std::istringstream& in, std::array<std::uint8_t, N>* out) {
  std::string word;
  if (!(in >> word)) return false;
  const auto bytes = FromHex(word);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out->begin());
  return true;
}

class Server {
 public:
  explicit Server(std::string link) : link_(std::move(link)) {}

  // Handles one request line; the reply line without its newline.
  std::string Handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "new" || verb == "listen") return New(in, verb == "listen");
    if (!sim_) return "err no simulator: send new first";
    if (verb == "script") return Script(in);
    if (verb == "clear-script") {
      sim_->ClearScript();
      return "ok";
    }
    if (verb == "requests") return Requests();
    if (verb == "clear-record") {
      sim_->ClearRecord();
      return "ok";
    }
    if (verb == "wait") return Wait(in);
    if (verb == "baud") return "ok " + std::to_string(sim_->Baud());
    if (verb == "hang-up") {
      sim_->HangUp();
      return "ok";
    }
    if (verb == "ser2net") return StartSer2net(in);
    if (verb == "ser2net-kill") {
      if (ser2net_) ser2net_->Kill();
      return "ok";
    }
    if (verb == "set") return Set(in);
    if (verb == "get") return Get(in);
    if (verb == "hold") return Hold(in);
    return "err unknown request";
  }

  ~Server() { LetGo(); }

 private:
  std::string New(std::istringstream& in, bool listen) {
    long pacing = 0;
    long delay_us = 0;
    if (!ReadNumber(in, 0, 1, &pacing) || !ReadNumber(in, 0, 10'000'000, &delay_us)) {
      return "err usage: new|listen PACING DELAY_US";
    }
    ser2net_.reset();
    LetGo();
    sim_.reset();  // the old one removes its link first
    pty_ = nullptr;
    SimulatorOptions options;
    options.pacing = pacing != 0;
    options.processing_delay = std::chrono::microseconds(delay_us);
    try {
      if (listen) {
        auto host = std::make_unique<tavor32::sim::NetworkHost>(tavor32::sim::ListenAddress{"127.0.0.1", 0}, options);
        const std::string port = std::to_string(host->Port());
        sim_ = std::move(host);
        return "ok " + port;
      }
      options.link_path = link_;
      auto pty = std::make_unique<Simulator>(options);
      pty_ = pty.get();
      sim_ = std::move(pty);
    } catch (const std::exception& error) {
      return std::string("err ") + error.what();
    }
    return "ok " + pty_->Path();
  }

  std::string Hold(std::istringstream& in) {
    long hold = 0;
    if (!ReadNumber(in, 0, 1, &hold)) return "err usage: hold 1|0";
    LetGo();
    if (hold == 0) return "ok";
    if (pty_ == nullptr) return "err the simulator is on the network";
    held_ = open(pty_->Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_ < 0 || ioctl(held_, TIOCEXCL) != 0) {
      LetGo();
      return std::string("err cannot hold the pty: ") + std::strerror(errno);
    }
    return "ok";
  }

  void LetGo() {
    if (held_ < 0) return;
    ioctl(held_, TIOCNXCL);
    close(held_);
    held_ = -1;
  }

  std::string StartSer2net(std::istringstream& in) {
    long baud = 0;
    if (!ReadNumber(in, 1, 1'000'000, &baud)) return "err usage: ser2net BAUD";
    ser2net_.reset();
    if (tavor32::test::Ser2net::Program().empty()) return "err ser2net is not installed (scripts/setup)";
    if (pty_ == nullptr) return "err ser2net serves a pty, and the simulator is on the network";
    ser2net_ = std::make_unique<tavor32::test::Ser2net>(pty_->Path(), static_cast<std::uint32_t>(baud));
    if (!ser2net_->Running()) return "err ser2net did not start: " + ser2net_->Log();
    return "ok " + std::to_string(ser2net_->RfcPort()) + " " + std::to_string(ser2net_->RawPort());
  }

  std::string Script(std::istringstream& in) {
    long command = 0;
    long occurrence = 0;
    long kind = 0;
    long value = 0;
    std::string hex;
    if (!ReadNumber(in, -1, 0x1FF, &command) || !ReadNumber(in, 1, 1'000'000, &occurrence) ||
        !ReadNumber(in, 0, kLastFaultKind, &kind) || !ReadNumber(in, -1'000'000, 1'000'000, &value) ||
        !(in >> hex)) {
      return "err usage: script COMMAND OCCURRENCE KIND VALUE HEX|-";
    }
    const auto bytes = FromHex(hex);
    if (!bytes) return "err bad hex";
    sim_->Script(static_cast<int>(command), static_cast<int>(occurrence),
                 Fault{static_cast<FaultKind>(kind), static_cast<int>(value), *bytes});
    return "ok";
  }

  std::string Requests() {
    const auto requests = sim_->Requests();
    std::string reply = "ok " + std::to_string(requests.size());
    for (const auto& request : requests) {
      reply += "\n" + std::to_string(request.baud) + " " + ToHex(request.bytes.data(), request.bytes.size());
    }
    return reply;
  }

  std::string Wait(std::istringstream& in) {
    long count = 0;
    long ms = 0;
    if (!ReadNumber(in, 0, 1'000'000, &count) || !ReadNumber(in, 0, 600'000, &ms)) {
      return "err usage: wait COUNT MS";
    }
    const bool reached = sim_->WaitForRequests(static_cast<std::size_t>(count), std::chrono::milliseconds(ms));
    return reached ? "ok 1" : "ok 0";
  }

  std::string Set(std::istringstream& in) {
    std::string field;
    in >> field;
    bool good = true;
    if (field == "at88_present" || field == "ti_present" || field == "em4100_present") {
      long present = 0;
      good = ReadNumber(in, 0, 1, &present);
      if (good) {
        sim_->Edit([&](DeviceState& state) {
          bool& flag = field == "at88_present" ? state.at88_present
                       : field == "ti_present"  ? state.ti_present
                                                : state.em4100_present;
          flag = present != 0;
        });
      }
    } else if (field == "mag_data" || field == "card_image") {
      std::string hex;
      const auto bytes = (in >> hex) ? FromHex(hex) : std::nullopt;
      good = bytes.has_value();
      if (good) {
        sim_->Edit([&](DeviceState& state) {
          (field == "mag_data" ? state.mag_data : state.card_image) = *bytes;
        });
      }
    } else if (field == "page") {
      long page = 0;
      std::array<std::uint8_t, 4> bytes{};
      good = ReadNumber(in, 0, 7, &page) && ReadExactHex(in, &bytes);
      if (good) sim_->Edit([&](DeviceState& state) { state.at88.pages[static_cast<std::size_t>(page)] = bytes; });
    } else if (field == "ti_block") {
      std::array<std::uint8_t, 10> bytes{};
      good = ReadExactHex(in, &bytes);
      if (good) sim_->Edit([&](DeviceState& state) { state.ti.block = bytes; });
    } else if (field == "ti_type") {
      long type = 0;
      good = ReadNumber(in, 0, 255, &type);
      if (good) sim_->Edit([&](DeviceState& state) { state.ti.type = static_cast<std::uint8_t>(type); });
    } else {
      return "err unknown field";
    }
    return good ? "ok" : "err bad value";
  }

  std::string Get(std::istringstream& in) {
    std::string field;
    in >> field;
    const DeviceState state = sim_->Snapshot();
    if (field == "beeps") return "ok " + std::to_string(state.beeps);
    if (field == "mag_data") return "ok " + ToHex(state.mag_data.data(), state.mag_data.size());
    long number = 0;
    if (field == "page" || field == "block") {
      if (!ReadNumber(in, 0, 7, &number)) return "err bad number";
      const auto& bytes = field == "page" ? state.at88.pages[static_cast<std::size_t>(number)]
                                          : state.blocks[static_cast<std::size_t>(number)];
      return "ok " + ToHex(bytes.data(), bytes.size());
    }
    if (field == "eeprom") {
      if (!ReadNumber(in, 0, 0xFFFF, &number)) return "err bad location";
      const auto found = state.eeprom.find(static_cast<std::uint16_t>(number));
      return found == state.eeprom.end() ? "ok -" : "ok " + ToHex(&found->second, 1);
    }
    return "err unknown field";
  }

  std::string link_;
  std::unique_ptr<DeviceHost> sim_;
  Simulator* pty_ = nullptr;                         // sim_ when it is on the pty
  int held_ = -1;                                    // the pty, held exclusively ("hold 1")
  std::unique_ptr<tavor32::test::Ser2net> ser2net_;  // in front of sim_, stopped before it
};

bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ready = argc == 4 && std::strcmp(argv[3], "--ready") == 0;
  if ((argc != 3 && !ready) || std::strcmp(argv[1], "--link") != 0 || argv[2][0] != '/') {
    std::fputs("usage: tavor32-wine-sim --link ABSOLUTE_PATH [--ready]\n", stderr);
    return 2;
  }
  // Blocked before any simulator thread starts, so that the signals arrive
  // only through the signal descriptor below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (signals < 0 || listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("tavor32-wine-sim: control socket");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  Server server(argv[2]);
  if (ready) {
    const std::string made = server.Handle("new 1 2000");
    if (made.rfind("ok ", 0) != 0) {
      std::fprintf(stderr, "tavor32-wine-sim: %s\n", made.c_str());
      return 1;
    }
  }
  int client = -1;
  std::string pending;
  for (;;) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {client >= 0 ? client : listener, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) break;  // asked to stop
    if (client < 0) {
      client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      pending.clear();
      continue;
    }
    char chunk[4096];
    const ssize_t n = recv(client, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the test program is done; the next may connect
      close(client);
      client = -1;
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    if (pending.size() > kMaxLine) {
      SendAll(client, "err line too long\n");
      close(client);
      client = -1;
      continue;
    }
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!SendAll(client, server.Handle(line) + "\n")) break;
    }
  }
  if (client >= 0) close(client);
  return 0;
}
