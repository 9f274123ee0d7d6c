// The agent service's requests and replies: the classes as their tables give them, every read path,
// older and newer writers, the optional connection, nested members, conversions and registration.
#include <gtest/gtest.h>

#include <cstring>

#include "AgentPacketTestSupport.h"
#include "BuildPackets.h"
#include "GridServicePackets.h"

namespace {

using namespace std::string_literals;

// Identifier given to the GUID fields that have no accessors. Its text form, checked further down,
// is "{89ABCDEF-0123-4567-1032-547698BADCFE}": the first three parts in hex, then the eight
// trailing bytes in order, split two and six.
const TGUID kJob{0x89ABCDEF, 0x0123, 0x4567, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};

// The fields without accessors of this family.
bool FillGridService(TPacket& p) {
  // FillPacket's accessors skip GUID and enumeration fields, yet CheckRoundTrips wants every field
  // changed. FillOthers tries each registered fill and stops at the first that returns true. Kind
  // goes from its new value 0 to 2. EnsureConnectionInfo makes the optional member present, so
  // FillPacket fills it instead of catching the error and leaving it absent.
  if (auto* t = dynamic_cast<TTestNetworkPacket*>(&p)) {
    t->Kind = static_cast<TTestNetworkKind>(2);
    t->EnsureConnectionInfo();
  } else if (auto* s = dynamic_cast<TStopJobPacket*>(&p)) {
    s->JobID = kJob;
  } else if (auto* l = dynamic_cast<TReadHelperLogPacket*>(&p)) {
    l->LogID = kJob;
  } else if (auto* q = dynamic_cast<TQueryJobStatusPacket*>(&p)) {
    q->JobID = kJob;
  } else if (auto* a = dynamic_cast<TAddJobToHistoryPacket*>(&p)) {
    a->JobID = kJob;
  } else if (auto* e = dynamic_cast<TJobHistoryEntryPacket*>(&p)) {
    e->JobID = kJob;
  } else if (auto* r = dynamic_cast<TQueryJobHistoryReplyPacket*>(&p)) {
    r->SourceID = kJob;
  } else {
    // Classes outside this family fall through to the next fill or to the agent family's own
    // branches.
    return false;
  }
  return true;
}

// The parent setup runs first, so the agent families are registered before the build and grid
// service ones.
class GridService : public AgentRecords {
 protected:
  static void SetUpTestSuite() {
    AgentRecords::SetUpTestSuite();
    // The static guard runs this once per program, so FillGridService enters ExtraFills only once.
    static const bool done = [] {
      RegisterBuildPackets();
      RegisterGridServicePackets();
      ExtraFills().push_back(FillGridService);
      return true;
    }();
    (void)done;
  }
};

// The ConsecutiveStreamingNumbers test expects each class's streaming number to be one more than
// the one before it in this list. A class added out of place breaks that test.
std::vector<TPacketClass> GridServiceClasses() {
  return {
          TEnableAgentPacket::StaticClass(),
          TChangeVersionUpdateStatusPacket::StaticClass(),
          TSetForcePortPacket::StaticClass(),
          TRequestVersionUpdatePacket::StaticClass(),
          TRegisterMonitorPacket::StaticClass(),
          TOpenFirewallPacket::StaticClass(),
          TOpenFirewallReplyPacket::StaticClass(),
          TShowMessageBoxPacket::StaticClass(),
          TReportAgentPacket::StaticClass(),
          TRunVersionUpdatePacket::StaticClass(),
          TStopJobPacket::StaticClass(),
          TReadHelperLogPacket::StaticClass(),
          TTestNetworkPacket::StaticClass(),
          TReadHelperLogReplyPacket::StaticClass(),
          TReadExceptionLogsPacket::StaticClass(),
          TExceptionLogPacket::StaticClass(),
          TReadExceptionLogsReplyPacket::StaticClass(),
          TLookupAgentIPPacket::StaticClass(),
          TLookupAgentIPReplyPacket::StaticClass(),
          TClearFileCachePacket::StaticClass(),
          TQueryJobStatusPacket::StaticClass(),
          TVerifyServiceVersionPacket::StaticClass(),
          TQueryServiceStatusPacket::StaticClass(),
          TStartFileMonitorDriverPacket::StaticClass(),
          TReportJobPacket::StaticClass(),
          TEmployHelpersPacket::StaticClass(),
          TQueryJobStatusReplyPacket::StaticClass(),
          TQueryServiceStatusReplyPacket::StaticClass(),
          TReportJobReplyPacket::StaticClass(),
          TReportHelperPacket::StaticClass(),
          TDisableHelperPacket::StaticClass(),
          TAddJobToHistoryPacket::StaticClass(),
          TQueryJobHistoryPacket::StaticClass(),
          TJobHistoryEntryPacket::StaticClass(),
          TQueryJobHistoryReplyPacket::StaticClass(),
          TClearJobHistoryPacket::StaticClass(),
          TCollectTimeStatPacket::StaticClass(),
          TCollectTimeStatReplyPacket::StaticClass()
  };
}

// Body sizes follow from the field kinds: an empty string, a Boolean or a presence byte takes one
// byte, and an integer or an empty buffer length takes four. TRunVersionUpdatePacket is
// 4+1+1+1+1+4 = 12. A nested member is saved whole, header included. The build status body of
// TReportJobPacket is 86 bytes, so TQueryJobStatusReplyPacket has one byte, a status at 1, one
// byte, and a status at 88: 88+86 = 174.
TEST_F(GridService, ClassesAsTheirTablesGiveThem) {
  const TClassCase cases[] = {
      {TEnableAgentPacket::StaticClass(), "{31007206-8C9C-43CD-8919-51E033623A0A}", "Enable:3", 1, {}, {}},
      {TChangeVersionUpdateStatusPacket::StaticClass(), "{1D5FDEF1-4BF3-4DBB-B590-83E33ABCBC8F}", "Status:1", 1, {}, {}},
      {TSetForcePortPacket::StaticClass(), "{1AD1E3C9-D0D1-4027-BD9E-EB00D21620F4}", "Value:3", 1, {}, {}},
      {TRequestVersionUpdatePacket::StaticClass(), "{A0846E4E-B6D2-4E8B-8747-A0E6D9A3EC6F}", "ReservedForFutureUse:3", 1, {}, {}},
      {TRegisterMonitorPacket::StaticClass(), "{5E04D53C-0103-4B24-8B9D-79AD15C62AF5}", "ReservedForFutureUse:3", 1, {}, {}},
      {TOpenFirewallPacket::StaticClass(), "{87788B29-7871-4DAF-B155-C9C8E8BF9465}", "CheckOnly:3", 1, {}, {}},
      {TOpenFirewallReplyPacket::StaticClass(), "{779EAC4D-D7D1-4736-A790-C33BE5F0CB96}", "CheckPassed:3", 1, {}, {}},
      {TShowMessageBoxPacket::StaticClass(), "{FE80506A-297D-42A4-A643-2EE5FDB5C120}", "MessageText:1", 1, {}, {}},
      {TReportAgentPacket::StaticClass(), "{531B30F2-EA9D-415B-B1FF-B7C4EB92DE82}", "Static:5 Dynamic:5 Standalone:3 Subscribed:3 VersionUpdateRequired:3 AllowDisable:3", 665, {}, {{0, TStaticPacket::StaticClass()}, {478, TDynamicPacket::StaticClass()}}},
      {TRunVersionUpdatePacket::StaticClass(), "{26DDE067-8E75-4050-BD56-73442254F228}", "Version:2 VersionText:1 Force:3 Rollback:3 QuickRollback:3 InstallerExecutable:5", 12, {}, {}},
      {TStopJobPacket::StaticClass(), "{7EE3D029-AFA5-4DF1-AC03-5512E6918071}", "JobID:0", 16, {}, {}},
      {TReadHelperLogPacket::StaticClass(), "{A8B76B84-9CF6-4224-9972-D071266A671A}", "LogID:0", 16, {}, {}},
      {TTestNetworkPacket::StaticClass(), "{3FC288CA-88AD-4A31-ACBA-812531526B15}", "Kind:0 BufferSize:2 TimeStamp:2 ResultTime:2 ConnectionInfo:5", 23, {{0, "\x01"s}}, {}},
      {TReadHelperLogReplyPacket::StaticClass(), "{587A70DB-C13A-4ACA-8988-795BCD01E916}", "Filename:1 Data:5", 5, {}, {}},
      {TReadExceptionLogsPacket::StaticClass(), "{F19E4C8C-44C6-486D-98E9-700A44CE0210}", "Filter:1", 1, {}, {}},
      {TExceptionLogPacket::StaticClass(), "{ED5DAA84-E072-46AD-ACAE-6DAAE4502755}", "Filename:1 Data:5", 5, {}, {}},
      {TReadExceptionLogsReplyPacket::StaticClass(), "{34054AE2-2EE8-4D91-BDB9-BB8B53C46F1D}", "Files:5", 4, {}, {}},
      {TLookupAgentIPPacket::StaticClass(), "{D5045A43-7248-434B-9D90-957A1CF41B09}", "AgentName:1", 1, {}, {}},
      {TLookupAgentIPReplyPacket::StaticClass(), "{3193455B-BD51-42B1-A55A-8AC10EF7FE58}", "AgentIP:1 AgentPort:2", 5, {}, {}},
      {TClearFileCachePacket::StaticClass(), "{03C56293-D099-4D90-AA93-26C64132F1D7}", "Reserved:3", 1, {}, {}},
      {TQueryJobStatusPacket::StaticClass(), "{F90DBE34-FB8A-4169-9720-89D7C7140FE9}", "JobID:0 Async:3", 17, {}, {}},
      {TVerifyServiceVersionPacket::StaticClass(), "{786CBEBB-4D68-4271-9417-AC830833922C}", "ComponentVersion:2 ComponentVersionText:1 ComponentDisplayName:1", 6, {}, {}},
      {TQueryServiceStatusPacket::StaticClass(), "{068A8C56-C273-415F-A940-3817E4A161E1}", "Reserved:3", 1, {}, {}},
      {TStartFileMonitorDriverPacket::StaticClass(), "{E2CE0F87-0A07-4A83-BE9A-487C6F418E32}", "Reserved:3", 1, {}, {}},
      {TReportJobPacket::StaticClass(), "{89E611A0-78C2-41E7-8268-FDD9FED8B8CD}", "Status:5", 86, {}, {{0, TBuildStatusPacket::StaticClass()}}},
      {TEmployHelpersPacket::StaticClass(), "{E3A2EEA8-4CDE-4361-90AF-7778984B8C87}", "HelperIDs:5 StaticInfos:5 UseRoutingIPs:3", 6, {}, {}},
      {TQueryJobStatusReplyPacket::StaticClass(), "{907B8D1A-6FFB-4DAF-8BF2-B20EE6C43ADF}", "JobActive:3 JobStatus:5 JobExecutablePath:1 MostRecentJob:5", 174, {}, {{1, TBuildStatusPacket::StaticClass()}, {88, TBuildStatusPacket::StaticClass()}}},
      {TQueryServiceStatusReplyPacket::StaticClass(), "{6E88EEFD-55DB-4784-8FE1-B04F94509440}", "Subscribed:3 CoordinatorMisconnection:3 StandAlone:3 UsingBackup:3 ConnectedDirectlyToBackup:3 CoordinatorVersionMismatch:3 MaxLocalHelpers:2 CpuCount:2 AgentID:1 StaticPacket:5 MaxHelpersPerJob:2 FirewallMisconfigured:3", 498, {}, {{15, TStaticPacket::StaticClass()}}},
      {TReportJobReplyPacket::StaticClass(), "{16D31852-F01F-4681-BF97-902AC0C0C6A6}", "Approved:3", 1, {}, {}},
      {TReportHelperPacket::StaticClass(), "{8EDC4A50-8667-4D35-8F3F-1AA78BC8D53D}", "CPUIndex:2 Port:2 RunCommandTime:2", 12, {}, {}},
      {TDisableHelperPacket::StaticClass(), "{37334F39-4362-4EBB-B213-D21CC25F247C}", "Reason:1", 1, {}, {}},
      {TAddJobToHistoryPacket::StaticClass(), "{59C4BCDA-6035-407C-A7C1-4315C674AC64}", "JobID:0 JobDateTime:4 JobMetaData:5", 28, {}, {}},
      {TQueryJobHistoryPacket::StaticClass(), "{D90367AD-950A-4D2B-BBA6-3E187781E28E}", "MinDateTime:4 MaxDateTime:4 MinSerialNumber:2 MaxSerialNumber:2 MetaDataSizeLimit:2", 28, {}, {}},
      {TJobHistoryEntryPacket::StaticClass(), "{D021C746-D6F7-4F39-BFA3-E91DBDB64277}", "JobID:0 JobDateTime:4 SerialNumber:2 MetaData:5", 32, {}, {}},
      {TQueryJobHistoryReplyPacket::StaticClass(), "{0D520B29-F0E7-4C15-9159-841F707E30EC}", "TotalJobCount:2 ReturnedJobCount_Obsolete:2 JobMetaData_Obsolete:5 JobList:5 SourceID:0 SourceComputerName:1 Incomplete:3", 34, {}, {}},
      {TClearJobHistoryPacket::StaticClass(), "{FCD23238-5D7D-4777-A34F-D9E2A0FF05C7}", "Reserved:3", 1, {}, {}},
      {TCollectTimeStatPacket::StaticClass(), "{140A737F-C8F2-40DB-8861-DCD1D5D25166}", "Reserved:3", 1, {}, {}},
      {TCollectTimeStatReplyPacket::StaticClass(), "{2469E9AF-D907-47D9-B2C5-AE868AA82AC3}", "BuildSystemData:5 VisualStudioData:5", 8, {}, {}},
  };
  // The count matches the 38 classes of GridServiceClasses, so a dropped row fails here rather
  // than passing unchecked.
  ASSERT_EQ(std::size(cases), 38u);
  for (const TClassCase& c : cases) CheckClassCase(c);
  for (TPacketClass c : GridServiceClasses()) {
    // These eight classes derive directly from TPacket. Every other class of the family derives
    // from TCommPacket.
    const bool reply = c == TOpenFirewallReplyPacket::StaticClass() || c == TReadHelperLogReplyPacket::StaticClass() ||
                       c == TExceptionLogPacket::StaticClass() || c == TReadExceptionLogsReplyPacket::StaticClass() ||
                       c == TLookupAgentIPReplyPacket::StaticClass() || c == TQueryServiceStatusReplyPacket::StaticClass() ||
                       c == TReportJobReplyPacket::StaticClass() || c == TJobHistoryEntryPacket::StaticClass();
    EXPECT_EQ(c->Base, reply ? TPacket::StaticClass() : TCommPacket::StaticClass()) << c->Name;
  }
  // The two list types create their items from these classes, which FillPacket relies on when it
  // adds items through ItemClass.
  EXPECT_EQ(TExceptionLogPacketList().ItemClass(), TExceptionLogPacket::StaticClass());
  EXPECT_EQ(TJobHistoryEntryPacketList().ItemClass(), TJobHistoryEntryPacket::StaticClass());

  // The whole of an enable request, header and all.
  TEnableAgentPacket enable;
  enable.Enable = true;
  // Header words, little-endian: version 2, total size 0x21 = 33 (32 header bytes + 1 body byte),
  // one field, then zero. The class GUID follows in memory layout, with Data1 31007206 written as
  // 06 72 00 31 and Data2 and Data3 byte-swapped likewise. The last byte is 0x01 for Enable.
  EXPECT_EQ(Saved(enable), "\x02\0\0\0\x21\0\0\0\x01\0\0\0\0\0\0\0"
                           "\x06\x72\x00\x31\x9C\x8C\xCD\x43\x89\x19\x51\xE0\x33\x62\x3A\x0A\x01"s);
}

// Each class is filled, saved and read back through plain and memory streams and a streaming
// context, then cloned and assigned.
TEST_F(GridService, FilledMessagesOfEveryClassSurviveEveryReadPath) {
  for (TPacketClass c : GridServiceClasses()) CheckRoundTrips(c);
}

TEST_F(GridService, ConsecutiveStreamingNumbersAndEveryIdentifierFindsItsClass) {
  const std::vector<TPacketClass> classes = GridServiceClasses();
  for (size_t i = 0; i < classes.size(); ++i) {
    SCOPED_TRACE(classes[i]->Name);
    // The first class has no predecessor to compare with.
    if (i > 0) {
      EXPECT_EQ(classes[i]->ClassStreamId(), classes[i - 1]->ClassStreamId() + 1);
    }
    const std::string bytes = Saved(*classes[i]->Create());
    // CreateFromStream picks the class from the GUID in the header alone. A pointer stream over
    // the saved bytes is enough.
    TPointerStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(TPacket::CreateFromStream(s)->ClassType(), classes[i]);
  }
}

// Each tail is the byte length of the fields left out. TReportAgentPacket drops four Booleans.
// TTestNetworkPacket drops the presence byte. TQueryJobHistoryReplyPacket drops 16 GUID bytes, an
// empty string and a Boolean. TQueryServiceStatusReplyPacket drops an integer and a Boolean.
TEST_F(GridService, OlderWritersLeaveTheLaterFieldsAsTheyWere) {
  struct Case {
    TPacketClass cls;
    uint32_t fields;
    size_t tail;
  };
  const Case cases[] = {
      {TReportAgentPacket::StaticClass(), 2, 4},
      {TTestNetworkPacket::StaticClass(), 4, 1},
      {TQueryJobHistoryReplyPacket::StaticClass(), 4, 16 + 1 + 1},
      {TQueryServiceStatusReplyPacket::StaticClass(), 10, 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls->Name);
    auto written = c.cls->Create();
    // With a field count, FillPacket skips FillOthers and sets only the first fields through
    // accessors. Kind and the GUIDs keep their new values.
    FillPacket(*written, 0, static_cast<int32_t>(c.fields));
    const std::string older = OlderWriter(*written, c.fields, c.tail);
    for (bool inMemory : {false, true}) {
      TPointerStream memory(older.data(), static_cast<int64_t>(older.size()));
      TNotInMemory plain(memory);
      TStream& stream = inMemory ? static_cast<TStream&>(memory) : plain;
      auto reader = c.cls->Create();
      reader->LoadFromStream(stream);
      EXPECT_TRUE(reader->IsEqual(*written)) << inMemory;
      // A filled reader loads the shorter stream. Only the fields the stream carries may change,
      // so compared with a fresh fill, any difference must be below the count. Kind differs that
      // way, since the older fill left it at 0.
      auto full = Filled(c.cls);
      // Rewinds the same stream, plain or memory, for the second read.
      stream.SetPosition(0);
      full->LoadFromStream(stream);
      full->CompareFields(*Filled(c.cls), [&](int32_t f) { EXPECT_LT(f, static_cast<int32_t>(c.fields)) << inMemory; });
    }
  }
}

// Two extra bytes stand for two fields the reader doesn't know. The size word and a field count of
// 8 (6 known + 2) are raised to match.
TEST_F(GridService, ReportFromANewerWriterSkipsWhatItDoesNotKnow) {
  auto report = Filled(TReportAgentPacket::StaticClass());
  std::string bytes = Saved(*report);
  bytes += "\x01\x07"s;  // two further Boolean fields
  const uint32_t size = static_cast<uint32_t>(bytes.size()), fields = 8;
  std::memcpy(bytes.data() + 4, &size, 4);
  std::memcpy(bytes.data() + 8, &fields, 4);
  // A second message follows, so a skip that stopped short or ran on would fail the next read.
  TCollectTimeStatReplyPacket next;
  next.VisualStudioData.WriteBuffer("vs", 2);
  bytes += Saved(next);
  for (bool inMemory : {false, true}) {
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TNotInMemory plain(memory);
    TStream& stream = inMemory ? static_cast<TStream&>(memory) : plain;
    EXPECT_TRUE(TPacket::CreateFromStream(stream)->IsEqual(*report)) << inMemory;
    // The expected position is the header's size: the reader skips the unknown bytes by that size
    // whatever their values.
    EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(size));
    EXPECT_TRUE(TPacket::CreateFromStream(stream)->IsEqual(next)) << inMemory;
  }
}

