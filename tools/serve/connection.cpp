// SPDX-License-Identifier: Apache-2.0
#include "connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

// Server::process_request, Server::svr_sock_ and the content fields of a
// Response are used as cpp-httplib 0.11 has them. Another version must be
// checked against this file before it is allowed here (and in CMakeLists.txt).
#ifndef CPPHTTPLIB_VERSION
#error "tavor-serve: cpp-httplib without CPPHTTPLIB_VERSION; it is checked against 0.11.x only"
#endif
static_assert(std::string_view(CPPHTTPLIB_VERSION).substr(0, 5) == "0.11.",
              "tavor-serve is checked against cpp-httplib 0.11.x only: check tools/serve/connection.cpp against "
              "this version before allowing it in tools/serve/CMakeLists.txt");

namespace tavor::serve {

namespace {

using Clock = std::chrono::steady_clock;
using sockets::Failure;
using sockets::Socket;

// A request's line, headers and body together: the body is capped far below
// this, and no honest request has this much in headers.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 128;
// Connections taken from the listening socket in one round of the lobby.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process has no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

thread_local Socket t_socket = sockets::kNoSocket;
thread_local std::string t_peer;
thread_local bool t_close = false;

int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

enum class Direction { kRead, kWrite };

// Waits until `sock` can be read or written, `wake` is readable, or the
// deadline passes; true only for the first.
bool WaitFor(Socket sock, Direction direction, const sockets::Waker& wake, Clock::time_point deadline) {
  sockets::Watch watches[2] = {
      {.socket = sock, .read = direction == Direction::kRead, .write = direction == Direction::kWrite},
      {.socket = wake.ReadEnd(), .read = true}};
  return sockets::Wait(watches, MillisecondsLeft(deadline)) && !watches[1].ready && watches[0].ready;
}

std::string Joined(const std::string& host, int port) {
  if (host.empty()) return "";
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Where a request head ends in `buffer` (just past its blank line), or npos
// while it has not arrived whole. cpp-httplib takes a line that ends in a
// bare LF for a header it skips, and only CR LF for the blank line.
std::size_t HeadEnd(const std::string& buffer) {
  const std::size_t at = buffer.find("\n\r\n");
  return at == std::string::npos ? at : at + 3;
}

bool IsHeaderNamed(const std::string& buffer, std::size_t begin, std::size_t end, std::string_view name) {
  std::size_t colon = buffer.find(':', begin);
  if (colon == std::string::npos || colon >= end) return false;
  while (colon > begin && (buffer[colon - 1] == ' ' || buffer[colon - 1] == '\t')) --colon;
  if (colon - begin != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(buffer[begin + i])) != name[i]) return false;
  }
  return true;
}

// Takes the Range header (with any lines folded into it) out of the head that
// ends at `head_end`; the head's new end. The service has no use for ranges,
// and cpp-httplib answers a request for many of them with as many copies of
// the answer, or 416 for one it cannot parse.
std::size_t DropRangeHeaders(std::string& buffer, std::size_t head_end) {
  std::size_t line = buffer.find('\n');
  if (line == std::string::npos || line + 1 >= head_end) return head_end;
  ++line;  // past the request line
  bool dropping = false;
  while (line < head_end) {
    const std::size_t end = buffer.find('\n', line) + 1;  // the head ends in a line feed
    if (buffer[line] != ' ' && buffer[line] != '\t') dropping = IsHeaderNamed(buffer, line, end, "range");
    if (dropping) {
      buffer.erase(line, end - line);
      head_end -= end - line;
    } else {
      line = end;
    }
  }
  return head_end;
}

}  // namespace

std::string PeerOf(Socket sock) {
  const sockets::Endpoint peer = sockets::PeerEndpoint(sock);
  return Joined(peer.ip, peer.port);
}

