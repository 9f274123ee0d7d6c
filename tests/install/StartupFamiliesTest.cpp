// install's own start-up registers the agent service family: a stream that names one of its
// classes by identifier alone is read in a program started as install starts.
#include <gtest/gtest.h>

#include <string>

#include "AllPacketClasses.h"
#include "GridServicePackets.h"
#include "Startup.h"

namespace {

using namespace std::string_literals;

// Made by hand, not by the class: the header names {2469E9AF-D907-47D9-B2C5-AE868AA82AC3}, then
// BuildSystemData "ab" and an empty VisualStudioData.
const std::string kTimeStatReply = "\x02\0\0\0\x2A\0\0\0\x02\0\0\0\0\0\0\0"
                                   "\xAF\xE9\x69\x24\x07\xD9\xD9\x47\xB2\xC5\xAE\x86\x8A\xA8\x2A\xC3"
                                   "\x02\0\0\0ab\0\0\0\0"s;

TEST(InstallStartup, RegistersTheAgentServiceFamily) {
  const TGUID id = TCollectTimeStatReplyPacket::StaticClass()->GUID;
  ASSERT_EQ(FindPacketClass(id), nullptr) << "registered before start-up";
  ASSERT_TRUE(RunStartupSteps());
  struct Shutdown {
    ~Shutdown() { RunShutdownSteps(); }
  } shutdown;

  ASSERT_EQ(kTimeStatReply.size(), 42u);
  TPointerStream s(kTimeStatReply.data(), static_cast<int64_t>(kTimeStatReply.size()));
  std::unique_ptr<TPacket> p = TPacket::CreateFromStream(s);
  ASSERT_EQ(p->ClassType(), TCollectTimeStatReplyPacket::StaticClass());
  auto& reply = static_cast<TCollectTimeStatReplyPacket&>(*p);
  ASSERT_EQ(reply.BuildSystemData.GetSize(), 2);
  EXPECT_EQ(std::string(static_cast<const char*>(reply.BuildSystemData.Memory()), 2), "ab");
  EXPECT_EQ(reply.VisualStudioData.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 42);
  // The family's first class and its neighbour in the start-up list are there too.
  EXPECT_EQ(FindPacketClass(TEnableAgentPacket::StaticClass()->GUID), TEnableAgentPacket::StaticClass());
  EXPECT_EQ(TCollectTimeStatReplyPacket::StaticClass()->ClassStreamId(),
            TEnableAgentPacket::StaticClass()->ClassStreamId() + 37);
}

// After install's start-up every message class of the library is found by its identifier: the
// list is every class the headers declare.
TEST(InstallStartup, RegistersEveryMessageClass) {
  ASSERT_TRUE(RunStartupSteps());
  struct Shutdown {
    ~Shutdown() { RunShutdownSteps(); }
  } shutdown;
  int count = 0;
  auto expectRegistered = [&](const char* name, const char* guid) {
    ++count;
    TPacketClass found = FindPacketClass(packet_detail::ParseClassGuid(guid));
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found->Name, name);
  };
#define CM_CLASS(T, Guid) expectRegistered(#T, Guid);
  CM_ALL_PACKET_CLASSES
#undef CM_CLASS
  EXPECT_GE(count, 160);
  RecordProperty("classes", count);
}

}  // namespace
