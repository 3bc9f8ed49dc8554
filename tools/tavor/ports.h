// SPDX-License-Identifier: Apache-2.0
// Finding the reader, for the tools: the machine's serial ports as the
// library lists them, the probe of the ports the user allows, and the one
// reader that `tavor --device auto` and `tavor-serve --reader NAME=auto`
// take. Built on the public header alone, like the command table; a port and
// a probe come out as result fields (commands.h), which each front end shows
// its own way.
//
//   Survey survey = Take(ListMachinePorts, {.probe = true, .named = {}});
//   Choice choice = ChooseReader(survey);   // the one reader, or why not
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "tavor32.h"

namespace tavor::ports {

using commands::Bytes;
using commands::Field;

// The machine's serial ports, or the library's failure to list them.
struct Listing {
  std::int16_t status = TAVOR32_OK;
  std::vector<tavor32_port_info> ports;
};

// The port name that asks for the reader a probe finds: `tavor --device
// auto`, `tavor-serve --reader NAME=auto`. (A file of that name is ./auto.)
inline constexpr char kAutoPort[] = "auto";

// Where the list comes from. The tools take the library's list of this
// machine's ports; a test hands them a list of its own.
using Lister = std::function<Listing()>;
Listing ListMachinePorts();

// Whether a listed port is probed without the user naming it: a USB adapter
// or CDC-ACM device (the user plugged it in), never the system console. A
// port of the machine itself is often a console or carries another device.
bool ProbedUnasked(const tavor32_port_info& port);

// One port asked for the reader's version, or left alone.
struct Probe {
  std::string port;
  std::int16_t status = TAVOR32_ERR_OPEN;  // tavor32_probe's result
  Bytes version;                           // the reader's 5 bytes, on TAVOR32_OK
  double elapsed_ms = 0;
  // Not probed at all, and why (the console is on it); empty when probed.
  std::string left_alone;
  // Why the port could not be opened, for TAVOR32_ERR_OPEN.
  std::string open_cause;
  // The listed port it is, by name, node or the device a link leads to.
  std::optional<std::size_t> listed;

  bool Found() const { return left_alone.empty() && status == TAVOR32_OK; }
};

struct Request {
  bool probe = false;
  // The ports to probe, as the user named them; none: every listed port
  // that ProbedUnasked allows.
  std::vector<std::string> named;
};

struct Survey {
  Listing listing;
  std::vector<Probe> probes;  // in the order they were made
};

// Lists the ports and probes them as `request` asks. `after` sees each
// probe as it is made (a trace, a look at a stop signal) and returns false
// to stop probing.
Survey Take(const Lister& lister, const Request& request, const std::function<bool(const Probe&)>& after = {});

// The ports of the survey that the reader answered on.
std::vector<std::string> Readers(const Survey& survey);

// The reader that a probe of the unasked ports found: exactly one, or a
// message that says why none is taken (none found, several found, the ports
// could not be listed).
struct Choice {
  std::optional<std::string> port;
  std::string error;
};
Choice ChooseReader(const Survey& survey);

// What a probe found, in a few words: "reader", "no reader", ...
std::string Outcome(const Probe& probe);

// A port and a probe as result fields, in a fixed order.
std::vector<Field> PortFields(const tavor32_port_info& port);
std::vector<Field> ProbeFields(const Probe& probe);

// The survey as tavor shows it: each port with what it is (and what its
// probe found, or why it was not probed; with named ports, those alone),
// then the named ports that are not listed, then with probes a last line
// that says which readers were found.
std::vector<std::string> TextLines(const Survey& survey, const Request& request);

// True when `port` names a reader behind the network ("rfc2217://..." or
// "socket://...", in any case): the probe leaves it alone, and its open may
// take seconds.
bool IsNetworkPort(const std::string& port);

}  // namespace tavor::ports
