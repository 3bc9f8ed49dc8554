// SPDX-License-Identifier: Apache-2.0
#include "service.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "admission.h"
#include "json_arguments.h"
#include "output.h"
#include "www.h"

namespace tavor::serve {

using commands::Command;
using commands::Family;
using commands::Operation;
using commands::UsageError;
using httplib::Request;
using httplib::Response;
using nlohmann::json;

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr auto kEventWait = std::chrono::milliseconds(250);
const std::regex kReaderName("[A-Za-z0-9_-]{1,32}");

std::string FamilyName(Family family) {
  switch (family) {
    case Family::kFrame:
      return "tag";
    case Family::kMag:
      return "mag";
    case Family::kNone:
      break;
  }
  return "none";
}

// What HTTP says about a result of the library: the call ran and the reader
// answered (yes or no), or it could not be done.
int HttpStatus(std::int16_t status) {
  if (DeviceAnswered(status)) return 200;
  switch (status) {
    case TAVOR32_ERR_RANGE:
      return 400;
    case TAVOR32_ERR_GONE:
    case TAVOR32_ERR_NOT_OPEN:
    case TAVOR32_ERR_OPEN:
      return 409;
    case TAVOR32_ERR_COMM:
      return 502;
    case TAVOR32_ERR_CANCELLED:
      return 503;
    case TAVOR32_ERR_NO_REPLY:
    case TAVOR32_ERR_NO_ANSWER:
      return 504;
    default:
      return 500;
  }
}

void SendJson(Response& response, int status, const json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  // A text that came from a client may hold bytes that are not UTF-8: they
  // go out as U+FFFD rather than failing the answer.
  response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Whether a body of `type` is JSON as the service reads it: application/json,
// in UTF-8 (the default) if a charset is given. The reason when not.
std::optional<std::string> NotJson(const std::string& given) {
  const std::string type = Lower(given);
  const std::size_t semicolon = type.find(';');
  std::string base = type.substr(0, semicolon);
  base.erase(std::remove(base.begin(), base.end(), ' '), base.end());
  if (base != "application/json") return "the body must be application/json";
  for (std::size_t at = semicolon; at != std::string::npos;) {
    const std::size_t next = type.find(';', at + 1);
    std::string parameter = type.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    parameter.erase(std::remove(parameter.begin(), parameter.end(), ' '), parameter.end());
    parameter.erase(std::remove(parameter.begin(), parameter.end(), '"'), parameter.end());
    if (parameter.rfind("charset=", 0) == 0 && parameter != "charset=utf-8") {
      return "the body must be JSON in UTF-8, not " + parameter;
    }
    at = next;
  }
  return std::nullopt;
}

// JSON in UTF-16 or UTF-32 has a byte order mark or NUL bytes; in UTF-8, a
// NUL can only be escaped.
bool LooksLikeWideText(std::string_view body) {
  return body.find('\0') != std::string_view::npos || body.rfind("\xFE\xFF", 0) == 0 ||
         body.rfind("\xFF\xFE", 0) == 0;
}

std::optional<std::uint64_t> DeclaredLength(const Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  const std::string text = request.get_header_value("Content-Length");
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// The arguments a command asks for, in order, found by running its checks
// on a source that records each key: values that pass the checks are given
// until the last argument, whose check may fail once its key is known.
json ArgumentsOf(const Command& command) {
  class Recorder : public commands::ArgumentSource {
   public:
    std::optional<std::string> Value(std::string_view key) override {
      keys.push_back({{"key", std::string(key)}, {"kind", "number"}});
      return "1";
    }
    std::optional<std::string> Hex(std::string_view key, bool secret) override {
      keys.push_back({{"key", std::string(key)}, {"kind", key == "text" ? "text" : "hex"}, {"secret", secret}});
      return "00";
    }
    bool Switch(std::string_view key) override {
      keys.push_back({{"key", std::string(key)}, {"kind", "hex"}, {"instead_of_next", true}});
      return false;
    }
    void End() override {}
    json keys = json::array();
  } recorder;
  try {
    command.parse(recorder);
  } catch (const UsageError&) {
  }
  return recorder.keys;
}

std::string EventText(const Event& event) { return "event: " + event.name + "\ndata: " + event.data + "\n\n"; }

}  // namespace

std::string CheckOrigin(const std::string& given) {
  static const std::regex kOrigin(R"((https?)://([a-z0-9.-]+|\[[0-9a-f:.]+\])(:[0-9]{1,5})?)");
  const std::string origin = Lower(given);
  if (!std::regex_match(origin, kOrigin)) {
    throw StartError{"--allow-origin wants an origin such as https://desk.example:8443 (scheme, host, optional "
                     "port; no path, no 'null'), not '" + given + "'",
                     2};
  }
  return origin;
}

std::string CheckHost(const std::string& given) {
  static const std::regex kHost(R"(([a-z0-9.-]+|\[[0-9a-f:.]+\])(:[0-9]{1,5})?)");
  const std::string host = Lower(given);
  if (!std::regex_match(host, kHost)) {
    throw StartError{"--allow-host wants a name as the Host header gives it, with or without a port "
                     "(reader.example, reader.example:8443, [::1]), not '" + given + "'",
                     2};
  }
  return host;
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)), server_(options_.limits, [this](const std::string& line) { Log(line); }) {
  for (auto& origin : options_.allow_origins) origin = CheckOrigin(origin);
  for (auto& host : options_.allow_hosts) host = CheckHost(host);
  const auto automatic = std::count_if(options_.readers.begin(), options_.readers.end(),
                                       [](const ReaderConfig& config) { return config.port == ports::kAutoPort; });
  if (automatic > 1) {
    throw StartError{"only one reader can be found with 'auto': name the port of each other with NAME=PORT", 2};
  }
  for (const ReaderConfig& config : options_.readers) {
    if (!std::regex_match(config.name, kReaderName)) {
      throw StartError{"reader name '" + config.name + "': use 1 to 32 letters, digits, '-' or '_'", 2};
    }
    if (readers_.contains(config.name)) throw StartError{"reader name '" + config.name + "' is given twice", 2};
    readers_.emplace(config.name, std::make_unique<ReaderSlot>(config, [this](const std::string& l) { Log(l); }));
  }
  Install();
}

Service::~Service() { Stop(); }

void Service::Log(const std::string& line) const {
  if (options_.log) options_.log(Escaped(line));
}

ReaderSlot* Service::FindReader(const std::string& name) {
  const auto found = readers_.find(name);
  return found == readers_.end() ? nullptr : found->second.get();
}

void Service::Refuse(const Request& request, Response& response, int status, const std::string& reason) {
  std::string peer = GuardedServer::CurrentPeer();
  if (peer.empty()) peer = HostPort(request.remote_addr, request.remote_port);
  Log("refused " + Printable(request.method) + " " + Printable(request.path) + " from " + peer + ": " + reason);
  SendJson(response, status, json{{"ok", false}, {"error", reason}});
  // A body not read yet would be taken for the next request.
  GuardedServer::CloseAfterResponse(response);
}

// The checks every request passes before it is routed, in this order: the
// Host, the Origin, the body's framing, a preflight answered for the origins
// allowed alone, the token (admission.h). True: route the request.
bool Service::Admit(const Request& request, Response& response) {
  const Admission admission(request, options_.allow_hosts, options_.allow_origins);
  if (Refused(request, response, admission.CheckHost())) return false;
  if (Refused(request, response, admission.CheckOrigin())) return false;
  if (!CheckFraming(request, response)) return false;
  if (request.method == "OPTIONS") {
    Refused(request, response, admission.AnswerPreflight(response));
    return false;
  }
  admission.AllowOrigin(response);
  if (!admission.ForApi()) return true;
  return !Refused(request, response, Admission::CheckToken(request, options_.token));
}

bool Service::Refused(const Request& request, Response& response, const std::optional<Refusal>& refusal) {
  if (!refusal) return false;
  for (const auto& [name, value] : refusal->headers) response.set_header(name, value);
  Refuse(request, response, refusal->status, refusal->reason);
  return true;
}

// The body a request's head declares, checked before a byte of it is read:
// one Content-Length of digits or chunks, on a POST only (anything after the
// head of another request would be read as the next request), and not over
// the cap. Refused at once, so that no client waits for a body's deadline.
bool Service::CheckFraming(const Request& request, Response& response) {
  const std::size_t lengths = request.get_header_value_count("Content-Length");
  const std::size_t encodings = request.get_header_value_count("Transfer-Encoding");
  if (lengths + encodings > 1) {
    Refuse(request, response, 400, "the body's length is told more than once (Content-Length, Transfer-Encoding)");
    return false;
  }
  const std::optional<std::uint64_t> length = DeclaredLength(request);
  if (lengths == 1 && !length) {
    Refuse(request, response, 400,
           "Content-Length '" + Printable(request.get_header_value("Content-Length")) + "' is not a length");
    return false;
  }
  if (encodings == 1 && Lower(request.get_header_value("Transfer-Encoding")) != "chunked") {
    Refuse(request, response, 400,
           "Transfer-Encoding '" + Printable(request.get_header_value("Transfer-Encoding")) +
               "': only chunked is taken");
    return false;
  }
  if ((encodings == 1 || length.value_or(0) > 0) && request.method != "POST") {
    Refuse(request, response, 400, "a " + Printable(request.method) + " request with a body");
    return false;
  }
  if (length.value_or(0) > options_.max_body) {
    Refuse(request, response, 413, "the body passes " + std::to_string(options_.max_body) + " bytes");
    return false;
  }
  return true;
}

// A command's body: refused unread when it is not JSON (cpp-httplib would
// hand a multipart form to a reader the service does not give it), read up
// to the cap otherwise.
void Service::ReadCommand(const Request& request, Response& response, const httplib::ContentReader& read) {
  const bool has_body = request.has_header("Transfer-Encoding") || DeclaredLength(request).value_or(0) > 0;
  std::string body;
  if (has_body) {
    if (const auto why = NotJson(request.get_header_value("Content-Type"))) return Refuse(request, response, 415, *why);
    const bool whole = read([&](const char* data, std::size_t length) {
      body.append(data, length);
      return body.size() <= options_.max_body;
    });
    if (!whole) {
      if (body.size() > options_.max_body || response.status == 413) {
        return Refuse(request, response, 413, "the body passes " + std::to_string(options_.max_body) + " bytes");
      }
      return Refuse(request, response, 400, "the body did not arrive whole");
    }
  }
  RunCommand(request, response, body);
}

void Service::Install() {
  server_.set_payload_max_length(options_.max_body);
  // What the Keep-Alive header tells clients; GuardedServer keeps to it.
  server_.set_keep_alive_max_count(options_.limits.max_requests_per_connection);
  server_.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.limits.idle_timeout).count()));
  server_.set_pre_routing_handler([this](const Request& request, Response& response) {
    return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
  });
  // A client that asks before it sends its body is told to go ahead only
  // when the request passes every check that needs no body; else it gets the
  // refusal at once. Routing checks the request again, into its own answer.
  server_.set_expect_100_continue_handler([this](const Request& request, Response& response) {
    Response verdict;
    if (Admit(request, verdict)) return 100;
    response = std::move(verdict);
    return response.status;
  });
  // The answers cpp-httplib makes itself (a body over the cap, a malformed
  // request line, no route): logged as refusals, with a JSON body.
  server_.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& request, Response& response) {
    if (GuardedServer::HasContent(response)) return httplib::Server::HandlerResponse::Unhandled;
    std::string reason = "HTTP status " + std::to_string(response.status);
    if (response.status == 400) reason = "a malformed request";
    if (response.status == 404) reason = "no such resource";
    if (response.status == 413) reason = "the body passes " + std::to_string(options_.max_body) + " bytes";
    if (response.status == 414) reason = "the request line is too long";
    Refuse(request, response, response.status, reason);
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_.set_exception_handler([this](const Request& request, Response& response, std::exception_ptr) {
    Refuse(request, response, 500, "internal error");
  });

  server_.Get("/v1/readers", [this](const Request& q, Response& r) { ListReaders(q, r); });
  server_.Get("/v1/commands", [this](const Request& q, Response& r) { ListCommands(q, r); });
  server_.Get("/v1/ports", [this](const Request& q, Response& r) { ListPorts(q, r); });
  server_.Get(R"(/v1/readers/([^/]+)/events)", [this](const Request& q, Response& r) { StreamEvents(q, r); });
  // The body is read here rather than by cpp-httplib, which waits for the
  // end of the connection when a POST has neither a length nor chunks (as
  // `curl -X POST` sends): such a request has no body.
  server_.Post(R"(/v1/readers/([^/]+)/([a-z0-9/-]+))",
               [this](const Request& q, Response& r, const httplib::ContentReader& read) { ReadCommand(q, r, read); });
  server_.Get(R"(/v1/readers/([^/]+)/([a-z0-9/-]+))", [this](const Request& q, Response& r) {
    Refuse(q, r, 405, "commands are run with POST");
  });
  server_.Get(R"(/[a-z.]*)", [this](const Request& q, Response& r) { ServePage(q, r); });
}

