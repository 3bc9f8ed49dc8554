// SPDX-License-Identifier: Apache-2.0
// What a tavor-sim session waits for on this platform: a stop, the order to
// take the tags out of the field or put them back, the end of the program it
// runs. One file per platform (sim_session_posix.cpp, sim_session_win32.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device_host.h"
#include "simulator.h"

namespace tavor::sim_session {

enum class Event {
  kNone,          // the wait's time ran out
  kStop,          // end the session
  kTagsOut,       // take every tag out of the field
  kTagsIn,        // put the chosen tags back
  kProgramEnded,  // the program after -- ended
};

// The usage text's lines before the options (how the simulator is run and
// stopped, what it serves on) and after them (its controls, exit codes).
const char* UsageHead();
const char* UsageTail();
// Why `--` PROGRAM, or serving on a pseudo-terminal (no --listen), cannot be
// had here; nullptr when it can.
const char* ProgramRefusal();
const char* PtyRefusal();

// The simulator on a pseudo-terminal of its own, whose path goes to `path`.
std::unique_ptr<tavor32::sim::DeviceHost> PtyHost(const tavor32::sim::SimulatorOptions& options, std::string& path);

class Session {
 public:
  // Before any thread starts: the stops and orders are taken from now on
  // (on Linux, blocked so that they reach Wait alone).
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts `program` with TAVOR32_COM1 set to `port`; false with `error` set
  // when it could not be started.
  bool Start(const std::vector<std::string>& program, const std::string& port, std::string& error);
  // The next event, or kNone after `limit`.
  Event Wait(std::chrono::milliseconds limit);
  // After kStop: hands the stop to the program it runs and waits for it.
  void StopProgram();
  // The program's exit status (128+N when signal N ended it); after
  // kProgramEnded or StopProgram.
  int ProgramStatus() const { return program_status_; }

 private:
  int program_status_ = 0;
  // The program run and the stop handed to it: POSIX only (the Windows
  // session runs no program of its own).
  [[maybe_unused]] long long child_ = -1;
  [[maybe_unused]] int stop_ = 0;  // the stop's signal number
};

}  // namespace tavor::sim_session