// One client connection: its socket, who it is, and the bytes it sent that
// no request has taken yet.
struct GuardedServer::Connection {
  Connection(Socket sock_in, const sockets::Endpoint& from)
      : sock(sock_in), remote_ip(from.ip), remote_port(from.port), peer(Joined(from.ip, from.port)) {}
  ~Connection() {
    // What the client sent and no one read would turn the close into a
    // reset, which can destroy an answer still on its way to the client.
    char sink[kReadChunk];
    sockets::Error error;
    for (std::size_t drained = 0; drained < kMaxRequestBytes; drained += sizeof sink) {
      if (sockets::Receive(sock, sink, sizeof sink, error) <= 0) break;
    }
    sockets::Close(sock);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes from `offset` on have not been parsed yet.
  std::size_t Unread() const { return buffer.size() - offset; }
  void Consume(Clock::time_point now) {
    buffer.erase(0, offset);
    offset = 0;
    first_byte = buffer.empty() ? Clock::time_point::max() : now;
  }

  const Socket sock;
  std::string remote_ip;
  int remote_port = -1;
  std::string peer;  // "address:port"
  std::string buffer;
  std::size_t offset = 0;
  std::size_t served = 0;                                  // requests answered
  Clock::time_point since = Clock::now();                  // in the lobby since
  Clock::time_point deadline = Clock::time_point::max();   // in the lobby until
  Clock::time_point first_byte = Clock::time_point::max();  // of the request under way
  bool closed = false;                                     // by its client
};

// The lines about refused and cut-off connections, so many of each kind per
// interval; the rest are counted, and told in one line when the interval
// ends: a flood of connections cannot flood the log.
class GuardedServer::Log {
 public:
  enum Kind { kRefused, kEvicted, kCut, kKinds };

  Log(const ConnectionLimits& limits, std::function<void(const std::string&)> out)
      : limits_(limits), out_(std::move(out)) {}

  void Note(Kind kind, const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (now - start_ >= limits_.log_interval) {
      Summarise(now);
      start_ = now;
    }
    if (shown_[kind] < limits_.log_lines_per_interval) {
      ++shown_[kind];
      if (out_) out_(line);
    } else {
      ++held_[kind];
    }
  }
  // Tells what was held back, once its interval has ended (or now, when
  // stopping).
  void Flush(bool stopping) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!stopping && now - start_ < limits_.log_interval) return;
    Summarise(now);
    start_ = now;
  }
  // When Flush has something to tell, or max.
  Clock::time_point Due() const {
    std::lock_guard lock(mutex_);
    for (const std::size_t held : held_) {
      if (held > 0) return start_ + limits_.log_interval;
    }
    return Clock::time_point::max();
  }

 private:
  void Summarise(Clock::time_point now) {
    static constexpr const char* kWhat[kKinds] = {
        "refused %zu more connections: every worker was busy (--max-connections)",
        "closed %zu more connections that had sent no whole request while too many others waited",
        "closed %zu more connections whose request did not arrive whole in time, or passed its size",
    };
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    for (int kind = 0; kind < kKinds; ++kind) {
      if (held_[kind] > 0 && out_) {
        char line[200];
        std::snprintf(line, sizeof line, kWhat[kind], held_[kind]);
        out_(std::string(line) + " in the last " + std::to_string(seconds) + " s");
      }
      held_[kind] = 0;
      shown_[kind] = 0;
    }
  }

  const ConnectionLimits& limits_;
  const std::function<void(const std::string&)> out_;
  mutable std::mutex mutex_;
  Clock::time_point start_ = Clock::now();
  std::size_t shown_[kKinds] = {};
  std::size_t held_[kKinds] = {};
};

// The lobby, on a thread of its own: the listening socket, and the
// connections waiting for a request head. It reads what they send; a whole
// head sends the connection to a worker.
class GuardedServer::Lobby {
 public:
  explicit Lobby(GuardedServer& server) : server_(server) {}

  std::size_t Waiting() const { return count_.load(); }

