// SPDX-License-Identifier: Apache-2.0
// tavor-serve's service: the readers named at start behind a local HTTP API
// (JSON in and out, hex for bytes), with an event stream per reader and the
// page that drives them. Every request is checked before it reaches a
// reader: the Host it names, the Origin a browser sends, the token, the
// body's size, shape and depth; each refusal is logged with its reason.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "connection.h"
#include "hangup.h"
#include "ports.h"
#include "readers.h"

namespace tavor::serve {

struct ServiceOptions {
  std::vector<ReaderConfig> readers;
  std::string address = "127.0.0.1";       // where to listen
  int port = 8217;                         // 0: any free port (Port() tells which)
  std::vector<std::string> allow_origins;  // browser origins allowed besides the page's own, exact
  std::vector<std::string> allow_hosts;    // further Host values for this machine: NAME (at our port) or NAME:PORT
  std::string token;                       // every /v1 request must carry it as a Bearer token
  std::chrono::milliseconds poll{0};       // presence poll interval; 0: none
  std::string poll_command = "rom";        // the command the poll runs
  ConnectionLimits limits;
  std::size_t max_body = 16 * 1024;
  std::function<void(const std::string&)> log;  // one line per refusal and per event worth telling
  // The machine's serial ports, for GET /v1/ports and a reader named with
  // port "auto" (ports::kAutoPort): the library's list; a test's own.
  ports::Lister list_ports = ports::ListMachinePorts;
};

// The service could not start; `exit_code` follows tavor's classes.
struct StartError {
  std::string message;
  int exit_code;
};

// An origin as --allow-origin takes it: "scheme://host[:port]", lower case,
// no path. Throws StartError for anything else ("null" included).
std::string CheckOrigin(const std::string& origin);
// A Host value as --allow-host takes it: "name" or "name:port", lower case.
// Throws StartError for anything else.
std::string CheckHost(const std::string& host);

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Open, then Serve. Throws StartError.
  void Start();
  // Opens every reader and binds the address: everything that can stop a
  // start, and nothing served yet. Throws StartError.
  void Open();
  // Serves with `token` (the options' when empty) on threads of its own.
  void Serve(std::string token = "");
  // Ends the event streams, cancels the calls in progress and stops
  // serving, whatever the clients do; returns when every handler is done.
  void Stop();
  int Port() const { return port_; }

 private:
  struct Context;
  void Install();
  bool Admit(const httplib::Request& request, httplib::Response& response);
  // Answers `refusal` if there is one: true then.
  bool Refused(const httplib::Request& request, httplib::Response& response, const std::optional<Refusal>& refusal);
  bool CheckFraming(const httplib::Request& request, httplib::Response& response);
  void ReadCommand(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& read);
  void Refuse(const httplib::Request& request, httplib::Response& response, int status, const std::string& reason);
  void ListReaders(const httplib::Request& request, httplib::Response& response);
  void ListCommands(const httplib::Request& request, httplib::Response& response);
  void ListPorts(const httplib::Request& request, httplib::Response& response);
  // Opens a reader's port, or throws the StartError that says why not.
  void OpenReader(const std::string& name, ReaderSlot& slot);
  // The port of the one reader a probe finds, for the reader named with
  // port "auto"; throws the StartError that says why there is none.
  std::string FindAutoPort(const std::string& name) const;
  void RunCommand(const httplib::Request& request, httplib::Response& response, const std::string& body);
  void StreamEvents(const httplib::Request& request, httplib::Response& response);
  void ServePage(const httplib::Request& request, httplib::Response& response);
  ReaderSlot* FindReader(const std::string& name);
  void Log(const std::string& line) const;

  ServiceOptions options_;
  GuardedServer server_;
  HangupWatcher watcher_;
  std::map<std::string, std::unique_ptr<ReaderSlot>, std::less<>> readers_;
  int port_ = 0;
  const commands::Command* probe_ = nullptr;  // the presence poll's, when it runs
  bool stopped_ = false;
};

}  // namespace tavor::serve