// An absent ConnectionInfo throws through its accessor and through GetFieldAsObject, but text
// access gives "(null)".
TEST_F(GridService, OptionalConnectionOfTheNetworkTest) {
  TTestNetworkPacket a, b;
  const char* error = "Attempt to access uninitialized member object: TTestNetworkPacket.ConnectionInfo";
  EXPECT_EQ(FailureText([&] { a.GetConnectionInfo(); }), error);
  EXPECT_EQ(FailureText([&] { a.GetFieldAsObject(4); }), error);
  std::string s;
  a.GetFieldAsText(4, s);
  EXPECT_EQ(s, "(null)");
  // Kind's size byte 1 and value 0, the zero integer fields, and a final presence byte 0 make the
  // 23-byte body.
  EXPECT_EQ(Body(a), "\x01"s + std::string(21, '\0') + "\0"s);

  // Equality: neither, one of them (either), both.
  EXPECT_TRUE(a.IsEqual(b));
  b.EnsureConnectionInfo();
  // Both directions, present against absent, report a difference only at field 4.
  for (const auto* pair : {&a, &b}) {
    const TTestNetworkPacket& x = *pair;
    const TTestNetworkPacket& y = pair == &a ? b : a;
    EXPECT_FALSE(x.IsEqual(y));
    std::vector<int32_t> diffs;
    x.CompareFields(y, [&](int32_t f) { diffs.push_back(f); });
    EXPECT_EQ(diffs, std::vector<int32_t>{4});
  }
  // Once both members exist, equality compares their contents.
  a.EnsureConnectionInfo().Name = "eth0";
  EXPECT_FALSE(a.IsEqual(b));
  b.GetConnectionInfo().Name = "eth0";
  EXPECT_TRUE(a.IsEqual(b));

  // Assign creates a member of the receiver's own; from one without, it frees it.
  TTestNetworkPacket c;
  // Assign gives c a separate member with equal content, not a shared pointer.
  c.Assign(a);
  EXPECT_NE(&c.GetConnectionInfo(), &a.GetConnectionInfo());
  EXPECT_TRUE(c.SameConnectionInfo(&a.GetConnectionInfo()));
  // Assigning from a message without the member removes c's.
  c.Assign(TTestNetworkPacket());
  EXPECT_FALSE(c.ConnectionInfo.Present());

  // Presence byte 0 frees a member the reader had; a writer of four fields leaves it.
  const std::string absent = Saved(TTestNetworkPacket());
  const std::string four = OlderWriter(TTestNetworkPacket(), 4, 1);
  for (bool inMemory : {false, true}) {
    for (const std::string* bytes : {&absent, &four}) {
      TPointerStream memory(bytes->data(), static_cast<int64_t>(bytes->size()));
      TNotInMemory plain(memory);
      TTestNetworkPacket reader;
      reader.EnsureConnectionInfo().Name = "kept";
      reader.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
      EXPECT_EQ(reader.ConnectionInfo.Present(), bytes == &four) << inMemory;
    }
  }
  // Clear keeps a present member, cleared.
  TNetworkConnectionInfoPacket* member = &a.GetConnectionInfo();
  // Clear resets the member's fields but keeps the same object.
  a.Clear();
  EXPECT_EQ(&a.GetConnectionInfo(), member);
  EXPECT_EQ(member->Name, "");

  // Kind: a size byte and its value, shorter and longer stored sizes read as sized values.
  std::string bytes = Saved(TTestNetworkPacket());
  for (const auto& [stored, value] : {std::pair{"\x00"s, 0}, std::pair{"\x02\x09\x05"s, 9}}) {
    std::string changed = bytes.substr(0, 32) + stored + bytes.substr(34);
    const uint32_t size = static_cast<uint32_t>(changed.size());
    std::memcpy(changed.data() + 4, &size, 4);
    for (bool inMemory : {false, true}) {
      TPointerStream memory(changed.data(), static_cast<int64_t>(changed.size()));
      TNotInMemory plain(memory);
      TTestNetworkPacket reader;
      reader.Kind = static_cast<TTestNetworkKind>(0x55);
      reader.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
      EXPECT_EQ(static_cast<int>(reader.Kind), value);
    }
  }
  // Kind, an enumeration, has no text form.
  EXPECT_EQ(a.GetFieldAsText(0, s), ftkNone);
}

