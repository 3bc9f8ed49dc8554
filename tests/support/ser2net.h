// SPDX-License-Identifier: Apache-2.0
// A real serial server for the network tests: Debian's ser2net, started on
// 127.0.0.1 with free ports and a config file of its own in front of one
// device (the simulator's pseudo-terminal), and stopped again.
//
//   tavor32::test::Ser2net server(sim.Path(), 2400);
//   tavor32_open(server.RfcUrl().c_str(), 2400, &reader);
//
// It serves the device twice: through RFC 2217 (Telnet with the COM-PORT
// option) and as raw TCP, whose line speed is `baud`. ser2net opens the
// device when a client connects and closes it when the client leaves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavor32::test {

class Ser2net {
 public:
  // Starts the server; Running() tells whether it came up.
  Ser2net(const std::string& device, std::uint32_t baud);
  ~Ser2net();  // stops it and removes its files
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // The path of the program, or "" when it is not installed.
  static std::string Program();

  bool Running() const { return pid_ > 0; }
  std::uint16_t RfcPort() const { return rfc_port_; }
  std::uint16_t RawPort() const { return raw_port_; }
  std::string RfcUrl() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc_port_); }
  std::string RawUrl() const { return "socket://127.0.0.1:" + std::to_string(raw_port_); }
  // What the server printed, for a failure message.
  std::string Log() const;

  // Stops the server at once (SIGKILL): its connections drop wherever they
  // are. Stop() ends it politely (SIGTERM) and waits.
  void Kill();
  void Stop();

 private:
  bool Start(const std::string& device, std::uint32_t baud);
  void End(int signal);

  std::string directory_;
  pid_t pid_ = -1;
  std::uint16_t rfc_port_ = 0;
  std::uint16_t raw_port_ = 0;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
std::uint16_t FreeLoopbackPort();

// A listening TCP socket on 127.0.0.1 at a port of the system's choosing,
// for a test's own server (`port` receives it); -1 when none could be made.
int ListenOnLoopback(std::uint16_t* port);

// Whether something listens on TCP port `port` of 127.0.0.1 (from
// /proc/net/tcp, without connecting).
bool Listening(std::uint16_t port);

}  // namespace tavor32::test
