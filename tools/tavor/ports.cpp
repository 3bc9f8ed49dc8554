// SPDX-License-Identifier: Apache-2.0
#include "ports.h"

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>

#include "hex.h"
#include "open_cause.h"

namespace tavor::ports {

namespace {

using tools::FormatHex;
using tools::IsPrintable;
using tools::QuoteText;

// Lists the machine's serial ports, asks some of them whether a reader is there, and words the
// outcome as text, fields or the choice of a single reader. Take drives this: it gets the listing,
// settles which names to ask, probes them one after another and ties each probe to its listed port
// by index. The reporting functions work from the Survey it returns, so that listing must not be
// reordered while its probes are in use. A name that matches a listed console port is recorded but
// not probed.
constexpr std::size_t kVersionBytes = TAVOR32_READER_VERSION_BYTES;

bool IsConsole(const tavor32_port_info& port) { return (port.flags & TAVOR32_PORT_CONSOLE) != 0; }

// The listed port that `name` stands for: by its name, its device node, or
// the device either leads to.
std::optional<std::size_t> ListedAs(const Listing& listing, const std::string& name) {
  // Both sides are resolved so that another spelling still matches: a link leading to /dev/ttyUSB0
  // finds the port whose device is /dev/ttyUSB0. Take relies on this to recognise the console
  // under a different name.
  const std::string device = tools::ResolvedDevice(name);
  for (std::size_t i = 0; i < listing.ports.size(); ++i) {
    const tavor32_port_info& port = listing.ports[i];
    if (name == port.name || name == port.device || device == tools::ResolvedDevice(port.device)) return i;
  }
  return std::nullopt;
}

Probe Ask(const std::string& name) {
  Probe probe;
  probe.port = name;
  // The library writes the version through a bare pointer, so the buffer must have its full size
  // before the call. It is emptied again on failure, so that the zeros are not taken for a
  // version.
  probe.version.assign(kVersionBytes, 0);
  const auto started = std::chrono::steady_clock::now();
  probe.status = tavor32_probe(name.c_str(), probe.version.data());
  probe.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (probe.status != TAVOR32_OK) probe.version.clear();
  if (probe.status == TAVOR32_ERR_OPEN) {
    // The reason has to be fetched on this thread and before it opens anything else, since the
    // library keeps the record of the thread's last open.
    char cause[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
    tavor32_last_open_failure(cause, sizeof cause, nullptr);
    probe.open_cause = IsNetworkPort(name) ? "a network port is not probed: the probe asks local ports only" : cause;
  }
  return probe;
}

std::string KindName(std::int32_t kind) {
  switch (kind) {
    case TAVOR32_PORT_USB:
      return "usb";
    case TAVOR32_PORT_PLATFORM:
      return "platform";
    default:
      return "other";
  }
}

std::string Id(std::uint16_t id) {
  // A 16-bit id needs at most four hex digits and the terminator, so it fits; 0x67b is padded to
  // "067b".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// Why a listed port was not probed when the user named none.
std::string NotAskedWhy(const tavor32_port_info& port) {
  // The console test comes first: the later texts invite the user to name the port, and Take
  // leaves the console alone even when it is named.
  if (IsConsole(port)) return "not probed: the system console is on it";
  const std::string name_it = "name it to probe it (--probe " + std::string(port.name) + ")";
  if (port.kind == TAVOR32_PORT_PLATFORM) return "not probed: a port of the machine itself; " + name_it;
  return "not probed: " + name_it;
}

// What a listed port is, for people: its node, kind, texts and place.
std::string Details(const tavor32_port_info& port) {
  std::vector<std::string> parts;
  if (std::string(port.device) != port.name) parts.push_back(port.device);
  if (port.kind == TAVOR32_PORT_USB) {
    parts.push_back("USB " + Id(port.vendor_id) + ":" + Id(port.product_id));
  } else {
    parts.push_back(port.kind == TAVOR32_PORT_PLATFORM ? "a port of the machine itself" : "other port");
  }
  const std::string description = port.description;
  for (const std::string& text : {description, std::string(port.manufacturer)}) {
    if (!text.empty()) parts.push_back(text);
  }
  // The product is left out when the description already contains it, so the same words do not
  // appear twice on the line.
  if (port.product[0] != '\0' && description.find(port.product) == std::string::npos) parts.push_back(port.product);
  if (port.serial_number[0] != '\0') parts.push_back("serial " + std::string(port.serial_number));
  if (port.location[0] != '\0') parts.push_back("at " + std::string(port.location));
  if (port.driver[0] != '\0') parts.push_back("driver " + std::string(port.driver));
  if (IsConsole(port)) parts.push_back("the system console");
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : ", ") + part;
  return line;
}

}  // namespace

Listing ListMachinePorts() {
  Listing listing;
  // The first call has no room and serves to learn the count. With 3 ports the list grows to 7
  // entries, the second call fills it, and it is cut back to 3. Should more than 7 have appeared
  // in between, the loop goes round again with the new count.
  for (;;) {
    std::size_t count = 0;
    listing.status = tavor32_list_ports(listing.ports.data(), listing.ports.size(), &count);
    if (listing.status != TAVOR32_OK) {
      listing.ports.clear();
      return listing;
    }
    if (count <= listing.ports.size()) {
      listing.ports.resize(count);
      return listing;
    }
    // Room for a port or two plugged in before the next call.
    listing.ports.resize(count + 4);
  }
}

// This limits only the ports picked when the request names none. A named port of any kind is
// asked, unless it is the console.
bool ProbedUnasked(const tavor32_port_info& port) { return port.kind == TAVOR32_PORT_USB && !IsConsole(port); }

Survey Take(const Lister& lister, const Request& request, const std::function<bool(const Probe&)>& after) {
  Survey survey;
  survey.listing = lister();
  // Without the list, the console is not known: nothing is probed.
  if (!request.probe || survey.listing.status != TAVOR32_OK) return survey;
  // Named ports replace the automatic pick entirely; the listing then serves only to match and
  // check them.
  std::vector<std::string> names = request.named;
  if (names.empty()) {
    for (const tavor32_port_info& port : survey.listing.ports) {
      if (ProbedUnasked(port)) names.push_back(port.name);
    }
  }
  for (const std::string& name : names) {
    // The lookup must come before Ask, because it tells whether the name leads to the console. A
    // name that is not in the listing is still probed.
    const std::optional<std::size_t> listed = ListedAs(survey.listing, name);
    Probe probe;
    if (listed && IsConsole(survey.listing.ports[*listed])) {
      probe.port = name;
      // No probe sets a status in this case, so Outcome and ProbeFields test left_alone before
      // they look at the status.
      probe.left_alone = "the system console is on it";
    } else {
      probe = Ask(name);
    }
    // Set after the branches because the assignment from Ask replaces the whole Probe and would
    // wipe an index stored earlier.
    probe.listed = listed;
    survey.probes.push_back(std::move(probe));
    // The callback gets the stored element, as the local one has been moved from. Returning false
    // ends the survey but keeps this probe; the remaining names are not asked.
    if (after && !after(survey.probes.back())) break;
  }
  return survey;
}

std::vector<std::string> Readers(const Survey& survey) {
  std::vector<std::string> readers;
  for (const Probe& probe : survey.probes) {
    if (probe.Found()) readers.push_back(probe.port);
  }
  return readers;
}

Choice ChooseReader(const Survey& survey) {
  if (survey.listing.status != TAVOR32_OK) {
    return {std::nullopt, std::string("the serial ports could not be listed: ") +
                              tavor32_strerror(survey.listing.status)};
  }
  const std::vector<std::string> readers = Readers(survey);
  // A choice is made only when exactly one reader was found. Every other path returns no port and
  // a sentence saying why.
  if (readers.size() == 1) return {readers[0], ""};
  if (readers.size() > 1) {
    std::string list;
    for (const std::string& reader : readers) list += (list.empty() ? "" : ", ") + reader;
    return {std::nullopt, std::to_string(readers.size()) + " readers found (" + list + "): name the one to use"};
  }
  if (survey.probes.empty()) {
    return {std::nullopt,
            "no reader found: no USB serial port is plugged in (a reader on a port of the machine itself is "
            "found only when named)"};
  }
  std::string asked;
  // Each probed port is listed with its outcome, for example "COM3: no reader: nothing answered
  // within 0.3 s", with semicolons between them.
  for (const Probe& probe : survey.probes) asked += (asked.empty() ? "" : "; ") + probe.port + ": " + Outcome(probe);
  return {std::nullopt, "no reader found on the USB serial ports (" + asked + ")"};
}

std::string Outcome(const Probe& probe) {
  if (!probe.left_alone.empty()) return "not probed: " + probe.left_alone;
  switch (probe.status) {
    case TAVOR32_OK:
      return "reader, version " + FormatHex(probe.version) +
             (IsPrintable(probe.version) ? " " + QuoteText(probe.version) : "");
    case TAVOR32_ERR_NO_REPLY:
      return "no reader: nothing answered within 0.3 s";
    case TAVOR32_ERR_COMM:
      return "no reader: something answered, but not as the reader does";
    case TAVOR32_ERR_REFUSED:
      return "refused: an answer in the reader's framing, but not its version (a reader in a bad state?)";
    case TAVOR32_ERR_OPEN:
      return "could not probe: " + probe.open_cause;
    case TAVOR32_ERR_GONE:
      return "could not probe: the device went away";
    default:
      return std::string("could not probe: ") + tavor32_strerror(probe.status);
  }
}

std::vector<Field> PortFields(const tavor32_port_info& port) {
  commands::Result fields;
  fields.Text("name", port.name);
  fields.Text("device", port.device);
  fields.Text("description", port.description);
  fields.Text("manufacturer", port.manufacturer);
  fields.Text("product", port.product);
  fields.Text("serial_number", port.serial_number);
  fields.Text("location", port.location);
  fields.Text("driver", port.driver);
  // As lsusb and udev write them (ID_VENDOR_ID=0403), for a udev rule.
  fields.Text("vendor_id", Id(port.vendor_id));
  fields.Text("product_id", Id(port.product_id));
  fields.Text("kind", KindName(port.kind));
  fields.Bool("console", IsConsole(port));
  // A member of a local object is copied on a plain return, so the move hands over the vector
  // without copying the fields.
  return std::move(fields.fields);
}

std::vector<Field> ProbeFields(const Probe& probe) {
  commands::Result fields;
  fields.Text("port", probe.port);
  // This stays the result for every status not matched below, such as a failed open or a device
  // that went away.
  std::string result = "could not probe";
  if (!probe.left_alone.empty()) {
    result = "not probed";
  } else if (probe.status == TAVOR32_OK) {
    result = "reader";
  } else if (probe.status == TAVOR32_ERR_NO_REPLY || probe.status == TAVOR32_ERR_COMM) {
    result = "no reader";
  } else if (probe.status == TAVOR32_ERR_REFUSED) {
    result = "refused";
  }
  fields.Text("result", result);
  // A port left alone has neither a status nor a duration to report.
  if (probe.left_alone.empty()) {
    fields.Number("status", probe.status);
    // Adding 0.5 before the cut to a whole number rounds to the nearest millisecond: 12.6 becomes
    // 13.
    fields.Number("ms", long(probe.elapsed_ms + 0.5));
  }
  if (probe.Found()) fields.Data("version", probe.version, true);
  fields.Text("reason", Outcome(probe));
  return std::move(fields.fields);
}

std::vector<std::string> TextLines(const Survey& survey, const Request& request) {
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < survey.listing.ports.size(); ++index) {
    const tavor32_port_info& port = survey.listing.ports[index];
    std::string head = port.name;
    bool probed = false;
    for (const Probe& probe : survey.probes) {
      // An empty optional differs from every index, so probes of unlisted names are passed over
      // here and printed after the listed ports. When two names led to the same port, both
      // outcomes are added to its one line.
      if (probe.listed != index) continue;
      head += ": " + Outcome(probe);
      probed = true;
    }
    // Named ports: those alone are shown.
    if (!request.named.empty() && !probed) continue;
    // This also covers USB ports that were not reached because the callback ended the survey
    // early.
    if (request.probe && request.named.empty() && !probed) head += ": " + NotAskedWhy(port);
    lines.push_back(head);
    lines.push_back("  " + Details(port));
  }
  for (const Probe& probe : survey.probes) {
    if (!probe.listed) lines.push_back(probe.port + ": " + Outcome(probe));
  }
  if (!request.probe) {
    if (survey.listing.ports.empty()) lines.push_back("no serial ports found");
    return lines;
  }
  const std::vector<std::string> readers = Readers(survey);
  // Having asked no port at all is kept apart from having asked without success, because only then
  // does the advice to name a port help.
  if (readers.empty() && survey.probes.empty()) {
    lines.push_back("no reader found: no USB serial port to probe; name a port to probe it (--probe PORT)");
  } else if (readers.empty()) {
    lines.push_back("no reader found");
  } else if (readers.size() == 1) {
    lines.push_back("reader found on " + readers[0]);
  } else {
    std::string list;
    for (const std::string& reader : readers) list += (list.empty() ? "" : ", ") + reader;
    lines.push_back(std::to_string(readers.size()) + " readers found: " + list);
  }
  return lines;
}

bool IsNetworkPort(const std::string& port) {
  std::string lower;
  for (const char c : port.substr(0, 10)) lower += char(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("rfc2217://", 0) == 0 || lower.rfind("socket://", 0) == 0;
}

}  // namespace tavor::ports
