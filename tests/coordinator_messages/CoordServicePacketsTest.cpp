// The coordinator service family: every class by its table, the read paths, the forwarding
// message's carried message, and the family's registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "CoordServicePackets.h"
#include "FailureText.h"

namespace {

// A stream that is not a memory stream, as a file or socket is to the read paths.
class TOutsideStream : public TStream {
 public:
  explicit TOutsideStream(std::string data) : data_(std::move(data)) {}
  int32_t Read(void* buffer, int32_t count) override {
    const int64_t left = static_cast<int64_t>(data_.size()) - pos_;
    const int64_t n = std::clamp<int64_t>(count, 0, std::max<int64_t>(left, 0));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soCurrent) offset += pos_;
    else if (origin == TSeekOrigin::soEnd) offset += static_cast<int64_t>(data_.size());
    return pos_ = offset;
  }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TVirtualStream s;
  p.SaveToStream(s, context);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

std::vector<int32_t> Diffs(const TPacket& a, const TPacket& b) {
  std::vector<int32_t> diffs;
  a.CompareFields(b, [&](int32_t field) { diffs.push_back(field); });
  return diffs;
}

std::vector<int32_t> AllFields(int32_t count) {
  std::vector<int32_t> all(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
  return all;
}

const TGUID kSomeGuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// Something other than the default in every field: through the accessors where a field has
// them, directly for GUIDs, enumerations and the carried message.
void Fill(TPacket& p) {
  for (int32_t i = 0; i < p.FieldCount(); ++i) {
    switch (p.FieldType(i)) {
      case pftString: p.SetFieldAsString(i, "text " + std::to_string(i)); break;
      case pftInteger: p.SetFieldAsInteger(i, 1000 + i); break;
      case pftBoolean: {
        std::string s;
        p.GetFieldAsString(i, s);
        p.SetFieldAsString(i, s == "True" ? "False" : "True");
        break;
      }
      case pftFloat: p.SetFieldAsDouble(i, 2.75 + i); break;
      case pftObject: {
        TFieldObject obj = p.GetFieldAsObject(i);
        if (auto* buffer = std::get_if<TVirtualStream*>(&obj)) (*buffer)->WriteBuffer("\x00\x01\x02\xFF", 4);
        break;
      }
      case pftOther: break;
    }
  }
  if (auto* q = dynamic_cast<TCoordQueryAgentsReplyPacket*>(&p)) q->RoleState = TCoordRoleState{3};
  if (auto* q = dynamic_cast<TQueryRoleReplyPacket*>(&p)) q->RoleState = TCoordRoleState{2};
  if (auto* q = dynamic_cast<TCoordinatorRoleNotifyPacket*>(&p)) q->State = TCoordRoleState{1};
  if (auto* q = dynamic_cast<TUpdateVersionAgentPacket*>(&p)) q->UpdateID = kSomeGuid;
  if (auto* q = dynamic_cast<TAllocateUpdateIDReplyPacket*>(&p)) q->ID = kSomeGuid;
  if (auto* q = dynamic_cast<TConfigureMultiBootPacket*>(&p)) q->MultiBootID = kSomeGuid;
  if (auto* q = dynamic_cast<TStoreVersionUpdatePacket*>(&p)) q->ID = kSomeGuid;
  if (auto* q = dynamic_cast<TInstallVersionUpdatePacket*>(&p)) q->ID = kSomeGuid;
  if (auto* q = dynamic_cast<TForwardToAgentPacket*>(&p)) {
    auto carried = std::make_unique<TQueryRolePacket>();
    carried->Sync = true;
    q->SetPacket(std::move(carried));
  }
}

// Every read path: a stream not in memory, a memory stream (loaded and created), and a stream
// of many messages within a streaming context (a definition, then a class reference).
void ExpectEveryReadPathGives(const TPacket& original, const char* name) {
  const std::string bytes = Saved(original);
  TOutsideStream outside(bytes);
  std::unique_ptr<TPacket> fromOutside = original.ClassType()->Create();
  fromOutside->LoadFromStream(outside);
  EXPECT_TRUE(fromOutside->IsEqual(original)) << name << " from a stream not in memory";
  EXPECT_EQ(outside.GetPosition(), static_cast<int64_t>(bytes.size())) << name;

  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::unique_ptr<TPacket> fromMemory = original.ClassType()->Create();
  fromMemory->LoadFromStream(memory);
  EXPECT_TRUE(fromMemory->IsEqual(original)) << name << " from memory";
  memory.SetPosition(0);
  std::unique_ptr<TPacket> created = TPacket::CreateFromStream(memory);
  EXPECT_EQ(created->ClassType(), original.ClassType()) << name;
  EXPECT_TRUE(created->IsEqual(original)) << name << " created from memory";

  TStreamingContext writing;
  TVirtualStream many;
  original.SaveToStream(many, &writing);
  original.SaveToStream(many, &writing);
  const int64_t both = many.GetSize();
  for (bool inMemory : {true, false}) {
    TStreamingContext reading;
    TOutsideStream outsideMany(std::string(static_cast<const char*>(many.Memory()), static_cast<size_t>(both)));
    many.SetPosition(0);
    TStream& s = inMemory ? static_cast<TStream&>(many) : outsideMany;
    std::unique_ptr<TPacket> first = TPacket::CreateFromStream(s, &reading);
    std::unique_ptr<TPacket> second = original.ClassType()->Create();
    second->LoadFromStream(s, &reading);
    EXPECT_TRUE(first->IsEqual(original)) << name << " within a context";
    EXPECT_TRUE(second->IsEqual(original)) << name << " by class reference";
    EXPECT_EQ(s.GetPosition(), both) << name;
  }
}

class CoordServicePackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    InitializeCoordServicePackets();
    InitializeCoordServicePackets();  // a second start-up registers nothing again
  }
};

