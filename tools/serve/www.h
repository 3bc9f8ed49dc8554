// SPDX-License-Identifier: Apache-2.0
// The page's files (tools/serve/www), built into the program: the service
// serves exactly these and can be made to read no other file.
#pragma once

#include <span>
#include <string_view>

namespace tavor::serve {

struct PageFile {
  std::string_view path;          // "/app.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view content;
};

std::span<const PageFile> PageFiles();

}  // namespace tavor::serve
