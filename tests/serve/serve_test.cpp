// SPDX-License-Identifier: Apache-2.0
// tavor-serve's API against the simulator, in one process: the service on a
// free loopback port, its readers on simulators, and requests written by
// hand on plain sockets, so that every header, every byte of a body and the
// moment a client hangs up are the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "protocol.h"
#include "readers.h"
#include "service.h"
#include "silent_pty.h"
#include "simulator.h"
#include "temp_dir.h"
#include "token.h"

namespace {

using nlohmann::json;
using tavor::serve::Service;
using tavor::serve::ServiceOptions;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kToken[] = "test-token-4f1c2a9e7d3b5a60";

// `text` (ASCII) in UTF-16, little-endian, after its byte order mark.
std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (const char c : text) out += {c, '\0'};
  return out;
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  bool HasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// The number of times `line` ("Name: value" or "Name:") starts a header line.
int HeaderLines(const Reply& reply, const std::string& start) {
  int count = 0;
  for (std::size_t at = reply.head.find("\r\n" + start); at != std::string::npos;
       at = reply.head.find("\r\n" + start, at + 2)) {
    ++count;
  }
  return count;
}

// True when every byte of `line` is printable ASCII: nothing a client sent
// can start a line of the log, or speak to the terminal.
bool PrintableAscii(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// One connection to the service.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // True when the service has closed the connection within `limit`.
  bool ClosedByPeer(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, int(left)) <= 0) continue;
      char byte[512];
      const ssize_t n = recv(fd_, byte, sizeof byte, 0);
      if (n <= 0) return true;
      buffer_.append(byte, std::size_t(n));
    }
  }
  // Reads until `text` has arrived after the first `from` bytes (true) or
  // `limit` passes.
  bool WaitFor(const std::string& text, milliseconds limit, std::size_t from = 0) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.find(text, from) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  // One response with a Content-Length body.
  Reply Read(milliseconds limit = milliseconds(15000)) {
    const auto deadline = Clock::now() + limit;
    Reply reply;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return reply;
    }
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    std::size_t length = 0;
    const std::string lower = Lower(reply.head);
    if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      length = std::size_t(std::atol(lower.c_str() + at + 18));
    }
    while (buffer_.size() < length) {
      if (!Fill(deadline)) return reply;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  const std::string& Received() const { return buffer_; }

  static std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, int(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, std::size_t(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

struct Request {
  std::string method = "POST";
  std::string path{};
  std::string body{};
  std::vector<std::string> headers{};  // besides Host, Authorization, Content-Type and Content-Length
  bool token = true;
  bool host = true;
  bool json_type = true;
  std::optional<std::string> length{};  // a POST's Content-Length when not the body's size; "": none
};

class ServeTest : public ::testing::Test {
 protected:
  // Starts the service over `readers` simulators ("desk", "gate").
  void Start(int readers = 1, bool pacing = false, const std::function<void(ServiceOptions&)>& adjust = nullptr) {
    ServiceOptions options;
    options.port = 0;
    options.token = kToken;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    const char* names[] = {"desk", "gate"};
    for (int i = 0; i < readers; ++i) {
      SimulatorOptions sim_options;
      sim_options.pacing = pacing;
      sims_.push_back(std::make_unique<Simulator>(sim_options));
      options.readers.push_back({names[i], sims_.back()->Path(), std::nullopt});
    }
    if (adjust) adjust(options);
    service_ = std::make_unique<Service>(options);
    service_->Start();
  }
  void TearDown() override {
    if (service_) service_->Stop();
  }

  Simulator& sim(int i = 0) { return *sims_.at(std::size_t(i)); }
  int Port() const { return service_->Port(); }

  std::string Text(const Request& r) const {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\n";
    if (r.host) text += "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
    if (r.token) text += std::string("Authorization: Bearer ") + kToken + "\r\n";
    if (r.json_type && !r.body.empty()) text += "Content-Type: application/json\r\n";
    for (const std::string& header : r.headers) text += header + "\r\n";
    if (r.method == "POST" && r.length != "") {
      text += "Content-Length: " + r.length.value_or(std::to_string(r.body.size())) + "\r\n";
    }
    return text + "\r\n" + r.body;
  }
  Reply Send(const Request& r) {
    Connection connection(Port());
    EXPECT_TRUE(connection.Connected());
    connection.Send(Text(r));
    return connection.Read();
  }
  Reply Post(const std::string& path, const json& body = json::object()) {
    return Send(Request{"POST", path, body.empty() ? "" : body.dump()});
  }
  Reply Run(const std::string& command, const json& body = json::object(), const std::string& reader = "desk") {
    return Post("/v1/readers/" + reader + "/" + command, body);
  }

  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string Log() {
    std::lock_guard lock(log_mutex_);
    std::string all;
    for (const std::string& line : log_) all += line + "\n";
    return all;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::vector<std::unique_ptr<Simulator>> sims_;
  std::unique_ptr<Service> service_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// ---------------------------------------------------------------------------
// Every command of tavor's table, as the API runs it
// ---------------------------------------------------------------------------

struct CommandCase {
  std::string path;
  json body;
  json expect;  // members the answer must have, with these values
  std::function<void(const DeviceState&)> check = nullptr;
};

TEST_F(ServeTest, EveryCommandRunsWithTheTablesChecksAndAnswersItsFields) {
  Start();
  sim().Edit([](DeviceState& s) {
    s.card_image.assign(2048, 0x01);
    s.mag_data = {'O', 'L', 'D'};
  });
  const std::vector<CommandCase> cases = {
      {"version", {}, {{"version", tavor32_version_string()}}},
      {"reader-version", {}, {{"version", "5456332E32"}, {"version_text", "TV3.2"}}},
      {"beep", {{"parameter", 7}}, {{"parameter", 7}}, [](const DeviceState& s) { EXPECT_EQ(s.last_beep, 7); }},
      {"power/off", {}, {}, [](const DeviceState& s) { EXPECT_FALSE(s.powered); }},
      {"power/on", {}, {}, [](const DeviceState& s) { EXPECT_TRUE(s.powered); }},
      {"ee/write", {{"location1", "0x12"}, {"location2", 52}, {"value", 171}}, {{"location", "1234"}, {"data", "AB"}}},
      {"ee/read", {{"location1", 18}, {"location2", 52}}, {{"data", "AB"}}},
      {"page/write", {{"page", 2}, {"data", "0A 0B 0C 0D"}}, {{"page", 2}, {"data", "0A0B0C0D"}}},
      {"page/read", {{"page", 2}}, {{"page", 2}, {"data", "0A0B0C0D"}}},
      {"data/write", {{"first_page", 3}, {"data", "414243444546"}}, {{"first_page", 3}, {"data", "414243444546"}}},
      {"data/read", {{"first_page", 3}, {"length", 6}}, {{"data", "414243444546"}, {"data_text", "ABCDEF"}}},
      {"rom", {}, {{"rom", "A825612C"}}},
      {"lock", {{"lock", 1}}, {{"lock", "81"}}, [](const DeviceState& s) { EXPECT_EQ(s.at88.lock, 0x81); }},
      {"config", {{"config", "010203"}}, {{"config", "010203"}}},
      {"password/write", {{"password", "11223344"}}, {}},
      {"password/check", {{"password", "11223344"}}, {{"accepted", true}}},
      {"image", {}, {{"sum", "00"}}},
      {"ti/read", {}, {{"type", "52"}, {"type_text", "R"}}},
      {"ti/rom", {{"attempts", 3}}, {}},
      {"ti/crc", {{"data", "01020304"}}, {}},
      {"ti/write", {{"block", "0102030405060708090A"}}, {{"block", "0102030405060708090A"}}},
      {"em4100", {}, {{"code", "12345678"}}},
      {"block/write", {{"block", 5}, {"data", "DEADBEEF"}}, {{"block", 5}}},
      {"block/read", {{"block", 5}}, {{"data", "DEADBEEF"}}},
      {"mag/clear", {}, {}},
      {"mag/write", {{"hex", "4E 45 57"}}, {{"count", 3}, {"data_text", "NEW"}}},
      {"mag/read", {}, {{"count", 3}, {"data", "4E4557"}, {"data_text", "NEW"}}},
      {"mag/write", {{"text", "TAVOR 32"}}, {{"count", 8}}},
      {"mag/read", {}, {{"data_text", "TAVOR 32"}}},
      // After the magnetic module (9600 baud) the tag reader is at 2400 again.
      {"page/read", {{"page", 2}}, {{"data", "0A0B0C0D"}}},
      {"disable", {}, {}, [](const DeviceState& s) { EXPECT_TRUE(s.at88.disabled); }},
  };
  std::set<std::string> covered;
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    const Reply reply = Run(c.path, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json answer = reply.Json();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["result"], TAVOR32_OK);
    EXPECT_EQ(answer["text"], tavor32_strerror(TAVOR32_OK));
    EXPECT_EQ(answer["reader"], "desk");
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(answer[key], value) << key;
    if (c.check) c.check(sim().Snapshot());
    std::string name = c.path;
    std::replace(name.begin(), name.end(), '/', ' ');
    covered.insert(name);
  }
  for (const auto& command : tavor::commands::Commands()) EXPECT_TRUE(covered.contains(command.name)) << command.name;
}

TEST_F(ServeTest, TheCardImageComesWhole) {
  Start();
  std::vector<std::uint8_t> image(2048);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 7);
  sim().Edit([&](DeviceState& s) { s.card_image = image; });
  const json answer = Run("image").Json();
  ASSERT_EQ(answer["ok"], true);
  std::string hex;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  for (const std::uint8_t byte : image) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
    sum += byte;
  }
  EXPECT_EQ(answer["image"], hex);
  const std::string sum_hex = {kDigits[(sum >> 4) & 15], kDigits[sum & 15]};
  EXPECT_EQ(answer["sum"], sum_hex);
}

// ---------------------------------------------------------------------------
// Refusals: each answered with its status, nothing sent to the reader, and
// logged with its reason
// ---------------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  std::function<Request(int port)> request;
  int status;
  std::string logged;
};

TEST_F(ServeTest, EveryRefusalIsAnsweredLoggedAndSendsNothing) {
  Start(1, false, [](ServiceOptions& o) { o.allow_origins = {"https://app.example"}; });
  const auto beep = [](Request r) {
    if (r.path.empty()) r.path = "/v1/readers/desk/beep";
    if (r.body.empty() && r.method == "POST") r.body = R"({"parameter":1})";
    return r;
  };
  const std::vector<RefusalCase> cases = {
      {"no token", [&](int) { return beep({.token = false}); }, 401, "no Authorization header"},
      {"wrong token",
       [&](int) { return beep({.headers = {"Authorization: Bearer test-token-4f1c2a9e7d3b5a61"}, .token = false}); },
       401, "wrong token"},
      {"a token of another length",
       [&](int) { return beep({.headers = {"Authorization: Bearer test"}, .token = false}); }, 401, "wrong token"},
      {"not a Bearer token",
       [&](int) { return beep({.headers = {"Authorization: Basic dXNlcjpwYXNz"}, .token = false}); }, 401,
       "not a Bearer token"},
      {"foreign origin", [&](int) { return beep({.headers = {"Origin: https://evil.example"}}); }, 403,
       "origin 'https://evil.example' is not allowed"},
      {"an allowed origin's look-alike", [&](int) { return beep({.headers = {"Origin: https://app.example.evil"}}); },
       403, "is not allowed"},
      {"origin null", [&](int) { return beep({.headers = {"Origin: null"}}); }, 403, "origin 'null'"},
      {"foreign Host (DNS rebinding)",
       [&](int port) { return beep({.headers = {"Host: evil.example:" + std::to_string(port)}, .host = false}); }, 421,
       "Host 'evil.example:"},
      {"Host of another port",
       [&](int) { return beep({.headers = {"Host: 127.0.0.1:1"}, .host = false}); }, 421, "Host '127.0.0.1:1'"},
      {"no Host", [&](int) { return beep({.host = false}); }, 421, "no Host header"},
      {"oversized body", [&](int) { return beep({.body = "{\"parameter\":1" + std::string(17000, ' ') + "}"}); }, 413,
       "the body passes 16384 bytes"},
      {"malformed JSON", [&](int) { return beep({.body = R"({"parameter":)"}); }, 400, "not valid JSON"},
      {"JSON too deep", [&](int) { return beep({.body = R"({"parameter":[[[[[[1]]]]]]})"}); }, 400,
       "nests deeper than 4"},
      {"not an object", [&](int) { return beep({.body = "[1]"}); }, 400, "must be a JSON object"},
      {"unknown field", [&](int) { return beep({.body = R"({"parameter":1,"port":"/dev/ttyS0"})"}); }, 400,
       "unexpected field \"port\""},
      {"argument out of range", [&](int) { return beep({.body = R"({"parameter":256})"}); }, 400,
       "beep parameter must be 0 to 255"},
      {"argument of the wrong type", [&](int) { return beep({.body = R"({"parameter":[1]})"}); }, 400,
       "\"parameter\" must be a number"},
      {"missing argument", [&](int) { return beep({.path = "/v1/readers/desk/page/read", .body = "{}"}); }, 400,
       "missing page number"},
      {"not JSON", [&](int) { return beep({.body = "parameter=1", .json_type = false}); }, 415,
       "must be application/json"},
      {"JSON in another charset",
       [&](int) {
         return beep({.body = R"({"parameter":1})",
                      .headers = {"Content-Type: application/json; charset=utf-16"},
                      .json_type = false});
       },
       415, "must be JSON in UTF-8, not charset=utf-16"},
      {"JSON in UTF-16", [&](int) { return beep({.body = Utf16(R"({"parameter":1})")}); }, 415,
       "looks like UTF-16"},
      {"JSON that is not UTF-8", [&](int) { return beep({.body = "{\"parameter\":\"\xC3\x28\xFF\"}"}); }, 400,
       "not valid JSON (at byte"},
      {"a multipart form",
       [&](int) {
         return beep({.body = "--b\r\nContent-Disposition: form-data; name=\"parameter\"\r\n\r\n1\r\n--b--\r\n",
                      .headers = {"Content-Type: multipart/form-data; boundary=b"},
                      .json_type = false});
       },
       415, "must be application/json"},
      {"an argument that would forge a log line",
       [&](int) { return beep({.path = "/v1/readers/desk/page/read", .body = R"({"page":"1\ntavor-serve: FORGED"})"}); },
       400, "not '1\\x0Atavor-serve: FORGED'"},
      {"a field name with an escape and a NUL",
       [&](int) { return beep({.body = R"({"parameter":1,"\u001b[2J\u0000":1})"}); }, 400,
       "unexpected field \"\\x1B[2J\\x00\""},
      {"a GET with a body (another request hidden in it)",
       [&](int port) {
         const std::string hidden = "POST /v1/readers/desk/beep HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer " + kToken +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                                    R"({"parameter":1})";
         return beep({.method = "GET",
                      .path = "/v1/readers",
                      .body = hidden,
                      .headers = {"Content-Length: " + std::to_string(hidden.size())}});
       },
       400, "a GET request with a body"},
      {"two lengths", [&](int) { return beep({.headers = {"Content-Length: 15"}}); }, 400, "told more than once"},
      {"a length that is no number", [&](int) { return beep({.length = "15x"}); }, 400,
       "Content-Length '15x' is not a length"},
      {"an encoding other than chunks",
       [&](int) {
         return beep({.body = "f\r\n{\"parameter\":1}\r\n0\r\n\r\n", .headers = {"Transfer-Encoding: gzip, chunked"},
                      .length = ""});
       },
       400, "only chunked is taken"},
      {"unknown reader", [&](int) { return beep({.path = "/v1/readers/door/beep"}); }, 404, "no reader named 'door'"},
      {"a device path for a reader",
       [&](int) { return beep({.path = "/v1/readers/%2Fdev%2FttyS0/beep"}); }, 404, "no such resource"},
      {"a device path for a command",
       [&](int) { return beep({.path = "/v1/readers/desk/%2Fdev%2FttyS0"}); }, 404, "no such resource"},
      {"unknown command", [&](int) { return beep({.path = "/v1/readers/desk/format"}); }, 404, "no command 'format'"},
      {"a command by GET", [&](int) { return beep({.method = "GET", .path = "/v1/readers/desk/beep"}); }, 405,
       "commands are run with POST"},
      {"a path outside the API", [&](int) { return beep({.method = "GET", .path = "/../../etc/passwd"}); }, 404,
       "no such"},
      {"preflight from a foreign origin",
       [&](int) {
         return beep({.method = "OPTIONS",
                      .headers = {"Origin: https://evil.example", "Access-Control-Request-Method: POST"},
                      .token = false});
       },
       403, "origin 'https://evil.example' is not allowed"},
      {"preflight for another header",
       [&](int) {
         return beep({.method = "OPTIONS",
                      .headers = {"Origin: https://app.example", "Access-Control-Request-Method: POST",
                                  "Access-Control-Request-Headers: authorization, x-port"},
                      .token = false});
       },
       403, "preflight for header 'x-port'"},
      {"preflight for another method",
       [&](int) {
         return beep({.method = "OPTIONS",
                      .headers = {"Origin: https://app.example", "Access-Control-Request-Method: DELETE"},
                      .token = false});
       },
       403, "preflight for method 'DELETE'"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearRecord();
    const Reply reply = Send(c.request(Port()));
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    const json answer = reply.Json();
    EXPECT_EQ(answer["ok"], false) << reply.body;
    EXPECT_TRUE(Logged(c.logged)) << "not in the log:\n" << Log();
    EXPECT_TRUE(sim().Requests().empty());
    EXPECT_EQ(reply.head.find("Access-Control-Allow-Origin"), std::string::npos);
    // A refusal ends its connection, and says so once.
    EXPECT_EQ(HeaderLines(reply, "Connection:"), 1) << reply.head;
    EXPECT_TRUE(reply.HasHeader("Connection: close")) << reply.head;
    EXPECT_EQ(HeaderLines(reply, "Keep-Alive:"), 0) << reply.head;
    EXPECT_TRUE(reply.HasHeader("X-Content-Type-Options: nosniff")) << reply.head;
  }
  EXPECT_EQ(sim().Snapshot().beeps, 0u);
  for (const std::string& line : LogLines()) EXPECT_TRUE(PrintableAscii(line)) << line;
}

TEST_F(ServeTest, AnAllowedOriginGetsItsPreflightAndItsAnswersShared) {
  Start(1, false, [](ServiceOptions& o) { o.allow_origins = {"https://APP.example:8443"}; });
  const Reply preflight = Send({.method = "OPTIONS",
                                .path = "/v1/readers/desk/beep",
                                .headers = {"Origin: https://app.example:8443", "Access-Control-Request-Method: POST",
                                            "Access-Control-Request-Headers: authorization,content-type"},
                                .token = false});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_TRUE(preflight.HasHeader("Access-Control-Allow-Origin: https://app.example:8443")) << preflight.head;
  EXPECT_TRUE(preflight.HasHeader("Access-Control-Allow-Headers: Authorization, Content-Type")) << preflight.head;
  EXPECT_TRUE(preflight.HasHeader("Vary: Origin"));
  const Reply call = Send({.path = "/v1/readers/desk/beep",
                           .body = R"({"parameter":2})",
                           .headers = {"Origin: https://app.example:8443"}});
  EXPECT_EQ(call.status, 200);
  EXPECT_TRUE(call.HasHeader("Access-Control-Allow-Origin: https://app.example:8443")) << call.head;
  EXPECT_EQ(sim().Snapshot().last_beep, 2);
}

TEST_F(ServeTest, RangeHeadersAreIgnored) {
  Start();
  const Reply whole = Send({.method = "GET", .path = "/app.js", .token = false});
  ASSERT_EQ(whole.status, 200);
  std::string many = "Range: bytes=0-";
  for (int i = 1; i < 2000; ++i) many += ",0-";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app.js", many}, {"/app.js", "Range: bytes=0-0"}, {"/app.js", "Range: bytes=z-"},
      {"/app.js", "range :bytes=5-9"}, {"/v1/readers", "Range: bytes=0-0"},
  };
  for (const auto& [path, range] : cases) {
    SCOPED_TRACE(path + " " + range.substr(0, 40));
    const Reply reply = Send({.method = "GET", .path = path, .headers = {range}});
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(HeaderLines(reply, "Content-Range:"), 0) << reply.head;
    if (path == "/app.js") {
      EXPECT_EQ(reply.body, whole.body);
    } else {
      EXPECT_EQ(reply.Json()["ok"], true) << reply.body;
    }
  }
}

TEST_F(ServeTest, ABodyThatCannotBeTakenIsRefusedBeforeItComes) {
  Start(1, false, [](ServiceOptions& o) { o.limits.request_timeout = milliseconds(60000); });
  struct Case {
    std::string length;
    int status;
    std::string logged;
  };
  for (const Case& c : {Case{"10000000000", 413, "the body passes 16384 bytes"},
                        Case{"-1", 400, "Content-Length '-1' is not a length"}}) {
    SCOPED_TRACE(c.length);
    Connection client(Port());
    client.Send(Text({.path = "/v1/readers/desk/beep", .headers = {"Content-Type: application/json"},
                      .length = c.length}));
    // Long before the body's 60 s would run out.
    const Reply reply = client.Read(milliseconds(30000));
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_TRUE(Logged(c.logged)) << Log();
  }

  // A client that asks before it sends its body is refused at once without
  // the token, and told to go ahead with it.
  Connection asking(Port());
  asking.Send(Text({.path = "/v1/readers/desk/beep", .headers = {"Expect: 100-continue"}, .token = false,
                    .length = "15"}));
  EXPECT_EQ(asking.Read(milliseconds(30000)).status, 401);
  Connection allowed(Port());
  allowed.Send(Text({.path = "/v1/readers/desk/beep",
                     .headers = {"Expect: 100-continue", "Content-Type: application/json"},
                     .length = "15"}));
  EXPECT_EQ(allowed.Read(milliseconds(30000)).status, 100);
  allowed.Send(R"({"parameter":3})");
  EXPECT_EQ(allowed.Read().status, 200);
  EXPECT_EQ(sim().Snapshot().last_beep, 3);
}

TEST_F(ServeTest, AnAllowedHostIsTakenAtOurPortOrAtItsOwn) {
  Start(1, false, [](ServiceOptions& o) { o.allow_hosts = {"Reader.example", "proxy.example:8443"}; });
  const std::string port = std::to_string(Port());
  const std::vector<std::pair<std::string, int>> cases = {
      {"reader.example:" + port, 200}, {"proxy.example:8443", 200},
      {"proxy.example:" + port, 421},  {"reader.example:8443", 421},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Send({.method = "GET", .path = "/v1/readers", .headers = {"Host: " + host}, .host = false}).status,
              status);
  }
}

TEST_F(ServeTest, ThePagesOwnOriginAndLocalhostAreServed) {
  Start();
  const std::string port = std::to_string(Port());
  EXPECT_EQ(Send({.path = "/v1/readers/desk/beep", .body = R"({"parameter":1})",
                  .headers = {"Origin: http://127.0.0.1:" + port}})
                .status,
            200);
  EXPECT_EQ(Send({.path = "/v1/readers/desk/beep", .body = R"({"parameter":1})",
                  .headers = {"Host: localhost:" + port, "Origin: http://localhost:" + port}, .host = false})
                .status,
            200);
}

TEST_F(ServeTest, ThePageIsServedWithoutTheTokenAndWithItsPolicy) {
  Start();
  for (const std::string path : {"/", "/app.js", "/style.css"}) {
    SCOPED_TRACE(path);
    const Reply page = Send({.method = "GET", .path = path, .token = false});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(kToken), std::string::npos);
    EXPECT_TRUE(page.HasHeader("X-Content-Type-Options: nosniff"));
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos);
  }
  EXPECT_EQ(Send({.method = "GET", .path = "/index.html.bak", .token = false}).status, 404);
}