// FillPacket reaches the nested TDynamicPacket with FillOthers, which makes its VersionUpdate
// present.
TEST_F(GridService, NestedMembersAreClearedAndCopiedInPlace) {
  TReportAgentPacket report;
  FillPacket(report);
  TStaticPacket* staticMember = &report.Static;
  // Clear keeps the nested Static object at its address, as GetFieldAsObject shows.
  report.Clear();
  EXPECT_EQ(std::get<TPacket*>(report.GetFieldAsObject(0)), staticMember);
  // The dynamic state's optional member stays, cleared; the rest is as new.
  ASSERT_TRUE(report.Dynamic.VersionUpdate.Present());
  // After Clear, only the present optional member separates the report from a new one.
  report.Dynamic.FreeVersionUpdate();
  EXPECT_TRUE(report.IsEqual(TReportAgentPacket()));

  TQueryJobStatusReplyPacket source;
  source.JobStatus.Caption = "current";
  source.MostRecentJob.Caption = "recent";
  TQueryJobStatusReplyPacket copy;
  TBuildStatusPacket* status = &copy.JobStatus;
  // Assign copies into the receiver's own members in place. The two status members stay distinct
  // objects.
  copy.Assign(source);
  EXPECT_EQ(&copy.JobStatus, status);
  EXPECT_NE(&copy.JobStatus, &copy.MostRecentJob);
  EXPECT_EQ(copy.JobStatus.Caption, "current");
  EXPECT_EQ(copy.MostRecentJob.Caption, "recent");
  copy.Clear();
  EXPECT_EQ(&copy.JobStatus, status);
  EXPECT_EQ(copy.JobStatus.Caption, "");

  // Two helper identifiers and no static descriptions; order matters in equality.
  TEmployHelpersPacket employ;
  employ.HelperIDs.Add("h1");
  employ.HelperIDs.Add("h2");
  // After the HelperIDs bytes come four zero bytes for the empty StaticInfos list and one for
  // UseRoutingIPs. In the new six-byte body, the empty string list took one byte.
  EXPECT_EQ(Body(employ), "\x04\x04h1\x04h2\0\0\0\0\0"s);
  TEmployHelpersPacket swapped;
  swapped.HelperIDs.Add("h2");
  swapped.HelperIDs.Add("h1");
  // List order counts, so the same identifiers swapped are unequal.
  EXPECT_FALSE(employ.IsEqual(swapped));
  std::string s;
  EXPECT_EQ(employ.GetFieldAsText(0, s), ftkMultiLine);
  EXPECT_EQ(s, "h1\r\nh2\r\n");
  // A string set splits on CRLF and replaces the list, so three items remain, not five.
  employ.SetFieldAsString(0, "a\r\nb\r\nc");
  EXPECT_EQ(employ.HelperIDs.Count(), 3);
  EXPECT_EQ(FailureText([&] { employ.SetFieldAsInteger(0, 1); }),
            "Cannot set field as integer: TEmployHelpersPacket.HelperIDs");

  // Empty lists and buffers, and the buffer's length within a context.
  EXPECT_EQ(Body(TReadExceptionLogsReplyPacket()), "\0\0\0\0"s);
  // Within a context, the history reply's eight bytes of counters stay as they are. The empty
  // JobMetaData_Obsolete length, four zero bytes at 8 to 11, becomes one byte, and the rest
  // follows unchanged. The header differs in a context, so only the last 8+1+22 = 31 bytes are
  // compared.
  TStreamingContext context;
  TQueryJobHistoryReplyPacket history;
  const std::string within = Saved(history, &context);
  const std::string body = Body(history);
  EXPECT_EQ(within.substr(within.size() - 31), body.substr(0, 8) + "\0"s + body.substr(12));
  TRunVersionUpdatePacket run;
  run.InstallerExecutable.WriteBuffer("MZ\x90\0", 4);
  // Buffer text gives only the length.
  EXPECT_EQ(run.GetFieldAsText(5, s), ftkSingleLine);
  EXPECT_EQ(s, "(size = 4)");
  // After Version (4), VersionText (1) and three Booleans comes the buffer: a four-byte
  // little-endian length 4, then its bytes.
  EXPECT_EQ(Body(run).substr(8), "\x04\0\0\0MZ\x90\0"s);
  run.Version = 7;
  run.Force = true;
  // Clear resets scalars and empties the buffer.
  run.Clear();
  EXPECT_TRUE(run.IsEqual(TRunVersionUpdatePacket()));
  EXPECT_EQ(run.InstallerExecutable.GetSize(), 0);

  TAddJobToHistoryPacket x, y;
  x.JobMetaData.WriteBuffer("ab", 2);
  y.JobMetaData.WriteBuffer("abc", 3);
  // Buffers compare by content, and these differ in length.
  EXPECT_FALSE(x.IsEqual(y));
  TReadHelperLogReplyPacket l1, l2;
  l1.Filename = "helper.log";
  l2.Filename = "Helper.log";
  // String comparison is case-sensitive.
  EXPECT_FALSE(l1.IsEqual(l2));
  l2.Filename = "helper.log";
  EXPECT_TRUE(l1.IsEqual(l2));
  EXPECT_TRUE(TRequestVersionUpdatePacket().IsEqual(TRequestVersionUpdatePacket()));
  // Equal field lists don't make messages of different classes equal.
  EXPECT_FALSE(TRequestVersionUpdatePacket().IsEqual(TRegisterMonitorPacket()));
}