struct TClassRow {
  TPacketClass packetClass;
  const char* guid;
  const char* fields;  // "Name:kind" in index order
  const char* newBytes;  // a new message saved without a context, derived from the table
};

// In registration order.
const TClassRow kClasses[] = {
    {TCoordQueryAgentsPacket::StaticClass(), "{0B4EAFF7-B66C-4FBC-8499-5373B8CC0F5D}", "Authenticate:3",
     "02000000210000000100000000000000F7AF4E0B6CB6BC4F84995373B8CC0F5D00"},
    {TCoordQueryAgentsReplyPacket::StaticClass(), "{FA129BE9-BEC6-4B19-8CD6-74D845E99D10}", "RoleState:0 Unsubscribed:3 MinDiskFree:2 MinVirtualMem:2 MinPhysicalMem:2 CompleteRemoteAdmin:3 OtherCoordHost:1 WorkerCount:2 CompressedAgentData:5 SubscribedCount:2 UseRoutingIP:3 Active:3 MinIdleCPUPercent:2 MaxHelperPerJob:2",
     "02000000470000000E00000000000000E99B12FAC6BE194B8CD674D845E99D10010000000000000000000000000000000000000000000000000000000000000000000000000000"},
    {TQueryRolePacket::StaticClass(), "{66B8FFBC-C811-41C6-BC06-C5B8F43A839E}", "Sync:3",
     "02000000210000000100000000000000BCFFB86611C8C641BC06C5B8F43A839E00"},
    {TQueryRoleReplyPacket::StaticClass(), "{5991ED60-5A0B-4076-A2F6-EDDECD114BBB}", "RoleState:0 Version:2 VersionText:1 ProductCaption:1",
     "0200000030000000040000000000000060ED91590B5A7640A2F6EDDECD114BBB010000000000001056656C6C6F72616E"},
    {TForwardToAgentPacket::StaticClass(), "{0EA28B3A-DBC4-482B-9915-A8C86E6AF077}", "ID:1 Packet:5",
     "020000004100000002000000000000003A8BA20EC4DB2B489915A8C86E6AF07700020000002000000000000000000000000552BF479389F54198E903CB6EA34D1E"},
    {TRefreshPacket::StaticClass(), "{9FB3ED78-6F85-4962-8152-0764043D8928}", "Reserved:3",
     "0200000021000000010000000000000078EDB39F856F624981520764043D892800"},
    {TRequestQueryStatePacket::StaticClass(), "{35EDE35C-26FC-48DD-A1D4-EDA06CC9D319}", "Reserved:3",
     "020000002100000001000000000000005CE3ED35FC26DD48A1D4EDA06CC9D31900"},
    {TQueryStatePacket::StaticClass(), "{E8FED3C2-2BF8-4DFD-8970-68481241E6EE}", "Name:1 Port:2",
     "02000000250000000200000000000000C2D3FEE8F82BFD4D897068481241E6EE0000000000"},
    {TSubscribeAgentPacket::StaticClass(), "{A5AB8C86-AC92-4386-930F-DF4FF0979290}", "Subscribe:3 ID:1 ForceAgentKey:3 ForceCoordKey:3 CompleteSubcribeControlRequired:3",
     "02000000250000000500000000000000868CABA592AC8643930FDF4FF09792900000000000"},
    {TResetAutoSubscribePacket::StaticClass(), "{13C2665E-6F57-4B34-8A10-D1BADD3EF2EA}", "AgentMask:1 CompleteSubcribeControlRequired:3",
     "020000002200000002000000000000005E66C213576F344B8A10D1BADD3EF2EA0000"},
    {TCoordGeneralReplyPacket::StaticClass(), "{0C2182FE-C547-4D80-9B9F-6FAF5373A59B}", "Msg:1",
     "02000000210000000100000000000000FE82210C47C5804D9B9F6FAF5373A59B00"},
    {TTerminatePacket::StaticClass(), "{6688C919-3943-4C56-BF8D-C65540E83991}", "Reserved:3",
     "0200000021000000010000000000000019C988664339564CBF8DC65540E8399100"},
    {TUpdateVersionAgentPacket::StaticClass(), "{21C5B943-DC68-484D-878C-E6D6F956902A}", "ID:1 Force:3 AllowRetry:3 UpdateID:0 QuickRollback:3",
     "0200000034000000050000000000000043B9C52168DC4D48878CE6D6F956902A0000000000000000000000000000000000000000"},
    {TUpdateVersionAgentReplyPacket::StaticClass(), "{14C38A72-B40B-463D-8BEA-CA805853E5D3}", "Retry:3",
     "02000000210000000100000000000000728AC3140BB43D468BEACA805853E5D300"},
    {TResetAgentPacket::StaticClass(), "{E6F01682-7A1F-4AB9-8F86-674169D28E73}", "Reserved:3",
     "020000002100000001000000000000008216F0E61F7AB94A8F86674169D28E7300"},
    {TSetAgentPriorityPacket::StaticClass(), "{6801E196-8434-47C7-BFE4-3C2894A292A7}", "ID:1 Priority:2 PriorityBonus:4",
     "020000002D000000030000000000000096E101683484C747BFE43C2894A292A700000000000000000000000000"},
    {TSetAgentCommentPacket::StaticClass(), "{8191E0D5-B0AF-4506-9456-58A54D036159}", "Comment:1",
     "02000000210000000100000000000000D5E09181AFB00645945658A54D03615900"},
    {TSetAgentLoggingLevelPacket::StaticClass(), "{2FAA27E8-0C58-4AC7-83B2-F57BED0B6704}", "LogLevel:2",
     "02000000240000000100000000000000E827AA2F580CC74A83B2F57BED0B670400000000"},
    {TAllocateUpdateIDPacket::StaticClass(), "{6D8D1476-7AFE-4567-8348-BC7BE4A612D2}", "Installer:5",
     "0200000024000000010000000000000076148D6DFE7A67458348BC7BE4A612D200000000"},
    {TAllocateUpdateIDReplyPacket::StaticClass(), "{4955281B-1EDB-405E-ABC1-DBAEBA0C985A}", "ID:0",
     "020000003000000001000000000000001B285549DB1E5E40ABC1DBAEBA0C985A00000000000000000000000000000000"},
    {TOpenFirewallAgentPacket::StaticClass(), "{6A945B8D-D99E-413E-92C4-B7896E784CA3}", "Reserved:3",
     "020000002100000001000000000000008D5B946A9ED93E4192C4B7896E784CA300"},
    {TRetestConnectionAgentPacket::StaticClass(), "{D28D8709-5EBD-484C-871C-BBC06D1F00F0}", "ID:1",
     "0200000021000000010000000000000009878DD2BD5E4C48871CBBC06D1F00F000"},
    {TSetAgentAllowDisablePacket::StaticClass(), "{D1922C61-76E2-4E92-87BD-9EF5FB5E6ADA}", "ID:1 Allow:3",
     "02000000220000000200000000000000612C92D1E276924E87BD9EF5FB5E6ADA0000"},
    {TSetAgentAllowRemoteAdminPacket::StaticClass(), "{F6A89C22-062F-4648-ADD9-4C655D87D9F8}", "ID:1 Allow:3",
     "02000000220000000200000000000000229CA8F62F064846ADD94C655D87D9F80000"},
    {TClearResizeRecommendAgentPacket::StaticClass(), "{4FEE39E5-1592-49E3-AB9C-534BAD209511}", "Reserved:3",
     "02000000210000000100000000000000E539EE4F9215E349AB9C534BAD20951100"},
    {TResizeFileCacheAgentPacket::StaticClass(), "{D059024F-3253-457E-8047-9B918B7BB351}", "Size:2",
     "020000002400000001000000000000004F0259D053327E4580479B918B7BB35100000000"},
    {TSetAgentRemoteCompilerPriorityPacket::StaticClass(), "{9048016D-694B-4215-85BC-8F65D82AE8EF}", "Priority:2",
     "020000002400000001000000000000006D0148904B69154285BC8F65D82AE8EF00000000"},
    {TSetBuildGroupAgentPacket::StaticClass(), "{22C016B3-62A7-4065-AEE3-718782A7A050}", "ID:1 BuildGroup:1",
     "02000000220000000200000000000000B316C022A7626540AEE3718782A7A0500000"},
    {TSetAgentAssignPriorityPacket::StaticClass(), "{DBC32DD0-942E-4522-B1D6-BA69A45E40C8}", "ID:1 Priority:2",
     "02000000250000000200000000000000D02DC3DB2E942245B1D6BA69A45E40C80000000000"},
    {TCancelUpdateVersionAgentPacket::StaticClass(), "{B2BD377E-7608-4A0E-A36C-E9E8F989C8C4}", "ID:1",
     "020000002100000001000000000000007E37BDB208760E4AA36CE9E8F989C8C400"},
    {TCancelUpdateVersionAgentReplyPacket::StaticClass(), "{E5F8F307-5CAA-49CA-8453-0DE76D26DD86}", "Reserved:3",
     "0200000021000000010000000000000007F3F8E5AA5CCA4984530DE76D26DD8600"},
    {TConfigureMultiBootPacket::StaticClass(), "{97787DA6-0D08-42EC-94AD-069E496DFA52}", "AgentIDs:1 ClearAgentIDs:1 MultiBootID:0",
     "02000000320000000300000000000000A67D7897080DEC4294AD069E496DFA52000000000000000000000000000000000000"},
    {TAgentWakeOnLANPacket::StaticClass(), "{AB287347-0B9C-49BB-B81C-33D8BB2E1349}", "ID:1",
     "02000000210000000100000000000000477328AB9C0BBB49B81C33D8BB2E134900"},
    {TAgentWakeOnLANReplyPacket::StaticClass(), "{FDDA8CA0-34FE-414B-9135-BEBABA1A6986}", "Reserved:3",
     "02000000210000000100000000000000A08CDAFDFE344B419135BEBABA1A698600"},
    {TShowMessagePacket::StaticClass(), "{B4DCDB1A-412B-4DCB-BD72-35A56A9DC9F4}", "MessageSender:1 MessageText:1",
     "020000002200000002000000000000001ADBDCB42B41CB4DBD7235A56A9DC9F40000"},
    {TResetPacket::StaticClass(), "{76897F88-3659-4E77-B88B-91938FDA0149}", "Reserved:3",
     "02000000210000000100000000000000887F89765936774EB88B91938FDA014900"},
    {TCoordinatorRoleNotifyPacket::StaticClass(), "{220BFBA4-A194-4A6E-AE15-4FD1798C9E90}", "State:0 Reserved:3",
     "02000000230000000200000000000000A4FB0B2294A16E4AAE154FD1798C9E90010000"},
    {TUpdateVersionPacket::StaticClass(), "{E7E7A303-38D5-4637-A0AB-0AAE0A68E32D}", "VersionText:1 Version:2 Force:3 RollBack:3",
     "0200000027000000040000000000000003A3E7E7D5383746A0AB0AAE0A68E32D00000000000000"},
    {TStoreVersionUpdatePacket::StaticClass(), "{759A63CD-AD44-459D-83B6-A96BDF5DC5D2}", "ID:0 Position:2 StreamedPart:5 Count:2",
     "020000003C0000000400000000000000CD639A7544AD9D4583B6A96BDF5DC5D200000000000000000000000000000000000000000000000000000000"},
    {TInstallVersionUpdatePacket::StaticClass(), "{303B24C6-B25F-48F6-A930-C01B3BC4B6B5}", "ID:0 Size:2 VersionText:1 Version:2 Force:3 Rollback:3 QuickRollback:3 RunAsService:3 Params:1",
     "020000003E0000000900000000000000C6243B305FB2F648A930C01B3BC4B6B5000000000000000000000000000000000000000000000000000000000000"},
    {TCoordSettingsRequestPacket::StaticClass(), "{665C03B5-D4F0-4A9C-B328-6F64802C5D8D}", "Reserved:3",
     "02000000210000000100000000000000B5035C66F0D49C4AB3286F64802C5D8D00"},
    {TCoordSettingsPacket::StaticClass(), "{2F69F120-4684-4F2B-8268-0E1DAA3BD48B}", "MinIdleLevel:4 ReportInterval:2 MaxWorkers:2 AutoSubscribe:3 UnsubscribedAgents:1 UpdateVersionOnSubscribe:3 UseIP_Obsolete:3 AllowSystemStandby:3 MinDiskFree:2 MinVirtualMem:2 MinPhysicalMem:2 IgnoreProcesses:1 IgnoreFirewall:3 OtherCoordHost:1 OtherCoordPort:2 OtherCoordDisplay:1 Port:2 BackupCoordNames:1 BackupCoordPorts:1 BackupCoordIPs:1 UpdateVersionAlways:3 CheckForUpdatesOnline:3",
     "0200000052000000160000000000000020F1692F84462B4F82680E1DAA3BD48B333333333333D33F0A000000960000000100010000F4010000C800000000000000000000FFFFFFFF00D90000000000000001"},
    {TAgentShuttingDownPacket::StaticClass(), "{6A880748-A3F2-44F6-9853-DCEB9C09B7AE}", "ID:1",
     "020000002100000001000000000000004807886AF2A3F6449853DCEB9C09B7AE00"},
    {TQueryStateReplyPacket::StaticClass(), "{50BFF459-25D2-4010-A40B-8113F11B4CB4}", "AutoSubscribe:3 FreeBonus:4 IgnoreProcesses:1 MaxWorkers:2 MinDiskFree:2 MinIdleLevel:4 MinPhysicalMem:2 MinVirtualMem:2 RAMBonus:1 ReportInterval:2 ScreenSaverBonus:4 StayBonus:4 UnsubscribedAgents:1 UseIP_Obsolete:3 CoordSubscriber:5",
     "020000005D0000000F0000000000000059F4BF50D2251040A40B8113F11B4CB401000000000000F43F0096000000F4010000333333333333D33F00000000C8000000000A000000000000000000F83F0000000000000000000000000000"},
    {TSetAgentRegistryPacket::StaticClass(), "{CA3C2E57-FA45-40D7-BAC8-35813678C55C}", "Key:1 Value:1 Section:1",
     "02000000230000000300000000000000572E3CCA45FAD740BAC835813678C55C000000"},
    {TUnsubscribeWildcardAgentsPacket::StaticClass(), "{5392CA74-A34B-4902-8768-1B55FE016AC2}", "AgentMask:1 CompleteSubcribeControlRequired:3",
     "0200000022000000020000000000000074CA92534BA3024987681B55FE016AC20000"},
};

