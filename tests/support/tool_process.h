// SPDX-License-Identifier: Apache-2.0
// Running the built tools as programs from a test: a started program with
// its standard streams on pipes, and small helpers for their arguments.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tool_process {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

inline constexpr auto kRunLimit = std::chrono::seconds(30);

// A started program with its standard streams on pipes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
      [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Started() const { return pid_ > 0; }

  // The next line of standard output, waiting up to `limit`.
  std::optional<std::string> ReadLine(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = stdout_.find('\n'); end != std::string::npos) {
        std::string line = stdout_.substr(0, end);
        stdout_.erase(0, end + 1);
        consumed_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(left)) return std::nullopt;
    }
  }

  void Signal(int number) { kill(pid_, number); }

  // Reads both streams to their end and returns the exit code (128 + N for
  // signal N, -1 when the program had to be killed after `limit`).
  int Wait(std::chrono::milliseconds limit = kRunLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      Pump(left);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits up to `limit` for the program to end without reading its streams
  // (a reader that stalls, as a full pipe does): its exit code as Wait gives
  // it, or nothing when it is still running.
  std::optional<int> ExitWithin(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      usleep(5000);
    }
  }

  std::string Stdout() const { return consumed_ + stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  // Takes what the streams have within `limit`; false at the end of both.
  bool Pump(milliseconds limit) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds, 2, int(limit.count())) <= 0) return true;
    char buffer[4096];
    for (auto [fd, text] : {std::pair{&out_, &stdout_}, std::pair{&err_, &stderr_}}) {
      if (*fd < 0) continue;
      const pollfd& ready = fd == &out_ ? fds[0] : fds[1];
      if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, std::size_t(n));
      } else {
        close(*fd);
        *fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string stdout_, stderr_, consumed_;
};

struct Outcome {
  int code;
  std::string out, err;
};

inline Outcome RunProgram(std::vector<std::string> argv, const std::string& input = "") {
  Process process(argv, input);
  if (!process.Started()) return {-1, "", "could not start " + argv[0]};
  const int code = process.Wait();
  return {code, process.Stdout(), process.Stderr()};
}

inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

inline Bytes Frame(const Bytes& payload) {
  Bytes frame{0x53, std::uint8_t(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(std::uint8_t(std::accumulate(payload.begin(), payload.end(), 0u)));
  return frame;
}

// A word for /bin/sh -c, quoted.
inline std::string Quoted(const std::string& word) { return "'" + word + "'"; }

inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "tools_test_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace tool_process
