// The agent records: the classes as their tables give them, defaults, the string list that travels
// as one string, optional members, older writers, conversions and every read path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "AgentPacketTestSupport.h"

namespace {

using namespace std::string_literals;

// Each case pairs a class with its GUID text, its fields as name and type-code pairs, a default
// body size, byte patches of the default body keyed by offset, and nested classes keyed by offset.
// The codes group the fields: 1 strings, 3 Booleans, 5 nested records and lists, 0 fields with no
// accessors. For example, TSubscriptionPacket's default AssignPriority of 100 is the byte 0x64 at
// body offset 14. That offset is Subscribed 1 + BuildPriority 4 + BuildPriorityBonus 8 + the empty
// BuildGroup's length byte 1.
TEST_F(AgentRecords, ReportAgentClassesAsTheirTablesGiveThem) {
  const TClassCase cases[] = {
      {TBenchmarkPacket::StaticClass(), "{F347CC1A-F240-4D6B-8216-5DDD0C824570}",
       "RAM_Write_MBPerSec:2 RAM_Read_MBPerSec:2 L1_Write_MBPerSec:2 L1_Read_MBPerSec:2 CPU_Add_MHz:2 CPU_Mul_MHz:2 "
       "CPU_Lea_MHz:2 Rating:2 MemoryRating:2 CpuRating:2 CPU_Speed:2",
       44, {}, {}},
      {TSchedulerPacket::StaticClass(), "{15177F77-B805-45C3-9734-36A191B8136B}", "Enable:3 StartTime:4 StopTime:4", 17,
       {}, {}},
      {TStaticPacket::StaticClass(), "{9CE5866E-6274-45A6-B506-9A9BCC38A53A}",
       "Version:2 VersionText:1 Host:1 Addr:1 ID:1 Port:2 CPUSpeed:2 HostComment:1 ShadowSize:2 VersionInfo:0 LogLevel:2 DiskTotal:2 IP:2 DisplayName:1 TotalPhysical_Legacy:2 TotalVirtual_Legacy:2 ShadowFragCount_Obsolete:2 CPUCount:2 AllowDisable:3 MSVCVersion:1 NETFramworkVersion:1 InstalledAssemblies:5 RemoteTaskPriority:2 CPUBrandString:1 CPULogicalCount:2 CPUPhysicalCount:2 ConnectionSpeed_BackwardCompatible:2 ConnectionInfo:5 RoutingIP:2 ProcessorArchitecture:2 Benchmark:5 UseAgentWhenRunningOnBattery:3 TotalPhysical:2 TotalVirtual:2 ProductInfoType:2 Serverr2Metric:2 VersionInfoProductType:2 SuiteMask:2 ActiveCodePage:2 HistorySourceID:0 Scheduler:5",
       446,
       {{199, "\x01"s}, {200, "\x04-1"s}, {203, "\x04-1"s}, {368, "\xFF\xFF\xFF\xFF"s}},
       {{222, TNetworkConnectionInfoPacket::StaticClass()},
        {275, TBenchmarkPacket::StaticClass()},
        {397, TSchedulerPacket::StaticClass()}}},
      {TPreferredHelperPacket::StaticClass(), "{E272690C-60DD-4EFE-AA6F-60A2B36A6B54}",
       "AgentName:1 WorkTimeMSec:2 MaxTimeMSec:2 EmployedAtTickCount:2", 13, {}, {}},
      {TVersionUpdatePacket::StaticClass(), "{75D7B0B3-DE9E-46EC-B92E-2800BAE9DFBB}",
       "UpdateID:0 UpdateToCurrentVersion:3 UpdateSize:2 DownloadedBytes:2 DownloadInProgress:3 DownloadComplete:3 InstallStatus:1 InstallStarted:3 QuickRollback:3", 30, {}, {}},
      {TSubscriptionPacket::StaticClass(), "{1FE39E3E-477C-49A7-AADB-3BB6F4A3EF76}",
       "Subscribed:3 BuildPriority:2 BuildPriorityBonus:4 BuildGroup:1 AssignPriority:2 LastConnected:4 PreferredHelpers:5 RemoteAdmin:3 VersionUpdate:5 MultiBootID:0", 48, {{14, "\x64"s}}, {}},
      {THelperPacket::StaticClass(), "{965E337D-8632-4576-83AF-1559FA08F15A}", "WorkingFor:1 IdleLevel_Obsolete:4 Assigning:3 Working:3 ID:1", 12, {}, {}},
      {TKnownCoordPacket::StaticClass(), "{0F24A870-6BF3-4E6C-9191-639BB126F36C}", "IsPrimary:3 ComputerName:1", 2, {}, {}},
      {TDynamicPacket::StaticClass(), "{A319EB71-BCBC-4820-BA3E-AD5EEA093D0A}",
       "HelpersNeeded:2 UpTime:2 DisplayWorkPowerMHz:2 ScreenSaver:3 BuildWarningCount:2 BuildClass:1 WorkerCount:2 DiskFree:2 Enabled:3 Initializing:3 Terminating:3 Building:3 AvailPhysical_Legacy:2 AvailVirtual_Legacy:2 TotalIdleLevel:4 Helpers:5 BuildCaption:1 BuildHelpersAsText_Obsolete:1 LastConnectionTest:4 ConnectionTest:3 TestInitiated:3 BuildMinWinVer_Major:2 BuildMinWinVer_Minor:2 ShadowUsed:2 RequiredAssemblies:5 LastReclaimDeltaSec:2 RawIdleLevel:2 RawIgnoredCpuLevel:2 RawServiceCpuLevel:2 RawHelperCpuLevel:2 RawVECpuLevel:2 KnownCoords:5 VersionUpdate:5 VersionUpdateCancelled:3 BuildID:0 BuildHelperIDs:5 BuildDonePercent:2 BuildErrorCount:2 RunningOnBatteryPower:3 BatteryRemainingPercent:2 AvailPhysical:2 AvailVirtual:2 FirewallMisconfigured:3 BuildMaxWinVer_Major:2 BuildMaxWinVer_Minor:2 HistorySerialNumber:2 DisplayWorkPowerCPUs:2 LogOnUsers:5 SchedulerRunning:3 Only64bitHelpers:3",
       151, {}, {}},
      {TReportAgentReplyPacket::StaticClass(), "{BDD3BD29-EF14-44C2-90E3-EE554B2EF747}",
       "VersionUpdateNeeded:3 CoordinatorProductVersion:2 VersionUpdate:5 BackupCoordinatorHost:1 BackupCoordinatorPort:2 BackupCoordinatorDisplayName:1 CoordinatorRoleState:0 CoordinatorName:1 IgnoreProcesses:1 ReportIntervalSec:2 MinIdleLevelPercent:2 Subscribed:3 AllowDisableAgent:3 MaxHelpersPerJob:2",
       27, {{12, "\x01"s}}, {}},
      {TAgentExportXml::StaticClass(), "{E1C825B5-4DAD-4098-B369-0026EE0F8888}",
       "Online:3 Version:2 VersionText:1 Host:1 Port:2 CPUSpeed:2 CPUCount:2 CPUAvailablePercent:2 CPUBrandString:1 Description:1 FileCacheSize:2 FileCacheUsed:2 OSVersion:1 LogLevel:2 IP:1 RoutingIP:1 PerformanceRating:1 UpTimeSec:2 ScreenSaverRunning:3 Enabled:3 Building:3 BuildProgressPercent:2 BuildAssignedCPUCount:2 WorkingForAgents:1 TotalPhysical:2 TotalVirtual:2 AvailPhysical:2 AvailVirtual:2 Subscribed:3 BuildGroup:1 LastConnected:2 LastConnectedText:1 RemoteAdmin:3 WorkPowerMHz:2 WorkPowerCPUs:2 TotalDiskSpace:2 AvailDiskSpace:2 MSVCVersion:1 NetFrameworkVersion:1 LoggedOnUsers:1 BuildTitle:1 SchedulerEnabled:3 SchedulerStartTime:1 SchedulerStopTime:1 SchedulerRunning:3",
       116, {}, {}},
      {TCoordExportXml::StaticClass(), "{DFA402D3-6C61-493F-BFB2-8205231B058F}",
       "Role:1 Host:1 Port:2 AgentCount:2 ExportTime:2 ExportTimeText:1 Agents:5 Version:2 VersionText:1 PrimaryCoordinatorOnline:3 BackupCoordinatorOnline:3 BackupCoordinatorHost:1 MinRequiredCPU:2 MinRequiredDiskSpce:2 MinRequiredVirtualMem:2 MinRequiredPhysMem:2 MaxHelpers:2",
       51, {}, {}},
  };
  // CheckClassCase comes from the support header and checks every entry the same way.
  for (const TClassCase& c : cases) CheckClassCase(c);
  // The one entry of the extra name tables.
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldItemName(6), "Agent");
  // Only field 6 of TCoordExportXml, Agents, has item names; the other fields give an empty item
  // name.
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldAltItemName(6), "Agent");
  // Field 5 is ExportTimeText, a plain field, so its item name is empty.
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldItemName(5), "");
  // The alternative name keeps the spelling "Spce" exactly as the field list gives it.
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldAltName(13), "MinRequiredDiskSpce");
}

