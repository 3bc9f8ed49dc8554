// SPDX-License-Identifier: Apache-2.0
// The Windows suite's handle on a reader simulator. The simulators run on
// the Linux side (tavor32-wine-sim, started by run-wine-test) on the
// pseudo-terminals that Wine's COM1 and COM2 lead to; this client gives its
// orders over the loopback connection whose port is in TAVOR32_SIM_CONTROL
// (COM1) or TAVOR32_SIM_CONTROL_COM2.
//
// Every call checks its reply and records a test failure when the simulator
// refuses or cannot be reached, so tests read straight through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace tavor32::wine {

using Bytes = std::vector<std::uint8_t>;

struct RemoteRequest {
  std::uint32_t baud = 0;  // speed of the pty when the request arrived
  Bytes bytes;             // the request as it came over the line
};

class RemoteSim {
 public:
  // The simulator on COM`com` (1 or 2).
  explicit RemoteSim(int com = 1);
  ~RemoteSim();
  RemoteSim(const RemoteSim&) = delete;
  RemoteSim& operator=(const RemoteSim&) = delete;

  // A fresh simulator in its default state on its port. Pacing on: replies at
  // the line's speed, as a real reader sends them.
  void New(bool pacing = true, std::chrono::microseconds processing_delay = std::chrono::microseconds(2000));
  // A fresh simulator in its default state, paced, served by the Linux
  // tavor-sim's network host instead of the pty; its port string, or "" on
  // failure. The other calls then apply to it.
  std::string Listen();

  void Script(int command, int occurrence, sim::FaultKind kind, int value = 0, const Bytes& bytes = {});
  std::vector<RemoteRequest> Requests();
  void ClearRecord();
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  std::uint32_t Baud();
  void HangUp();
  // Another program holds the pty exclusively, as a Linux program holds the
  // port it has open (`hold`), or lets it go.
  void Hold(bool hold);

  // A serial server (ser2net) on the Linux side in front of the simulator,
  // its raw port at `baud`; the port string of its RFC 2217 side, or "" on
  // failure. KillSer2net stops it at once.
  std::string StartSer2net(std::uint32_t baud);
  void KillSer2net();

  // Device state: "set FIELD VALUE" and "get FIELD" of tavor32-wine-sim.
  void Set(const std::string& field_and_value);
  std::string Get(const std::string& field);

 private:
  // Sends one request line; returns what follows "ok" in the reply line
  // ("" on failure, after recording it).
  std::string Call(const std::string& request);
  bool ReadLine(std::string* line);

  std::uintptr_t socket_;
  std::string buffered_;
};

std::string ToHex(const Bytes& bytes);
Bytes FromHex(const std::string& hex);

}  // namespace tavor32::wine