TEST_F(CoordServicePackets, EveryClassIsItsTable) {
  ASSERT_EQ(std::size(kClasses), 46u);
  int32_t previousId = 0;
  for (const TClassRow& row : kClasses) {
    TPacketClass c = row.packetClass;
    SCOPED_TRACE(c->Name);
    // Registered in this order, each found by its identifier.
    EXPECT_EQ(c->ClassStreamId(), previousId == 0 ? c->ClassStreamId() : previousId + 1);
    previousId = c->ClassStreamId();
    EXPECT_EQ(FindPacketClass(c->GUID), c);
    EXPECT_EQ(packet_detail::GuidDisplayText(c->GUID), row.guid);
    EXPECT_TRUE(c->InheritsFrom(TPacket::StaticClass()));

    std::istringstream fields(row.fields);
    std::string item;
    int32_t index = 0;
    while (fields >> item) {
      const size_t colon = item.find(':');
      const std::string name = item.substr(0, colon);
      EXPECT_EQ(c->FieldName(index), name);
      EXPECT_EQ(static_cast<int>(c->FieldType(index)), std::stoi(item.substr(colon + 1))) << name;
      EXPECT_EQ(c->IndexOfField(name), index);
      ++index;
    }
    EXPECT_EQ(c->FieldCount(), index);
    EXPECT_EQ(c->FieldName(index), "");

    std::unique_ptr<TPacket> fresh = c->Create();
    EXPECT_EQ(HexOf(Saved(*fresh)), row.newBytes);

    // Filled, every field differs from a new message's; every read path gives it back.
    std::unique_ptr<TPacket> filled = c->Create();
    Fill(*filled);
    EXPECT_EQ(Diffs(*filled, *fresh), AllFields(c->FieldCount()));
    EXPECT_FALSE(filled->IsEqual(*fresh));
    ExpectEveryReadPathGives(*filled, c->Name);
    ExpectEveryReadPathGives(*fresh, c->Name);

    std::unique_ptr<TPacket> copy = filled->Clone();
    EXPECT_TRUE(copy->IsEqual(*filled));
    EXPECT_TRUE(Diffs(*copy, *filled).empty());

    // Clear brings the defaults back; object members stay where they are.
    std::vector<TFieldObject> members;
    for (int32_t i = 0; i < c->FieldCount(); ++i)
      if (c->FieldType(i) == pftObject) members.push_back(filled->GetFieldAsObject(i));
    filled->Clear();
    // The forwarding message's carried message is cleared in place and keeps its class.
    const bool carries = c == TForwardToAgentPacket::StaticClass();
    if (!carries) {
      EXPECT_EQ(HexOf(Saved(*filled)), row.newBytes);
    }
    size_t m = 0;
    for (int32_t i = 0; i < c->FieldCount(); ++i)
      if (c->FieldType(i) == pftObject) {
        EXPECT_EQ(filled->GetFieldAsObject(i), members[m++]) << i;
      }
  }
}