// Each class is filled, then read back through every path the support header offers, and must come
// back equal.
TEST_F(AgentRecords, FilledMessagesOfEveryClassSurviveEveryReadPath) {
  // AgentRecordClasses lists the classes under test, so a new record class is covered once it is
  // added there.
  for (TPacketClass c : AgentRecordClasses()) CheckRoundTrips(c);
}

TEST_F(AgentRecords, StaticDescriptionDefaultsAndClear) {
  TStaticPacket p;
  EXPECT_EQ(p.FieldCount(), 41);
  EXPECT_TRUE(p.AllowDisable);
  EXPECT_EQ(p.MSVCVersion, "-1");
  EXPECT_EQ(p.NETFramworkVersion, "-1");
  // ProductInfoType, field 34, is an unsigned 32-bit value that defaults to all ones; its default
  // bytes are the four 0xFF bytes at body offset 368.
  EXPECT_EQ(p.ProductInfoType, 4294967295u);
  std::string s;
  p.GetFieldAsString(34, s);
  EXPECT_EQ(s, "4294967295");
  // The integer read gives the same 32 bits as a signed value, so all ones reads as -1, while the
  // string and double reads keep the unsigned 4294967295.
  EXPECT_EQ(p.GetFieldAsInteger(34), -1);
  EXPECT_EQ(p.GetFieldAsDouble(34), 4294967295.0);
  EXPECT_EQ(p.InstalledAssemblies.Count(), 0);

  // Fill every field, then move a few away from their defaults, so that Clear visibly puts them
  // back.
  FillPacket(p);
  p.AllowDisable = false;
  p.MSVCVersion = "8.0";
  p.ProductInfoType = 0;
  // The addresses of the nested record and the string list are kept to check, after Clear, that
  // the same objects are still in place.
  TNetworkConnectionInfoPacket* connection = &p.ConnectionInfo;
  TStringListEx* assemblies = &p.InstalledAssemblies;
  // GetFieldAsObject returns a variant; nested records come back as TPacket* and string lists as
  // TStringListEx*.
  EXPECT_EQ(std::get<TPacket*>(p.GetFieldAsObject(27)), connection);
  EXPECT_EQ(std::get<TPacket*>(p.GetFieldAsObject(30)), &p.Benchmark);
  EXPECT_EQ(std::get<TPacket*>(p.GetFieldAsObject(40)), &p.Scheduler);
  EXPECT_EQ(std::get<TStringListEx*>(p.GetFieldAsObject(21)), assemblies);
  p.Clear();
  // Clear must match a fresh object both in IsEqual and byte for byte when saved.
  EXPECT_TRUE(p.IsEqual(TStaticPacket()));
  EXPECT_EQ(Saved(p), Saved(TStaticPacket()));
  EXPECT_TRUE(p.AllowDisable);
  EXPECT_EQ(p.MSVCVersion, "-1");
  EXPECT_EQ(p.ProductInfoType, 4294967295u);
  // The nested members are cleared in place, never replaced.
  EXPECT_EQ(std::get<TPacket*>(p.GetFieldAsObject(27)), connection);
  EXPECT_EQ(std::get<TStringListEx*>(p.GetFieldAsObject(21)), assemblies);

  TSubscriptionPacket sub;
  // AssignPriority defaults to 100, and Clear restores that value rather than zero.
  EXPECT_EQ(sub.AssignPriority, 100);
  EXPECT_FALSE(sub.VersionUpdate.Present());
  sub.AssignPriority = 5;
  sub.Clear();
  EXPECT_EQ(sub.AssignPriority, 100);
}

