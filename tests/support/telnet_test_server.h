// SPDX-License-Identifier: Apache-2.0
// Small TCP servers of the network tests' own, for what a real serial server
// does not do on request: never finish negotiating, refuse an option, answer
// a setting wrongly, or split every byte into its own segment with Telnet
// commands between the data bytes.
//
// A TestServer listens on the loopback interface (127.0.0.1 or ::1) and runs
// its handler for each connection on a thread of its own, one connection at
// a time; the destructor ends the handler and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavor32::test {

using Bytes = std::vector<std::uint8_t>;

// What the client sent, taken apart: data bytes, option requests and
// sub-negotiations.
class ClientStream {
 public:
  struct Event {
    enum class Kind { kData, kOption, kSub } kind;
    std::uint8_t verb = 0;  // WILL/WONT/DO/DONT for kOption
    std::uint8_t option = 0;
    Bytes bytes;  // the data byte, or the sub-negotiation after its option byte
  };
  std::vector<Event> Feed(const std::uint8_t* bytes, std::size_t count);

 private:
  enum class Phase { kData, kCommand, kOption, kSub, kSubIac } phase_ = Phase::kData;
  std::uint8_t verb_ = 0;
  Bytes sub_;
};

class TestServer {
 public:
  // Runs with the connection's descriptor and a descriptor that becomes
  // readable when the server stops; returns when it is done with the client.
  using Handler = std::function<void(int client, int stop)>;

  explicit TestServer(Handler handler, bool ipv6 = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT" or "SCHEME://[::1]:PORT".
  std::string Url(const std::string& scheme = "rfc2217") const;
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve();

  Handler handler_;
  bool ipv6_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Handlers.

// Reads and never answers.
void SilentServer(int client, int stop);

// Agrees to the client's options as asked; `answer_settings` false: never
// answers a line setting. `answered_baud`, when not 0, is the speed it
// claims to have set whatever was asked.
TestServer::Handler AgreeingServer(bool answer_settings, std::uint32_t answered_baud = 0);

// Answers WILL COM-PORT-OPTION with DONT.
void ComPortRefusingServer(int client, int stop);

// A server that agrees the options and settings and answers every request
// frame with a status-1 reply; but on each PURGE-DATA it first sends `stale`
// as data, then its answer to the purge: the bytes a real server had already
// sent on their way when it purged (the rest of an answer that the client
// gave up on).
TestServer::Handler StaleBeforePurgeAnswerServer(Bytes stale);

// A serial server in front of the pseudo-terminal `device`: it agrees the
// options, sets the pty's line as the client asks and acknowledges it, and
// forwards the data both ways. Towards the client every data byte goes in a
// segment of its own, and between data bytes it sends Telnet commands (each
// of their bytes a segment of its own too): NOP, GA, a WILL and a DO for
// options the client takes no part in, modem and line state notices, a
// sub-negotiation of an unknown option, and one with an escaped 0xFF in it.
// What the client answered to option requests is kept in `answers` (pairs
// of verb and option), under `lock`.
struct BridgeRecord {
  std::mutex lock;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> answers;
  std::vector<Bytes> purges;  // each PURGE-DATA sub-negotiation received
};
TestServer::Handler SplittingBridge(const std::string& device, BridgeRecord* record);

}  // namespace tavor32::test