  // A worker is done with `connection` and it stays open.
  void Return(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      returned_.push_back(std::move(connection));
    }
    returned_waker_.Wake();
  }

  void Run() {
    std::vector<sockets::Watch> watched;
    while (!server_.ShuttingDown()) {
      // While the lobby is full of connections that have not had their fair
      // chance yet, new ones wait in the kernel's queue: by the time one is
      // taken, an honest client's request is there with it.
      const auto now = Clock::now();
      const Clock::time_point room = RoomAt();
      const bool accepting = now >= accept_paused_until_ && now >= room;
      watched.assign({{.socket = server_.wake_.ReadEnd(), .read = true},
                      {.socket = returned_waker_.ReadEnd(), .read = true},
                      {.socket = accepting ? server_.listen_fd_ : sockets::kNoSocket, .read = true}});
      Clock::time_point next = std::min(server_.log_->Due(), std::max(accept_paused_until_, room));
      if (next <= now) next = Clock::time_point::max();
      for (const auto& connection : waiting_) {
        watched.push_back({.socket = connection->sock, .read = true});
        next = std::min(next, connection->deadline);
      }
      sockets::Wait(watched, MillisecondsLeft(next));
      if (server_.ShuttingDown()) break;
      if (watched[1].ready) TakeReturned();
      for (std::size_t i = 0; i + 3 < watched.size(); ++i) {
        if (watched[i + 3].ready && waiting_[i]) Receive(waiting_[i]);
      }
      if (watched[2].ready) Accept();
      Expire();
      std::erase(waiting_, nullptr);
      count_.store(waiting_.size());
      server_.log_->Flush(false);
    }
    sockets::Close(server_.listen_fd_);
    server_.listen_fd_ = sockets::kNoSocket;
    waiting_.clear();
    count_.store(0);
    std::lock_guard lock(mutex_);
    returned_.clear();
  }

 private:
  void TakeReturned() {
    returned_waker_.Drain();
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(mutex_);
      returned.swap(returned_);
    }
    const auto now = Clock::now();
    for (auto& connection : returned) {
      // A kept connection waits for its client's next request like a new
      // one; in a full lobby it is the one that goes.
      if (!MakeRoom()) continue;
      connection->since = now;
      connection->deadline = now + server_.limits_.idle_timeout;
      waiting_.push_back(std::move(connection));
      if (HeadEnd(waiting_.back()->buffer) != std::string::npos) server_.Hand(std::move(waiting_.back()));
    }
  }

  std::size_t Live() const {
    return std::size_t(std::count_if(waiting_.begin(), waiting_.end(), [](const auto& c) { return c != nullptr; }));
  }

  std::vector<std::unique_ptr<Connection>>::iterator Oldest() {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it && (oldest == waiting_.end() || (*it)->since < (*oldest)->since)) oldest = it;
    }
    return oldest;
  }

  // When the lobby has room for one more: now, or when the connection that
  // has waited longest has had its fair chance.
  Clock::time_point RoomAt() {
    if (Live() < server_.limits_.max_waiting) return Clock::time_point::min();
    const auto oldest = Oldest();
    return oldest == waiting_.end() ? Clock::time_point::min() : (*oldest)->since + server_.limits_.fair_chance;
  }

  // Room for one more in the lobby, closing the connection that has waited
  // longest for its request head if need be, once it has had its fair
  // chance; a last look at what it sent comes first. False when there is no
  // room.
  bool MakeRoom() {
    while (Live() >= server_.limits_.max_waiting) {
      const auto oldest = Oldest();
      if (oldest == waiting_.end()) return true;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - (*oldest)->since);
      if (waited < server_.limits_.fair_chance) return false;
      Receive(*oldest);
      if (!*oldest) continue;  // its request had come, or it went away
      server_.log_->Note(Log::kEvicted, "closed the connection from " + (*oldest)->peer + ": no whole request in " +
                                            std::to_string(waited.count()) + " ms while " +
                                            std::to_string(server_.limits_.max_waiting) +
                                            " connections waited for theirs");
      oldest->reset();
    }
    return true;
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerRound && MakeRoom(); ++i) {
      sockets::Endpoint from;
      sockets::Error error;
      const Socket sock = sockets::Accept(server_.listen_fd_, from, error);
      if (sock == sockets::kNoSocket) {
        if (error.failure == Failure::kNoResources) {
          // No descriptor left: the connection that has waited longest
          // goes, or accepting pauses a moment.
          if (const auto oldest = Oldest(); oldest != waiting_.end()) {
            server_.log_->Note(Log::kEvicted, "closed the connection from " + (*oldest)->peer +
                                                  ": no whole request yet, and no descriptor left for another");
            oldest->reset();
          } else {
            accept_paused_until_ = Clock::now() + kAcceptPause;
          }
        }
        return;
      }
      // An answer goes out in two writes (head, body): the accepted socket's
      // TCP_NODELAY keeps the second from waiting for the client's delayed
      // acknowledgement of the first.
      auto connection = std::make_unique<Connection>(sock, from);
      connection->deadline =
          connection->since + std::min(server_.limits_.head_timeout, server_.limits_.request_timeout);
      waiting_.push_back(std::move(connection));
      Receive(waiting_.back());
    }
  }

  // Reads what `slot`'s client sent; a whole head goes to a worker, an end
  // of stream or too many bytes close the connection.
  void Receive(std::unique_ptr<Connection>& slot) {
    Connection& connection = *slot;
    for (;;) {
      char chunk[kReadChunk];
      sockets::Error error;
      const long n = sockets::Receive(connection.sock, chunk, sizeof chunk, error);
      if (n < 0 && error.failure == Failure::kWouldBlock) break;
      if (n <= 0) {
        slot.reset();
        return;
      }
      if (connection.buffer.empty()) connection.first_byte = Clock::now();
      connection.buffer.append(chunk, std::size_t(n));
      if (HeadEnd(connection.buffer) != std::string::npos) {
        server_.Hand(std::move(slot));
        return;
      }
      if (connection.buffer.size() > kMaxRequestBytes) {
        server_.log_->Note(Log::kCut, "closed the connection from " + connection.peer +
                                          ": its request head passed " + std::to_string(kMaxRequestBytes) +
                                          " bytes");
        slot.reset();
        return;
      }
    }
  }

  void Expire() {
    const auto now = Clock::now();
    for (auto& connection : waiting_) {
      if (!connection || now < connection->deadline) continue;
      // A kept connection that sends nothing more, or a new one that never
      // sent a byte (a browser opens some in advance), just ends.
      if (!connection->buffer.empty()) {
        const auto limit = std::min(server_.limits_.head_timeout, server_.limits_.request_timeout);
        server_.log_->Note(Log::kCut, "closed the connection from " + connection->peer +
                                          ": its request did not arrive whole within " +
                                          std::to_string((connection->served == 0 ? limit
                                                                                  : server_.limits_.idle_timeout)
                                                             .count()) +
                                          " ms");
      }
      connection.reset();
    }
  }

  GuardedServer& server_;
  sockets::Waker returned_waker_;  // readable when a connection has come back
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> returned_;
  std::vector<std::unique_ptr<Connection>> waiting_;  // the lobby's thread alone
  std::atomic<std::size_t> count_{0};
  Clock::time_point accept_paused_until_ = Clock::time_point::min();
};

