// SPDX-License-Identifier: Apache-2.0
// Whether a request may reach tavor-serve's readers, checked before it is
// routed, one step each:
//   - the Host it names is this service's address (a page of another site
//     that has its own name resolve to 127.0.0.1 sends that name: DNS
//     rebinding);
//   - a browser's Origin is the service's own page or one allowed at start,
//     and a preflight asks only for what the API takes;
//   - every /v1 request carries the token.
// Each step gives a refusal (the HTTP status, the reason for the log and the
// answer, the headers it goes with) or none; the service runs them in order
// and answers the first refusal (service.cpp).
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavor::serve {

struct Refusal {
  int status;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers{};
};

class Admission {
 public:
  // The rules for `request`: further Host values for this machine (NAME, at
  // the service's port, or NAME:PORT) and further browser origins, exact.
  Admission(const httplib::Request& request, const std::vector<std::string>& allow_hosts,
            const std::vector<std::string>& allow_origins);

  std::optional<Refusal> CheckHost() const;
  std::optional<Refusal> CheckOrigin() const;
  // A preflight (OPTIONS from a browser): the refusal, or none with its
  // answer's headers put in `response`.
  std::optional<Refusal> AnswerPreflight(httplib::Response& response) const;
  // An allowed page of another origin may read every answer, refusals of its
  // token included.
  void AllowOrigin(httplib::Response& response) const;
  // Whether the request is for the API, which the token guards (the page is
  // not: it holds no secrets).
  bool ForApi() const;
  static std::optional<Refusal> CheckToken(const httplib::Request& request, const std::string& token);

 private:
  const httplib::Request& request_;
  const std::vector<std::string>& allow_origins_;
  std::vector<std::string> hosts_;  // the Host values that name this service
  bool has_origin_;
  std::string origin_;
  bool foreign_;  // the Origin is not the service's own page
};

// Text a client chose, cut short and with every byte that is not printable
// ASCII escaped (\xNN), fit for one line of the log.
std::string Printable(std::string_view text);
// The same, not cut short.
std::string Escaped(std::string_view text);
std::string Lower(std::string text);
// "host:port", or "[v6]:port".
std::string HostPort(const std::string& host, int port);

}  // namespace tavor::serve
