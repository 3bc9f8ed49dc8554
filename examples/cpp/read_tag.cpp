// SPDX-License-Identifier: Apache-2.0
// A first C++ program with tavor32.hpp: open a reader, beep, and read the
// AT88RF256-12 tag in the field: its ROM page and its data pages.
//
// Usage: read_tag [PORT]     PORT: COM1 (the default) to COM4, or a device
//                            path such as /dev/ttyUSB0
//
// Build: c++ -std=c++20 read_tag.cpp -ltavor32 (the header needs no
// exceptions; this program is built without them). Try it on the simulator:
//     tavor-sim -- ./read_tag
#include <tavor32.hpp>

#include <array>
#include <cstdio>
#include <span>

namespace {

void Print(const char* what, std::span<const std::uint8_t> bytes) {
  std::printf("%-8s", what);
  for (const std::uint8_t byte : bytes) std::printf(" %02X", byte);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = argc > 1 ? argv[1] : "COM1";
  auto opened = tavor32::Reader::open(port);
  if (!opened) {
    std::fprintf(stderr, "read_tag: cannot open %s: %s\n", port, opened.error().message().c_str());
    return 1;
  }
  tavor32::Reader reader = *std::move(opened);  // closed when it goes out of scope

  if (const auto beeped = reader.beep(1); !beeped) {
    std::fprintf(stderr, "read_tag: beep: %s\n", beeped.error().message().c_str());
    return 1;
  }
  const auto rom = reader.rom_read();
  if (!rom) {
    if (rom.error() == tavor32::errc::refused) {
      std::fprintf(stderr, "read_tag: no tag in the field (reader status 0x%02X)\n", reader.last_status().value_or(0));
    } else {
      std::fprintf(stderr, "read_tag: %s\n", rom.error().message().c_str());
    }
    return 1;
  }
  Print("rom", *rom);

  std::array<std::uint8_t, 28> data{};  // pages 0 to 6
  if (const auto read = reader.data_read(0, data); !read) {
    std::fprintf(stderr, "read_tag: data: %s\n", read.error().message().c_str());
    return 1;
  }
  for (std::size_t page = 0; page < data.size() / 4; ++page) {
    char name[16];
    std::snprintf(name, sizeof name, "page %zu", page);
    Print(name, std::span(data).subspan(page * 4, 4));
  }
  return 0;
}