// A fixed member is made with its owner: a read counts its fields with the owner's, its own fixed
// members' too, and its object once, inside the owner's size. Read alone, a new message counts no
// less than its members, each read alone, together.
TEST_F(GridService, AMessageCountsTheFieldsOfItsFixedMembersAtAnyDepth) {
  // Reads a new message of the class alone and returns what PacketReadBuilt gives after it.
  auto readAlone = [](TPacketClass c) {
    const std::string bytes = Saved(*c->Create());
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TPacket::CreateFromStream(memory);
    return PacketReadBuilt();
  };
  const TPacketClass staticInfo = TStaticPacket::StaticClass(), dynamic = TDynamicPacket::StaticClass(),
                     status = TBuildStatusPacket::StaticClass();
  struct Case {
    TPacketClass owner;
    std::vector<TPacketClass> members;
    // The static description counts 41 own fields plus 5 + 11 + 3 from its members, 60 in all. The
    // report counts 6 + 60 + 50 = 116 fields.
    int32_t built;  // its fields and those of its members at any depth, from the tables
  } cases[] = {
      {staticInfo,
       {TNetworkConnectionInfoPacket::StaticClass(), TBenchmarkPacket::StaticClass(), TSchedulerPacket::StaticClass()},
       41 + 5 + 11 + 3},
      // Two levels: the static description's members count in the report too.
      {TReportAgentPacket::StaticClass(), {staticInfo, dynamic}, 6 + (41 + 5 + 11 + 3) + 50},
      {TQueryServiceStatusReplyPacket::StaticClass(), {staticInfo}, 12 + (41 + 5 + 11 + 3)},
      {TQueryJobStatusReplyPacket::StaticClass(), {status, status}, 4 + 17 + 17},
      {dynamic, {}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner->Name);
    EXPECT_EQ(c.owner->BuiltFieldCount, c.built);
    // The read cost is the instance size, one heap block overhead and kReadFieldCost per built
    // field. For the report, that is 116 fields.
    EXPECT_EQ(c.owner->ReadCost,
              static_cast<int64_t>(c.owner->InstanceSize) + kHeapBlockOverhead + c.built * kReadFieldCost);
    int64_t members = 0;
    for (TPacketClass m : c.members) members += readAlone(m);
    // An owner read alone counts at least as much as its members read one by one.
    EXPECT_GE(readAlone(c.owner), members);
  }
}

