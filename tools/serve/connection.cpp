#include "connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tavor::serve {

namespace {

using Clock = std::chrono::steady_clock;

// A request's line, headers and body together: the body is capped far below
// this, and no honest request has this much in headers.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kReadBuffer = 4096;

thread_local int t_socket = -1;
thread_local bool t_refusing = false;
thread_local bool t_close = false;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` has one of `events`, `wake` (may be -1) is readable, or
// the deadline passes; true only for the first.
bool WaitFor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = poll(entries, wake >= 0 ? 2 : 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (wake >= 0 && entries[1].revents != 0) return false;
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

// One connection's socket as cpp-httplib reads and writes it, with the
// limits above: reads are buffered (the request parser asks for one byte at
// a time) and end at the request's deadline or byte cap.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int sock, const ConnectionLimits& limits, int wake) : sock_(sock), limits_(limits), wake_(wake) {}

  // Waits for the next request; false when the connection has been idle too
  // long or the server is shutting down.
  bool WaitForRequest() {
    if (begin_ < end_) return true;
    return WaitFor(sock_, POLLIN, wake_, Clock::now() + limits_.idle_timeout);
  }
  void StartRequest() {
    deadline_ = Clock::now() + limits_.request_timeout;
    request_bytes_ = end_ - begin_;
    late_ = too_large_ = false;
  }
  bool Late() const { return late_; }
  bool TooLarge() const { return too_large_; }

  bool is_readable() const override { return begin_ < end_ || WaitFor(sock_, POLLIN, -1, deadline_); }
  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, -1, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!WaitFor(sock_, POLLIN, -1, deadline_)) {
        late_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      request_bytes_ += std::size_t(n);
      if (request_bytes_ > kMaxRequestBytes) {
        too_large_ = true;
        return -1;
      }
      begin_ = 0;
      end_ = std::size_t(n);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::copy(buffer_ + begin_, buffer_ + begin_ + count, ptr);
    begin_ += count;
    return ssize_t(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(sock_, POLLOUT, -1, Clock::now() + limits_.write_timeout)) return -1;
    ssize_t n;
    do {
      n = send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = Address(address, length, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = Address(address, length, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  const ConnectionLimits& limits_;
  const int wake_;
  Clock::time_point deadline_ = Clock::now();
  std::size_t request_bytes_ = 0;
  bool late_ = false;
  bool too_large_ = false;
  char buffer_[kReadBuffer];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// One worker thread per connection the server admits; a connection beyond
// them is refused on the accepting thread, which takes microseconds.
class GuardedServer::Queue final : public httplib::TaskQueue {
 public:
  explicit Queue(std::size_t workers) : limit_(workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (open_ < limit_) {
        ++open_;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return;
      }
    }
    t_refusing = true;
    job();
    t_refusing = false;
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  std::size_t Open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      std::lock_guard lock(mutex_);
      --open_;
    }
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t open_ = 0;
  bool stopping_ = false;
};

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<void(const std::string&)> log)
    : limits_(limits), log_(std::move(log)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [this] {
    auto* queue = new Queue(limits_.max_connections);
    queue_.store(queue);
    return queue;
  };
}

GuardedServer::~GuardedServer() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void GuardedServer::Shutdown() {
  shutting_down_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  stop();
}

int GuardedServer::CurrentSocket() { return t_socket; }
std::string GuardedServer::CurrentPeer() { return t_socket < 0 ? "" : PeerOf(t_socket); }

void GuardedServer::CloseAfterResponse(httplib::Response& response) {
  response.set_header("Connection", "close");
  t_close = true;
}

std::size_t GuardedServer::OpenConnections() const {
  const Queue* queue = queue_.load();
  return queue == nullptr ? 0 : queue->Open();
}

std::string PeerOf(int sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  int port = -1;
  const std::string host = Address(address, length, port);
  return Joined(host, port);
}

void GuardedServer::Refuse(int sock) {
  log_("refused a connection from " + PeerOf(sock) + ": " + std::to_string(limits_.max_connections) +
       " connections are open already (--max-connections)");
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 53\r\n\r\n{\"ok\":false,\"error\":\"too many connections; try again\"}";
  [[maybe_unused]] const ssize_t n = send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (t_refusing) {
    Refuse(sock);
    return false;
  }
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  // An answer goes out in two writes (head, body): without this the second
  // waits for the client's delayed acknowledgement of the first, 40 ms.
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  GuardedStream stream(sock, limits_, wake_fd_);
  t_socket = sock;
  bool ok = true;
  for (std::size_t left = limits_.max_requests_per_connection; left > 0; --left) {
    if (shutting_down_.load() || svr_sock_ == INVALID_SOCKET || !stream.WaitForRequest()) break;
    stream.StartRequest();
    t_close = false;
    bool closed = false;
    ok = process_request(stream, left == 1 || shutting_down_.load(), closed, nullptr);
    if (stream.Late()) {
      log_("closed the connection from " + PeerOf(sock) + ": its request did not arrive whole within " +
           std::to_string(limits_.request_timeout.count()) + " ms");
    } else if (stream.TooLarge()) {
      log_("closed the connection from " + PeerOf(sock) + ": its request passed " +
           std::to_string(kMaxRequestBytes) + " bytes");
    }
    if (!ok || closed || t_close || stream.Late() || stream.TooLarge()) break;
  }
  t_socket = -1;
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

}  // namespace tavor::serve
