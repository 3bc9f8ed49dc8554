// SPDX-License-Identifier: Apache-2.0
// Finding the reader through the C++ header: the list as the C records give
// it, and the probe's version or its failure as an error code.
#include <pty.h>
#include <unistd.h>

#include <tavor32.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "simulator.h"

namespace {

TEST(CppPorts, ListIsTheCRecordsInFull) {
  const auto listed = tavor32::list_ports();
  ASSERT_TRUE(listed) << listed.error().message();
  std::size_t count = 0;
  // With no buffer and a capacity of 0, the call only reports how many records there are, which
  // sizes the vector for the second call.
  ASSERT_EQ(tavor32_list_ports(nullptr, 0, &count), TAVOR32_OK);
  std::vector<tavor32_port_info> records(count);
  ASSERT_EQ(tavor32_list_ports(records.data(), records.size(), &count), TAVOR32_OK);
  ASSERT_EQ(listed->size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    // Both lists must be in the same order, because records are compared by index.
    const tavor32::PortInfo& port = (*listed)[i];
    EXPECT_EQ(port.name, records[i].name);
    EXPECT_EQ(port.device, records[i].device);
    EXPECT_EQ(port.description, records[i].description);
    EXPECT_EQ(port.driver, records[i].driver);
    EXPECT_EQ(port.location, records[i].location);
    EXPECT_EQ(port.vendor_id, records[i].vendor_id);
    EXPECT_EQ(static_cast<std::int32_t>(port.kind), records[i].kind);
    // The C record keeps this as one bit among its flags, while the C++ type has a bool.
    EXPECT_EQ(port.console, (records[i].flags & TAVOR32_PORT_CONSOLE) != 0);
  }
}

TEST(CppPorts, ProbeGivesTheVersionOrWhyNot) {
  tavor32::sim::Simulator simulator;
  const auto found = tavor32::probe(simulator.Path());
  ASSERT_TRUE(found) << found.error().message();
  const auto version = simulator.Snapshot().reader_version;
  // The simulator's raw version bytes are converted to the binding's type before the comparison.
  EXPECT_EQ(*found, tavor32::ReaderVersion(version));

  int master = -1;
  int slave = -1;
  char silent[256];
  // openpty writes the slave's path into `silent`. Nobody serves the master side, so the port
  // opens but no answer comes, which must give no_reply and not open_failed.
  ASSERT_EQ(openpty(&master, &slave, silent, nullptr, nullptr), 0);
  close(slave);
  const auto none = tavor32::probe(silent);
  EXPECT_EQ(none.error(), tavor32::errc::no_reply);
  EXPECT_EQ(none.error(), std::errc::timed_out);
  // The master stays open until the probe is over, because closing it earlier would hang up the
  // line.
  close(master);

  EXPECT_EQ(tavor32::probe("/nonexistent/tavor32/port").error(), tavor32::errc::open_failed);
}

}  // namespace