TEST_F(CoordServicePackets, TheWorkedExamplesBytes) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TPacket>()> make;
    const char* hex;
  } cases[] = {
      {"new settings", [] { return std::make_unique<TCoordSettingsPacket>(); },
       "02 00 00 00 52 00 00 00 16 00 00 00 00 00 00 00 20 F1 69 2F 84 46 2B 4F 82 68 0E 1D AA 3B D4 8B"
       "33 33 33 33 33 33 D3 3F 0A 00 00 00 96 00 00 00 01 00 01 00 00 F4 01 00 00 C8 00 00 00 00 00 00 00 00 00 "
       "00 FF FF FF FF 00 D9 00 00 00 00 00 00 00 01"},
      {"new state reply", [] { return std::make_unique<TQueryStateReplyPacket>(); },
       "02 00 00 00 5D 00 00 00 0F 00 00 00 00 00 00 00 59 F4 BF 50 D2 25 10 40 A4 0B 81 13 F1 1B 4C B4"
       "01 00 00 00 00 00 00 F4 3F 00 96 00 00 00 F4 01 00 00 33 33 33 33 33 33 D3 3F 00 00 00 00 C8 00 00 00 00 0A "
       "00 00 00 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"role query", [] {
         auto p = std::make_unique<TQueryRolePacket>();
         p->Sync = true;
         return p;
       },
       "02 00 00 00 21 00 00 00 01 00 00 00 00 00 00 00 BC FF B8 66 11 C8 C6 41 BC 06 C5 B8 F4 3A 83 9E 01"},
      {"forwarded role query", [] {
         auto p = std::make_unique<TForwardToAgentPacket>();
         p->ID = "A1";
         auto q = std::make_unique<TQueryRolePacket>();
         q->Sync = true;
         p->SetPacket(std::move(q));
         return p;
       },
       "02 00 00 00 44 00 00 00 02 00 00 00 00 00 00 00 3A 8B A2 0E C4 DB 2B 48 99 15 A8 C8 6E 6A F0 77 04 41 31"
       "02 00 00 00 21 00 00 00 01 00 00 00 00 00 00 00 BC FF B8 66 11 C8 C6 41 BC 06 C5 B8 F4 3A 83 9E 01"},
      // The empty ID's length byte, then 1 + 1 + 16 + 1 bytes: 20 in all.
      {"new version update request", [] { return std::make_unique<TUpdateVersionAgentPacket>(); },
       "02 00 00 00 34 00 00 00 05 00 00 00 00 00 00 00 43 B9 C5 21 68 DC 4D 48 87 8C E6 D6 F9 56 90 2A"
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"new role notice", [] { return std::make_unique<TCoordinatorRoleNotifyPacket>(); },
       "02 00 00 00 23 00 00 00 02 00 00 00 00 00 00 00 A4 FB 0B 22 94 A1 6E 4A AE 15 4F D1 79 8C 9E 90 01 00 00"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Saved(*c.make());
    EXPECT_EQ(HexOf(bytes), HexOf(Unhex(c.hex))) << c.name;
  }
}

