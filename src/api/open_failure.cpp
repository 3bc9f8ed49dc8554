// SPDX-License-Identifier: Apache-2.0
// Why the calling thread's last open failed, in words: what was tried, what
// went wrong with the system's own words for its error, and what to do where
// there is something to do.
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "os/system_error.h"
#include "port/list.h"
#include "port/open_failure.h"
#include "tavor32.h"

namespace tavor32 {

namespace {

using port::OpenFailure;
using port::OpenReason;
using port::OpenStage;

// The step of a set-up that failed, as a sentence names it.
const char* SetupStep(OpenStage stage) {
  // Each phrase must read well before "failed", as Explain puts it in "... could not be set up as
  // a serial port: reading the line settings failed (...)". A stage without its own phrase gets
  // the general one.
  switch (stage) {
    case OpenStage::kQueueSizes: return "setting the driver's queue sizes";
    case OpenStage::kReadSettings: return "reading the line settings";
    case OpenStage::kWriteSettings: return "setting the line settings (2400 or 9600 baud, 8N1, binary)";
    case OpenStage::kEvents: return "making the port's completion events";
    default: return "setting it up";
  }
}

// The system's words for the failure's error, or its own detail.
void Cause(const OpenFailure& why, char* text, std::size_t size) {
  // An os_error of 0 means that the system gave no code; then `detail` speaks, and if that is
  // empty too, a fixed phrase keeps the sentence whole.
  if (why.os_error != 0) {
    os::SystemErrorText(why.os_error, text, size);
  } else {
    // Passed through "%s" so that a percent sign in the detail is not read as a format.
    std::snprintf(text, size, "%s", why.detail[0] != '\0' ? why.detail : "the system gave no reason");
  }
}

// Picks one sentence by reason, then by stage or detail where one reason has several causes. What
// `detail` must hold depends on the reason: a group name for kPermission, the server's own words
// for kServerClosed, a verb phrase for kServerRefused. snprintf cuts a long sentence to `size` and
// still terminates it.
void Explain(const OpenFailure& why, char* out, std::size_t size) {
  char cause[160];
  // Prepared for all reasons, though only some sentences quote it; a cause longer than the buffer
  // is cut.
  Cause(why, cause, sizeof cause);
  const char* tried = why.tried;
  const char* detail = why.detail;
  const unsigned tcp_port = why.tcp_port;
  switch (why.reason) {
    case OpenReason::kNone:
      std::snprintf(out, size, "%s", "");
      return;
    case OpenReason::kName:
      // The stage is tested before the detail, so an empty variable or a malformed address gets
      // its own sentence even when a detail is present.
      if (why.stage == OpenStage::kVariable) {
        std::snprintf(out, size, "%s is set but empty, and an empty path opens nothing", tried);
      } else if (why.stage == OpenStage::kAddress) {
        std::snprintf(out, size,
                      "'%s' is not rfc2217://HOST:PORT or socket://HOST:PORT (HOST a name, an IPv4 address or [IPv6], "
                      "PORT 1 to 65535, nothing after it)",
                      tried);
      } else if (detail[0] != '\0') {
        std::snprintf(out, size, "'%s' is not probed: %s", tried, detail);
      } else {
        std::snprintf(out, size, "'%s' names no port: it takes %s, rfc2217://HOST:PORT or socket://HOST:PORT", tried,
                      port::NamesTaken());
      }
      return;
    case OpenReason::kMissing:
      // Without a detail the cause is left out, since "does not exist" already says it.
      if (detail[0] != '\0') {
        std::snprintf(out, size, "%s has %s (%s): is the reader (or its USB adapter) plugged in?", tried, detail,
                      cause);
      } else {
        std::snprintf(out, size, "%s does not exist: is the reader (or its USB adapter) plugged in?", tried);
      }
      return;
    case OpenReason::kPermission:
      // Here the detail is the group that may open the device, and it goes in twice: 'dialout'
      // gives "(group 'dialout')" and "usermod -aG dialout". Without a group there is no such
      // advice to give, so the system's cause is quoted.
      if (detail[0] != '\0') {
        std::snprintf(out, size,
                      "no permission to open %s (group '%s'): add your user to the group, e.g. 'sudo usermod -aG %s "
                      "$USER', then log in again",
                      tried, detail, detail);
      } else {
        std::snprintf(out, size, "no permission to reach %s: %s", tried, cause);
      }
      return;
    case OpenReason::kHeld:
      // The comma appears only with a detail: "process 4211" gives "held by another program,
      // process 4211 (the library ...", and an empty one leaves no stray comma.
      std::snprintf(out, size, "%s is held by another program%s%s (the library opens ports exclusively)", tried,
                    detail[0] != '\0' ? ", " : "", detail);
      return;
    case OpenReason::kNotSerial:
      std::snprintf(out, size, "%s is not a serial device", tried);
      return;
    case OpenReason::kSetup:
      std::snprintf(out, size, "%s could not be set up as a serial port: %s failed (%s)", tried, SetupStep(why.stage),
                    cause);
      return;
    case OpenReason::kNoAddress:
      std::snprintf(out, size, "the name %s does not resolve: %s", tried, cause);
      return;
    case OpenReason::kNoConnection:
      // A refusal means that something answered for the address, so the hint is about the server
      // and its port; other failures quote the system's cause.
      if (why.refused) {
        std::snprintf(out, size,
                      "nothing listens on %s port %u: the connection was refused (is the serial server running, and is "
                      "the port right?)",
                      tried, tcp_port);
      } else {
        std::snprintf(out, size, "cannot reach %s port %u: %s", tried, tcp_port, cause);
      }
      return;
    case OpenReason::kNoAnswer:
      // Separates two timeouts: at kConnect the TCP connection itself never came about, while at a
      // later stage it was made but the Telnet negotiation did not finish.
      if (why.stage == OpenStage::kConnect) {
        std::snprintf(out, size, "%s port %u did not take the connection within 3 s (the wrong host, or a firewall?)",
                      tried, tcp_port);
      } else {
        std::snprintf(out, size,
                      "the server at %s port %u takes connections but did not agree the Telnet COM-PORT option and the "
                      "line settings within 3 s: is it an RFC 2217 port (ser2net: telnet(rfc2217)), or was it busy at "
                      "the time?",
                      tried, tcp_port);
      }
      return;
    case OpenReason::kServerClosed:
      // Both quotation marks depend on the same test, so they appear together or not at all:
      // "busy" gives: at once, saying "busy": another client. The host and port come last here,
      // unlike in the neighbouring sentences, so the arguments must keep that order.
      std::snprintf(out, size,
                    "the server closed the connection at once%s%s%s: another client holds the reader (ser2net lets one "
                    "in at a time), or the server could not open its device (%s port %u)",
                    detail[0] != '\0' ? ", saying \"" : "", detail, detail[0] != '\0' ? "\"" : "", tried, tcp_port);
      return;
    case OpenReason::kServerRefused:
      // The detail follows "the server at HOST port N" directly, so it must be a phrase that
      // starts with a verb, as the default does.
      std::snprintf(out, size, "the server at %s port %u %s: is it an RFC 2217 port (ser2net: telnet(rfc2217))?",
                    tried, tcp_port,
                    detail[0] != '\0' ? detail : "did not take the line settings (2400 or 9600 baud, 8N1)");
      return;
    case OpenReason::kSystem:
      // The memory sentence is complete by itself, so no cause is added.
      if (why.stage == OpenStage::kMemory) {
        std::snprintf(out, size, "cannot open %s: no memory for the reader", tried);
      } else {
        std::snprintf(out, size, "cannot open %s: %s", tried, cause);
      }
      return;
  }
  // Reached only by a reason that matches no case, as every case returns; a new reason still gets
  // a usable sentence until it has its own.
  std::snprintf(out, size, "cannot open %s", tried);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// Both outputs are optional: a null os_error is skipped, and so is the text when `text` is null or
// `size` is 0. The reason is returned either way, so a caller can ask for the code alone.
int32_t TAVOR32_CALL tavor32_last_open_failure(char* text, size_t size, int32_t* os_error) {
  const OpenFailure& why = LastOpenFailure();
  if (os_error != nullptr) *os_error = why.os_error;
  if (text != nullptr && size != 0) {
    // The sentence is built in full here first, so the caller's buffer size has no influence on
    // Explain; port::SetText then gets the sentence with its length and the caller's size.
    char whole[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
    Explain(why, whole, sizeof whole);
    port::SetText(text, size, whole, std::strlen(whole));
  }
  // The enumerator's number goes out through the C interface, so renumbering OpenReason would
  // change what callers receive.
  return static_cast<int32_t>(why.reason);
}

}  // extern "C"
