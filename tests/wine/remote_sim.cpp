// SPDX-License-Identifier: Apache-2.0
#include "remote_sim.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace tavor32::wine {

namespace {

// Gives orders to a simulator over one loopback TCP connection, as lines of text. The public
// methods build a request line and pass it to Call, which sends it and takes one reply line
// through ReadLine. A failure is recorded in the running test and comes back as an empty string,
// which callers turn into their own empty value. The socket and the buffer of unread bytes are
// shared by all calls without a lock, so one exchange must end before the next begins.
const char* ControlVariable(int com) { return com == 2 ? "TAVOR32_SIM_CONTROL_COM2" : "TAVOR32_SIM_CONTROL"; }

// The control port: a plain decimal number from the environment.
bool ControlPort(const char* variable, unsigned short* port) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // strtoul stops at the first character it cannot use, so "4000x" is refused here, as are 0 and
  // numbers too big for a port.
  if (*end != '\0' || value == 0 || value > 65535) return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

// Two lowercase digits per byte, so 0x0B gives "0b". Empty input gives "-", which keeps the field
// present in a request split at spaces.
std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex.empty() ? "-" : hex;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  if (hex == "-") return bytes;
  // Testing i + 1 keeps an empty string from wrapping round and leaves a lone last digit unread:
  // "a1b" gives just 0xa1.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// On failure socket_ stays INVALID_SOCKET, and each later Call then records a failure of its own.
// Winsock must already be started in the process.
RemoteSim::RemoteSim(int com) : socket_(INVALID_SOCKET) {
  unsigned short port = 0;
  if (!ControlPort(ControlVariable(com), &port)) {
    ADD_FAILURE() << ControlVariable(com) << " is not set: run the suite through run-wine-test";
    return;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is read before closesocket, which could replace it.
    ADD_FAILURE() << "cannot reach the simulator on port " << port << " (error " << WSAGetLastError() << ")";
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  socket_ = s;
}

RemoteSim::~RemoteSim() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

// Blocks until a whole line is there; false means the connection closed or failed. One recv may
// bring part of a line or several, so what follows the newline stays in buffered_ for the next
// call.
bool RemoteSim::ReadLine(std::string* line) {
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const int n = recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string RemoteSim::Call(const std::string& request) {
  if (socket_ == INVALID_SOCKET) {
    ADD_FAILURE() << "no simulator for: " << request;
    return "";
  }
  const std::string line = request + "\n";
  std::size_t sent = 0;
  // send may take only part of the line, so the rest is offered again.
  while (sent < line.size()) {
    const int n = send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) {
      ADD_FAILURE() << "lost the simulator sending: " << request;
      return "";
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  if (!ReadLine(&reply)) {
    ADD_FAILURE() << "lost the simulator awaiting the reply to: " << request;
    return "";
  }
  if (reply == "ok") return "";
  // "ok 2400" gives "2400"; anything without the space after "ok" counts as a refusal.
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  ADD_FAILURE() << "simulator refused \"" << request << "\": " << reply;
  return "";
}

void RemoteSim::New(bool pacing, std::chrono::microseconds processing_delay) {
  std::ostringstream request;
  request << "new " << (pacing ? 1 : 0) << ' ' << processing_delay.count();
  Call(request.str());
}

std::string RemoteSim::Listen() {
  const std::string port = Call("listen 1 2000");
  return port.empty() ? "" : "rfc2217://127.0.0.1:" + port;
}

// The fault kind travels as its enum number and the command in decimal: 0x0B is sent as 11.
void RemoteSim::Script(int command, int occurrence, sim::FaultKind kind, int value, const Bytes& bytes) {
  std::ostringstream request;
  request << "script " << command << ' ' << occurrence << ' ' << static_cast<int>(kind) << ' ' << value << ' '
          << ToHex(bytes);
  Call(request.str());
}

std::vector<RemoteRequest> RemoteSim::Requests() {
  std::vector<RemoteRequest> requests;
  const std::string count_text = Call("requests");
  if (count_text.empty()) return requests;
  const unsigned long count = std::stoul(count_text);
  // The reply's count is followed by that many lines. All must be read here, or the next Call
  // would take one for its reply.
  for (unsigned long i = 0; i < count; ++i) {
    std::string line;
    if (!ReadLine(&line)) {
      ADD_FAILURE() << "lost the simulator reading request " << i;
      break;
    }
    std::istringstream in(line);
    RemoteRequest request;
    std::string hex;
    in >> request.baud >> hex;
    request.bytes = FromHex(hex);
    requests.push_back(request);
  }
  return requests;
}

void RemoteSim::ClearRecord() { Call("clear-record"); }

bool RemoteSim::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  // The simulator does the waiting, and a failed call gives false, as "" is not "1".
  return Call("wait " + std::to_string(count) + " " + std::to_string(timeout.count())) == "1";
}

std::uint32_t RemoteSim::Baud() {
  const std::string baud = Call("baud");
  return baud.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(baud));
}

void RemoteSim::HangUp() { Call("hang-up"); }

void RemoteSim::Hold(bool hold) { Call(hold ? "hold 1" : "hold 0"); }

std::string RemoteSim::StartSer2net(std::uint32_t baud) {
  std::istringstream ports(Call("ser2net " + std::to_string(baud)));
  unsigned rfc = 0;
  // An empty reply fails the extraction, so it ends here like a port of 0.
  if (!(ports >> rfc) || rfc == 0) return "";
  return "rfc2217://127.0.0.1:" + std::to_string(rfc);
}

void RemoteSim::KillSer2net() { Call("ser2net-kill"); }

void RemoteSim::Set(const std::string& field_and_value) { Call("set " + field_and_value); }

std::string RemoteSim::Get(const std::string& field) { return Call("get " + field); }

}  // namespace tavor32::wine
