// The communication messages: their tables, the byte sizes the transport relies on, and the base
// class that adds nothing to the wire.
#include <gtest/gtest.h>

#include "CommPackets.h"
#include "PacketTableTest.h"

using namespace packet_table;

namespace {

void FillException(TCommExceptionPacket& p) {
  p.ExceptionMessage = "Access violation";
  p.ExceptionClass = "EAccessViolation";
  p.ExceptionMethodName = "TAgent.Run";
}
void FillRar(TCommRarSupportPacket& p) { SetBytes(p.Data, std::string(70000, '\x01') + std::string(1, '\0')); }

class CommPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterCommPackets();
    RegisterCommRarSupportPackets();
  }
};

TEST_F(CommPackets, EveryClassFollowsItsTable) {
  CheckClassRows({{TCommExceptionPacket::StaticClass(),
                   "{147D1111-3535-4E71-9695-E35D6011ECDE}",
                   {{"ExceptionMessage", pftString}, {"ExceptionClass", pftString}, {"ExceptionMethodName", pftString}},
                   Zeros(3),
                   &Make<TCommExceptionPacket, FillException>}});
  CheckClassRows({{TCommRarSupportPacket::StaticClass(),
                   "{0BADC9AA-A691-46EA-97E5-158AA50F956A}",
                   {{"Data", pftObject}},
                   Zeros(4),
                   &Make<TCommRarSupportPacket, FillRar>}});
  EXPECT_EQ(Saved(TCommExceptionPacket()).size(), 35u);
}

TEST_F(CommPackets, TransportBytesWithAndWithoutContext) {
  TCommRarSupportPacket p;
  SetBytes(p.Data, "xyz");
  EXPECT_EQ(Saved(p), Header(TCommRarSupportPacket::StaticClass(), 7) + Le<uint32_t>(3) + "xyz");
  TStreamingContext context;
  const std::string first = Saved(p, &context);
  EXPECT_EQ(first.substr(first.size() - 4), "\x06xyz");
  std::string text;
  p.GetFieldAsText(0, text);
  EXPECT_EQ(text, "(size = 3)");
  TCommRarSupportPacket other;
  SetBytes(other.Data, "xyZ");
  EXPECT_FALSE(other.IsEqual(p));
  other.Assign(p);
  EXPECT_EQ(Bytes(other.Data), "xyz");
  EXPECT_EQ(other.Data.GetPosition(), 0);
}

// The base adds its member and nothing else: TPacket's class, no fields, no copy of the member.
TEST_F(CommPackets, CommPacketIsTPacketOnTheWire) {
  TCommPacket base;
  EXPECT_EQ(base.ClassType(), TPacket::StaticClass());
  EXPECT_EQ(base.FieldCount(), 0);
  EXPECT_EQ(base.CommReserved, 0);
  EXPECT_EQ(TCommRarSupportPacket::StaticClass()->Base, TPacket::StaticClass());
  EXPECT_EQ(TCommRarSupportPacket::StaticClass()->InheritedFieldCount(), 0);
  TCommRarSupportPacket a, b;
  a.CommReserved = 5;
  b.Assign(a);
  EXPECT_EQ(b.CommReserved, 0);
  EXPECT_TRUE(b.IsEqual(a));
  EXPECT_EQ(Saved(a), Saved(b));
}

}  // namespace
