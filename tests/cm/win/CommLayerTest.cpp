// The communication layer's start-up and shut-down steps: what they make and the settings text.
#include <gtest/gtest.h>

#include "CommLayer.h"
#include "CommPackets.h"

namespace {

TEST(CommLayer, SettingsText) {
  EXPECT_EQ(SocketCommSettingsText(),
            "CloseSocketInMainThread = False\r\n"
            "ZeroWinsockSendBuffer   = False\r\n"
            "ZeroWinsockRecvBuffer   = False\r\n"
            "MaxSendOperationSize    = 32KB\r\n"
            "MaxRecvOperationSize    = 2048KB");
}

TEST(CommLayer, StepsMakeAndFreeTheirObjects) {
  PacketsInitialize();
  CommPacketsInitialize();
  CommInitialize();
  SocketsInitialize();
  CommRarSupportPacketsInitialize();
  SocketCommInitialize();  // the log is not running here: the block goes nowhere
  EXPECT_EQ(FindPacketClass(TCommExceptionPacket::StaticClass()->GUID), TCommExceptionPacket::StaticClass());
  EXPECT_EQ(FindPacketClass(TCommRarSupportPacket::StaticClass()->GUID), TCommRarSupportPacket::StaticClass());
  ASSERT_NE(CommSharedEmptyPacket(), nullptr);
  EXPECT_EQ(CommSharedEmptyPacket()->ClassType(), TPacket::StaticClass());
  ASSERT_NE(CommLock(), nullptr);
  CommLock()->Enter();
  CommLock()->Leave();
  ASSERT_NE(SocketsLock(), nullptr);
  TStringIntegerIntegerMap_HashTable* map = SocketCommMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->BucketCount(), 64);
  EXPECT_TRUE(map->IgnoreCase());
  EXPECT_EQ(map->Duplicates(), dupIgnore);
  EXPECT_TRUE(map->Add("Agent", 1, 2));
  EXPECT_FALSE(map->Add("AGENT", 3, 4));
  EXPECT_FALSE(SocketCommClosing());

  SocketCommFinalize();
  SocketsFinalize();
  CommFinalize();
  EXPECT_TRUE(SocketCommClosing());
  EXPECT_EQ(SocketCommMap(), nullptr);
  EXPECT_EQ(SocketsLock(), nullptr);
  EXPECT_EQ(CommLock(), nullptr);
  EXPECT_EQ(CommSharedEmptyPacket(), nullptr);
}

}  // namespace