void Service::ServePage(const Request& request, Response& response) {
  const std::string path = request.path == "/" ? "/index.html" : request.path;
  for (const PageFile& file : PageFiles()) {
    if (file.path != path) continue;
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                        "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-cache");
    response.set_content(std::string(file.content), std::string(file.content_type));
    return;
  }
  Refuse(request, response, 404, "no such page");
}

void Service::ListReaders(const Request&, Response& response) {
  json readers = json::array();
  for (const auto& [name, slot] : readers_) readers.push_back(slot->Describe());
  SendJson(response, 200, json{{"ok", true}, {"version", tavor32_version_string()}, {"readers", readers}});
}

void Service::ListCommands(const Request&, Response& response) {
  json list = json::array();
  for (const Command& command : commands::Commands()) {
    std::string path = command.name;
    std::replace(path.begin(), path.end(), ' ', '/');
    list.push_back({{"name", command.name},
                    {"path", path},
                    {"family", FamilyName(command.family)},
                    {"summary", command.summary},
                    {"details", command.details},
                    {"arguments", ArgumentsOf(command)}});
  }
  SendJson(response, 200, json{{"ok", true}, {"commands", list}});
}

// The list alone: a probe from a page would send bytes to devices that the
// user never chose (the readers are chosen at start).
void Service::ListPorts(const Request&, Response& response) {
  const ports::Listing listing = options_.list_ports();
  if (listing.status != TAVOR32_OK) {
    return SendJson(response, 500,
                    json{{"ok", false},
                         {"error", std::string("the serial ports could not be listed: ") +
                                       tavor32_strerror(listing.status)}});
  }
  json list = json::array();
  for (const tavor32_port_info& port : listing.ports) {
    json entry = json::object();
    AddFields(entry, ports::PortFields(port));
    list.push_back(entry);
  }
  SendJson(response, 200, json{{"ok", true}, {"ports", list}});
}

