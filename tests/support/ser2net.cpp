// SPDX-License-Identifier: Apache-2.0
#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace tavor32::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr int kStartAttempts = 3;
constexpr const char* kProgramPaths[] = {"/usr/sbin/ser2net", "/usr/bin/ser2net"};

// The config: one connection per kind of client, in front of the same
// device. TCP_NODELAY on the server's side too (else each segment after the
// first waits for the client's delayed acknowledgement, up to 40 ms), no
// delay after each character from the device (by default ser2net waits two
// character times before it forwards), and no mDNS announcement.
std::string Config(const std::string& device, std::uint32_t baud, std::uint16_t rfc, std::uint16_t raw) {
  std::ostringstream out;
  const std::string connector = "serialdev," + device + "," + std::to_string(baud) + "n81,local";
  out << "connection: &rfc2217\n"
      << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << rfc << "\n"
      << "  connector: " << connector << "\n"
      << "  options:\n    chardelay: false\n    mdns: false\n"
      << "connection: &raw\n"
      << "  accepter: tcp(nodelay),127.0.0.1," << raw << "\n"
      << "  connector: " << connector << "\n"
      << "  options:\n    chardelay: false\n    mdns: false\n";
  return out.str();
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

int ListenOnLoopback(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool Listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  constexpr const char* kListenState = "0A";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (fields >> slot >> local >> remote >> state && local == wanted && state == kListenState) return true;
  }
  return false;
}

std::string Ser2net::Program() {
  for (const char* path : kProgramPaths) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

Ser2net::Ser2net(const std::string& device, std::uint32_t baud) {
  char pattern[] = "/tmp/tavor32-ser2net-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  directory_ = pattern;
  // A port found free may be taken by someone else before ser2net binds it.
  for (int attempt = 0; attempt < kStartAttempts && !Start(device, baud); ++attempt) {
  }
}

bool Ser2net::Start(const std::string& device, std::uint32_t baud) {
  const std::string program = Program();
  if (program.empty()) return false;
  rfc_port_ = FreeLoopbackPort();
  do {
    raw_port_ = FreeLoopbackPort();
  } while (raw_port_ == rfc_port_);
  const std::string config = directory_ + "/ser2net.yaml";
  const std::string log = directory_ + "/ser2net.log";
  std::ofstream(config) << Config(device, baud, rfc_port_, raw_port_);

  // -n: stay in the foreground, so the pid is the server's own.
  std::vector<std::string> words = {program, "-n", "-c", config, "-P", directory_ + "/ser2net.pid"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The server dies with the test that started it, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that takes its stop signals through a descriptor has them
    // blocked, and a blocked mask survives exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int input = open("/dev/null", O_RDONLY);
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (input < 0 || output < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(output, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;

  const auto limit = Clock::now() + kStartLimit;
  while (Clock::now() < limit) {
    if (Listening(rfc_port_) && Listening(raw_port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // it gave up: a port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  End(SIGKILL);
  return false;
}

void Ser2net::End(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  const auto limit = Clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= limit) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void Ser2net::Kill() { End(SIGKILL); }
void Ser2net::Stop() { End(SIGTERM); }

std::string Ser2net::Log() const {
  std::ifstream in(directory_ + "/ser2net.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Ser2net::~Ser2net() {
  Stop();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace tavor32::test