TEST_F(AgentRecords, StaticDescriptionRecordAndNestedClasses) {
  TStaticPacket a, b;
  // VersionInfo, field 9, has no accessors, so its raw bytes are changed directly.
  b.VersionInfo.Bytes[99] = 1;
  EXPECT_FALSE(a.IsEqual(b));
  std::vector<int32_t> diffs;
  a.CompareFields(b, [&](int32_t f) { diffs.push_back(f); });
  // Only the byte blob differs, so CompareFields must report field 9 and nothing else.
  EXPECT_EQ(diffs, std::vector<int32_t>{9});
  b.Assign(a);
  EXPECT_TRUE(b.IsEqual(a));
  std::string s = "kept";
  // A field with no accessors has no text kind, and its string read throws the message checked
  // below.
  EXPECT_EQ(a.GetFieldAsText(9, s), ftkNone);
  EXPECT_EQ(FailureText([&] { a.GetFieldAsString(9, s); }), "Cannot get field as string: TStaticPacket.VersionInfo");

  // A nested member stored as another class fails, whichever way it is read.
  std::string bytes = Saved(a);
  const TGUID other = TKnownCoordPacket::StaticClass()->GUID;
  // A saved stream starts with a 32-byte header that holds the class GUID at offset 16.
  // ConnectionInfo's nested stream starts at body offset 222, so this overwrites the GUID of the
  // nested record.
  std::memcpy(bytes.data() + 32 + 222 + 16, &other, 16);
  // Every read runs twice, once straight from the pointer stream and once through TNotInMemory,
  // which wraps the same bytes in a stream that is not in memory.
  for (bool inMemory : {false, true}) {
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TNotInMemory plain(memory);
    TStaticPacket reader;
    EXPECT_ANY_THROW(reader.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain)) << inMemory;
  }
}