TEST_F(ServeTest, ListsItsReadersAndCommandsWithTheirArguments) {
  Start(2);
  const Reply listed = Send({.method = "GET", .path = "/v1/readers"});
  EXPECT_TRUE(listed.HasHeader("X-Content-Type-Options: nosniff")) << listed.head;
  const json readers = listed.Json();
  ASSERT_EQ(readers["readers"].size(), 2u);
  EXPECT_EQ(readers["readers"][0]["name"], "desk");
  EXPECT_EQ(readers["readers"][0]["state"], "ready");
  EXPECT_EQ(readers["readers"][1]["name"], "gate");
  EXPECT_EQ(readers["readers"][0].find("port"), readers["readers"][0].end()) << "no device path is shown";
  const json list = Send({.method = "GET", .path = "/v1/commands"}).Json();
  ASSERT_EQ(list["commands"].size(), tavor::commands::Commands().size());
  std::map<std::string, json> by_path;
  for (const json& command : list["commands"]) by_path[command["path"]] = command;
  EXPECT_EQ(by_path["page/write"]["arguments"],
            json::parse(R"([{"key":"page","kind":"number"},{"key":"data","kind":"hex","secret":false}])"));
  EXPECT_EQ(by_path["ee/write"]["arguments"].size(), 3u);
  EXPECT_EQ(by_path["password/check"]["arguments"][0]["secret"], true);
  EXPECT_EQ(by_path["mag/write"]["arguments"][0]["key"], "hex");
  EXPECT_EQ(by_path["mag/write"]["arguments"][1]["key"], "text");
  EXPECT_EQ(by_path["mag/read"]["family"], "mag");
}

