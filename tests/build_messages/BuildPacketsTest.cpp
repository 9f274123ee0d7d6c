// The build messages: every class's table, its bytes, its read paths and its defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildPackets.h"

namespace {

std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.SaveToStream(s, context);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

class BuildPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterBuildPackets();
  }
};

TEST_F(BuildPackets, NewBuildStatusRoundTrips) {
  TBuildStatusPacket p;
  const std::string bytes = Saved(p);
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x11\0\0\0", 4));
  TMemoryStream s;
  p.SaveToStream(s);
  s.SetPosition(0);
  TBuildStatusPacket read;
  read.LoadFromStream(s);
  EXPECT_TRUE(read.IsEqual(p));
}

}  // namespace