// An older writer's message: its header (or class record) names fewer fields, and the body ends
// after them. Every read path leaves the other fields as they were.
TEST_F(CoordServicePackets, OlderWritersLeaveTheirMissingFields) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TPacket>()> make;
    int32_t fields;
    size_t trailingBytes;  // the filled message's bytes of the fields the older writer lacks
  } cases[] = {
      // Three backup texts of "text 17" and so on, then two Booleans.
      {"settings of 17 fields", [] { return std::make_unique<TCoordSettingsPacket>(); }, 17, 3 * 8 + 2},
      {"version update request of 3", [] { return std::make_unique<TUpdateVersionAgentPacket>(); }, 3, 16 + 1},
      // StreamedPart (4-byte length and 4 bytes), then Count.
      {"stored part of 2", [] { return std::make_unique<TStoreVersionUpdatePacket>(); }, 2, 8 + 4},
      // The carried role query with its header.
      {"forwarding of 1", [] { return std::make_unique<TForwardToAgentPacket>(); }, 1, 33},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TPacket> filled = c.make();
    Fill(*filled);
    std::string full = Saved(*filled);
    std::string older = full.substr(0, full.size() - c.trailingBytes);
    const uint32_t size = static_cast<uint32_t>(older.size()), count = static_cast<uint32_t>(c.fields);
    std::memcpy(older.data() + 4, &size, 4);
    std::memcpy(older.data() + 8, &count, 4);
    // Within a context: 00, the class record with the older count, the same body.
    const uint16_t count16 = static_cast<uint16_t>(c.fields);
    std::string inContext = std::string(2, '\0') + std::string(reinterpret_cast<const char*>(&count16), 2) +
                            full.substr(16, 16) + older.substr(32);

    std::vector<int32_t> lacking;
    for (int32_t i = c.fields; i < filled->FieldCount(); ++i) lacking.push_back(i);
    for (int path = 0; path < 4; ++path) {
      std::unique_ptr<TPacket> reader = c.make();
      const std::string& bytes = path < 2 ? older : inContext;
      TOutsideStream outside(bytes);
      TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
      TStream& s = path % 2 == 0 ? static_cast<TStream&>(outside) : memory;
      TStreamingContext context;
      reader->LoadFromStream(s, path < 2 ? nullptr : &context);
      EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size())) << c.name << " path " << path;
      // What the stream had equals the writer's; the rest kept a new message's defaults.
      EXPECT_EQ(Diffs(*reader, *filled), lacking) << c.name << " path " << path;
      std::unique_ptr<TPacket> fresh = c.make();
      std::vector<int32_t> fromStream;
      for (int32_t i = 0; i < c.fields; ++i) fromStream.push_back(i);
      EXPECT_EQ(Diffs(*reader, *fresh), fromStream) << c.name << " path " << path;
    }
  }
  // A newer writer within a context is refused by name.
  TStreamingContext context;
  std::string newer = Unhex("00 00 17 00") + Saved(TCoordSettingsPacket()).substr(16, 16);
  TPointerStream s(newer.data(), static_cast<int64_t>(newer.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(s, &context); }),
            "Unsupported version of packet class: TCoordSettingsPacket (version 23)");
}

