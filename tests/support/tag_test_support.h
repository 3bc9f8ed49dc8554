// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the tag command tests: the request frames the library
// must put on the line, the reader status bytes every family is checked
// against, and short names for the faults the simulator scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace tagtest {

using Bytes = std::vector<std::uint8_t>;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;

// The simulator for the tag tests: unpaced, since these tests look at bytes
// and results, not at timing. The library purges its input after it has sent
// a request, so a reply that arrives before that purge is lost; the device's
// processing delay is the host's whole margin for it, and 2 ms is too little
// on a loaded machine (a sanitizer build running the suite in parallel).
class TagFixture : public SimFixture {
 protected:
  static constexpr std::chrono::milliseconds kProcessingDelay{20};

  tavor32::sim::SimulatorOptions SimOptions() const override {
    tavor32::sim::SimulatorOptions options;
    options.pacing = false;
    options.processing_delay = kProcessingDelay;
    return options;
  }
};

// Every output buffer starts out filled with this, so "untouched" is checked.
inline constexpr std::uint8_t kMarker = 0xA5;

// The request frame of `payload`: 'S', its length, the payload, and the
// payload bytes added modulo 256. Written here independently of the library.
inline Bytes Frame(const Bytes& payload) {
  Bytes frame{0x53, static_cast<std::uint8_t>(payload.size())};
  std::uint8_t sum = 0;
  for (const std::uint8_t byte : payload) {
    frame.push_back(byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  frame.push_back(sum);
  return frame;
}

// The command code (payload byte 0) of each recorded request frame.
inline Bytes Codes(const std::vector<Bytes>& requests) {
  Bytes codes;
  for (const Bytes& request : requests) codes.push_back(request.size() > 2 ? request[2] : 0);
  return codes;
}

// A reply frame carrying only the reader status byte `status`.
inline Fault StatusOnly(std::uint8_t status) { return Fault{FaultKind::kStatus, status, {}}; }
// A good reply frame carrying `payload` (status byte first).
inline Fault Reply(Bytes payload) { return Fault{FaultKind::kPayload, 0, std::move(payload)}; }
inline Fault WrongSum() { return Fault{FaultKind::kWrongSum, 0, {}}; }
inline Fault Silence() { return Fault{FaultKind::kSilence, 0, {}}; }

// Scripts faults[i] for the (i + 1)-th next request of `command`.
inline void ScriptInOrder(tavor32::sim::Simulator& sim, int command, const std::vector<Fault>& faults) {
  for (std::size_t i = 0; i < faults.size(); ++i) sim.Script(command, static_cast<int>(i + 1), faults[i]);
}

// The reader status bytes every family is checked against, with the result
// of a command that uses only the status byte. A command that takes data
// from its reply refuses the status-only reply of status 1 (see ResultWithData).
struct StatusCase {
  std::uint8_t status;
  std::int16_t result;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << static_cast<int>(c.status); }
};

// 0x8D and 0x8F map to -13 and -15, the numbers of a cancel and of a vanished
// device in the handle face: through the legacy names they are refusals like
// any other, retried where the command retries.
inline const std::vector<StatusCase> kStatusCases = {
    {0x01, 1}, {0x00, 0}, {0x80, 0}, {0x81, -1}, {0x86, -6}, {0x8D, -13}, {0x8F, -15},
};

// A status-only reply with status 1 is too short for any data the command
// takes from it: refused as a communication failure.
inline std::int16_t ResultWithData(const StatusCase& c) { return c.status == 0x01 ? std::int16_t{-12} : c.result; }

inline std::string StatusName(std::uint8_t status) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("Status") + kHex[status >> 4] + kHex[status & 0x0F];
}

// The commands that make a second attempt after a failed reply
// (AT88RF256_12_WritePage, AT88RF256_12_WritePassword) share these cases:
// the faults of the first and second reply, the result, and how many
// requests reach the line.
struct TwoAttemptCase {
  std::string name;
  friend void PrintTo(const TwoAttemptCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Fault> faults;  // for the first, second, ... request of the command
  std::int16_t result;
  std::size_t requests;
};

inline std::vector<TwoAttemptCase> TwoAttemptCases() {
  std::vector<TwoAttemptCase> cases = {
      {"FirstSucceeds", {}, 1, 1},
      {"FirstBadSumThenSuccess", {WrongSum()}, 1, 2},
      {"BothBadSum", {WrongSum(), WrongSum()}, -12, 2},
      {"SecondResultIsReturnedNotTheFirst", {StatusOnly(0x81), StatusOnly(0x86)}, -6, 2},
      {"SecondStatusAfterFirstBadSum", {WrongSum(), StatusOnly(0x81)}, -1, 2},
  };
  for (const StatusCase& c : kStatusCases) {
    const std::string name = StatusName(c.status);
    if (c.status == 0x01) {
      cases.push_back({name + "Succeeds", {StatusOnly(c.status)}, 1, 1});
      continue;
    }
    cases.push_back({name + "ThenSuccess", {StatusOnly(c.status)}, 1, 2});
    cases.push_back({name + "Twice", {StatusOnly(c.status), StatusOnly(c.status)}, c.result, 2});
  }
  return cases;
}

}  // namespace tagtest
