// The HTTP server's connections, kept on a short leash: a bounded number at
// once (one more is answered 503 and closed at once), a deadline for each
// request to arrive whole (a client that trickles its headers is cut off), a
// time limit for each write and for the wait between keep-alive requests.
// The request handlers learn the socket of the connection they serve, so
// that they can see the client hang up.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tavor::serve {

struct ConnectionLimits {
  std::size_t max_connections = 32;
  std::chrono::milliseconds idle_timeout{5000};      // between two requests of one connection
  std::chrono::milliseconds request_timeout{10000};  // from a request's first byte to its last
  std::chrono::milliseconds write_timeout{10000};    // for each write to make progress
  std::size_t max_requests_per_connection = 1000;
};

class GuardedServer : public httplib::Server {
 public:
  // `log` gets one line for every connection refused, with its reason.
  GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log);
  ~GuardedServer() override;

  // Stops accepting, and ends every idle connection at once.
  void Shutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }

  // While a handler runs: the socket of its connection and the peer's
  // address ("127.0.0.1:40522"); -1 and "" elsewhere.
  static int CurrentSocket();
  static std::string CurrentPeer();
  // Closes the handler's connection once `response` is written.
  static void CloseAfterResponse(httplib::Response& response);

  // The number of connections open now.
  std::size_t OpenConnections() const;

 private:
  class Queue;
  bool process_and_close_socket(socket_t sock) override;
  void Refuse(int sock);

  const ConnectionLimits limits_;
  const std::function<void(const std::string&)> log_;
  std::atomic<bool> shutting_down_{false};
  int wake_fd_ = -1;  // readable once shutting down
  std::atomic<Queue*> queue_{nullptr};
};

// The peer of socket `sock` as "address:port", or "" when it has none.
std::string PeerOf(int sock);

}  // namespace tavor::serve