namespace {

// One request's way through cpp-httplib: reads come from the bytes the lobby
// already holds, then from the socket until the request's deadline or byte
// cap; every wait ends as soon as the server stops.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(Socket sock, std::string& buffer, std::size_t& offset, const ConnectionLimits& limits,
                const sockets::Waker& wake, Clock::time_point deadline)
      : sock_(sock),
        buffer_(buffer),
        offset_(offset),
        limits_(limits),
        wake_(wake),
        deadline_(deadline),
        request_bytes_(buffer.size() - offset) {}

  bool Late() const { return late_; }
  bool TooLarge() const { return too_large_; }
  void SetPeer(const std::string& ip, int port) {
    remote_ip_ = ip;
    remote_port_ = port;
  }

  bool is_readable() const override {
    return offset_ < buffer_.size() || WaitFor(sock_, Direction::kRead, wake_, deadline_);
  }
  bool is_writable() const override {
    return WaitFor(sock_, Direction::kWrite, wake_, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size()) {
      if (!WaitFor(sock_, Direction::kRead, wake_, deadline_)) {
        late_ = Clock::now() >= deadline_;
        return -1;
      }
      char chunk[kReadChunk];
      sockets::Error error;
      const long n = sockets::Receive(sock_, chunk, sizeof chunk, error);
      if (n <= 0) return n;
      request_bytes_ += std::size_t(n);
      if (request_bytes_ > kMaxRequestBytes) {
        too_large_ = true;
        return -1;
      }
      buffer_.append(chunk, std::size_t(n));
    }
    const std::size_t count = std::min(size, buffer_.size() - offset_);
    std::copy_n(buffer_.data() + offset_, count, ptr);
    offset_ += count;
    return ssize_t(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(sock_, Direction::kWrite, wake_, Clock::now() + limits_.write_timeout)) return -1;
    sockets::Error error;
    return sockets::Send(sock_, ptr, size, error);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    const sockets::Endpoint local = sockets::LocalEndpoint(sock_);
    ip = local.ip;
    port = local.port;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  const Socket sock_;
  std::string& buffer_;
  std::size_t& offset_;
  const ConnectionLimits& limits_;
  const sockets::Waker& wake_;
  const Clock::time_point deadline_;
  std::size_t request_bytes_;
  std::string remote_ip_;
  int remote_port_ = -1;
  bool late_ = false;
  bool too_large_ = false;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log)
    : limits_(limits),
      log_(std::make_unique<Log>(limits_, std::move(log))),
      lobby_(std::make_unique<Lobby>(*this)) {
  // Every answer: not to be taken for another type, and one Connection
  // header that says what happens to the connection.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.has_header("X-Content-Type-Options")) response.set_header("X-Content-Type-Options", "nosniff");
    if (t_close) {
      response.headers.erase("Keep-Alive");
      response.headers.erase("Connection");
      response.set_header("Connection", "close");
    }
  });
}

