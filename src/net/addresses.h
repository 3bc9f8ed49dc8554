// SPDX-License-Identifier: Apache-2.0
// What both socket layers do alike to reach a server: the port as the
// resolver takes it, and the walk over the addresses a lookup found, one
// connection attempt each, until one connects or is cancelled, or the
// deadline passes. The address record (the platform's addrinfo) is the
// template's, so this needs no platform header of its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "net/socket.h"

namespace tavor32::port::net {

// A port number as text, for the resolver's service argument.
struct ServiceName {
  explicit ServiceName(std::uint16_t port) { std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(port)); }
  char text[8];
};

// Tries `connect_one` (AddressRecord& -> Connect) on each address of `found`
// in turn: the outcome of the first that does not fail, kFailed when all do
// or the deadline passes first.
template <typename AddressRecord, typename ConnectOne>
Connect ConnectAny(const AddressRecord* found, std::int64_t deadline_ns, ConnectOne connect_one) {
  Connect outcome = Connect::kFailed;
  for (const AddressRecord* address = found; address != nullptr; address = address->ai_next) {
    if (NowNs() >= deadline_ns) break;
    outcome = connect_one(*address);
    if (outcome != Connect::kFailed) break;
  }
  return outcome;
}

}  // namespace tavor32::port::net