// InstalledAssemblies and RequiredAssemblies travel as one CR LF-joined string, have no string
// accessors and show no lines; BuildHelperIDs and LogOnUsers are plain string lists.
TEST_F(AgentRecords, StringListsThatTravelAsOneString) {
  struct Case {
    TPacketClass cls;
    int32_t field;
    const char* name;
  };
  for (const Case& c : {Case{TStaticPacket::StaticClass(), 21, "TStaticPacket.InstalledAssemblies"},
                        Case{TDynamicPacket::StaticClass(), 24, "TDynamicPacket.RequiredAssemblies"}}) {
    SCOPED_TRACE(c.name);
    auto p = c.cls->Create();
    TStringListEx& list = *std::get<TStringListEx*>(p->GetFieldAsObject(c.field));
    // Body is compared before and after adding lines to find where the list's string sits in the
    // body.
    const std::string emptyBody = Body(*p);
    list.Add("A");
    list.Add("B");
    const std::string body = Body(*p);
    // The empty list is a single zero length byte. "A\r\nB\r\n" is a length byte plus 6
    // characters, so the body grows by 6.
    ASSERT_EQ(body.size(), emptyBody.size() + 6);
    // The string's place: where the bodies first differ.
    size_t at = 0;
    while (body[at] == emptyBody[at]) ++at;
    // The length byte is twice the character count: 6 characters give 12, which is 0x0C.
    EXPECT_EQ(body.substr(at, 7), "\x0C" "A\r\nB\r\n"s);

    // Each stored form tests how the string is split: LF only, CR only, no final line end, empty,
    // and a blank line in the middle.
    for (const std::string& stored : {"A\nB"s, "A\rB\r\n"s, "A\r\nB"s, ""s, "A\n\nB\n"s}) {
      std::string bytes = Saved(*p);
      // The stored string is spliced in with its doubled-length byte, in place of the 7 bytes
      // written for "A\r\nB\r\n".
      std::string replaced = bytes.substr(0, 32 + at) + static_cast<char>(stored.size() * 2) + stored +
                             bytes.substr(32 + at + 7);
      const uint32_t size = static_cast<uint32_t>(replaced.size());
      // The header keeps the total stream size at offset 4, so it must be rewritten after the body
      // changes length.
      std::memcpy(replaced.data() + 4, &size, 4);
      for (bool inMemory : {false, true}) {
        TPointerStream memory(replaced.data(), static_cast<int64_t>(replaced.size()));
        TNotInMemory plain(memory);
        auto reader = c.cls->Create();
        reader->LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
        TStringListEx& lines = *std::get<TStringListEx*>(reader->GetFieldAsObject(c.field));
        std::string joined;
        for (int i = 0; i < lines.Count(); ++i) joined += lines[i] + "|";
        // An empty string gives no lines; a blank line in the middle stays as an empty line; every
        // other form gives exactly A and B.
        const char* expected = stored.empty() ? "" : stored == "A\n\nB\n" ? "A||B|" : "A|B|";
        EXPECT_EQ(joined, expected) << "stored " << stored.size() << " bytes";
      }
    }

    std::string s;
    // The string accessors refuse these fields and throw, with the qualified field name in the
    // message.
    EXPECT_EQ(FailureText([&] { p->GetFieldAsString(c.field, s); }), std::string("Cannot get field as string: ") + c.name);
    EXPECT_EQ(FailureText([&] { p->SetFieldAsString(c.field, "X"); }), std::string("Cannot set field as string: ") + c.name);
    EXPECT_EQ(p->FieldType(c.field), pftObject);
    s.clear();
    // The text read reports a single line but yields an empty string, even though the list holds
    // two lines.
    EXPECT_EQ(p->GetFieldAsText(c.field, s), ftkSingleLine);
    EXPECT_EQ(s, "");
    TStringListEx dump;
    p->DumpToStrings(dump);
    // Adding the offset of the dot plus one to c.name gives the field name without its class
    // prefix.
    const std::string field = c.name + std::string(c.name).find('.') + 1;
    // The dump writes such a field as its name with an empty value.
    EXPECT_NE(dump.GetText().find("  " + field + " = \r\n"), std::string::npos) << dump.GetText();
  }

  TDynamicPacket d;
  // BuildHelperIDs, field 35, is a plain list: the string is split into lines on CR LF.
  d.SetFieldAsString(35, "one\r\ntwo");
  EXPECT_EQ(d.BuildHelperIDs.Count(), 2);
  std::string s;
  d.GetFieldAsString(35, s);
  // Reading back the list ends each line with CR LF, the last one included.
  EXPECT_EQ(s, "one\r\ntwo\r\n");
  EXPECT_EQ(d.GetFieldAsText(35, s), ftkMultiLine);
  EXPECT_EQ(s, "one\r\ntwo\r\n");
  // Order matters in equality.
  TDynamicPacket e;
  d.LogOnUsers.Add("x");
  d.LogOnUsers.Add("y");
  e.Assign(d);
  e.LogOnUsers.Clear();
  e.LogOnUsers.Add("y");
  e.LogOnUsers.Add("x");
  // The lists hold the same items in the opposite order, and IsEqual treats that as different.
  EXPECT_FALSE(e.IsEqual(d));
}