GuardedServer::~GuardedServer() {
  Shutdown();
  Wait();
  sockets::Close(listen_fd_);
}

int GuardedServer::Listen(const std::string& address, int port) {
  const std::string where = Joined(address, port);
  std::string why;
  const std::vector<sockets::Address> found = sockets::Lookup(address, std::to_string(port), true, why);
  if (found.empty()) throw ListenError{"cannot listen on " + where + ": " + why};
  sockets::Error error;
  for (const sockets::Address& candidate : found) {
    listen_fd_ = sockets::Listen(candidate, kListenBacklog, error);
    if (listen_fd_ != sockets::kNoSocket) break;
  }
  if (listen_fd_ == sockets::kNoSocket) {
    if (error.failure == Failure::kAddressInUse) {
      throw ListenError{"cannot listen on " + where +
                            ": address in use (another tavor-serve, or another program, listens there; choose "
                            "another with --port)",
                        true};
    }
    throw ListenError{"cannot listen on " + where + ": " + error.Text()};
  }
  // Streamed answers (the event streams) go on while this is a socket.
  svr_sock_ = static_cast<socket_t>(listen_fd_);
  return sockets::LocalEndpoint(listen_fd_).port;
}

void GuardedServer::Serve() {
  if (listen_fd_ < 0 || lobby_thread_.joinable()) return;
  for (std::size_t i = 0; i < limits_.max_connections; ++i) workers_.emplace_back([this] { Work(); });
  lobby_thread_ = std::thread([this] { lobby_->Run(); });
}

