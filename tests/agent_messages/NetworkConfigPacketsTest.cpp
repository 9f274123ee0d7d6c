// The network connection record: its table, its new bytes and its conversions.
#include <gtest/gtest.h>

#include "AgentPacketTestSupport.h"

namespace {

TEST_F(AgentRecords, NetworkConnectionRecordAsItsTableGivesIt) {
  CheckClassCase({TNetworkConnectionInfoPacket::StaticClass(), "{744E97F7-7BD0-4D89-B5BE-708F31869BF2}",
                  "SpeedBitsPerSec:2 IP:2 Name:1 Description:1 PhysicalAddress:1", 15, {}, {}});
}

}  // namespace

namespace {

TEST_F(AgentRecords, NetworkConnectionRecordConversions) {
  const TPacketClass n = TNetworkConnectionInfoPacket::StaticClass();
  const TConversionCase cases[] = {
      {n, 1, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {n, 1, TSetBy::String, "-1", "4294967295", -1, 4294967295.0},
      {n, 1, TSetBy::Double, "3232235777", "3232235777", -1062731519, 3232235777.0},
      {n, 0, TSetBy::Double, "1e10", "10000000000", 1410065408, 1e10},
      {n, 0, TSetBy::Integer, "-2", "-2", -2, -2.0},
      {n, 0, TSetBy::String, "", "0", 0, 0.0},
  };
  for (const TConversionCase& c : cases) CheckConversion(c);
  TNetworkConnectionInfoPacket p;
  EXPECT_EQ(FailureText([&] { p.SetFieldAsString(1, "4294967295"); }), "'4294967295' is not a valid integer value");
  EXPECT_EQ(FailureText([&] { p.SetFieldAsString(0, "4294967296"); }), "'4294967296' is not a valid integer value");
  EXPECT_EQ(p.IP, 0u);
  CheckRefusal({n, 2, TAccess::GetInteger, "Cannot get field as integer: TNetworkConnectionInfoPacket.Name"});
  CheckRefusal({n, 4, TAccess::SetDouble, "Cannot set field as double: TNetworkConnectionInfoPacket.PhysicalAddress"});

  // Strings compare exactly; a nested record is copied through its typed copy.
  TNetworkConnectionInfoPacket a, b;
  a.Name = "Ethernet";
  b.Name = "ethernet";
  EXPECT_FALSE(a.IsEqual(b));
  b.AssignFrom(a);
  EXPECT_TRUE(b.IsEqual(a));
  TStaticPacket s;
  s.ConnectionInfo.AssignFrom(a);
  TStaticPacket t;
  t.Assign(s);
  EXPECT_EQ(t.ConnectionInfo.Name, "Ethernet");
}

}  // namespace