void Service::RunCommand(const Request& request, Response& response, const std::string& body_text) {
  const std::string name = request.matches[1];
  ReaderSlot* slot = FindReader(name);
  if (slot == nullptr) return Refuse(request, response, 404, "no reader named '" + Printable(name) + "'");
  std::string command_name = request.matches[2];
  std::replace(command_name.begin(), command_name.end(), '/', ' ');
  const Command* command = commands::FindCommand(command_name);
  if (command == nullptr) return Refuse(request, response, 404, "no command '" + Printable(command_name) + "'");
  if (!slot->Serves(command->family)) {
    return Refuse(request, response, 404,
                  "reader '" + name + "' is fixed at another speed; '" + command->name + "' needs " +
                      std::to_string(slot->BaudFor(command->family)) + " baud");
  }
  if (LooksLikeWideText(body_text)) {
    return Refuse(request, response, 415, "the body must be JSON in UTF-8; this one looks like UTF-16 or UTF-32");
  }
  Operation operation;
  try {
    const json body = ParseBody(body_text);
    JsonArguments arguments(body);
    operation = command->parse(arguments);
  } catch (const UsageError& error) {
    return Refuse(request, response, 400, error.message);
  }

  const std::uint64_t id = slot->NewCall();
  HangupWatcher::Watch watch(watcher_, GuardedServer::CurrentSocket(), [slot, id] { slot->Cancel(id); });
  const ReaderSlot::Outcome outcome = slot->Run(id, *command, operation, [&watch] { return watch.HungUp(); });
  const std::string where = "'" + command->name + "' on reader '" + name + "'";
  if (outcome.abandoned) {
    Log("client " + GuardedServer::CurrentPeer() + " went away before " + where + " began; nothing was sent");
    return SendJson(response, 503, json{{"ok", false}, {"error", "the client went away"}});
  }
  if (watch.HungUp() && outcome.result.status == TAVOR32_ERR_CANCELLED) {
    Log("client " + GuardedServer::CurrentPeer() + " went away during " + where + "; the call was cancelled");
    return SendJson(response, 503, json{{"ok", false}, {"error", "the client went away"}});
  }
  if (!outcome.opened) {
    SendJson(response, 409,
             json{{"ok", false},
                  {"result", outcome.open_status},
                  {"text", tavor32_strerror(outcome.open_status)},
                  {"reader", name},
                  {"command", command->name},
                  {"error", "reader '" + name + "' is gone: its port cannot be opened"}});
    return;
  }
  const commands::Result& result = outcome.result;
  json body = {{"ok", result.ok},
               {"result", result.status},
               {"text", tavor32_strerror(result.status)},
               {"reader", name},
               {"command", command->name}};
  AddFields(body, result.fields);
  if (!result.ok) body["message"] = output::Meaning(result, command);
  if (result.reader_status >= 0) body["reader_status"] = result.reader_status;
  body["elapsed_ms"] = result.elapsed_ms;
  SendJson(response, HttpStatus(result.status), body);
}