// ---------------------------------------------------------------------------
// What the reader did, as HTTP tells it
// ---------------------------------------------------------------------------

TEST_F(ServeTest, ARefusalByTheReaderIsAnAnswerWithItsStatusByte) {
  Start();
  sim().Edit([](DeviceState& s) { s.at88_present = false; });
  const Reply reply = Run("page/read", {{"page", 1}});
  EXPECT_EQ(reply.status, 200);
  const json answer = reply.Json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["result"], TAVOR32_ERR_REFUSED);
  EXPECT_EQ(answer["reader_status"], tavor32::sim::kStatusNoTag);
  EXPECT_EQ(answer["text"], tavor32_strerror(TAVOR32_ERR_REFUSED));
  EXPECT_NE(answer["message"].get<std::string>().find("status byte 0x83"), std::string::npos) << answer;

  const json wrong = Run("password/check", {{"password", "01020304"}}).Json();
  sim().Edit([](DeviceState& s) { s.at88_present = true; });
  EXPECT_EQ(wrong["accepted"], false);
}

TEST_F(ServeTest, ASilentReaderIs504AndAVanishedOne409UntilItIsBack) {
  Start();
  sim().Script(tavor32::sim::kAnyCommand, 1, Fault{FaultKind::kSilence, 0, {}});
  const Reply silent = Run("beep", {{"parameter", 1}});
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(silent.Json()["result"], TAVOR32_ERR_NO_REPLY);

  sim().HangUp();
  const Reply gone = Run("beep", {{"parameter", 1}});
  EXPECT_EQ(gone.status, 409) << gone.body;
  EXPECT_EQ(gone.Json()["ok"], false);
  const Reply still = Run("beep", {{"parameter", 1}});
  EXPECT_EQ(still.status, 409) << still.body;
  EXPECT_EQ(still.Json()["result"], TAVOR32_ERR_OPEN);
  EXPECT_EQ(Send({.method = "GET", .path = "/v1/readers"}).Json()["readers"][0]["state"], "gone");
  EXPECT_TRUE(Logged("reader desk: the device went away"));
}

