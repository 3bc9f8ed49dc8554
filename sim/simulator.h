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

// One request as the device understood it, with the line speed at the time.
struct RecordedRequest {
  std::vector<std::uint8_t> bytes;  // the complete request on the wire: frame or module sequence
  std::uint32_t baud = 0;           // speed of the pty when it arrived
  std::chrono::steady_clock::time_point arrived;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();  // stops serving and closes the pty
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Path of the slave side (/dev/pts/N) that the library opens.
  const std::string& Path() const;

  // Device state: read or change it under the simulator's lock.
  void Edit(const std::function<void(DeviceState&)>& change);
  DeviceState Snapshot() const;

  // Faults: `fault` applies to the `occurrence`-th request (1 = the next one)
  // whose command (a frame's command code, or one of the kMag* pseudo-codes)
  // is `command`, or any request for kAnyCommand, counted from this call.
  void Script(int command, int occurrence, Fault fault);
  void ClearScript();

  // What has been received, request by request, and every byte in order.
  // The host thread records bytes as it reads them, a little after the
  // library has written them: a call that returns without waiting for a reply
  // (MG_CLE) may return before its request is recorded, so WaitForRequests
  // first.
  std::vector<RecordedRequest> Requests() const;
  std::vector<std::uint8_t> ReceivedBytes() const;
  void ClearRecord();
  // Waits until at least `count` requests have been recorded since the last
  // ClearRecord; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Line speed the pty is set to now.
  std::uint32_t Baud() const;
  // Monotonic time at which the last reply byte was written.
  std::optional<std::chrono::steady_clock::time_point> LastReplyByteWritten() const;

  // The device vanishes: the pty master is closed at once.
  void HangUp();

  // Clears the pty's exclusive flag when no opener holds the port's lock any
  // more. The library sets the flag after taking the lock and clears it
  // before closing; a program killed with the port open leaves the flag
  // behind, and since the simulator keeps the pty open, every later open by
  // a user other than root would be refused.
  void ReleaseAbandonedHold();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavor32::sim