// The optional VersionUpdate of its three owners.
template <class Owner>
void CheckVersionUpdateMember(int32_t field, size_t presenceAt, const char* error) {
  // The owner's class name labels every failure in this helper, because three classes share it.
  SCOPED_TRACE(Owner::StaticClass()->Name);
  Owner a;
  EXPECT_FALSE(a.VersionUpdate.Present());
  // With no member present, SameVersionUpdate counts nullptr as the same.
  EXPECT_TRUE(a.SameVersionUpdate(nullptr));
  EXPECT_EQ(FailureText([&] { a.GetVersionUpdate(); }), error);
  EXPECT_EQ(FailureText([&] { a.GetFieldAsObject(field); }), error);
  // presenceAt is the body offset of the member's presence byte; it is 0 when the member is
  // absent.
  EXPECT_EQ(Body(a)[presenceAt], '\0');
  std::string s;
  a.GetFieldAsText(field, s);
  EXPECT_EQ(s, "(null)");

  TVersionUpdatePacket v;
  FillPacket(v);
  a.SetVersionUpdate(&v);
  // SetVersionUpdate stores a copy: the member has its own address, so a later change to v makes
  // the two differ.
  EXPECT_NE(&a.GetVersionUpdate(), &v);
  EXPECT_TRUE(a.SameVersionUpdate(&v));
  EXPECT_FALSE(a.SameVersionUpdate(nullptr));
  v.DownloadedBytes = 1;
  EXPECT_FALSE(a.SameVersionUpdate(&v));
  EXPECT_EQ(std::get<TPacket*>(a.GetFieldAsObject(field)), &a.GetVersionUpdate());
  const std::string body = Body(a);
  EXPECT_EQ(body[presenceAt], '\x01');
  // After the presence byte comes the member's whole saved stream: a 32-byte header, 29 fixed body
  // bytes, then InstallStatus's characters and its length byte. The 29 bytes are the GUID 16, the
  // integers 4 and 4, and five Booleans of 1 each.
  EXPECT_EQ(body.substr(presenceAt + 1, 32 + 29 + a.GetVersionUpdate().InstallStatus.size() + 1),
            Saved(a.GetVersionUpdate()));

  // Presence byte 2 reads as present; 0 frees a present member.
  std::string bytes = Saved(a);
  // Any nonzero presence byte reads as present; 2 stands for a value other than 1.
  bytes[32 + presenceAt] = 2;
  Owner b;
  TPointerStream two(bytes.data(), static_cast<int64_t>(bytes.size()));
  b.LoadFromStream(two);
  EXPECT_TRUE(b.IsEqual(a));
  std::string absent = Saved(Owner());
  for (bool inMemory : {false, true}) {
    TPointerStream memory(absent.data(), static_cast<int64_t>(absent.size()));
    TNotInMemory plain(memory);
    Owner c;
    // The member is created first, so that loading a stream with presence byte 0 has to free it.
    c.EnsureVersionUpdate();
    c.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
    EXPECT_FALSE(c.VersionUpdate.Present());
  }

  // Clear keeps a present member, cleared; Assign from a source without one frees it.
  a.GetVersionUpdate().DownloadedBytes = 10;
  // Clear must keep this same member object and only reset its fields.
  TVersionUpdatePacket* member = &a.GetVersionUpdate();
  a.Clear();
  ASSERT_TRUE(a.VersionUpdate.Present());
  EXPECT_EQ(&a.GetVersionUpdate(), member);
  EXPECT_EQ(a.GetVersionUpdate().DownloadedBytes, 0);
  // Assigning from an owner without the member frees it.
  a.Assign(Owner());
  EXPECT_FALSE(a.VersionUpdate.Present());
  a.EnsureVersionUpdate();
  // A member that is present but at its defaults still makes the owner differ from one without it.
  EXPECT_FALSE(a.IsEqual(Owner()));
  a.SetVersionUpdate(nullptr);
  EXPECT_TRUE(a.IsEqual(Owner()));
  a.EnsureVersionUpdate();
  a.FreeVersionUpdate();
  EXPECT_FALSE(a.VersionUpdate.Present());
}

TEST_F(AgentRecords, OptionalVersionUpdateMembers) {
  // The presence byte comes after Subscribed 1, BuildPriority 4, BuildPriorityBonus 8, an empty
  // BuildGroup 1, AssignPriority 4, LastConnected 8, the PreferredHelpers count 4 and RemoteAdmin
  // 1, which puts it at offset 31.
  CheckVersionUpdateMember<TSubscriptionPacket>(
      8, 1 + 4 + 8 + 1 + 4 + 8 + 4 + 1, "Attempt to access uninitialized member object: TSubscriptionPacket.VersionUpdate");
  CheckVersionUpdateMember<TDynamicPacket>(32, 92, "Attempt to access uninitialized member object: TDynamicPacket.VersionUpdate");
  // Here the byte follows VersionUpdateNeeded 1 and CoordinatorProductVersion 4, which puts it at
  // offset 5.
  CheckVersionUpdateMember<TReportAgentReplyPacket>(
      2, 5, "Attempt to access uninitialized member object: TReportAgentReplyPacket.VersionUpdate");
}