TEST_F(ServeTest, AReaderFixedAtOneSpeedServesThatFamilyOnly) {
  Start(1, false, [](ServiceOptions& o) { o.readers[0].baud = tavor::commands::kMagBaud; });
  EXPECT_EQ(Run("mag/clear").status, 200);
  EXPECT_EQ(sim().Baud(), tavor::commands::kMagBaud);
  const Reply tag = Run("beep", {{"parameter", 1}});
  EXPECT_EQ(tag.status, 404);
  EXPECT_TRUE(Logged("'beep' needs 2400 baud"));
}

// ---------------------------------------------------------------------------
// Clients that go away, dawdle or crowd in
// ---------------------------------------------------------------------------

TEST_F(ServeTest, AClientThatHangsUpDuringTheImageReadCancelsIt) {
  Start(1, true);
  // An orderly close, and a reset (after which the socket has no peer to
  // ask for: the log names the client all the same).
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    sim().ClearRecord();
    Connection client(Port());
    client.Send(Text({.path = "/v1/readers/desk/image"}));
    ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(3000)));
    std::this_thread::sleep_for(milliseconds(300));  // some of the image is on its way
    reset ? client.Reset() : client.Close();
    const auto closed = Clock::now();
    // The reader is free long before the 8.5 s the image would have taken.
    const int parameter = reset ? 5 : 4;
    const Reply beep = Run("beep", {{"parameter", parameter}});
    EXPECT_EQ(beep.status, 200) << beep.body;
    EXPECT_LT(Since(closed), milliseconds(3000));
    EXPECT_EQ(sim().Snapshot().last_beep, parameter);
  }
  const std::vector<std::string> lines = LogLines();
  const auto named = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("client 127.0.0.1:", 0) == 0 &&
           line.find(" went away during 'image' on reader 'desk'; the call was cancelled") != std::string::npos;
  });
  EXPECT_EQ(named, 2) << Log();
}