void GuardedServer::Shutdown() {
  if (shutting_down_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  wake_.Wake();
  {
    std::lock_guard lock(mutex_);
  }
  ready_.notify_all();
}

void GuardedServer::Wait() {
  if (lobby_thread_.joinable()) lobby_thread_.join();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(mutex_);
  jobs_.clear();
  log_->Flush(true);
}

Socket GuardedServer::CurrentSocket() { return t_socket; }
std::string GuardedServer::CurrentPeer() { return t_peer; }

void GuardedServer::CloseAfterResponse(httplib::Response&) { t_close = true; }

bool GuardedServer::HasContent(const httplib::Response& response) {
  return !response.body.empty() || response.content_length_ > 0 || static_cast<bool>(response.content_provider_);
}

std::size_t GuardedServer::OpenConnections() const { return lobby_->Waiting() + serving_.load(); }

// On the lobby's thread: a connection whose request head is in.
void GuardedServer::Hand(std::unique_ptr<Connection> connection) {
  if (serving_.load() >= limits_.max_connections) {
    log_->Note(Log::kRefused, "refused a connection from " + connection->peer + ": " +
                                  std::to_string(limits_.max_connections) +
                                  " requests are being served already (--max-connections)");
    static const std::string kBody = R"({"ok":false,"error":"too many connections; try again"})";
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    sockets::Error error;
    sockets::Send(connection->sock, kBusy.data(), kBusy.size(), error);
    return;
  }
  serving_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(connection));
  }
  ready_.notify_one();
}

void GuardedServer::Work() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return ShuttingDown() || !jobs_.empty(); });
      if (ShuttingDown()) return;
      connection = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Serve(std::move(connection));
  }
}

// Serves the requests whose heads have come, then gives the connection back
// to the lobby to wait for the next one, or closes it.
void GuardedServer::Serve(std::unique_ptr<Connection> connection) {
  while (ServeOne(*connection)) {
    if (HeadEnd(connection->buffer) != std::string::npos) continue;
    serving_.fetch_sub(1);
    lobby_->Return(std::move(connection));
    return;
  }
  connection.reset();
  serving_.fetch_sub(1);
}

// One request; whether the connection may carry another.
bool GuardedServer::ServeOne(Connection& connection) {
  const std::size_t head_end = HeadEnd(connection.buffer);
  if (head_end == std::string::npos || connection.first_byte == Clock::time_point::max()) return false;
  DropRangeHeaders(connection.buffer, head_end);
  GuardedStream stream(connection.sock, connection.buffer, connection.offset, limits_, wake_,
                       connection.first_byte + limits_.request_timeout);
  stream.SetPeer(connection.remote_ip, connection.remote_port);
  ++connection.served;
  const bool last = connection.served >= limits_.max_requests_per_connection || ShuttingDown();
  t_socket = connection.sock;
  t_peer = connection.peer;
  t_close = false;
  bool closed = false;
  const bool ok = process_request(stream, last, closed, nullptr);
  const bool close_now = t_close;
  t_socket = sockets::kNoSocket;
  t_peer.clear();
  t_close = false;
  connection.Consume(Clock::now());
  if (stream.Late()) {
    log_->Note(Log::kCut, "closed the connection from " + connection.peer +
                              ": its request did not arrive whole within " +
                              std::to_string(limits_.request_timeout.count()) + " ms");
  } else if (stream.TooLarge()) {
    log_->Note(Log::kCut, "closed the connection from " + connection.peer + ": its request passed " +
                              std::to_string(kMaxRequestBytes) + " bytes");
  }
  return ok && !closed && !close_now && !last && !stream.Late() && !stream.TooLarge();
}

}  // namespace tavor::serve