TEST_F(AgentRecords, OlderWritersWithFewerFields) {
  // Written: the first fields filled, the rest at their defaults (tail bytes on the wire).
  struct Case {
    TPacketClass cls;
    uint32_t fields;
    // tail is the number of default-body bytes taken by the fields the older writer leaves out.
    // For TSubscriptionPacket that is AssignPriority 4, LastConnected 8, PreferredHelpers 4,
    // RemoteAdmin 1, the presence byte 1 and MultiBootID 16, which is 34. That plus the first 14
    // bytes gives the default body size of 48.
    size_t tail;
  };
  const Case cases[] = {
      {TSubscriptionPacket::StaticClass(), 4, 4 + 8 + 4 + 1 + 1 + 16},
      {TDynamicPacket::StaticClass(), 34, 16 + 1 + 4 + 4 + 1 + 4 + 8 + 8 + 1 + 1 + 1 + 4 + 1 + 1 + 1 + 1},
      {TReportAgentReplyPacket::StaticClass(), 9, 4 + 1 + 1 + 1 + 4},
      {TStaticPacket::StaticClass(), 18, 1 + 3 + 3 + 1 + 4 + 1 + 1 + 1 + 8 + 47 + 4 + 2 + 76 + 1 + 8 + 8 + 4 + 4 + 1 + 2 + 2 + 16 + 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls->Name);
    auto written = c.cls->Create();
    // Only the first c.fields fields are filled, so the fields left out stay at their defaults.
    FillPacket(*written, 0, static_cast<int32_t>(c.fields));
    const std::string older = OlderWriter(*written, c.fields, c.tail);
    const std::string freshBody = Body(*c.cls->Create());
    // The bytes a full save writes after the older stream's length must equal the default body's
    // last tail bytes.
    ASSERT_EQ(Saved(*written).substr(older.size()), freshBody.substr(freshBody.size() - c.tail))
        << "the left-out fields are at their defaults";
    for (bool inMemory : {false, true}) {
      TPointerStream memory(older.data(), static_cast<int64_t>(older.size()));
      TNotInMemory plain(memory);
      TStream& stream = inMemory ? static_cast<TStream&>(memory) : plain;
      auto reader = c.cls->Create();
      reader->LoadFromStream(stream);
      // Read from the shorter stream, a fresh reader must equal the partly filled record.
      EXPECT_TRUE(reader->IsEqual(*written)) << inMemory;
      // Fields the writer did not have keep what the reader held.
      auto full = Filled(c.cls);
      // The same stream is rewound and read again, this time into a fully filled reader.
      stream.SetPosition(0);
      full->LoadFromStream(stream);
      // A difference may appear only among the fields the writer had; every later field keeps the
      // filled reader's value.
      full->CompareFields(*Filled(c.cls), [&](int32_t f) { EXPECT_LT(f, static_cast<int32_t>(c.fields)) << inMemory; });
    }
  }
}