TEST_F(ServeTest, AClientThatKeepsItsConnectionBetweenRequestsIsNoHangUp) {
  Start();
  Connection client(Port());
  for (int i = 0; i < 3; ++i) {
    client.Send(Text({.path = "/v1/readers/desk/beep", .body = R"({"parameter":9})"}));
    EXPECT_EQ(client.Read().status, 200);
  }
  EXPECT_EQ(sim().Snapshot().beeps, 3u);
}

TEST_F(ServeTest, AClientThatTricklesItsRequestIsCutOff) {
  Start(1, false, [](ServiceOptions& o) { o.limits.request_timeout = milliseconds(300); });
  Connection client(Port());
  client.Send("POST /v1/readers/desk/beep HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto start = Clock::now();
  EXPECT_TRUE(client.ClosedByPeer(milliseconds(5000)));
  EXPECT_LT(Since(start), milliseconds(3000));
  EXPECT_TRUE(Logged("did not arrive whole within 300 ms")) << Log();
}

TEST_F(ServeTest, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  Start(1, false, [](ServiceOptions& o) { o.limits.max_connections = 2; });
  // Two event streams: two requests being served as long as they last.
  Connection first(Port());
  Connection second(Port());
  first.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  second.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(first.WaitFor("events of reader desk", milliseconds(10000)));
  ASSERT_TRUE(second.WaitFor("events of reader desk", milliseconds(10000)));
  Connection third(Port());
  third.Send(Text({.method = "GET", .path = "/v1/readers"}));
  const Reply refused = third.Read(milliseconds(10000));
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.HasHeader("Retry-After: 1")) << refused.head;
  EXPECT_TRUE(Logged("2 requests are being served already (--max-connections)")) << Log();
  first.Close();
  second.Close();
  // Once they are gone, new ones are served again.
  const auto deadline = Clock::now() + milliseconds(3000);
  int status = 0;
  while (status != 200 && Clock::now() < deadline) {
    status = Send({.method = "GET", .path = "/v1/readers"}).status;
    if (status != 200) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ServeTest, AFloodOfConnectionsThatSendNoWholeRequestKeepsNoClientOut) {
  Start(1, false, [](ServiceOptions& o) {
    o.limits.max_connections = 2;
    o.limits.max_waiting = 8;
    o.limits.log_interval = milliseconds(600000);  // what is held back is told at the stop
  });
  // Twice as many connections as may wait, each sending one byte and
  // connecting again as soon as it is cut off.
  std::atomic<bool> flooding{true};
  std::atomic<int> cut{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 16; ++i) {
    flood.emplace_back([&] {
      while (flooding.load()) {
        Connection holder(Port());
        holder.Send("G");
        if (holder.ClosedByPeer(milliseconds(10000))) cut.fetch_add(1);
      }
    });
  }
  const auto deadline = Clock::now() + milliseconds(20000);
  while (cut.load() < 16 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(cut.load(), 16) << "the flood did not get going";
  for (int i = 0; i < 10; ++i) {
    const Reply reply = Send({.method = "GET", .path = "/v1/readers"});
    EXPECT_EQ(reply.status, 200) << i << ": " << reply.head;
  }
  flooding.store(false);
  for (auto& thread : flood) thread.join();
  service_->Stop();

  // A few lines of each kind, and one that counts the rest.
  const std::vector<std::string> lines = LogLines();
  const auto closed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("closed the connection from", 0) == 0;
  });
  EXPECT_LE(closed, 10) << Log();
  EXPECT_TRUE(Logged("more connections that had sent no whole request while too many others waited in the last"))
      << Log();
}

