// The network connection record: its table, its new bytes and its conversions.
#include <gtest/gtest.h>

#include "AgentPacketTestSupport.h"

namespace {

TEST_F(AgentRecords, NetworkConnectionRecordAsItsTableGivesIt) {
  CheckClassCase({TNetworkConnectionInfoPacket::StaticClass(), "{744E97F7-7BD0-4D89-B5BE-708F31869BF2}",
                  "SpeedBitsPerSec:2 IP:2 Name:1 Description:1 PhysicalAddress:1", 15, {}, {}});
}

}  // namespace
