// SPDX-License-Identifier: Apache-2.0
// The reader simulator served on a TCP port as an RFC 2217 serial server
// would serve the real reader: Telnet with the COM-PORT option, the line
// speed the client sets, replies paced at that speed, 0xFF doubled both
// ways. A program tries the library against rfc2217://HOST:PORT with no
// hardware and no serial server; on Windows this is the simulator's only
// host.
//
// One client at a time, as a serial server gives one host a port: a second
// connection is told so and closed. Each connection starts with the line at
// 2400 baud, 8 data bits, no parity, one stop bit; the device's state
// outlives connections. The host answers every COM-PORT request (settings,
// signature, modem-line controls, notification masks, purges); a purge of
// the bytes from the device drops the reply that has not gone out yet. It
// speaks Telnet only: a raw (socket://) client's 0xFF bytes would be taken
// for Telnet commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_host.h"
#include "simulator.h"

namespace tavor32::sim {

struct ListenAddress {
  std::string host;        // a name, an IPv4 or an IPv6 address (no brackets)
  std::uint16_t port = 0;  // 0: any free port
};

// "HOST:PORT" or "[IPv6]:PORT", PORT 0 to 65535 in decimal; nothing when the
// text is not one.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The line settings the client has set, as the COM-PORT option carries them.
struct LineSettings {
  std::uint32_t baud = 2400;
  std::uint8_t data_bits = 8;
  std::uint8_t parity = 1;     // 1 none, 2 odd, 3 even, 4 mark, 5 space
  std::uint8_t stop_bits = 1;  // 1 one, 2 two, 3 one and a half
};

class NetworkHost : public DeviceHost {
 public:
  // Listens at once; throws std::system_error when it cannot. The options'
  // link_path has no meaning here and must be empty.
  explicit NetworkHost(const ListenAddress& address, SimulatorOptions options = {});
  ~NetworkHost() override;  // closes the connection and stops listening
  NetworkHost(const NetworkHost&) = delete;
  NetworkHost& operator=(const NetworkHost&) = delete;

  std::uint16_t Port() const;
  // The port string that reaches the host, rfc2217://HOST:PORT; a wildcard
  // address (0.0.0.0, ::) is named by its loopback address.
  std::string Url() const;
  LineSettings Line() const;

  // As device_host.h says; the line is the client's connection, its speed
  // the one the client set, and a hang-up closes the connection (the host
  // goes on listening).
  void Edit(const std::function<void(DeviceState&)>& change) override;
  DeviceState Snapshot() const override;
  void Script(int command, int occurrence, Fault fault) override;
  void ClearScript() override;
  std::vector<RecordedRequest> Requests() const override;
  std::vector<std::uint8_t> ReceivedBytes() const override;
  void ClearRecord() override;
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const override;
  std::uint32_t Baud() const override;
  std::optional<std::chrono::steady_clock::time_point> LastReplyByteWritten() const override;
  void HangUp() override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavor32::sim