TEST_F(ServeTest, ASecondServiceOnTheSameAddressIsRefused) {
  Start();
  ServiceOptions options;
  options.port = Port();
  options.token = kToken;
  Service second(options);
  try {
    second.Start();
    ADD_FAILURE() << "a second service listens on port " << Port();
  } catch (const tavor::serve::StartError& error) {
    EXPECT_NE(error.message.find("address in use"), std::string::npos) << error.message;
    EXPECT_EQ(error.exit_code, 1);
  }
  EXPECT_EQ(Send({.method = "GET", .path = "/v1/readers"}).status, 200);
}

TEST_F(ServeTest, TwoReadersRunTheirCallsAtOnce) {
  Start(2, true);
  const json whole = {{"first_page", 0}, {"length", 32}};
  const auto start = Clock::now();
  std::thread other([&] { EXPECT_EQ(Run("data/read", whole, "gate").status, 200); });
  EXPECT_EQ(Run("data/read", whole, "desk").status, 200);
  other.join();
  // Eight page reads of two exchanges each: about 0.9 s of line time on
  // each reader; one reader after the other would take 1.8 s.
  EXPECT_LT(Since(start), milliseconds(1500));
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

TEST_F(ServeTest, TheEventStreamCarriesImageProgressAndTagPresence) {
  Start(1, false, [](ServiceOptions& o) { o.poll = milliseconds(50); });
  Connection events(Port());
  events.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(events.WaitFor("event: tag-present\n", milliseconds(3000))) << events.Received();
  EXPECT_NE(events.Received().find("\"rom\":\"A825612C\""), std::string::npos);
  EXPECT_NE(events.Received().find("text/event-stream"), std::string::npos);

  sim().Edit([](DeviceState& s) { s.at88_present = false; });
  EXPECT_TRUE(events.WaitFor("event: tag-removed\n", milliseconds(3000))) << events.Received();
  EXPECT_EQ(Send({.method = "GET", .path = "/v1/readers"}).Json()["readers"][0]["tag"], "absent");

  EXPECT_EQ(Run("image").status, 200);
  EXPECT_TRUE(events.WaitFor("\"done\":2048", milliseconds(3000))) << events.Received();
  EXPECT_NE(events.Received().find("event: progress\ndata: {\"command\":\"image\",\"done\":128"), std::string::npos);

  const std::size_t before = events.Received().size();
  sim().Edit([](DeviceState& s) { s.at88_present = true; });
  EXPECT_TRUE(events.WaitFor("event: tag-present", milliseconds(3000), before)) << events.Received();
}

TEST_F(ServeTest, StopEndsTheEventStreamsAndTheCallsInProgress) {
  Start(1, true);
  Connection events(Port());
  events.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(events.WaitFor("events of reader desk", milliseconds(3000)));
  Connection image(Port());
  image.Send(Text({.path = "/v1/readers/desk/image"}));
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(3000)));
  const auto start = Clock::now();
  service_->Stop();
  EXPECT_LT(Since(start), milliseconds(3000));
  EXPECT_TRUE(events.ClosedByPeer(milliseconds(1000)));
}