TEST_F(AgentRecords, ReportAgentConversionsAndRefusals) {
  const TPacketClass st = TStaticPacket::StaticClass(), dy = TDynamicPacket::StaticClass(),
                     ax = TAgentExportXml::StaticClass(), ph = TPreferredHelperPacket::StaticClass(),
                     sb = TSubscriptionPacket::StaticClass(), cx = TCoordExportXml::StaticClass();
  // Each case sets one field by integer, string or double, then checks its string, integer and
  // double reads. For example, DiskTotal set to 8589934592, which is 2^33, reads as 0 by integer
  // because only the low 32 bits remain. RawIdleLevel set to 300 reads as 44, which is 300 - 256,
  // because it is one byte. LastConnected at -8589934593 reads as -1 by integer because its low 32
  // bits are all ones.
  const TConversionCase cases[] = {
      {st, 12, TSetBy::Integer, "-1", "-1", -1, -1.0},                  // IP is signed
      {st, 28, TSetBy::String, "-2147483648", "-2147483648", INT32_MIN, -2147483648.0},
      {st, 14, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},  // the 32-bit unsigned ones
      {st, 22, TSetBy::Double, "4294967295", "4294967295", -1, 4294967295.0},
      {st, 34, TSetBy::Integer, "0", "0", 0, 0.0},
      {st, 10, TSetBy::Integer, "-1", "255", 255, 255.0},  // bytes and words, unsigned
      {st, 29, TSetBy::Integer, "-1", "65535", 65535, 65535.0},
      {st, 11, TSetBy::Double, "8589934592", "8589934592", 0, 8589934592.0},
      {ph, 3, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {dy, 1, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {dy, 12, TSetBy::Double, "4294967295", "4294967295", -1, 4294967295.0},
      {dy, 7, TSetBy::Double, "1099511627776", "1099511627776", 0, 1099511627776.0},
      {dy, 40, TSetBy::Integer, "-5", "-5", -5, -5.0},  // sign-extended to 64 bits
      {dy, 26, TSetBy::Integer, "300", "44", 44, 44.0},
      {ax, 17, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {ax, 24, TSetBy::Double, "8589934592", "8589934592", 0, 8589934592.0},
      {ax, 30, TSetBy::Double, "-8589934593", "-8589934593", -1, -8589934593.0},
      {sb, 4, TSetBy::Double, "2.5", "2", 2, 2.0},  // halves to the even neighbour
      {sb, 4, TSetBy::Double, "3.5", "4", 4, 4.0},
      {cx, 13, TSetBy::String, "7", "7", 7, 7.0},
  };
  // CheckConversion comes from the support header.
  for (const TConversionCase& c : cases) CheckConversion(c);

  // Each refusal names a field and an access that must throw the given message. These are fields
  // with no accessors, strings read as integers, nested records read as strings, date-times read
  // as integers and Booleans read as doubles.
  const TRefusalCase refusals[] = {
      {TVersionUpdatePacket::StaticClass(), 0, TAccess::GetString, "Cannot get field as string: TVersionUpdatePacket.UpdateID"},
      {TVersionUpdatePacket::StaticClass(), 0, TAccess::SetInteger, "Cannot set field as integer: TVersionUpdatePacket.UpdateID"},
      {TVersionUpdatePacket::StaticClass(), 1, TAccess::GetDouble, "Cannot get field as double: TVersionUpdatePacket.UpdateToCurrentVersion"},
      {sb, 9, TAccess::GetDouble, "Cannot get field as double: TSubscriptionPacket.MultiBootID"},
      {sb, 3, TAccess::GetInteger, "Cannot get field as integer: TSubscriptionPacket.BuildGroup"},
      {sb, 6, TAccess::GetString, "Cannot get field as string: TSubscriptionPacket.PreferredHelpers"},
      {sb, 5, TAccess::GetInteger, "Cannot get field as integer: TSubscriptionPacket.LastConnected"},
      {dy, 34, TAccess::GetString, "Cannot get field as string: TDynamicPacket.BuildID"},
      {TReportAgentReplyPacket::StaticClass(), 6, TAccess::GetInteger, "Cannot get field as integer: TReportAgentReplyPacket.CoordinatorRoleState"},
      {TReportAgentReplyPacket::StaticClass(), 6, TAccess::SetString, "Cannot set field as string: TReportAgentReplyPacket.CoordinatorRoleState"},
      {TReportAgentReplyPacket::StaticClass(), 11, TAccess::GetDouble, "Cannot get field as double: TReportAgentReplyPacket.Subscribed"},
      {st, 27, TAccess::GetString, "Cannot get field as string: TStaticPacket.ConnectionInfo"},
      {st, 39, TAccess::SetDouble, "Cannot set field as double: TStaticPacket.HistorySourceID"},
      {cx, 6, TAccess::GetString, "Cannot get field as string: TCoordExportXml.Agents"},
  };
  for (const TRefusalCase& c : refusals) CheckRefusal(c);

  // Texts of the fields without accessors, of Booleans and of date-times.
  TSubscriptionPacket sub;
  // GUID fields have no string accessor, but their text is the usual braced form.
  sub.EnsureVersionUpdate().UpdateID = {0x75D7B0B3, 0xDE9E, 0x46EC, {0xB9, 0x2E, 0x28, 0x00, 0xBA, 0xE9, 0xDF, 0xBB}};
  std::string s;
  EXPECT_EQ(sub.GetVersionUpdate().GetFieldAsText(0, s), ftkSingleLine);
  EXPECT_EQ(s, "{75D7B0B3-DE9E-46EC-B92E-2800BAE9DFBB}");
  sub.GetVersionUpdate().GetFieldAsText(1, s);
  EXPECT_EQ(s, "False");
  TReportAgentReplyPacket reply;
  // The sized role state has no text at all.
  EXPECT_EQ(reply.GetFieldAsText(6, s), ftkNone);
  TSchedulerPacket scheduler;
  // A date-time set by double keeps the value exactly, and its text is DateTimeToStr of that
  // value.
  scheduler.SetFieldAsDouble(1, 0.75);
  EXPECT_EQ(scheduler.StartTime, 0.75);
  scheduler.GetFieldAsText(1, s);
  EXPECT_EQ(s, DateTimeToStr(0.75));
  sub.SetFieldAsDouble(5, 41395.5);
  sub.GetFieldAsText(5, s);
  EXPECT_EQ(s, DateTimeToStr(41395.5));
  // Setting a date-time field from a string parses the string as a float, so an empty string
  // throws.
  EXPECT_EQ(FailureText([&] { sub.SetFieldAsString(5, ""); }), "'' is not a valid floating point value");
}

TEST_F(AgentRecords, ReportReplySizedRoleStateAndCompactFields) {
  // The role state's size byte: 2 reads the first byte and skips the second, 0 reads as 0.
  TReportAgentReplyPacket reply;
  reply.CoordinatorName = "coordinator";
  reply.ReportIntervalSec = 30;
  const std::string bytes = Saved(reply);
  // The role state is stored at body offset 12 as a size byte of 1 followed by its single value
  // byte, here 0.
  ASSERT_EQ(bytes.substr(32 + 12, 2), "\x01\x00"s);
  struct Case {
    std::string stored;
    uint8_t value;
  };
  // A size of 2 reads the first byte and skips the second; a size of 0 has no value byte and reads
  // as 0; a size of 1 reads its one byte.
  for (const Case& c : {Case{"\x02\x05\x09"s, 5}, Case{"\x00"s, 0}, Case{"\x01\x07"s, 7}}) {
    std::string changed = bytes.substr(0, 32 + 12) + c.stored + bytes.substr(32 + 14);
    const uint32_t size = static_cast<uint32_t>(changed.size());
    std::memcpy(changed.data() + 4, &size, 4);
    for (bool inMemory : {false, true}) {
      TPointerStream memory(changed.data(), static_cast<int64_t>(changed.size()));
      TNotInMemory plain(memory);
      TReportAgentReplyPacket back;
      // 0x55 is placed beforehand so that a result of 0 shows the read really wrote the field.
      back.CoordinatorRoleState = static_cast<TCoordinatorRoleState>(0x55);
      back.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
      EXPECT_EQ(static_cast<uint8_t>(back.CoordinatorRoleState), c.value);
      // The fields after the role state must still read right, which shows that the size byte kept
      // the reader aligned.
      EXPECT_EQ(back.CoordinatorName, "coordinator");
      EXPECT_EQ(back.ReportIntervalSec, 30);
    }
  }

  // The dynamic state's compact fields: one byte up to 127, four from 128; never negative.
  TDynamicPacket d;
  const size_t fresh = Body(d).size();
  // With both fields at 127 the body keeps its fresh size. From 128 up to INT32_MAX it grows by 3
  // bytes in all.
  for (const auto& [value, extra] : {std::pair{127, 0u}, std::pair{128, 3u}, std::pair{INT32_MAX, 3u}}) {
    d.DisplayWorkPowerCPUs = value;
    d.HistorySerialNumber = value;
    EXPECT_EQ(Body(d).size(), fresh + extra) << value;
  }
  d.BuildMaxWinVer_Minor = -1;
  TMemoryStream s;
  // A negative BuildMaxWinVer_Minor fails an assertion during save, and the stream must stay
  // empty.
  EXPECT_THROW(d.SaveToStream(s), EAssertionFailed);
  EXPECT_EQ(s.GetSize(), 0);
}

TEST_F(AgentRecords, CoordinatorExportCarriesItsAgents) {
  TCoordExportXml c;
  c.Role = "Primary";
  c.AgentCount = 5;
  for (const char* host : {"agent1", "agent2"}) {
    auto a = std::make_unique<TAgentExportXml>();
    a->Host = host;
    // UpTimeSec is unsigned, so its largest value is stored and compared without loss.
    a->UpTimeSec = 4294967295u;
    c.Agents.Add(std::move(a));
  }
  const std::string body = Body(c);
  // Field 6 starts after Role ("Primary": length byte 1 + 7), an empty Host 1, Port 4, AgentCount
  // 4, ExportTime 8 and an empty ExportTimeText 1, which is offset 26.
  const size_t at = 1 + 7 + 1 + 4 + 4 + 8 + 1;  // field 6
  // The list starts with a 4-byte item count, here 2, followed by each item's full saved stream.
  EXPECT_EQ(body.substr(at, 4), "\x02\x00\x00\x00"s);
  const std::string first = Saved(*c.Agents.GetItem(0)), second = Saved(*c.Agents.GetItem(1));
  EXPECT_EQ(body.substr(at + 4, first.size()), first);
  EXPECT_EQ(body.substr(at + 4 + first.size(), second.size()), second);
  // The items name their class: a reader makes them from the stream.
  EXPECT_EQ(std::memcmp(first.data() + 16, &TAgentExportXml::StaticClass()->GUID, 16), 0);

  TMemoryStream s;
  c.SaveToStream(s);
  s.SetPosition(0);
  // CreateFromStream picks the class from the header GUID, so the caller does not need to know the
  // type.
  auto back = TPacket::CreateFromStream(s);
  EXPECT_TRUE(back->IsEqual(c));
  auto& read = static_cast<TCoordExportXml&>(*back);
  EXPECT_EQ(read.Agents.GetItem(1)->Host, "agent2");

  // AgentCount is its own field, whatever the list holds.
  TCoordExportXml none;
  none.AgentCount = 5;
  TMemoryStream n;
  none.SaveToStream(n);
  n.SetPosition(0);
  TCoordExportXml r;
  r.LoadFromStream(n);
  EXPECT_EQ(r.AgentCount, 5);
  EXPECT_TRUE(r.Agents.IsEmpty());
  auto clone = none.Clone();
  EXPECT_TRUE(clone->IsEqual(none));
  // Assign replaces the list, leaving it empty as in the source, and copies AgentCount.
  c.Assign(none);
  EXPECT_EQ(c.AgentCount, 5);
  EXPECT_TRUE(c.Agents.IsEmpty());
  // Field 6 is reached as a TCustomPacketList*, the Agents member itself.
  EXPECT_EQ(std::get<TCustomPacketList*>(c.GetFieldAsObject(6)), &c.Agents);
}

}  // namespace
