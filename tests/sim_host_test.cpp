// The simulator's pty host, driven through the library.
#include <gtest/gtest.h>
#include <tavor32.h>

#include "sim_fixture.h"

namespace {

using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using Bytes = std::vector<std::uint8_t>;

class SimHostTest : public SimFixture {};

TEST_F(SimHostTest, Beep_ReachesTheReader_RecordsFrameAndSpeed) {
  OpenReader();
  EXPECT_EQ(AT88RF256_12_Beep(5), 1);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{{0x53, 0x02, 0x0B, 0x05, 0x10}}));
  EXPECT_EQ(sim().Requests().at(0).baud, 2400u);
  EXPECT_EQ(sim().ReceivedBytes(), (Bytes{0x53, 0x02, 0x0B, 0x05, 0x10}));
  EXPECT_EQ(sim().Snapshot().beeps, 1u);
  EXPECT_EQ(sim().Snapshot().last_beep, 5);
}

}  // namespace
