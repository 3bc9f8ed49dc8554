// SPDX-License-Identifier: Apache-2.0
// tavor over the serial ports of a system tree of a test's own (usage:
// tavor-under-root ROOT [tavor's arguments]). ROOT holds a sysfs and a /dev
// as the kernel and udev lay them out (fake_system.h), whose device nodes are
// links to the test's pseudo-terminals; the library lists it through its
// internal root, and every name and node in the list is given under ROOT, so
// what tavor probes or opens never leaves the test's tree.
#include <cstdio>
#include <string>
#include <vector>

#include "port/list_linux.h"
#include "ports.h"
#include "tool.h"

namespace {

constexpr std::size_t kMostPorts = 64;

// `field` with `root` in front, when it fits.
template <std::size_t Size>
void UnderRoot(char (&field)[Size], const std::string& root) {
  const std::string path = root + field;
  if (path.size() < Size) std::snprintf(field, Size, "%s", path.c_str());
}

tavor::ports::Listing ListUnder(const std::string& root) {
  tavor::ports::Listing listing;
  listing.ports.resize(kMostPorts);
  tavor32::port::PortList list(listing.ports.data(), listing.ports.size());
  if (!tavor32::port::ListPortsUnder(root.c_str(), list)) {
    listing.status = TAVOR32_ERR_OPEN;
    listing.ports.clear();
    return listing;
  }
  listing.ports.resize(std::min(list.Count(), kMostPorts));
  for (tavor32_port_info& port : listing.ports) {
    UnderRoot(port.name, root);
    UnderRoot(port.device, root);
  }
  return listing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavor-under-root ROOT [ARGUMENTS...]\n");
    return 2;
  }
  const std::string root = argv[1];
  argv[1] = argv[0];
  return tavor::RunTool(argc - 1, argv + 1, [root] { return ListUnder(root); });
}
