// SPDX-License-Identifier: Apache-2.0
// Why an open failed, as the layer that failed found it: what was tried (a
// device path, or a server's host and port), the step that failed, the
// system's own error, and a few words more where there are some (the
// device's group, what a server said before it closed, the resolver's
// text). The port and network layers fill it in; the link keeps the calling
// thread's last one (link/open_failure.cpp), and the new face tells it
// (tavor32_last_open_failure).
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstring>

#include "port/list.h"
#include "tavor32.h"

namespace tavor32::port {

// What went wrong, in terms a user can act on: the public
// tavor32_open_reason.
enum class OpenReason : std::uint8_t {
  kNone = TAVOR32_OPEN_NONE,
  kName = TAVOR32_OPEN_NAME,
  kMissing = TAVOR32_OPEN_MISSING,
  kPermission = TAVOR32_OPEN_PERMISSION,
  kHeld = TAVOR32_OPEN_HELD,
  kNotSerial = TAVOR32_OPEN_NOT_SERIAL,
  kSetup = TAVOR32_OPEN_SETUP,
  kNoAddress = TAVOR32_OPEN_NO_ADDRESS,
  kNoConnection = TAVOR32_OPEN_NO_CONNECTION,
  kNoAnswer = TAVOR32_OPEN_NO_ANSWER,
  kServerClosed = TAVOR32_OPEN_SERVER_CLOSED,
  kServerRefused = TAVOR32_OPEN_SERVER_REFUSED,
  kSystem = TAVOR32_OPEN_SYSTEM,
};

// The step of the open that failed.
enum class OpenStage : std::uint8_t {
  kName,            // telling what the name names
  kAddress,         // reading a network port string (rfc2217://, socket://)
  kVariable,        // the port variable (TAVOR32_COMn) that names the device
  kOpen,            // opening the device
  kTerminal,        // asking whether it is a terminal (a serial port)
  kExclusive,       // taking it exclusively
  kEvents,          // making the port's completion events
  kQueueSizes,      // setting the driver's queue sizes
  kReadSettings,    // reading the line settings
  kWriteSettings,   // writing the line settings, and checking that they took
  kLookup,          // looking the server's name up
  kConnect,         // connecting to the server
  kNegotiation,     // agreeing the Telnet options with the server
  kServerSettings,  // the server's answers to the line settings
  kQuiet,           // waiting for a raw server to fall quiet
  kMemory,          // making the reader's record
};

struct OpenFailure {
  static constexpr std::size_t kTriedBytes = 260;
  static constexpr std::size_t kDetailBytes = 128;

  OpenReason reason = OpenReason::kNone;
  OpenStage stage = OpenStage::kName;
  std::int32_t os_error = 0;     // errno, or the Win32 or Winsock error; 0: the system gave none
  std::uint16_t tcp_port = 0;    // a server's port, with its host in `tried`
  bool refused = false;          // the server's host refused the connection: nothing listens there
  char tried[kTriedBytes] = {};  // the device path, or the server's host
  char detail[kDetailBytes] = {};

  // What is being opened: a device path, or a server's host and port. The
  // open names it before it tries, so that a later step that fails has it.
  void Trying(const char* what, std::uint16_t port = 0) {
    SetTextOf(tried, what);
    tcp_port = port;
  }
  // The step `where` failed with the system's `error` (0: none).
  void Fail(OpenReason what, OpenStage where, std::int32_t error) {
    reason = what;
    stage = where;
    os_error = error;
    refused = false;
    detail[0] = '\0';
  }
  // Both at once, for a name that opened nothing.
  void Set(OpenReason what, OpenStage where, std::int32_t error, const char* what_was_tried) {
    Trying(what_was_tried);
    Fail(what, where, error);
  }
  // A few words more; after Fail, which clears them.
  void SetDetail(const char* text) { SetTextOf(detail, text); }

  template <std::size_t Size>
  static void SetTextOf(char (&field)[Size], const char* text) {
    SetText(field, Size, text, std::strlen(text));
  }
};

}  // namespace tavor32::port