TEST_F(ServeTest, StopEndsEveryConnectionAtOnceWhateverItsClientDoes) {
  // Every deadline of the connections is a minute: none of them may be what
  // ends a connection here.
  Start(1, true, [](ServiceOptions& o) {
    o.limits.head_timeout = o.limits.idle_timeout = milliseconds(60000);
    o.limits.request_timeout = o.limits.write_timeout = milliseconds(60000);
  });
  std::vector<std::unique_ptr<Connection>> clients;
  const auto client = [&](const std::string& bytes) -> Connection& {
    clients.push_back(std::make_unique<Connection>(Port()));
    clients.back()->Send(bytes);
    return *clients.back();
  };
  client(Text({.path = "/v1/readers/desk/beep", .body = R"({"param)", .length = "15"}));  // half a body
  client("GET /v1/re");                                                                  // half a head
  client("");                                                                            // nothing yet
  Connection& kept = client(Text({.method = "GET", .path = "/v1/readers"}));
  ASSERT_EQ(kept.Read().status, 200);  // and then nothing more
  Connection& events = client(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(events.WaitFor("events of reader desk", milliseconds(10000)));
  client(Text({.path = "/v1/readers/desk/image"}));
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(10000)));

  const auto start = Clock::now();
  service_->Stop();
  EXPECT_LT(Since(start), milliseconds(5000));
  for (const auto& connection : clients) EXPECT_TRUE(connection->ClosedByPeer(milliseconds(5000)));
}

TEST_F(ServeTest, AReaderThatWentAwayKnowsNoTagAndIsReadyOnlyOnceItAnswers) {
  // The reader's port is a link the test points at one device after another.
  char pattern[] = "/tmp/tavor-serve-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string link = dir + "/reader";
  const auto point = [&](const std::string& target) {
    const std::string next = dir + "/next";
    ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
  };
  auto first = std::make_unique<Simulator>();
  point(first->Path());
  Start(0, false, [&](ServiceOptions& o) {
    o.readers.push_back({"desk", link, std::nullopt});
    o.poll = milliseconds(50);
  });
  const auto state = [&] { return Send({.method = "GET", .path = "/v1/readers"}).Json()["readers"][0]; };
  Connection events(Port());
  events.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(events.WaitFor("event: tag-present\n", milliseconds(10000))) << events.Received();

  // The device goes: no tag is known any more, and a new listener hears of none.
  first->HangUp();
  ASSERT_TRUE(events.WaitFor("event: reader-gone\n", milliseconds(10000))) << events.Received();
  EXPECT_EQ(state()["state"], "gone");
  EXPECT_EQ(state()["tag"], "unknown");
  Connection late(Port());
  late.Send(Text({.method = "GET", .path = "/v1/readers/desk/events"}));
  ASSERT_TRUE(late.WaitFor("events of reader desk\n\n", milliseconds(10000)));
  EXPECT_EQ(late.Received().find("tag-present"), std::string::npos) << late.Received();

  // Its path opens again, on a terminal that nothing answers: still gone.
  const int silent = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(grantpt(silent), 0);
  ASSERT_EQ(unlockpt(silent), 0);
  point(ptsname(silent));
  pollfd entry{silent, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the service did not open the new terminal";
  EXPECT_EQ(state()["state"], "gone");

  // A device that answers: ready again, and the tag is seen again.
  auto second = std::make_unique<Simulator>();
  point(second->Path());
  close(silent);  // the silent one goes away too
  const std::size_t before = events.Received().size();
  EXPECT_TRUE(events.WaitFor("event: tag-present\n", milliseconds(20000), before)) << events.Received();
  EXPECT_EQ(state()["state"], "ready");
  EXPECT_TRUE(Logged("reader desk: it answers again")) << Log();
  service_->Stop();
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The machine's ports, and a reader found with "auto"
// ---------------------------------------------------------------------------

tavor32_port_info ListedPort(const std::string& name, std::int32_t kind, std::uint32_t flags = 0) {
  tavor32_port_info port{};
  std::snprintf(port.name, sizeof port.name, "%s", name.c_str());
  std::snprintf(port.device, sizeof port.device, "%s", name.c_str());
  port.kind = kind;
  port.flags = flags;
  return port;
}

// A machine's list of ports: the test's own, counting the times it is asked.
struct Machine {
  std::vector<tavor32_port_info> ports;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  tavor::ports::Lister Lister() const {
    return [ports = ports, asked = asked] {
      ++*asked;
      return tavor::ports::Listing{TAVOR32_OK, ports};
    };
  }
};

const std::vector<std::uint8_t> kVersionQuery{0x53, 0x01, 0x0A, 0x0A};

TEST_F(ServeTest, ListsTheMachinesPortsWithTheTokenAndProbesNone) {
  SilentPty adapter;
  Machine machine;
  tavor32_port_info usb = ListedPort("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0", TAVOR32_PORT_USB);
  std::snprintf(usb.device, sizeof usb.device, "%s", adapter.Path().c_str());
  std::snprintf(usb.description, sizeof usb.description, "FT232R USB UART");
  std::snprintf(usb.manufacturer, sizeof usb.manufacturer, "FTDI");
  std::snprintf(usb.product, sizeof usb.product, "FT232R USB UART");
  std::snprintf(usb.serial_number, sizeof usb.serial_number, "A9XYZ123");
  std::snprintf(usb.location, sizeof usb.location, "1-1.2");
  std::snprintf(usb.driver, sizeof usb.driver, "ftdi_sio");
  usb.vendor_id = 0x0403;
  usb.product_id = 0x6001;
  machine.ports = {usb, ListedPort("/dev/ttyS0", TAVOR32_PORT_PLATFORM, TAVOR32_PORT_CONSOLE)};
  Start(1, false, [&](ServiceOptions& o) { o.list_ports = machine.Lister(); });

  const Reply refused = Send({.method = "GET", .path = "/v1/ports", .token = false});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(*machine.asked, 0) << "listed for a request without the token";

  const Reply listed = Send({.method = "GET", .path = "/v1/ports"});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(listed.HasHeader("X-Content-Type-Options: nosniff")) << listed.head;
  EXPECT_EQ(listed.Json(), json::parse(R"({"ok":true,"ports":[
      {"name":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0","device":")" + adapter.Path() +
                                        R"(","description":"FT232R USB UART","manufacturer":"FTDI",
       "product":"FT232R USB UART","serial_number":"A9XYZ123","location":"1-1.2","driver":"ftdi_sio",
       "vendor_id":"0403","product_id":"6001","kind":"usb","console":false},
      {"name":"/dev/ttyS0","device":"/dev/ttyS0","description":"","manufacturer":"","product":"",
       "serial_number":"","location":"","driver":"","vendor_id":"0000","product_id":"0000","kind":"platform",
       "console":true}]})"));
  EXPECT_EQ(*machine.asked, 1);
  EXPECT_TRUE(adapter.Received().empty()) << "the list probed a port";
  EXPECT_EQ(Send({.method = "POST", .path = "/v1/ports"}).status, 404);
}

TEST_F(ServeTest, AReaderNamedAutoIsTheOneAProbeFinds) {
  SilentPty silent;
  SilentPty console;
  Machine machine;
  Start(2, false, [&](ServiceOptions& o) {
    // gate's port is named, and held before the probe: the reader found is desk's.
    o.readers[0].port = tavor::ports::kAutoPort;
    machine.ports = {ListedPort(console.Path(), TAVOR32_PORT_PLATFORM, TAVOR32_PORT_CONSOLE),
                     ListedPort(silent.Path(), TAVOR32_PORT_USB), ListedPort(o.readers[1].port, TAVOR32_PORT_USB),
                     ListedPort(sims_[0]->Path(), TAVOR32_PORT_USB)};
    o.list_ports = machine.Lister();
  });
  EXPECT_TRUE(Logged("reader desk: found on " + sim(0).Path())) << Log();
  EXPECT_EQ(Run("beep", {{"parameter", 7}}).status, 200);
  EXPECT_EQ(Run("beep", {{"parameter", 9}}, "gate").status, 200);
  EXPECT_EQ(sim(0).Snapshot().last_beep, 7);
  EXPECT_EQ(sim(1).Snapshot().last_beep, 9);
  EXPECT_EQ(silent.Received(), kVersionQuery);
  EXPECT_TRUE(console.Received().empty()) << "the console was probed";
  // The reader named gate heard its own beep alone.
  ASSERT_EQ(sim(1).Requests().size(), 1u);
}

TEST(ServeAutoTest, NoReaderOrSeveralStopTheStartAndSayWhy) {
  SilentPty silent;
  Simulator first;
  Simulator second;
  struct Case {
    std::vector<std::string> usb;  // the USB ports the machine has
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, "reader desk=auto: no reader found: no USB serial port is plugged in"},
      {{silent.Path()},
       "reader desk=auto: no reader found on the USB serial ports (" + silent.Path() +
           ": no reader: nothing answered within 0.3 s)\n  name the reader's port with --reader desk=PORT"},
      {{first.Path(), second.Path()}, "reader desk=auto: 2 readers found (" + first.Path() + ", " + second.Path() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Machine machine;
    for (const std::string& port : c.usb) machine.ports.push_back(ListedPort(port, TAVOR32_PORT_USB));
    ServiceOptions options;
    options.port = 0;
    options.readers = {{"desk", tavor::ports::kAutoPort, std::nullopt}};
    options.list_ports = machine.Lister();
    Service service(options);
    try {
      service.Open();
      ADD_FAILURE() << "the start went on";
    } catch (const tavor::serve::StartError& error) {
      EXPECT_EQ(error.exit_code, 3);
      EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
    }
  }
  ServiceOptions two;
  two.readers = {{"desk", tavor::ports::kAutoPort, std::nullopt}, {"gate", tavor::ports::kAutoPort, std::nullopt}};
  try {
    Service service(two);
    ADD_FAILURE() << "two readers took 'auto'";
  } catch (const tavor::serve::StartError& error) {
    EXPECT_EQ(error.exit_code, 2);
    EXPECT_NE(error.message.find("only one reader can be found with 'auto'"), std::string::npos) << error.message;
  }
}

// The service's own lock on a reader serves its waiters in the order they
// came: three threads taking it back to back for a second each wait for the
// turns queued ahead (one of each other thread; one more of each for a
// thread slow on its way in), however quickly the others come back.
TEST(ReaderTurnsTest, ThreadsTakeTheReaderInTheOrderTheyCome) {
  constexpr int kThreads = 3;
  tavor::serve::TurnMutex reader;
  std::mutex count_mutex;
  int finished = 0;
  int most_overtaken = 0;
  std::vector<int> turns(kThreads, 0);
  const auto stop_at = Clock::now() + milliseconds(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (Clock::now() < stop_at) {
        int before = 0;
        {
          std::lock_guard lock(count_mutex);
          before = finished;
        }
        {
          std::lock_guard held(reader);
          std::this_thread::sleep_for(milliseconds(2));  // a call on the reader
        }
        std::lock_guard lock(count_mutex);
        most_overtaken = std::max(most_overtaken, finished - before);
        ++finished;
        ++turns[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const int taken : turns) EXPECT_GT(taken, 0);
  EXPECT_LE(most_overtaken, 2 * (kThreads - 1));
  // Free again: the presence poll's try_lock gets it, and a holder keeps it.
  ASSERT_TRUE(reader.try_lock());
  EXPECT_FALSE(reader.try_lock());
  reader.unlock();
}

// ---------------------------------------------------------------------------
// The token's file
// ---------------------------------------------------------------------------

class TokenFileTest : public TempDirTest {};

TEST_F(TokenFileTest, IsMadeOnceInAPrivateFileAndReadAfterwards) {
  const std::string path = dir_ + "/config/tavor32/serve-token";
  bool created = false;
  const std::string token = tavor::serve::LoadOrCreateToken(path, created);
  EXPECT_TRUE(created);
  EXPECT_EQ(token.size(), 64u);
  struct stat about {};
  ASSERT_EQ(stat(path.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/config/tavor32").c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0077, 0u);
  EXPECT_EQ(tavor::serve::LoadOrCreateToken(path, created), token);
  EXPECT_FALSE(created);
  const std::string other = tavor::serve::LoadOrCreateToken(dir_ + "/other", created);
  EXPECT_NE(other, token);
}

TEST_F(TokenFileTest, AFileOthersMayReadOrALinkIsRefused) {
  const std::string path = dir_ + "/token";
  std::ofstream(path) << "0123456789abcdef0123\n";
  bool created = false;
  chmod(path.c_str(), 0644);
  EXPECT_THROW(tavor::serve::LoadOrCreateToken(path, created), tavor::serve::TokenError);
  chmod(path.c_str(), 0600);
  EXPECT_EQ(tavor::serve::LoadOrCreateToken(path, created), "0123456789abcdef0123");
  ASSERT_EQ(symlink(path.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_THROW(tavor::serve::LoadOrCreateToken(dir_ + "/link", created), tavor::serve::TokenError);
  std::ofstream(dir_ + "/short") << "abc\n";
  chmod((dir_ + "/short").c_str(), 0600);
  EXPECT_THROW(tavor::serve::LoadOrCreateToken(dir_ + "/short", created), tavor::serve::TokenError);
}

TEST_F(TokenFileTest, WhatIsNoPrivateFileInAPrivateDirectoryIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/shared").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/real/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/linked").c_str()), 0);
  struct Case {
    std::string path;
    std::string says;
  };
  const std::vector<Case> cases = {
      {dir_ + "/fifo", "is not a regular file"},
      {dir_ + "/shared/token", "may be written by others"},
      {dir_ + "/linked/token", "symbolic link " + dir_ + "/linked"},
      {dir_ + "/linked/sub/token", "symbolic link " + dir_ + "/linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = std::async(std::launch::async, [&] {
      bool created = false;
      try {
        tavor::serve::LoadOrCreateToken(c.path, created);
      } catch (const tavor::serve::TokenError& error) {
        return error.message;
      }
      return std::string("used");
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader of a FIFO waits for a writer: be one, so that the test ends.
      const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "still waiting after 10 s";
      outcome.wait();
      if (writer >= 0) close(writer);
      continue;
    }
    const std::string message = outcome.get();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/shared/token"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/real/token"));
}

TEST(SameTokenTest, MatchesOnlyTheWholeToken) {
  using tavor::serve::SameToken;
  EXPECT_TRUE(SameToken("abcdef0123456789", "abcdef0123456789"));
  EXPECT_FALSE(SameToken("abcdef012345678", "abcdef0123456789"));
  EXPECT_FALSE(SameToken("abcdef01234567890", "abcdef0123456789"));
  EXPECT_FALSE(SameToken("abcdef0123456788", "abcdef0123456789"));
  EXPECT_FALSE(SameToken("", "abcdef0123456789"));
  EXPECT_FALSE(SameToken("", ""));
  // A prefix repeated to the expected length is no match either.
  EXPECT_FALSE(SameToken("abcdabcdabcdabcd", "abcd"));
}

}  // namespace