void Service::StreamEvents(const Request& request, Response& response) {
  const std::string name = request.matches[1];
  ReaderSlot* slot = FindReader(name);
  if (slot == nullptr) return Refuse(request, response, 404, "no reader named '" + Printable(name) + "'");
  auto listener = slot->Events().Listen();
  std::string first = ": events of reader " + name + "\n\n";
  for (const Event& event : slot->Snapshot()) first += EventText(event);
  const sockets::Socket sock = GuardedServer::CurrentSocket();
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, listener, first, sock, sent_first = false, last = std::chrono::steady_clock::now()](
          size_t, httplib::DataSink& sink) mutable {
        if (!sent_first) {
          sent_first = true;
          return sink.write(first.data(), first.size());
        }
        const std::optional<Event> event = listener->Next(kEventWait);
        if (server_.ShuttingDown() || listener->Ended()) {
          sink.done();
          return true;
        }
        if (sockets::HungUp(sock)) return false;
        const auto now = std::chrono::steady_clock::now();
        std::string text;
        if (event) {
          text = EventText(*event);
        } else if (now - last >= kHeartbeat) {
          text = ": still here\n\n";
        }
        if (text.empty()) return true;
        last = now;
        return sink.write(text.data(), text.size());
      });
}

void Service::Start() {
  Open();
  Serve();
}

