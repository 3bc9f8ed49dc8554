#include "connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A request's line, headers and body together: the body is capped far below
// this, and no honest request has this much in headers.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 128;
// Connections taken from the listening socket in one round of the lobby.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process has no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

thread_local int t_socket = -1;
thread_local std::string t_peer;
thread_local bool t_close = false;

int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` has one of `events`, `wake` is readable, or the deadline
// passes; true only for the first.
bool WaitFor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = poll(entries, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || entries[1].revents != 0) return false;
    return entries[0].revents != 0;
  }
}

std::string Address(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    port = -1;
    return "";
  }
  port = std::atoi(service);
  return host;
}

std::string Joined(const std::string& host, int port) {
  if (host.empty()) return "";
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void LocalAddress(int sock, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = Address(address, length, port);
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

std::string PeerOf(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  int port = -1;
  const std::string host = Address(address, length, port);
  return Joined(host, port);
}

// One client connection: its socket, who it is, and the bytes it sent that
// no request has taken yet.
struct GuardedServer::Connection {
  Connection(int sock_in, const sockaddr_storage& address, socklen_t length) : sock(sock_in) {
    remote_ip = Address(address, length, remote_port);
    peer = Joined(remote_ip, remote_port);
  }
  ~Connection() {
    // What the client sent and no one read would turn the close into a
    // reset, which can destroy an answer still on its way to the client.
    char sink[kReadChunk];
    for (std::size_t drained = 0; drained < kMaxRequestBytes; drained += sizeof sink) {
      if (recv(sock, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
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

  const int sock;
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
  explicit Lobby(GuardedServer& server) : server_(server), return_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lobby() { close(return_fd_); }

  std::size_t Waiting() const { return count_.load(); }

  // A worker is done with `connection` and it stays open.
  void Return(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      returned_.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(return_fd_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> polled;
    while (!server_.ShuttingDown()) {
      // While the lobby is full of connections that have not had their fair
      // chance yet, new ones wait in the kernel's queue: by the time one is
      // taken, an honest client's request is there with it.
      const auto now = Clock::now();
      const Clock::time_point room = RoomAt();
      const bool accepting = now >= accept_paused_until_ && now >= room;
      polled.assign({{server_.wake_fd_, POLLIN, 0}, {return_fd_, POLLIN, 0},
                     {accepting ? server_.listen_fd_ : -1, POLLIN, 0}});
      Clock::time_point next = std::min(server_.log_->Due(), std::max(accept_paused_until_, room));
      if (next <= now) next = Clock::time_point::max();
      for (const auto& connection : waiting_) {
        polled.push_back({connection->sock, POLLIN, 0});
        next = std::min(next, connection->deadline);
      }
      const int ready = poll(polled.data(), polled.size(), MillisecondsLeft(next));
      if (ready < 0 && errno != EINTR) break;
      if (server_.ShuttingDown()) break;
      if (polled[1].revents != 0) TakeReturned();
      for (std::size_t i = 0; i + 3 < polled.size(); ++i) {
        if (polled[i + 3].revents != 0 && waiting_[i]) Receive(waiting_[i]);
      }
      if (polled[2].revents != 0) Accept();
      Expire();
      std::erase(waiting_, nullptr);
      count_.store(waiting_.size());
      server_.log_->Flush(false);
    }
    close(server_.listen_fd_);
    server_.listen_fd_ = -1;
    waiting_.clear();
    count_.store(0);
    std::lock_guard lock(mutex_);
    returned_.clear();
  }

 private:
  void TakeReturned() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = read(return_fd_, &count, sizeof count);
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
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int sock = accept4(server_.listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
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
      // An answer goes out in two writes (head, body): without this the
      // second waits for the client's delayed acknowledgement of the first.
      const int one = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_unique<Connection>(sock, address, length);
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
      const ssize_t n = recv(connection.sock, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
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
  const int return_fd_;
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
  GuardedStream(int sock, std::string& buffer, std::size_t& offset, const ConnectionLimits& limits, int wake,
                Clock::time_point deadline)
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

  bool is_readable() const override { return offset_ < buffer_.size() || WaitFor(sock_, POLLIN, wake_, deadline_); }
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, wake_, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size()) {
      if (!WaitFor(sock_, POLLIN, wake_, deadline_)) {
        late_ = Clock::now() >= deadline_;
        return -1;
      }
      char chunk[kReadChunk];
      ssize_t n;
      do {
        n = recv(sock_, chunk, sizeof chunk, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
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
    if (!WaitFor(sock_, POLLOUT, wake_, Clock::now() + limits_.write_timeout)) return -1;
    ssize_t n;
    do {
      n = send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { LocalAddress(sock_, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  std::string& buffer_;
  std::size_t& offset_;
  const ConnectionLimits& limits_;
  const int wake_;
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
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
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
  if (listen_fd_ >= 0) close(listen_fd_);
  close(wake_fd_);
}

int GuardedServer::Listen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = Joined(address, port);
  if (const int error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    throw ListenError{"cannot listen on " + where + ": " + gai_strerror(error)};
  }
  int last_error = 0;
  for (const addrinfo* candidate = found; candidate != nullptr && listen_fd_ < 0; candidate = candidate->ai_next) {
    const int sock = socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
      last_error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restart bind while the last run's connections
    // linger; unlike SO_REUSEPORT it never lets a second socket listen here.
    const int yes = 1;
    const int no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (candidate->ai_family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (bind(sock, candidate->ai_addr, candidate->ai_addrlen) != 0 || ::listen(sock, kListenBacklog) != 0) {
      last_error = errno;
      close(sock);
      continue;
    }
    listen_fd_ = sock;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    if (last_error == EADDRINUSE) {
      throw ListenError{"cannot listen on " + where +
                            ": address in use (another tavor-serve, or another program, listens there; choose "
                            "another with --port)",
                        true};
    }
    throw ListenError{"cannot listen on " + where + ": " + std::strerror(last_error)};
  }
  std::string ip;
  int bound = -1;
  LocalAddress(listen_fd_, ip, bound);
  // Streamed answers (the event streams) go on while this is a socket.
  svr_sock_ = listen_fd_;
  return bound;
}

void GuardedServer::Serve() {
  if (listen_fd_ < 0 || lobby_thread_.joinable()) return;
  for (std::size_t i = 0; i < limits_.max_connections; ++i) workers_.emplace_back([this] { Work(); });
  lobby_thread_ = std::thread([this] { lobby_->Run(); });
}

void GuardedServer::Shutdown() {
  if (shutting_down_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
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

int GuardedServer::CurrentSocket() { return t_socket; }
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
    [[maybe_unused]] const ssize_t n =
        send(connection->sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
  GuardedStream stream(connection.sock, connection.buffer, connection.offset, limits_, wake_fd_,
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
  t_socket = -1;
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