TEST_F(CoordServicePackets, DefaultsAndClear) {
  TCoordSettingsPacket settings;
  EXPECT_EQ(settings.MinIdleLevel, 0.3);
  EXPECT_EQ(settings.ReportInterval, 10);
  EXPECT_EQ(settings.MaxWorkers, 150);
  EXPECT_TRUE(settings.AutoSubscribe);
  EXPECT_TRUE(settings.UpdateVersionOnSubscribe);
  EXPECT_EQ(settings.MinDiskFree, 500);
  EXPECT_EQ(settings.MinVirtualMem, 200);
  EXPECT_EQ(settings.OtherCoordPort, -1);
  EXPECT_EQ(settings.Port, 217);
  EXPECT_TRUE(settings.CheckForUpdatesOnline);
  Fill(settings);
  EXPECT_EQ(settings.Port, 1016);
  settings.Clear();
  EXPECT_TRUE(settings.IsEqual(TCoordSettingsPacket()));
  EXPECT_EQ(settings.OtherCoordPort, -1);

  TQueryStateReplyPacket state;
  EXPECT_EQ(state.FreeBonus, 1.25);
  EXPECT_EQ(state.ScreenSaverBonus, 1.5);
  EXPECT_EQ(state.StayBonus, 0.0);

  TQueryRoleReplyPacket role;
  EXPECT_EQ(role.ProductCaption, "Velloran");
  role.ProductCaption = "Other";
  role.Clear();
  EXPECT_EQ(role.ProductCaption, "Velloran");
}

TEST_F(CoordServicePackets, AccessorsByFieldType) {
  TCoordSettingsPacket settings;
  TQueryStateReplyPacket state;
  TSetAgentPriorityPacket priority;
  TSetAgentAllowDisablePacket allow;
  TCoordinatorRoleNotifyPacket notice;
  TUpdateVersionAgentPacket update;
  std::string s;

  EXPECT_EQ(settings.GetFieldAsDouble(1), 10.0);
  for (auto [value, stored] : {std::pair{2.5, 2}, std::pair{3.5, 4}, std::pair{-2.5, -2}}) {
    settings.SetFieldAsDouble(1, value);
    EXPECT_EQ(settings.ReportInterval, stored) << value;
  }
  settings.GetFieldAsString(14, s);
  EXPECT_EQ(s, "-1");
  state.GetFieldAsString(0, s);
  EXPECT_EQ(s, "True");
  priority.SetFieldAsDouble(2, 1.75);
  EXPECT_EQ(priority.PriorityBonus, 1.75);
  for (auto [text, stored] : {std::pair{"TRUE", true}, std::pair{"yes", false}, std::pair{"true", true}}) {
    allow.SetFieldAsString(1, text);
    EXPECT_EQ(allow.Allow, stored) << text;
  }

  struct Failure {
    std::function<void()> call;
    const char* text;
  } failures[] = {
      {[&] { settings.GetFieldAsInteger(0); }, "Cannot get field as integer: TCoordSettingsPacket.MinIdleLevel"},
      {[&] { priority.SetFieldAsInteger(2, 1); }, "Cannot set field as integer: TSetAgentPriorityPacket.PriorityBonus"},
      {[&] { notice.GetFieldAsInteger(0); }, "Cannot get field as integer: TCoordinatorRoleNotifyPacket.State"},
      {[&] { notice.GetFieldAsString(0, s); }, "Cannot get field as string: TCoordinatorRoleNotifyPacket.State"},
      {[&] { update.GetFieldAsDouble(3); }, "Cannot get field as double: TUpdateVersionAgentPacket.UpdateID"},
      {[&] { update.GetFieldAsString(3, s); }, "Cannot get field as string: TUpdateVersionAgentPacket.UpdateID"},
      {[&] { update.GetFieldAsInteger(5); }, "Cannot get field as integer: TUpdateVersionAgentPacket."},
  };
  for (const Failure& f : failures) EXPECT_EQ(FailureText(f.call), f.text);

  struct Lookup {
    TPacketClass c;
    const char* name;
    int32_t index;
  } lookups[] = {
      {TSubscribeAgentPacket::StaticClass(), "CompleteSubcribeControlRequired", 4},
      {TSubscribeAgentPacket::StaticClass(), "CompleteSubscribeControlRequired", -1},
      {TResetAutoSubscribePacket::StaticClass(), "CompleteSubcribeControlRequired", 1},
      {TUnsubscribeWildcardAgentsPacket::StaticClass(), "CompleteSubcribeControlRequired", 1},
      {TInstallVersionUpdatePacket::StaticClass(), "Rollback", 5},
      {TUpdateVersionPacket::StaticClass(), "Rollback", -1},
      {TUpdateVersionPacket::StaticClass(), "RollBack", 3},
      {TSetAgentPriorityPacket::StaticClass(), "Priority", 1},
      {TSetAgentAssignPriorityPacket::StaticClass(), "Priority", 1},
      {TSetAgentRemoteCompilerPriorityPacket::StaticClass(), "Priority", 0},
  };
  for (const Lookup& l : lookups) EXPECT_EQ(l.c->IndexOfField(l.name), l.index) << l.c->Name << "." << l.name;
}