// Version set by double rounds half to even, so 2.5 gives 2 and 3.5 gives 4. Unsigned
// RunCommandTime shows -1 as 4294967295, and 4294967296 wraps to 0. TimeStamp keeps 1e12 but reads
// as an integer from its low 32 bits: 1e12 − 232·2^32 = 3567587328, which is −727379968 as signed.
// Boolean strings match "true" in any case, and other text, "1" included, gives False.
TEST_F(GridService, ConversionsAndRefusals) {
  const TPacketClass run = TRunVersionUpdatePacket::StaticClass(), net = TTestNetworkPacket::StaticClass(),
                     helper = TReportHelperPacket::StaticClass(), entry = TJobHistoryEntryPacket::StaticClass();
  const TConversionCase cases[] = {
      {run, 2, TSetBy::String, "tRuE", "True", 1, 0},
      {run, 2, TSetBy::String, "1", "False", 0, 0},
      {run, 2, TSetBy::String, "yes", "False", 0, 0},
      {run, 3, TSetBy::Integer, "-7", "True", 1, 0},
      {run, 0, TSetBy::Double, "2.5", "2", 2, 2.0},
      {run, 0, TSetBy::Double, "3.5", "4", 4, 4.0},
      {run, 0, TSetBy::String, "", "0", 0, 0.0},
      {helper, 2, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {helper, 2, TSetBy::Double, "4294967296", "0", 0, 0.0},
      {net, 2, TSetBy::Double, "1000000000000", "1000000000000", -727379968, 1e12},
      {net, 1, TSetBy::String, "-12", "-12", -12, -12.0},
  };
  for (const TConversionCase& c : cases) {
    // Booleans refuse double access, which CheckConversion would call, so these rows check only
    // strings and integers. Their AsDouble is unused.
    if (c.Class->FieldType(c.Field) == pftBoolean) {
      // Booleans have no floating-point access; the rest of the case holds.
      auto p = c.Class->Create();
      if (c.By == TSetBy::String) p->SetFieldAsString(c.Field, c.Value);
      else p->SetFieldAsInteger(c.Field, std::stoi(c.Value));
      std::string s;
      p->GetFieldAsString(c.Field, s);
      EXPECT_EQ(s, c.AsString) << c.Value;
      EXPECT_EQ(p->GetFieldAsInteger(c.Field), c.AsInteger) << c.Value;
    } else {
      CheckConversion(c);
    }
  }

  TJobHistoryEntryPacket e;
  e.SetFieldAsDouble(1, 1.5);  // noon of 1899-12-31
  // The date field holds the double as it was set.
  EXPECT_EQ(e.GetFieldAsDouble(1), 1.5);
  std::string s;
  e.GetFieldAsText(1, s);
  EXPECT_EQ(s, DateTimeToStr(1.5));
  // Clear zeroes the date, and a zero GUID shows as all zero digits in braces.
  e.Clear();
  EXPECT_EQ(e.JobDateTime, 0.0);
  EXPECT_EQ(e.GetFieldAsText(0, s), ftkSingleLine);
  EXPECT_EQ(s, "{00000000-0000-0000-0000-000000000000}");
  TStopJobPacket stop;
  stop.JobID = kJob;
  stop.GetFieldAsText(0, s);
  EXPECT_EQ(s, "{89ABCDEF-0123-4567-1032-547698BADCFE}");

  // CheckRefusal also expects the refused access to leave the saved bytes unchanged.
  const TRefusalCase refusals[] = {
      {TReportAgentPacket::StaticClass(), 0, TAccess::GetInteger, "Cannot get field as integer: TReportAgentPacket.Static"},
      {run, 5, TAccess::GetString, "Cannot get field as string: TRunVersionUpdatePacket.InstallerExecutable"},
      {TShowMessageBoxPacket::StaticClass(), 0, TAccess::SetDouble, "Cannot set field as double: TShowMessageBoxPacket.MessageText"},
      {TStopJobPacket::StaticClass(), 0, TAccess::GetString, "Cannot get field as string: TStopJobPacket.JobID"},
      {net, 0, TAccess::GetInteger, "Cannot get field as integer: TTestNetworkPacket.Kind"},
      {TQueryJobHistoryReplyPacket::StaticClass(), 4, TAccess::GetString, "Cannot get field as string: TQueryJobHistoryReplyPacket.SourceID"},
      {entry, 1, TAccess::GetInteger, "Cannot get field as integer: TJobHistoryEntryPacket.JobDateTime"},
      {TReadExceptionLogsReplyPacket::StaticClass(), 0, TAccess::GetString, "Cannot get field as string: TReadExceptionLogsReplyPacket.Files"},
  };
  for (const TRefusalCase& c : refusals) CheckRefusal(c);
  // A date set from text needs a number, so "noon" is refused.
  EXPECT_EQ(FailureText([&] { e.SetFieldAsString(1, "noon"); }), "'noon' is not a valid floating point value");
  // ComponentVersion is an integer field, and the text "1.0" is refused rather than rounded like a
  // double.
  EXPECT_ANY_THROW(TVerifyServiceVersionPacket().SetFieldAsString(0, "1.0"));
}

}  // namespace
