// SPDX-License-Identifier: Apache-2.0
#include "admission.h"

#include <algorithm>
#include <cctype>

#include "token.h"

namespace tavor::serve {

namespace {

// Compares the client's Host, Origin and Authorization headers with the address the connection
// came in on, the names allowed at start and the token. The constructor works out the accepted
// Host values and whether the Origin is foreign; the const checks only read these. The request and
// the allowed origins are held by reference, so both must outlive the Admission. AnswerPreflight
// and AllowOrigin echo the Origin without looking it up, so CheckOrigin has to pass first.
constexpr std::size_t kMaxLoggedText = 120;
constexpr int kPreflightMaxAge = 600;
constexpr std::string_view kBearer = "bearer ";

bool IsLoopback(const std::string& address) { return address == "::1" || address.rfind("127.", 0) == 0; }

// The address a connection arrived on, without the IPv4-mapped prefix of a
// dual-stack socket.
std::string LocalAddress(const httplib::Request& request) {
  std::string address = request.local_addr;
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address.erase(0, 7);
  return address;
}

// "name:port" or "[::1]:port", as against "name" or "[::1]".
bool HasPort(const std::string& host) {
  // In a bracketed address the search starts at the "]", so the colons of "[::1]" do not count as
  // a port separator.
  return host.find(':', host.front() == '[' ? host.find(']') : 0) != std::string::npos;
}

// A refusal of the token, with the challenge it goes with.
Refusal TokenRefusal(const std::string& reason, const char* challenge) {
  return Refusal{401, reason, {{"WWW-Authenticate", challenge}}};
}

}  // namespace

// Every byte that is not printable ASCII (a line feed, an escape, a NUL, any
// byte of UTF-8) as \xNN. A client can put such bytes in every field it
// sends; they reach the log only so.
std::string Escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which would break both the range test and the digit lookup;
    // byte 0xE9 comes out as \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= ' ' && byte <= '~') {
      out += c;
    } else {
      out += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    }
  }
  return out;
}

std::string Printable(std::string_view text) {
  // The cut comes before the escaping, so no \xNN is split; 120 input bytes can grow to 480
  // characters, plus the dots.
  std::string out = Escaped(text.substr(0, kMaxLoggedText));
  if (text.size() > kMaxLoggedText) out += "...";
  return out;
}

std::string Lower(std::string text) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Admission::Admission(const httplib::Request& request, const std::vector<std::string>& allow_hosts,
                     const std::vector<std::string>& allow_origins)
    : request_(request),
      allow_origins_(allow_origins),
      has_origin_(request.has_header("Origin")),
      origin_(request.get_header_value("Origin")) {
  const std::string local = LocalAddress(request);
  hosts_.push_back(Lower(HostPort(local, request.local_port)));
  // "localhost" is accepted only on a connection that arrived on a loopback address.
  if (IsLoopback(local)) hosts_.push_back("localhost:" + std::to_string(request.local_port));
  for (const std::string& name : allow_hosts) hosts_.push_back(HasPort(name) ? name : HostPort(name, request.local_port));
  const bool own =
      std::any_of(hosts_.begin(), hosts_.end(), [&](const std::string& host) { return origin_ == "http://" + host; });
  foreign_ = has_origin_ && !own;
}

std::optional<Refusal> Admission::CheckHost() const {
  const std::string host = Lower(request_.get_header_value("Host"));
  if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return std::nullopt;
  return Refusal{421, host.empty() ? "no Host header" : "Host '" + Printable(host) + "' is not this service's address"};
}

std::optional<Refusal> Admission::CheckOrigin() const {
  if (!foreign_ || std::find(allow_origins_.begin(), allow_origins_.end(), origin_) != allow_origins_.end()) {
    return std::nullopt;
  }
  return Refusal{403, "origin '" + Printable(origin_) + "' is not allowed (see --allow-origin)"};
}

std::optional<Refusal> Admission::AnswerPreflight(httplib::Response& response) const {
  if (!has_origin_) return Refusal{405, "OPTIONS without an Origin: preflights come from browsers"};
  const std::string method = request_.get_header_value("Access-Control-Request-Method");
  if (method != "GET" && method != "POST") return Refusal{403, "preflight for method '" + Printable(method) + "'"};
  std::string asked = Lower(request_.get_header_value("Access-Control-Request-Headers"));
  asked.erase(std::remove(asked.begin(), asked.end(), ' '), asked.end());
  // For "authorization,content-type" (26 characters) the names end at 13 and 26; start then
  // becomes 27 and the loop stops. An absent header gives no rounds, and empty names between
  // commas are skipped.
  for (std::size_t start = 0; start < asked.size();) {
    const std::size_t end = std::min(asked.find(',', start), asked.size());
    const std::string name = asked.substr(start, end - start);
    if (!name.empty() && name != "authorization" && name != "content-type") {
      return Refusal{403, "preflight for header '" + Printable(name) + "'"};
    }
    start = end + 1;
  }
  // Nothing is written to the response until every check has passed, so a refusal leaves it
  // untouched.
  response.status = 204;
  response.set_header("Access-Control-Allow-Origin", origin_);
  // The answer names one origin, so a cache must not reuse it for another.
  response.set_header("Vary", "Origin");
  response.set_header("Access-Control-Allow-Methods", "GET, POST");
  response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
  response.set_header("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
  return std::nullopt;
}

void Admission::AllowOrigin(httplib::Response& response) const {
  if (!foreign_) return;
  response.set_header("Access-Control-Allow-Origin", origin_);
  response.set_header("Vary", "Origin");
}

// The slash in the prefix keeps a path such as "/v10" from counting as the API.
bool Admission::ForApi() const { return request_.path.rfind("/v1/", 0) == 0 || request_.path == "/v1"; }

std::optional<Refusal> Admission::CheckToken(const httplib::Request& request, const std::string& token) {
  const std::string authorization = request.get_header_value("Authorization");
  if (authorization.empty()) return TokenRefusal("no Authorization header", "Bearer realm=\"tavor-serve\"");
  // kBearer includes its space, so "Bearer " with nothing after it is refused here too. Only the
  // scheme is compared without regard to case; the token keeps its own.
  if (authorization.size() <= kBearer.size() || Lower(authorization.substr(0, kBearer.size())) != kBearer) {
    return TokenRefusal("the Authorization header is not a Bearer token", "Bearer realm=\"tavor-serve\"");
  }
  if (!SameToken(std::string_view(authorization).substr(kBearer.size()), token)) {
    return TokenRefusal("wrong token", "Bearer realm=\"tavor-serve\", error=\"invalid_token\"");
  }
  return std::nullopt;
}

}  // namespace tavor::serve
