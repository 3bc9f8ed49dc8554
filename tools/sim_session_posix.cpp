// SPDX-License-Identifier: Apache-2.0
#include "sim_session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavor::sim_session {

namespace {

sigset_t Signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&signals, number);
  return signals;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

const char* UsageHead() {
  return "usage: tavor-sim [OPTIONS]                  serve until SIGINT, SIGTERM or SIGHUP\n"
         "       tavor-sim [OPTIONS] -- PROGRAM ARGS  run PROGRAM with TAVOR32_COM1 set to the\n"
         "                                            simulator; exit with its status\n"
         "       tavor-sim --version                  print the version of tavor-sim\n"
         "\n"
         "Simulates the tavor32 reader with its AT88RF256-12, TI and EM4100 tags, its\n"
         "card image and its magnetic-stripe module on a pseudo-terminal, whose path is\n"
         "the first line on standard output (when serving).\n"
         "\n";
}

const char* UsageTail() {
  return "While serving: kill -USR1 PID takes every tag out of the field, kill -USR2 PID\n"
         "puts the --tag ones back.\n"
         "Exit codes: 0 stopped; 2 usage; 6 a file could not be read; 1 the simulator\n"
         "could not start or the state could not be saved; with --, the program's\n"
         "status (128+N when signal N ended it, 127 when it could not be run).\n";
}

const char* ProgramRefusal() { return nullptr; }
const char* PtyRefusal() { return nullptr; }

std::unique_ptr<tavor32::sim::DeviceHost> PtyHost(const tavor32::sim::SimulatorOptions& options, std::string& path) {
  auto pty = std::make_unique<tavor32::sim::Simulator>(options);
  path = pty->Path();
  return pty;
}

Session::Session() {
  // Blocked before the host thread starts, so that it inherits the mask and
  // every signal reaches the sigtimedwait below.
  const sigset_t signals = Signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A log reader that goes away (tavor-sim --log | head) must not kill the
  // simulator before it has removed its link and saved its state.
  signal(SIGPIPE, SIG_IGN);
}

Session::~Session() = default;

// Starts the program with its signals unblocked and SIGPIPE back at its
// default (an ignored signal stays ignored across exec). Everything is
// prepared here, before the program starts: the host thread runs already,
// and a forked copy of a threaded process may only make async-signal-safe
// calls.
bool Session::Start(const std::vector<std::string>& program, const std::string& port, std::string& error) {
  std::vector<char*> argv;
  for (const auto& word : program) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::string variable = "TAVOR32_COM1=" + port;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TAVOR32_COM1=", 13) != 0) envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int failed = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    error = std::strerror(failed);
    return false;
  }
  child_ = child;
  return true;
}

Event Session::Wait(std::chrono::milliseconds limit) {
  const sigset_t signals = Signals();
  const timespec wait{time_t(limit.count() / 1000), long(limit.count() % 1000) * 1000000L};
  const int number = sigtimedwait(&signals, nullptr, &wait);
  if (number < 0) return Event::kNone;  // time-out or EINTR
  if (number == SIGUSR1) return Event::kTagsOut;
  if (number == SIGUSR2) return Event::kTagsIn;
  if (number == SIGCHLD) {
    int status = 0;
    if (child_ > 0 && waitpid(pid_t(child_), &status, WNOHANG) == child_) {
      program_status_ = ExitStatus(status);
      return Event::kProgramEnded;
    }
    return Event::kNone;
  }
  // SIGINT, SIGTERM, SIGHUP (the terminal went away) or SIGQUIT: the
  // session ends as on SIGTERM.
  stop_ = number;
  return Event::kStop;
}

void Session::StopProgram() {
  if (child_ <= 0) return;
  // A program we run gets the signal too, and we wait for it.
  kill(pid_t(child_), stop_);
  int status = 0;
  while (waitpid(pid_t(child_), &status, 0) < 0 && errno == EINTR) {
  }
  program_status_ = ExitStatus(status);
}

}  // namespace tavor::sim_session
