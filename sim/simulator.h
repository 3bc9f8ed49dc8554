// SPDX-License-Identifier: Apache-2.0
// The reader simulator as tests, benchmarks and tools drive it: the device
// model (device_model.h) served on a pseudo-terminal, paced like the real
// line, with every byte and line setting recorded and faults on request.
//
// All methods are safe to call from the test thread while the host thread
// serves the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_host.h"
#include "device_model.h"

namespace tavor32::sim {

struct SimulatorOptions {
  // Each reply byte takes 10 bit times at the speed the pty is set to, and a
  // reply starts only after the request's own line time. Off: replies go out
  // in one write after the processing delay.
  bool pacing = true;
  // Time the device takes between the end of a request and its reply.
  std::chrono::microseconds processing_delay{2000};
  // Create a stable symlink to the slave side (empty: none).
  std::string link_path;
  // Called on the host thread with each chunk of bytes read from the line
  // (from_device false) or written to it (true), for a traffic log.
  std::function<void(bool from_device, std::span<const std::uint8_t> bytes)> on_traffic;
};

class Simulator : public DeviceHost {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator() override;  // stops serving and closes the pty
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Path of the slave side (/dev/pts/N) that the library opens.
  const std::string& Path() const;

  // As device_host.h says; the line is the pty, its speed what the pty is
  // set to, and a hang-up closes the pty master.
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

  // Clears the pty's exclusive flag when no opener holds the port's lock any
  // more. The library sets the flag after taking the lock and clears it
  // before closing; a program killed with the port open leaves the flag
  // behind, and since the simulator keeps the pty open, every later open by
  // a user other than root would be refused.
  void ReleaseAbandonedHold() override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavor32::sim
