// SPDX-License-Identifier: Apache-2.0
#include "json_arguments.h"

namespace tavor::serve {

using commands::UsageError;
using nlohmann::json;

namespace {

struct TooDeep {};

}  // namespace

json ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
  json parsed;
  try {
    // The callback sees every value as it starts; it stops the parse at the
    // first one nested too deep, before anything is built for it.
    parsed = json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    throw UsageError{"the request body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  } catch (const json::parse_error& error) {
    // The parser's own text quotes the bytes it read, which may be anything.
    throw UsageError{"the request body is not valid JSON (at byte " + std::to_string(error.byte) + ")"};
  } catch (const json::exception&) {
    throw UsageError{"the request body is not valid JSON"};
  }
  if (!parsed.is_object()) throw UsageError{"the request body must be a JSON object of the command's arguments"};
  return parsed;
}

const json* JsonArguments::Take(std::string_view key) {
  const auto found = body_.find(key);
  if (found == body_.end()) return nullptr;
  taken_.emplace(key);
  return &*found;
}

std::optional<std::string> JsonArguments::Value(std::string_view key) {
  const json* value = Take(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_string()) return value->get<std::string>();
  throw UsageError{"\"" + std::string(key) + "\" must be a number, or a string holding one"};
}

std::optional<std::string> JsonArguments::Hex(std::string_view key, bool) {
  const json* value = Take(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  throw UsageError{"\"" + std::string(key) + "\" must be a string"};
}

bool JsonArguments::Switch(std::string_view key) { return body_.contains(key); }

void JsonArguments::End() {
  for (const auto& item : body_.items()) {
    if (!taken_.contains(item.key())) throw UsageError{"unexpected field \"" + item.key() + "\""};
  }
}

}  // namespace tavor::serve