TEST_F(CoordServicePackets, SizedValuesGuidsAndBuffers) {
  // A role state stored with two bytes: the first is the value, the second is skipped.
  TCoordinatorRoleNotifyPacket notice;
  std::string bytes = Saved(notice);
  bytes.replace(32, 2, Unhex("02 05 09"));
  bytes[35] = 1;  // Reserved
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  std::memcpy(bytes.data() + 4, &size, 4);
  for (bool inMemory : {true, false}) {
    TOutsideStream outside(bytes);
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TCoordinatorRoleNotifyPacket read;
    read.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : outside);
    EXPECT_EQ(static_cast<int>(read.State), 5);
    EXPECT_TRUE(read.Reserved);
  }

  // A GUID differing in its last byte only; its text is the braced identifier.
  TUpdateVersionAgentPacket a, b;
  a.UpdateID = kSomeGuid;
  b.UpdateID = kSomeGuid;
  b.UpdateID.D4[7] ^= 1;
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_EQ(Diffs(a, b), std::vector<int32_t>{3});
  std::string text;
  EXPECT_EQ(a.GetFieldAsText(3, text), ftkSingleLine);
  EXPECT_EQ(text, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(HexOf(Saved(a)).substr(64 + 6, 32), "0403020106050807090A0B0C0D0E0F10");

  // Byte buffers: a 32-bit length without a context, a compact one within it.
  for (int n : {0, 3, 200}) {
    TAllocateUpdateIDPacket p;
    for (int i = 0; i < n; ++i) p.Installer.WriteBuffer(&i, 1);
    const std::string plain = Saved(p);
    ASSERT_EQ(plain.size(), 32u + 4 + n);
    uint32_t length = 0;
    std::memcpy(&length, plain.data() + 32, 4);
    EXPECT_EQ(length, static_cast<uint32_t>(n));
    TStreamingContext writing;
    const std::string inContext = Saved(p, &writing);
    const std::string compact = n < 128 ? std::string(1, static_cast<char>(2 * n)) : Unhex("91 01 00 00");
    EXPECT_EQ(HexOf(inContext.substr(20, compact.size())), HexOf(compact)) << n;
    EXPECT_EQ(inContext.size(), 20 + compact.size() + n);
    ExpectEveryReadPathGives(p, "installer");
  }

  // Buffers compare byte for byte.
  TQueryStateReplyPacket x, y;
  EXPECT_TRUE(x.IsEqual(y));
  y.CoordSubscriber.WriteBuffer("\x00", 1);
  EXPECT_FALSE(x.IsEqual(y));
  EXPECT_EQ(Diffs(x, y), std::vector<int32_t>{14});
}

TEST_F(CoordServicePackets, TheForwardedMessage) {
  // New: a plain TPacket, owned and answered as field 1.
  TForwardToAgentPacket empty;
  EXPECT_STREQ(empty.GetPacket().ClassName(), "TPacket");
  EXPECT_EQ(std::get<TPacket*>(empty.GetFieldAsObject(1)), &empty.GetPacket());

  TForwardToAgentPacket source;
  source.ID = "agent";
  auto settings = std::make_unique<TCoordSettingsPacket>();
  Fill(*settings);
  source.SetPacket(std::move(settings));

  // Assign into one carrying another class: a copy of the source's class, equal to it.
  TForwardToAgentPacket target;
  TPacket* before = &target.GetPacket();
  target.Assign(source);
  EXPECT_STREQ(target.GetPacket().ClassName(), "TCoordSettingsPacket");
  EXPECT_NE(&target.GetPacket(), &source.GetPacket());
  EXPECT_TRUE(target.IsEqual(source));
  // Of the same class: filled in place.
  before = &target.GetPacket();
  static_cast<TCoordSettingsPacket&>(source.GetPacket()).Port = 1;
  target.Assign(source);
  EXPECT_EQ(&target.GetPacket(), before);
  EXPECT_TRUE(target.IsEqual(source));

  // The same ID and carried messages of different classes: not equal, field 1 only.
  TForwardToAgentPacket other;
  other.ID = "agent";
  other.SetPacket(std::make_unique<TCoordSettingsRequestPacket>());
  EXPECT_FALSE(other.IsEqual(source));
  EXPECT_EQ(Diffs(other, source), std::vector<int32_t>{1});
  other.ID = "Agent";
  EXPECT_EQ(Diffs(other, source), (std::vector<int32_t>{0, 1}));

  // Clear: the carried message is cleared and keeps its class.
  source.Clear();
  EXPECT_EQ(source.ID, "");
  EXPECT_TRUE(source.GetPacket().IsEqual(TCoordSettingsPacket()));

  // Carried messages of the family and of the framework, and one that carries another.
  TForwardToAgentPacket outer;
  outer.ID = "outer";
  auto inner = std::make_unique<TForwardToAgentPacket>();
  inner->ID = "inner";
  auto stored = std::make_unique<TStoreVersionUpdatePacket>();
  Fill(*stored);
  inner->SetPacket(std::move(stored));
  outer.SetPacket(std::move(inner));
  ExpectEveryReadPathGives(outer, "forwarding a forwarding message");
  // Assigned from its own carried message, which the copy replaces: taken before it is freed.
  TForwardToAgentPacket expected;
  expected.Assign(outer.GetPacket());
  TForwardToAgentPacket chain;
  chain.Assign(outer);
  chain.Assign(chain.GetPacket());
  EXPECT_TRUE(chain.IsEqual(expected));
  EXPECT_STREQ(chain.GetPacket().ClassName(), "TStoreVersionUpdatePacket");
  TForwardToAgentPacket carriesPlain;
  ExpectEveryReadPathGives(carriesPlain, "forwarding a plain message");
  // Within a context the carried message has a class reference, not a header.
  TStreamingContext writing;
  const std::string inContext = Saved(outer, &writing);
  EXPECT_EQ(inContext.find(Saved(TPacket()).substr(0, 4)), std::string::npos);
  EXPECT_EQ(writing.ClassMap.size(), 2u);
}

