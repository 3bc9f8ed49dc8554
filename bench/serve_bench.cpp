// SPDX-License-Identifier: Apache-2.0
// The cost of tavor-serve itself per request: the HTTP round trip as a client
// on loopback sees it, minus the library call inside it (the "elapsed_ms"
// the service reports, timed around the call alone). What is left is the
// request's way through the socket, the checks, the JSON both ways, the
// reader's slot and the answer's way back.
//
//   tavor32_bench_serve [--quick] [--markdown]
//
// The service and an unpaced simulator run in this process, the client on a
// thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "service.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tavor32::bench::Samples;

// Both ends share this constant: the service is started with it and Measure puts it in the
// Authorization header.
constexpr char kToken[] = "bench-token-0123456789abcdef";

// A blocking HTTP/1.1 client that connects on the first Call and keeps the connection until Close.
// Bytes received but not yet used wait in buffer_. After a failed Call the descriptor may still be
// open, so the caller must Close before calling again, as Measure does.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Close(); }

  // One request; the round trip in µs and the answer.
  bool Call(const std::string& request, double& round_trip_us, json& answer) {
    // Connecting happens before the clock starts, so the time spent in connect() is left out of
    // the round trip even when each call has a new connection.
    if (fd_ < 0 && !Connect()) {
      std::perror("connect");
      return false;
    }
    const auto start = Clock::now();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process. A partial send counts as a failure too.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      std::perror("send");
      return false;
    }
    std::string head;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    head = buffer_.substr(0, end);
    // Dropping the head and its four-byte blank line leaves whatever part of the body has already
    // arrived.
    buffer_.erase(0, end + 4);
    const auto at = head.find("Content-Length: ");
    // The header name with its colon and space is 16 characters, so parsing starts at the first
    // digit. Without the header the length is 0, and the empty body then fails to parse.
    const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return false;
    }
    // The clock stops at the last body byte, so the client's own JSON parsing is not measured.
    round_trip_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // With exceptions turned off, bad JSON gives a discarded value, which Measure rejects through
    // is_object().
    answer = json::parse(buffer_.substr(0, length), nullptr, false);
    buffer_.erase(0, length);
    // The service ends a connection after its thousandth request.
    if (head.find("\r\nConnection: close") != std::string::npos) Close();
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Leftover bytes of an old answer must not be read as the head of the next one on a new
    // connection.
    buffer_.clear();
  }

 private:
  bool Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // Without Nagle's algorithm a small request goes out at once, so no waiting for
    // acknowledgements gets into the figures.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool Fill() {
    char chunk[8192];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection, a negative value an error; either way the answer
    // can't be completed.
    if (n <= 0) return false;
    buffer_.append(chunk, std::size_t(n));
    return true;
  }

  const int port_;
  int fd_ = -1;
  std::string buffer_;
};

// One row of the results. The command is the end of the URL path, and calls counts the measured
// requests only; the warm-up comes on top.
struct Case {
  std::string label;
  std::string command;
  std::string body;
  bool new_connection;
  int calls;
};

// The three sample sets grow together, one entry each per good measured call, while wrong also
// counts failures during the warm-up.
struct Figures {
  Samples service_us;
  Samples round_trip_us;
  Samples call_us;
  int wrong = 0;
};

Figures Measure(int port, const Case& c) {
  Figures figures;
  Client client(port);
  const std::string request = "POST /v1/readers/desk/" + c.command + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
  // A tenth more calls run first and are not recorded: 5000 calls mean 500 warm-up rounds and 5500
  // requests in all.
  const int warm_up = c.calls / 10;
  for (int i = 0; i < warm_up + c.calls; ++i) {
    double round_trip = 0;
    json answer;
    // The order matters: is_object() has to pass before the "ok" lookup, because indexing an array
    // or a discarded value with a key throws.
    if (!client.Call(request, round_trip, answer) || !answer.is_object() || answer["ok"] != true) {
      std::fprintf(stderr, "%s: a wrong answer: %s\n", c.command.c_str(), answer.dump().c_str());
      ++figures.wrong;
      // Closing drops any half-read answer, so the next round starts on a new connection. The
      // failed call is not repeated, and the sample count ends up lower.
      client.Close();
      continue;
    }
    if (c.new_connection) client.Close();
    if (i < warm_up) continue;
    // From milliseconds to microseconds: 0.25 ms becomes 250, and a round trip of 400 µs then
    // leaves 150 µs for the service.
    const double call = answer["elapsed_ms"].get<double>() * 1000.0;
    figures.round_trip_us.Add(round_trip);
    figures.call_us.Add(call);
    figures.service_us.Add(round_trip - call);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool markdown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--markdown") == 0) markdown = true;
  }
  const int scale = quick ? 5 : 1;

  tavor32::sim::SimulatorOptions sim_options;
  sim_options.pacing = false;
  tavor32::sim::Simulator sim(sim_options);
  tavor::serve::ServiceOptions options;
  // Port 0 lets the system pick a free port; the real number is read from Port() after Start().
  options.port = 0;
  options.token = kToken;
  options.log = [](const std::string& line) { std::fprintf(stderr, "tavor-serve: %s\n", line.c_str()); };
  options.readers.push_back({"desk", sim.Path(), std::nullopt});
  tavor::serve::Service service(options);
  service.Start();

  const std::vector<Case> cases = {
      {"`version` (no port), connection kept", "version", "", false, 5000 / scale},
      {"`beep`, connection kept", "beep", R"({"parameter":1})", false, 2000 / scale},
      {"`page read`, connection kept", "page/read", R"({"page":1})", false, 1000 / scale},
      {"`beep`, a new connection each", "beep", R"({"parameter":1})", true, 1000 / scale},
  };
  std::vector<Figures> results;
  for (const Case& c : cases) results.push_back(Measure(service.Port(), c));
  service.Stop();

  bool met = true;
  if (markdown) {
    std::printf("| request | calls | wrong | service median µs | service p99 µs | round trip median µs | "
                "library call median µs |\n|---|---|---|---|---|---|---|\n");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Figures& f = results[i];
    // One case with a median above 1000 µs, or with a single wrong answer, makes the whole run
    // miss the goal and return 1.
    met = met && f.service_us.Median() <= 1000.0 && f.wrong == 0;
    // Both formats take the same seven arguments in the same order, so a new column has to go into
    // both.
    std::printf(markdown ? "| %s | %zu | %d | %.0f | %.0f | %.0f | %.0f |\n"
                         : "%-45s calls %5zu wrong %d  service median %6.0f us p99 %6.0f us  round trip %7.0f us  "
                           "call %7.0f us\n",
                cases[i].label.c_str(), f.service_us.Count(), f.wrong, f.service_us.Median(),
                f.service_us.Percentile(99), f.round_trip_us.Median(), f.call_us.Median());
  }
  if (markdown) std::printf("\nGoal: at most 1 ms median: %s.\n", met ? "met" : "**missed**");
  return met ? 0 : 1;
}
