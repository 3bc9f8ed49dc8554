// SPDX-License-Identifier: Apache-2.0
// What the platforms' listers share: the caller's array in the order of the
// device nodes, and the copying of texts into fixed fields.
#include "port/list.h"

#include <cstring>

namespace tavor32::port {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the run of digits at `text` compared with the one at `other`:
// negative, zero or positive. Both pointers move past their runs.
int CompareNumbers(const char*& text, const char*& other) {
  while (*text == '0') ++text;
  while (*other == '0') ++other;
  const char* start = text;
  const char* other_start = other;
  while (IsDigit(*text)) ++text;
  while (IsDigit(*other)) ++other;
  const auto length = text - start;
  const auto other_length = other - other_start;
  if (length != other_length) return length < other_length ? -1 : 1;
  return std::strncmp(start, other_start, static_cast<std::size_t>(length));
}

// The lead byte of a UTF-8 character, as opposed to one of its continuation
// bytes (10xxxxxx).
bool StartsCharacter(unsigned char byte) { return (byte & 0xC0) != 0x80; }

}  // namespace

bool DeviceBefore(const char* a, const char* b) {
  while (*a != '\0' && *b != '\0') {
    if (IsDigit(*a) && IsDigit(*b)) {
      const int order = CompareNumbers(a, b);
      if (order != 0) return order < 0;
      continue;
    }
    if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
    ++a;
    ++b;
  }
  return *a == '\0' && *b != '\0';
}

void SetText(char* field, std::size_t size, const char* text, std::size_t length) {
  if (length >= size) {
    length = size - 1;
    while (length > 0 && !StartsCharacter(static_cast<unsigned char>(text[length]))) --length;
  }
  std::memcpy(field, text, length);
  field[length] = '\0';
}

void PortList::Add(const tavor32_port_info& port) {
  ++count_;
  std::size_t place = kept_;
  while (place > 0 && DeviceBefore(port.device, ports_[place - 1].device)) --place;
  if (place == capacity_) return;
  const std::size_t moved = (kept_ < capacity_ ? kept_ : capacity_ - 1) - place;
  std::memmove(&ports_[place + 1], &ports_[place], moved * sizeof port);
  ports_[place] = port;
  if (kept_ < capacity_) ++kept_;
}

}  // namespace tavor32::port
