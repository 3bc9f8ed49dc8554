// SPDX-License-Identifier: Apache-2.0
// Listing the machine's serial ports: the platform's lister (list_linux.cpp,
// list_win32.cpp, chosen by the build) fills records of the public
// tavor32_port_info and adds them to the caller's array through a PortList.
// Nothing here allocates: the records live in the caller's array, and the
// lister builds each one in a record of its own on the stack.
#pragma once

#include <cstddef>
#include <cstring>

#include "tavor32.h"

namespace tavor32::port {

// The caller's array of records, kept in the order of their device nodes as
// ports are added. When it is full, a port that comes later in that order is
// only counted, and one that comes earlier pushes the last one out: the
// array always holds the first ports of the whole list, whatever order the
// system tells them in.
class PortList {
 public:
  PortList(tavor32_port_info* ports, std::size_t capacity) : ports_(ports), capacity_(capacity) {}

  void Add(const tavor32_port_info& port);
  // Ports added so far, kept or not.
  std::size_t Count() const { return count_; }

 private:
  tavor32_port_info* ports_;
  std::size_t capacity_;
  std::size_t kept_ = 0;
  std::size_t count_ = 0;
};

// Lists the machine's serial ports into `list`. False when the system's
// record of its ports cannot be read at all.
bool ListPorts(PortList& list);

// Whether device `a` comes before device `b`: byte order, except that runs
// of digits compare by their value, so ttyUSB2 comes before ttyUSB10.
bool DeviceBefore(const char* a, const char* b);

// Copies `length` bytes of the UTF-8 `text` into a field of `size` bytes
// with a terminating zero. Text that does not fit is cut at a character
// boundary, so the field never ends in part of a character.
void SetText(char* field, std::size_t size, const char* text, std::size_t length);

template <std::size_t Size>
void SetText(char (&field)[Size], const char* text) {
  SetText(field, Size, text, std::strlen(text));
}

// Copies `text` into a name field whole: false, and the field left empty,
// when it does not fit. A cut name would name another device, or none.
template <std::size_t Size>
bool SetName(char (&field)[Size], const char* text) {
  const std::size_t length = std::strlen(text);
  field[0] = '\0';
  if (length >= Size) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

}  // namespace tavor32::port
