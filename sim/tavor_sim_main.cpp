// tavor-sim: serves the reader simulator on a pseudo-terminal until SIGINT
// or SIGTERM. Prints the slave path on stdout, one line, so that a script can
// point TAVOR32_COM1 at it.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "simulator.h"

namespace {

constexpr const char* kUsage =
    "usage: tavor-sim [--link PATH] [--no-pacing]\n"
    "  --link PATH   also reach the simulator through the symlink PATH\n"
    "  --no-pacing   send replies at once instead of at the line's speed\n";

bool ParseArguments(int argc, char** argv, tavor32::sim::SimulatorOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--link" && i + 1 < argc) {
      options.link_path = argv[++i];
    } else if (argument == "--no-pacing") {
      options.pacing = false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavor32::sim::SimulatorOptions options;
  if (!ParseArguments(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Blocked before the host thread starts, so that it inherits the mask and
  // the signals reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    tavor32::sim::Simulator simulator(options);
    std::printf("%s\n", simulator.Path().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavor-sim: %s\n", error.what());
    return 1;
  }
  return 0;
}
