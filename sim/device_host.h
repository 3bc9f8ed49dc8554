// SPDX-License-Identifier: Apache-2.0
// What a test or a tool controls of a simulated reader, whichever way it is
// served: on a pseudo-terminal (simulator.h) or on a TCP port over RFC 2217
// (network_host.h). All methods are safe to call from any thread while the
// host serves the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "device_model.h"

namespace tavor32::sim {

// One request as the device understood it, with the line speed at the time.
struct RecordedRequest {
  std::vector<std::uint8_t> bytes;  // the complete request on the wire: frame or module sequence
  std::uint32_t baud = 0;           // speed of the line when it arrived
  std::chrono::steady_clock::time_point arrived;
};

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;

  // Device state: read or change it under the host's lock.
  virtual void Edit(const std::function<void(DeviceState&)>& change) = 0;
  virtual DeviceState Snapshot() const = 0;

  // Faults: `fault` applies to the `occurrence`-th request (1 = the next one)
  // whose command (a frame's command code, or one of the kMag* pseudo-codes)
  // is `command`, or any request for kAnyCommand, counted from this call.
  virtual void Script(int command, int occurrence, Fault fault) = 0;
  virtual void ClearScript() = 0;

  // What has been received, request by request, and every byte in order.
  // The host thread records bytes as it reads them, a little after the
  // library has written them: a call that returns without waiting for a reply
  // (MG_CLE) may return before its request is recorded, so WaitForRequests
  // first.
  virtual std::vector<RecordedRequest> Requests() const = 0;
  virtual std::vector<std::uint8_t> ReceivedBytes() const = 0;
  virtual void ClearRecord() = 0;
  // Waits until at least `count` requests have been recorded since the last
  // ClearRecord; false on time-out.
  virtual bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const = 0;

  // Line speed now.
  virtual std::uint32_t Baud() const = 0;
  // Monotonic time at which the last reply byte was written.
  virtual std::optional<std::chrono::steady_clock::time_point> LastReplyByteWritten() const = 0;

  // The device vanishes: its line is closed at once.
  virtual void HangUp() = 0;
  // Lets a link that a killed program left held be opened again: a pty's
  // exclusive flag is cleared once no opener holds the port's lock. A
  // network link has no such hold.
  virtual void ReleaseAbandonedHold() {}
};

}  // namespace tavor32::sim
