// SPDX-License-Identifier: Apache-2.0
// Finding the reader: the list of the machine's serial ports, and the probe
// that asks one port whether the reader is on it, on a reader record of its
// own, opened and closed around the question. The port is left as the probe
// found it (port/probe.h).
#include "faces.h"
#include "link/link.h"
#include "port/list.h"
#include "port/probe.h"
#include "reader/probe.h"
#include "status.h"

namespace tavor32 {

namespace {

// Opens `name`, keeping what the probe must put back, and sets it up for
// the reader.
Outcome OpenForProbe(CommLink& link, const char* name, port::Kept& kept, port::OpenFailure& why) {
  const Outcome opened = CommOpenAsItIs(link, name, why);
  if (!opened.Ok()) return opened;
  if (!port::AfterProbeOpen(kept, link.port, why)) return OpenFailed(why);
  return CommConfigure(link, kReaderBaud, why);
}

Outcome Probe(const char* name, std::uint8_t* version) {
  port::Kept kept;
  port::OpenFailure why;
  if (!port::BeforeProbeOpen(kept, name, why)) return OpenFailed(why);
  CommLink link{};
  LinkInit(link);
  Outcome result = Outcome::kOk;
  {
    const Call call(link, WhenGone::kEndCall);
    result = OpenForProbe(link, name, kept, why);
    if (result.Ok()) result = AskForVersion(link, version);
    // What is left of an answer goes with the probe, not to the port's next
    // user.
    if (IsOpen(link) && !link.gone) link.port.backend->purge_for_request(link.port);
    port::PutBack(kept, link.port);
    CommClose(link);
  }
  LinkDestroy(link);
  return result;
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL tavor32_list_ports(tavor32_port_info* ports, size_t capacity, size_t* count) {
  if (count == nullptr || (ports == nullptr && capacity != 0)) return kOutOfRange;
  port::PortList list(ports, capacity);
  if (!port::ListPorts(list)) return kOpenFailed;
  *count = list.Count();
  return kOk;
}

int16_t TAVOR32_CALL tavor32_probe(const char* port, uint8_t version[5]) {
  if (port == nullptr || version == nullptr) return kOutOfRange;
  return ResultOf(Face::kHandle, Probe(port, version));
}

}  // extern "C"