TEST_F(CoordServicePackets, AnUnregisteredCarriedClassKeepsWhatWasCarried) {
  TForwardToAgentPacket writer;
  writer.ID = "A1";
  writer.SetPacket(std::make_unique<TQueryRolePacket>());
  std::string bytes = Saved(writer);
  bytes[32 + 3 + 16] ^= 0x55;  // the carried message's identifier
  for (bool inMemory : {true, false}) {
    TOutsideStream outside(bytes);
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TForwardToAgentPacket reader;
    reader.SetPacket(std::make_unique<TResetPacket>());
    TPacket* kept = &reader.GetPacket();
    EXPECT_EQ(FailureText([&] { reader.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : outside); })
                  .rfind("Unregistered packet class: {", 0),
              0u);
    EXPECT_EQ(reader.ID, "A1");
    EXPECT_EQ(&reader.GetPacket(), kept);
  }
}

// Carrying itself, a message that holds it, or nothing would break the forwarding message's
// ownership: refused, with the message left with the caller and what was carried kept.
TEST_F(CoordServicePackets, SetPacketRefusesCyclesAndNothing) {
  auto owned = std::make_unique<TForwardToAgentPacket>();
  TForwardToAgentPacket* self = owned.get();
  TPacket* carried = &self->GetPacket();
  const std::string assertion = "Assertion failure";

  EXPECT_EQ(FailureText([&] { self->SetPacket(std::move(owned)); }).rfind(assertion, 0), 0u);
  ASSERT_EQ(owned.get(), self);
  EXPECT_EQ(&self->GetPacket(), carried);

  // A message that carries it, at one remove and two.
  auto holder = std::make_unique<TForwardToAgentPacket>();
  TForwardToAgentPacket* holderPtr = holder.get();
  holderPtr->SetPacket(std::move(owned));
  EXPECT_EQ(FailureText([&] { self->SetPacket(std::move(holder)); }).rfind(assertion, 0), 0u);
  ASSERT_EQ(holder.get(), holderPtr);
  auto top = std::make_unique<TForwardToAgentPacket>();
  top->SetPacket(std::move(holder));
  EXPECT_EQ(FailureText([&] { self->SetPacket(std::move(top)); }).rfind(assertion, 0), 0u);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->Holds(*self));
  EXPECT_FALSE(self->Holds(*top));

  TForwardToAgentPacket plain;
  std::unique_ptr<TQueryRolePacket> none;
  EXPECT_EQ(FailureText([&] { plain.SetPacket(std::move(none)); }).rfind(assertion, 0), 0u);
  EXPECT_STREQ(plain.GetPacket().ClassName(), "TPacket");

  // Its own carried message handed in again: kept as it is, not freed.
  TPacket* current = &plain.GetPacket();
  plain.SetPacket(std::unique_ptr<TPacket>(current));
  EXPECT_EQ(&plain.GetPacket(), current);
  // A fresh message replaces the carried one.
  plain.SetPacket(std::make_unique<TResetPacket>());
  EXPECT_STREQ(plain.GetPacket().ClassName(), "TResetPacket");
}

// Dump rules: "(Class)", then "  Name = text"; a nested message indented by 4 blanks and closed
// by a line of 4 blanks; doubles as date-and-time texts; GUIDs braced; enumerations "(?)".
TEST_F(CoordServicePackets, DumpOfAForwardedMessage) {
  TForwardToAgentPacket outer;
  outer.ID = std::string("A\0'1", 4);
  auto state = std::make_unique<TQueryStateReplyPacket>();
  state->FreeBonus = 2.5;
  state->IgnoreProcesses = "a.exe";
  state->CoordSubscriber.WriteBuffer("\x01\x02\x03", 3);
  auto inner = std::make_unique<TForwardToAgentPacket>();
  inner->ID = "inner";
  inner->SetPacket(std::move(state));
  outer.SetPacket(std::move(inner));
  TStringListEx lines;
  outer.DumpToStrings(lines);
  const std::vector<std::string> expected = {
      "(TForwardToAgentPacket)",
      "  ID = 'A '1'",
      "  Packet = ",
      "    (TForwardToAgentPacket)",
      "      ID = 'inner'",
      "      Packet = ",
      "        (TQueryStateReplyPacket)",
      "          AutoSubscribe = True",
      "          FreeBonus = 01/01/1900 12:00:00",
      "          IgnoreProcesses = 'a.exe'",
      "          MaxWorkers = 150",
      "          MinDiskFree = 500",
      "          MinIdleLevel = 30/12/1899 07:12:00",
      "          MinPhysicalMem = 0",
      "          MinVirtualMem = 200",
      "          RAMBonus = ''",
      "          ReportInterval = 10",
      "          ScreenSaverBonus = 31/12/1899 12:00:00",
      "          StayBonus = 30/12/1899",
      "          UnsubscribedAgents = ''",
      "          UseIP_Obsolete = False",
      "          CoordSubscriber = (size = 3)",
      "        ",
      "    ",
  };
  ASSERT_EQ(lines.GetCount(), static_cast<int>(expected.size())) << lines.GetText();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[static_cast<int>(i)], expected[i]) << i;

  TInstallVersionUpdatePacket install;
  install.ID = kSomeGuid;
  TCoordinatorRoleNotifyPacket notice;
  TStringListEx installLines, noticeLines;
  install.DumpToStrings(installLines);
  notice.DumpToStrings(noticeLines);
  EXPECT_EQ(installLines[1], "  ID = {01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(noticeLines[1], "  State = (?)");
}

TEST_F(CoordServicePackets, InstanceCounts) {
  const int32_t settingsBefore = TCoordSettingsPacket::StaticClass()->InstanceCount();
  const int32_t plainBefore = TPacket::StaticClass()->InstanceCount();
  {
    TForwardToAgentPacket forward;
    forward.SetPacket(std::make_unique<TCoordSettingsPacket>());
    EXPECT_EQ(TCoordSettingsPacket::StaticClass()->InstanceCount(), settingsBefore + 1);
  }
  EXPECT_EQ(TCoordSettingsPacket::StaticClass()->InstanceCount(), settingsBefore);
  EXPECT_EQ(TPacket::StaticClass()->InstanceCount(), plainBefore);
}

}  // namespace
