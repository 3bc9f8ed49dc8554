// SPDX-License-Identifier: Apache-2.0
// A command's arguments from the JSON body of a request: the fields of one
// flat object, asked for by key through the command table's ArgumentSource.
//
//   {"page": 3, "data": "01 02 03 04"}      page write
//   {"hex": "41 42"} or {"text": "AB"}       mag write
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

#include "commands.h"

namespace tavor::serve {

// How deep a request body may nest. A command's body is one flat object, so
// anything deeper is refused before it is looked at.
inline constexpr int kMaxJsonDepth = 4;

// The request body as one JSON object: an empty body is an empty object.
// Throws commands::UsageError for malformed JSON, nesting deeper than
// kMaxJsonDepth, or anything other than an object.
nlohmann::json ParseBody(std::string_view body);

class JsonArguments : public commands::ArgumentSource {
 public:
  explicit JsonArguments(const nlohmann::json& body) : body_(body) {}
  // A number (a non-negative integer) or a string ("3", "0x10").
  std::optional<std::string> Value(std::string_view key) override;
  // A string of hex, or for mag write's "text" the text itself.
  std::optional<std::string> Hex(std::string_view key, bool secret) override;
  // True when the body has the key ("hex": mag write's data is given in hex).
  bool Switch(std::string_view key) override;
  // Throws UsageError naming the first field that no one asked for.
  void End() override;

 private:
  const nlohmann::json* Take(std::string_view key);

  const nlohmann::json& body_;
  std::set<std::string, std::less<>> taken_;
};

}  // namespace tavor::serve
