// SPDX-License-Identifier: Apache-2.0
// The HTTP server's connections, kept on a short leash.
//
// A connection that has not sent a whole request head waits in a lobby: it
// holds no worker, it has a short deadline, and when too many wait, the one
// that has waited longest is closed to make room. So a local program that
// opens connections and sends nothing whole (or a byte at a time) cannot keep
// out a client that sends its request. A request whose head is in goes to one
// of a bounded number of workers (one more is answered 503 at once), with a
// deadline for its body and a time limit for each write; between two requests
// of a kept connection it waits in the lobby again. Stopping ends every
// connection at once, whatever its client is doing.
//
// The address is bound without sharing it with another socket: a second
// service on the same address is an error, not a second listener that the
// kernel splits connections with.
//
// This is the one file that depends on how cpp-httplib works inside (the
// build checks its version, see CMakeLists.txt): it runs each request through
// Server::process_request over a stream of its own, tells the streamed answers
// that the server stops through Server::svr_sock_, and knows which fields of a
// Response say that it has content.
#pragma once

#include <httplib.h>

#include "sockets.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavor::serve {

struct ConnectionLimits {
  std::size_t max_connections = 32;                  // requests served at once
  std::size_t max_waiting = 128;                     // connections waiting for a request head
  std::chrono::milliseconds head_timeout{2000};      // for a new connection's first request head
  // A waiting connection is not closed to make room for another before it
  // has waited this long: its client has had time to send its request.
  std::chrono::milliseconds fair_chance{100};
  std::chrono::milliseconds idle_timeout{5000};      // between two requests of one connection
  std::chrono::milliseconds request_timeout{10000};  // from a request's first byte to its last
  std::chrono::milliseconds write_timeout{10000};    // for each write to make progress
  std::size_t max_requests_per_connection = 1000;
  // The lines about refused and cut-off connections: this many of each kind
  // per interval, then one line that counts the rest.
  std::size_t log_lines_per_interval = 5;
  std::chrono::milliseconds log_interval{10000};
};

// The address could not be bound; `in_use` when another socket holds it.
struct ListenError {
  std::string message;
  bool in_use = false;
};

class GuardedServer : public httplib::Server {
 public:
  // `log` gets the lines about connections refused or cut off, with their
  // reasons.
  GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds and listens on `address`:`port` (0: a free port); the port.
  // Throws ListenError.
  int Listen(const std::string& address, int port);
  // Serves on threads of its own, after Listen.
  void Serve();
  // Stops accepting and ends every connection at once: waits for a request
  // head, a body or a write end now, and streamed answers end. Returns at
  // once; Wait() returns when every handler has returned.
  void Shutdown();
  void Wait();
  bool ShuttingDown() const { return shutting_down_.load(); }

  // While a handler runs: the socket of its connection and the peer's
  // address ("127.0.0.1:40522", known from the connection's start);
  // kNoSocket and "" elsewhere.
  static sockets::Socket CurrentSocket();
  static std::string CurrentPeer();
  // Closes the handler's connection once `response` is written.
  static void CloseAfterResponse(httplib::Response& response);
  // Whether `response` has content of its own: a body or a stream.
  static bool HasContent(const httplib::Response& response);

  // The connections open now: waiting in the lobby or being served.
  std::size_t OpenConnections() const;

 private:
  struct Connection;
  class Lobby;
  class Log;
  void Work();
  void Hand(std::unique_ptr<Connection> connection);  // to a worker
  void Serve(std::unique_ptr<Connection> connection);
  bool ServeOne(Connection& connection);

  const ConnectionLimits limits_;
  std::unique_ptr<Log> log_;
  std::atomic<bool> shutting_down_{false};
  sockets::Socket listen_fd_ = sockets::kNoSocket;
  sockets::Waker wake_;  // readable once shutting down
  std::unique_ptr<Lobby> lobby_;
  std::thread lobby_thread_;

  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Connection>> jobs_;
  std::atomic<std::size_t> serving_{0};
};

// The peer of socket `sock` as "address:port", or "" when it has none.
std::string PeerOf(sockets::Socket sock);

}  // namespace tavor::serve