void Service::OpenReader(const std::string& name, ReaderSlot& slot) {
  const std::int16_t status = slot.Open();
  if (status != TAVOR32_OK) {
    std::string message = "reader " + name + ": cannot open its port: " + tavor32_strerror(status);
    if (status == TAVOR32_ERR_OPEN) message += "\n  likely cause: " + slot.OpenFailureCause();
    throw StartError{message, output::kExitOpen};
  }
}

std::string Service::FindAutoPort(const std::string& name) const {
  const ports::Choice choice = ports::ChooseReader(ports::Take(options_.list_ports, {.probe = true, .named = {}}));
  if (!choice.port) {
    throw StartError{"reader " + name + "=auto: " + choice.error + "\n  name the reader's port with --reader " +
                         name + "=PORT; 'tavor ports --probe' shows what each port answered",
                     output::kExitOpen};
  }
  return *choice.port;
}

void Service::Open() {
  ReaderSlot* automatic = nullptr;
  for (const auto& [name, slot] : readers_) {
    if (slot->Port() == ports::kAutoPort) {
      automatic = slot.get();
    } else {
      OpenReader(name, *slot);
    }
  }
  // After the named readers hold their ports: the probe leaves a held port
  // alone, so the reader it finds is another one.
  if (automatic != nullptr) {
    automatic->SetPort(FindAutoPort(automatic->Name()));
    Log("reader " + automatic->Name() + ": found on " + automatic->Port());
    OpenReader(automatic->Name(), *automatic);
  }
  if (options_.poll.count() > 0) {
    const Command* probe = commands::FindCommand(options_.poll_command);
    if (probe == nullptr || probe->family != Family::kFrame) {
      throw StartError{"--poll-with '" + options_.poll_command + "' is not a tag command", output::kExitUsage};
    }
    commands::WordArguments none({});
    try {
      probe->parse(none);
    } catch (const UsageError&) {
      throw StartError{"--poll-with '" + options_.poll_command + "' needs arguments; use one that has none",
                       output::kExitUsage};
    }
    probe_ = probe;
  }
  try {
    port_ = server_.Listen(options_.address, options_.port);
  } catch (const ListenError& error) {
    throw StartError{error.message, output::kExitInternal};
  }
}

void Service::Serve(std::string token) {
  if (!token.empty()) options_.token = std::move(token);
  if (probe_ != nullptr) {
    for (const auto& [name, slot] : readers_) slot->StartPoll(options_.poll, *probe_);
  }
  server_.Serve();
}

void Service::Stop() {
  if (stopped_) return;
  stopped_ = true;
  server_.Shutdown();
  for (const auto& [name, slot] : readers_) slot->Stop();
  server_.Wait();
}

}  // namespace tavor::serve
