// The agent records: static description, preferred helpers, version update, subscription, helpers, known coordinators, dynamic state, report reply and export records.
#pragma once

#include <cstdint>
#include <string>

#include "CommPackets.h"
#include "NetworkConfigPackets.h"
#include "PacketFields.h"

// ---------------------------------------------------------------------------
// Static description

// The machine's measured processor and memory speeds and ratings.
class TBenchmarkPacket : public TPacketT<TBenchmarkPacket> {
  // Names TPacket as the base, matching the one-argument TPacketT above, and binds the class to
  // its own GUID string.
  CM_PACKET(TBenchmarkPacket, TPacket, "{F347CC1A-F240-4D6B-8216-5DDD0C824570}")
 public:
  // These eleven measurements and ratings are all int32_t, so none can exceed 2147483647.
  int32_t RAM_Write_MBPerSec = 0;
  int32_t RAM_Read_MBPerSec = 0;
  int32_t L1_Write_MBPerSec = 0;
  int32_t L1_Read_MBPerSec = 0;
  int32_t CPU_Add_MHz = 0;
  int32_t CPU_Mul_MHz = 0;
  int32_t CPU_Lea_MHz = 0;
  // Rating, MemoryRating and CpuRating are carried side by side, and nothing here works out Rating
  // from the other two.
  int32_t Rating = 0;
  int32_t MemoryRating = 0;
  int32_t CpuRating = 0;
  int32_t CPU_Speed = 0;

  // Every member above appears once, in the same order, and all as wFixed, since each is a
  // fixed-width int32_t.
  static constexpr auto Fields() {
    using P = TBenchmarkPacket;
    return FieldTable(Field(&P::RAM_Write_MBPerSec, "RAM_Write_MBPerSec", wFixed),
                      Field(&P::RAM_Read_MBPerSec, "RAM_Read_MBPerSec", wFixed),
                      Field(&P::L1_Write_MBPerSec, "L1_Write_MBPerSec", wFixed),
                      Field(&P::L1_Read_MBPerSec, "L1_Read_MBPerSec", wFixed),
                      Field(&P::CPU_Add_MHz, "CPU_Add_MHz", wFixed),
                      Field(&P::CPU_Mul_MHz, "CPU_Mul_MHz", wFixed),
                      Field(&P::CPU_Lea_MHz, "CPU_Lea_MHz", wFixed),
                      Field(&P::Rating, "Rating", wFixed),
                      Field(&P::MemoryRating, "MemoryRating", wFixed),
                      Field(&P::CpuRating, "CpuRating", wFixed),
                      Field(&P::CPU_Speed, "CPU_Speed", wFixed));
  }
};

// A daily availability window.
class TSchedulerPacket : public TPacketT<TSchedulerPacket, TCommPacket> {
  // Here the base is TCommPacket, as in TPacketT's second argument; among the records nested in
  // TStaticPacket, only this one has that base.
  CM_PACKET(TSchedulerPacket, TCommPacket, "{15177F77-B805-45C3-9734-36A191B8136B}")
 public:
  // Enable is its own flag: the two times stay in the record whether or not it is set.
  bool Enable = false;
  // The two times are doubles, and this record puts no order between them, so StopTime is not
  // required to follow StartTime.
  double StartTime = 0;  // TDateTime
  double StopTime = 0;   // TDateTime

  // All three entries use wFixed, the two doubles included.
  static constexpr auto Fields() {
    using P = TSchedulerPacket;
    return FieldTable(Field(&P::Enable, "Enable", wFixed),
                      Field(&P::StartTime, "StartTime", wFixed),
                      Field(&P::StopTime, "StopTime", wFixed));
  }
};

// The operating system's version record as the agent got it: carried, compared and copied as
// its 148 bytes, never looked into.
using TOSVersionRecord = TRawRecord<148>;

// What changes rarely or never on an agent's machine.
class TStaticPacket : public TPacketT<TStaticPacket> {
  CM_PACKET(TStaticPacket, TPacket, "{9CE5866E-6274-45A6-B506-9A9BCC38A53A}")
 public:
  // Version is a number and VersionText is text; the record keeps both side by side and derives
  // neither from the other.
  int32_t Version = 0;
  std::string VersionText;
  // Host, Addr and ID are free strings whose format is not checked here.
  std::string Host;
  std::string Addr;
  std::string ID;
  int32_t Port = 0;
  // CPUSpeed is separate from the CPU_Speed inside the nested Benchmark record, and the two are
  // not linked in this code.
  int32_t CPUSpeed = 0;
  std::string HostComment;
  // ShadowSize here and ShadowUsed in TDynamicPacket are separate int32_t values, and neither
  // record computes one from the other.
  int32_t ShadowSize = 0;
  // Its table entry is wFixed, like the scalar members around it.
  TOSVersionRecord VersionInfo;
  // LogLevel is a uint8_t from 0 to 255; TAgentExportXml has a member of the same name and type.
  uint8_t LogLevel = 0;
  int64_t DiskTotal = 0;
  // IP and RoutingIP are int32_t here, while TNetworkConnectionInfoPacket's IP is uint32_t and
  // TAgentExportXml holds both as text.
  int32_t IP = 0;
  std::string DisplayName;
  // The uint32_t _Legacy pair stops at 4294967295; the int64_t TotalPhysical and TotalVirtual near
  // the end are separate members, and nothing here fills one pair from the other.
  uint32_t TotalPhysical_Legacy = 0;
  uint32_t TotalVirtual_Legacy = 0;
  // ShadowFragCount_Obsolete keeps its entry and its place in the table between the members around
  // it.
  int32_t ShadowFragCount_Obsolete = 0;
  // CPUCount is int32_t, while CPULogicalCount and CPUPhysicalCount below are uint8_t and so stop
  // at 255.
  int32_t CPUCount = 0;
  // AllowDisable is the only member here that starts true, and its table entry gives true as its
  // default as well.
  bool AllowDisable = true;
  // MSVCVersion and NETFramworkVersion start as empty strings, while their table entries give "-1"
  // as the default.
  std::string MSVCVersion;
  std::string NETFramworkVersion;
  // InstalledAssemblies has a wString entry in the table, the same kind as the plain strings,
  // where the TStringListEx members in these records use wStrings.
  TJoinedStringList InstalledAssemblies;
  uint32_t RemoteTaskPriority = 0;
  std::string CPUBrandString;
  uint8_t CPULogicalCount = 0;
  uint8_t CPUPhysicalCount = 0;
  // This field is apart from ConnectionInfo's SpeedBitsPerSec; both are int64_t, and nothing here
  // copies one into the other.
  int64_t ConnectionSpeed_BackwardCompatible = 0;
  // ConnectionInfo is a plain member rather than a TOptionalPacket, so the object always holds
  // one; it is written as wMessage.
  TNetworkConnectionInfoPacket ConnectionInfo;
  int32_t RoutingIP = 0;
  uint16_t ProcessorArchitecture = 0;
  // Benchmark is nested whole as wMessage, so its eleven fields travel inside this record.
  TBenchmarkPacket Benchmark;
  bool UseAgentWhenRunningOnBattery = false;
  int64_t TotalPhysical = 0;
  int64_t TotalVirtual = 0;
  // The member starts at 0, while its table entry gives 4294967295, the largest uint32_t, as the
  // default.
  uint32_t ProductInfoType = 0;
  int32_t Serverr2Metric = 0;
  uint8_t VersionInfoProductType = 0;
  uint16_t SuiteMask = 0;
  uint16_t ActiveCodePage = 0;
  TGUID HistorySourceID{};
  // Scheduler is the last entry and the third nested record here after ConnectionInfo and
  // Benchmark, written as wMessage.
  TSchedulerPacket Scheduler;

  // All 41 members appear once, in declaration order; only AllowDisable, the two version strings
  // and ProductInfoType have a fourth argument, their default.
  static constexpr auto Fields() {
    using P = TStaticPacket;
    return FieldTable(Field(&P::Version, "Version", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::Host, "Host", wString),
                      Field(&P::Addr, "Addr", wString),
                      Field(&P::ID, "ID", wString),
                      Field(&P::Port, "Port", wFixed),
                      Field(&P::CPUSpeed, "CPUSpeed", wFixed),
                      Field(&P::HostComment, "HostComment", wString),
                      Field(&P::ShadowSize, "ShadowSize", wFixed),
                      Field(&P::VersionInfo, "VersionInfo", wFixed),
                      Field(&P::LogLevel, "LogLevel", wFixed),
                      Field(&P::DiskTotal, "DiskTotal", wFixed),
                      Field(&P::IP, "IP", wFixed),
                      Field(&P::DisplayName, "DisplayName", wString),
                      Field(&P::TotalPhysical_Legacy, "TotalPhysical_Legacy", wFixed),
                      Field(&P::TotalVirtual_Legacy, "TotalVirtual_Legacy", wFixed),
                      Field(&P::ShadowFragCount_Obsolete, "ShadowFragCount_Obsolete", wFixed),
                      Field(&P::CPUCount, "CPUCount", wFixed),
                      Field(&P::AllowDisable, "AllowDisable", wFixed, true),
                      Field(&P::MSVCVersion, "MSVCVersion", wString, "-1"),
                      Field(&P::NETFramworkVersion, "NETFramworkVersion", wString, "-1"),
                      Field(&P::InstalledAssemblies, "InstalledAssemblies", wString),
                      Field(&P::RemoteTaskPriority, "RemoteTaskPriority", wFixed),
                      Field(&P::CPUBrandString, "CPUBrandString", wString),
                      Field(&P::CPULogicalCount, "CPULogicalCount", wFixed),
                      Field(&P::CPUPhysicalCount, "CPUPhysicalCount", wFixed),
                      Field(&P::ConnectionSpeed_BackwardCompatible, "ConnectionSpeed_BackwardCompatible", wFixed),
                      Field(&P::ConnectionInfo, "ConnectionInfo", wMessage),
                      Field(&P::RoutingIP, "RoutingIP", wFixed),
                      Field(&P::ProcessorArchitecture, "ProcessorArchitecture", wFixed),
                      Field(&P::Benchmark, "Benchmark", wMessage),
                      Field(&P::UseAgentWhenRunningOnBattery, "UseAgentWhenRunningOnBattery", wFixed),
                      Field(&P::TotalPhysical, "TotalPhysical", wFixed),
                      Field(&P::TotalVirtual, "TotalVirtual", wFixed),
                      Field(&P::ProductInfoType, "ProductInfoType", wFixed, uint32_t{4294967295u}),
                      Field(&P::Serverr2Metric, "Serverr2Metric", wFixed),
                      Field(&P::VersionInfoProductType, "VersionInfoProductType", wFixed),
                      Field(&P::SuiteMask, "SuiteMask", wFixed),
                      Field(&P::ActiveCodePage, "ActiveCodePage", wFixed),
                      Field(&P::HistorySourceID, "HistorySourceID", wFixed),
                      Field(&P::Scheduler, "Scheduler", wMessage));
  }
};

// The list type behind TEmployHelpersPacket's StaticInfos, which is written there as wMessageList.
class TStaticPacketList : public TTypedPacketList<TStaticPacket> {};

// ---------------------------------------------------------------------------
// Preferred helpers, version update and subscription

// One preferred helper of a subscription.
class TPreferredHelperPacket : public TPacketT<TPreferredHelperPacket> {
  CM_PACKET(TPreferredHelperPacket, TPacket, "{E272690C-60DD-4EFE-AA6F-60A2B36A6B54}")
 public:
  // AgentName is plain text, and this record does not check it against any agent or against other
  // entries in the same list.
  std::string AgentName;
  // Both times are int32_t, so each is at most 2147483647 ms, a little under 25 days; nothing here
  // keeps WorkTimeMSec at or below MaxTimeMSec.
  int32_t WorkTimeMSec = 0;
  int32_t MaxTimeMSec = 0;
  uint32_t EmployedAtTickCount = 0;

  static constexpr auto Fields() {
    using P = TPreferredHelperPacket;
    return FieldTable(Field(&P::AgentName, "AgentName", wString),
                      Field(&P::WorkTimeMSec, "WorkTimeMSec", wFixed),
                      Field(&P::MaxTimeMSec, "MaxTimeMSec", wFixed),
                      Field(&P::EmployedAtTickCount, "EmployedAtTickCount", wFixed));
  }
};

// The list type behind TSubscriptionPacket's PreferredHelpers, written there as wMessageList.
class TPreferredHelperPacketList : public TTypedPacketList<TPreferredHelperPacket> {};

// The state of one version update of an agent. Carried only: nothing here fetches or installs it.
class TVersionUpdatePacket : public TPacketT<TVersionUpdatePacket> {
  CM_PACKET(TVersionUpdatePacket, TPacket, "{75D7B0B3-DE9E-46EC-B92E-2800BAE9DFBB}")
 public:
  TGUID UpdateID{};
  bool UpdateToCurrentVersion = false;
  // UpdateSize and DownloadedBytes are int32_t, so neither exceeds 2147483647, and nothing here
  // keeps DownloadedBytes at or below UpdateSize.
  int32_t UpdateSize = 0;
  int32_t DownloadedBytes = 0;
  // DownloadInProgress, DownloadComplete and InstallStarted are separate flags, and this record
  // does not stop more than one of them being set.
  bool DownloadInProgress = false;
  bool DownloadComplete = false;
  // InstallStatus is free text, in the same way that TChangeVersionUpdateStatusPacket carries a
  // status as text.
  std::string InstallStatus;
  bool InstallStarted = false;
  // This flag shares its name with the one in TRunVersionUpdatePacket, but the two records are not
  // linked in this code.
  bool QuickRollback = false;

  // TSubscriptionPacket, TDynamicPacket and TReportAgentReplyPacket each hold this record as a
  // TOptionalPacket written with wOptionalMessage.
  static constexpr auto Fields() {
    using P = TVersionUpdatePacket;
    return FieldTable(Field(&P::UpdateID, "UpdateID", wFixed),
                      Field(&P::UpdateToCurrentVersion, "UpdateToCurrentVersion", wFixed),
                      Field(&P::UpdateSize, "UpdateSize", wFixed),
                      Field(&P::DownloadedBytes, "DownloadedBytes", wFixed),
                      Field(&P::DownloadInProgress, "DownloadInProgress", wFixed),
                      Field(&P::DownloadComplete, "DownloadComplete", wFixed),
                      Field(&P::InstallStatus, "InstallStatus", wString),
                      Field(&P::InstallStarted, "InstallStarted", wFixed),
                      Field(&P::QuickRollback, "QuickRollback", wFixed));
  }
};

// The settings that the coordinator keeps for one agent.
class TSubscriptionPacket : public TPacketT<TSubscriptionPacket> {
  CM_PACKET(TSubscriptionPacket, TPacket, "{1FE39E3E-477C-49A7-AADB-3BB6F4A3EF76}")
 public:
  // Subscribed also appears in TReportAgentPacket, TQueryServiceStatusReplyPacket,
  // TReportAgentReplyPacket and TAgentExportXml, and each of these is its own field.
  bool Subscribed = false;
  // BuildPriority is int32_t and BuildPriorityBonus is a double; nothing here combines them into
  // one figure.
  int32_t BuildPriority = 0;
  double BuildPriorityBonus = 0;
  std::string BuildGroup;
  // The member starts at 0, but the table gives 100 as its default.
  int32_t AssignPriority = 0;
  // LastConnected is a double here and an int64_t in TAgentExportXml, which also has a text form,
  // and nothing here converts between them.
  double LastConnected = 0;  // TDateTime
  // Each item is a full TPreferredHelperPacket record.
  TPreferredHelperPacketList PreferredHelpers;
  bool RemoteAdmin = false;
  // VersionUpdate is optional, a TOptionalPacket with a wOptionalMessage entry, unlike the nested
  // wMessage members of TStaticPacket.
  TOptionalPacket<TVersionUpdatePacket> VersionUpdate;
  TGUID MultiBootID{};

  // The accessor macro takes the owning class, the record type and the member, the same three
  // arguments used for VersionUpdate in TDynamicPacket and TReportAgentReplyPacket.
  CM_OPTIONAL_ACCESSORS(TSubscriptionPacket, TVersionUpdatePacket, VersionUpdate)

  static constexpr auto Fields() {
    using P = TSubscriptionPacket;
    // There are ten entries in member order, and AssignPriority is the only one with a default
    // argument.
    return FieldTable(Field(&P::Subscribed, "Subscribed", wFixed),
                      Field(&P::BuildPriority, "BuildPriority", wFixed),
                      Field(&P::BuildPriorityBonus, "BuildPriorityBonus", wFixed),
                      Field(&P::BuildGroup, "BuildGroup", wString),
                      Field(&P::AssignPriority, "AssignPriority", wFixed, int32_t{100}),
                      Field(&P::LastConnected, "LastConnected", wFixed),
                      Field(&P::PreferredHelpers, "PreferredHelpers", wMessageList),
                      Field(&P::RemoteAdmin, "RemoteAdmin", wFixed),
                      Field(&P::VersionUpdate, "VersionUpdate", wOptionalMessage),
                      Field(&P::MultiBootID, "MultiBootID", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Helpers, known coordinators and dynamic state

// One helper of an agent.
class THelperPacket : public TPacketT<THelperPacket> {
  CM_PACKET(THelperPacket, TPacket, "{965E337D-8632-4576-83AF-1559FA08F15A}")
 public:
  // WorkingFor and ID are free strings; TAgentExportXml's WorkingForAgents is a separate string.
  std::string WorkingFor;
  // IdleLevel_Obsolete keeps its entry in the table between WorkingFor and Assigning.
  double IdleLevel_Obsolete = 0;
  // Assigning and Working are separate flags, and this record does not keep them from both being
  // set.
  bool Assigning = false;
  bool Working = false;
  std::string ID;

  static constexpr auto Fields() {
    using P = THelperPacket;
    return FieldTable(Field(&P::WorkingFor, "WorkingFor", wString),
                      Field(&P::IdleLevel_Obsolete, "IdleLevel_Obsolete", wFixed),
                      Field(&P::Assigning, "Assigning", wFixed),
                      Field(&P::Working, "Working", wFixed),
                      Field(&P::ID, "ID", wString));
  }
};

// The list type behind TDynamicPacket's Helpers.
class THelperPacketList : public TTypedPacketList<THelperPacket> {};

// One coordinator that an agent knows.
class TKnownCoordPacket : public TPacketT<TKnownCoordPacket> {
  CM_PACKET(TKnownCoordPacket, TPacket, "{0F24A870-6BF3-4E6C-9191-639BB126F36C}")
 public:
  // IsPrimary is set on each entry separately, and nothing here limits how many entries in a list
  // have it set.
  bool IsPrimary = false;
  std::string ComputerName;

  static constexpr auto Fields() {
    using P = TKnownCoordPacket;
    return FieldTable(Field(&P::IsPrimary, "IsPrimary", wFixed),
                      Field(&P::ComputerName, "ComputerName", wString));
  }
};

// The list type behind TDynamicPacket's KnownCoords.
class TKnownCoordPacketList : public TTypedPacketList<TKnownCoordPacket> {};

// The changing state of one agent, as it reports it.
class TDynamicPacket : public TPacketT<TDynamicPacket> {
  CM_PACKET(TDynamicPacket, TPacket, "{A319EB71-BCBC-4820-BA3E-AD5EEA093D0A}")
 public:
  // HelpersNeeded and WorkerCount are separate int32_t counts, and neither is derived from the
  // other here.
  int32_t HelpersNeeded = 0;
  // UpTime is a uint32_t, the same type as TAgentExportXml's UpTimeSec.
  uint32_t UpTime = 0;
  // This is an int32_t here, while TAgentExportXml's WorkPowerMHz is uint32_t.
  int32_t DisplayWorkPowerMHz = 0;
  bool ScreenSaver = false;
  // BuildWarningCount and BuildErrorCount are far apart in the table but are both int32_t.
  int32_t BuildWarningCount = 0;
  std::string BuildClass;
  int32_t WorkerCount = 0;
  int64_t DiskFree = 0;
  // Enabled, Initializing, Terminating and Building are four separate flags, and nothing here
  // makes them exclusive of one another.
  bool Enabled = false;
  bool Initializing = false;
  bool Terminating = false;
  bool Building = false;
  // The uint32_t _Legacy pair stops at 4294967295; the int64_t AvailPhysical and AvailVirtual
  // later in the table are separate members.
  uint32_t AvailPhysical_Legacy = 0;
  uint32_t AvailVirtual_Legacy = 0;
  // TotalIdleLevel is a double, while the raw levels below are uint8_t; nothing here derives one
  // from the others.
  double TotalIdleLevel = 0;
  // Helpers holds one THelperPacket per item and is written as wMessageList.
  THelperPacketList Helpers;
  std::string BuildCaption;
  // This string keeps its entry, while BuildHelperIDs further down is a separate TStringListEx.
  std::string BuildHelpersAsText_Obsolete;
  // LastConnectionTest sits beside the ConnectionTest and TestInitiated flags, and nothing here
  // sets one from another.
  double LastConnectionTest = 0;  // TDateTime
  bool ConnectionTest = false;
  bool TestInitiated = false;
  // The Min pair is written as wFixed and the matching Max pair later as wCompact; nothing here
  // keeps the minimum at or below the maximum.
  int32_t BuildMinWinVer_Major = 0;
  int32_t BuildMinWinVer_Minor = 0;
  int32_t ShadowUsed = 0;
  // RequiredAssemblies is a TJoinedStringList with a wString entry, like InstalledAssemblies in
  // TStaticPacket.
  TJoinedStringList RequiredAssemblies;
  int32_t LastReclaimDeltaSec = 0;
  // The five raw levels are each a uint8_t, so each runs from 0 to 255, and the type sets no
  // tighter bound.
  uint8_t RawIdleLevel = 0;
  uint8_t RawIgnoredCpuLevel = 0;
  uint8_t RawServiceCpuLevel = 0;
  uint8_t RawHelperCpuLevel = 0;
  uint8_t RawVECpuLevel = 0;
  // KnownCoords lists TKnownCoordPacket records and is written as wMessageList.
  TKnownCoordPacketList KnownCoords;
  // VersionUpdate is optional, as it is in TSubscriptionPacket; VersionUpdateCancelled is a plain
  // flag beside it and is not tied to whether VersionUpdate is present.
  TOptionalPacket<TVersionUpdatePacket> VersionUpdate;
  bool VersionUpdateCancelled = false;
  TGUID BuildID{};
  // BuildHelperIDs and LogOnUsers are TStringListEx written as wStrings, the same kind that
  // TEmployHelpersPacket uses for HelperIDs.
  TStringListEx BuildHelperIDs;
  // BuildDonePercent is int32_t, while TAgentExportXml's BuildProgressPercent is uint8_t; nothing
  // here holds it within 0 to 100.
  int32_t BuildDonePercent = 0;
  int32_t BuildErrorCount = 0;
  // RunningOnBatteryPower and BatteryRemainingPercent are independent, and nothing here clears the
  // percent when the flag is false.
  bool RunningOnBatteryPower = false;
  int32_t BatteryRemainingPercent = 0;
  int64_t AvailPhysical = 0;
  int64_t AvailVirtual = 0;
  // FirewallMisconfigured also appears in TQueryServiceStatusReplyPacket as its own flag.
  bool FirewallMisconfigured = false;
  int32_t BuildMaxWinVer_Major = 0;  // compact on the wire: 0 and up
  int32_t BuildMaxWinVer_Minor = 0;  // compact on the wire: 0 and up
  // HistorySerialNumber is int32_t, the same type as SerialNumber in TJobHistoryEntryPacket and
  // the serial bounds in TQueryJobHistoryPacket.
  int32_t HistorySerialNumber = 0;
  int32_t DisplayWorkPowerCPUs = 0;  // compact on the wire: 0 and up
  TStringListEx LogOnUsers;
  // SchedulerRunning is separate from the Scheduler record in TStaticPacket; TAgentExportXml
  // carries a flag of the same name.
  bool SchedulerRunning = false;
  bool Only64bitHelpers = false;

  CM_OPTIONAL_ACCESSORS(TDynamicPacket, TVersionUpdatePacket, VersionUpdate)

  static constexpr auto Fields() {
    using P = TDynamicPacket;
    // There are fifty entries in member order and none has a default argument; the three wCompact
    // entries are the only ones not written as wFixed, wString, wStrings, wMessageList or
    // wOptionalMessage.
    return FieldTable(Field(&P::HelpersNeeded, "HelpersNeeded", wFixed),
                      Field(&P::UpTime, "UpTime", wFixed),
                      Field(&P::DisplayWorkPowerMHz, "DisplayWorkPowerMHz", wFixed),
                      Field(&P::ScreenSaver, "ScreenSaver", wFixed),
                      Field(&P::BuildWarningCount, "BuildWarningCount", wFixed),
                      Field(&P::BuildClass, "BuildClass", wString),
                      Field(&P::WorkerCount, "WorkerCount", wFixed),
                      Field(&P::DiskFree, "DiskFree", wFixed),
                      Field(&P::Enabled, "Enabled", wFixed),
                      Field(&P::Initializing, "Initializing", wFixed),
                      Field(&P::Terminating, "Terminating", wFixed),
                      Field(&P::Building, "Building", wFixed),
                      Field(&P::AvailPhysical_Legacy, "AvailPhysical_Legacy", wFixed),
                      Field(&P::AvailVirtual_Legacy, "AvailVirtual_Legacy", wFixed),
                      Field(&P::TotalIdleLevel, "TotalIdleLevel", wFixed),
                      Field(&P::Helpers, "Helpers", wMessageList),
                      Field(&P::BuildCaption, "BuildCaption", wString),
                      Field(&P::BuildHelpersAsText_Obsolete, "BuildHelpersAsText_Obsolete", wString),
                      Field(&P::LastConnectionTest, "LastConnectionTest", wFixed),
                      Field(&P::ConnectionTest, "ConnectionTest", wFixed),
                      Field(&P::TestInitiated, "TestInitiated", wFixed),
                      Field(&P::BuildMinWinVer_Major, "BuildMinWinVer_Major", wFixed),
                      Field(&P::BuildMinWinVer_Minor, "BuildMinWinVer_Minor", wFixed),
                      Field(&P::ShadowUsed, "ShadowUsed", wFixed),
                      Field(&P::RequiredAssemblies, "RequiredAssemblies", wString),
                      Field(&P::LastReclaimDeltaSec, "LastReclaimDeltaSec", wFixed),
                      Field(&P::RawIdleLevel, "RawIdleLevel", wFixed),
                      Field(&P::RawIgnoredCpuLevel, "RawIgnoredCpuLevel", wFixed),
                      Field(&P::RawServiceCpuLevel, "RawServiceCpuLevel", wFixed),
                      Field(&P::RawHelperCpuLevel, "RawHelperCpuLevel", wFixed),
                      Field(&P::RawVECpuLevel, "RawVECpuLevel", wFixed),
                      Field(&P::KnownCoords, "KnownCoords", wMessageList),
                      Field(&P::VersionUpdate, "VersionUpdate", wOptionalMessage),
                      Field(&P::VersionUpdateCancelled, "VersionUpdateCancelled", wFixed),
                      Field(&P::BuildID, "BuildID", wFixed),
                      Field(&P::BuildHelperIDs, "BuildHelperIDs", wStrings),
                      Field(&P::BuildDonePercent, "BuildDonePercent", wFixed),
                      Field(&P::BuildErrorCount, "BuildErrorCount", wFixed),
                      Field(&P::RunningOnBatteryPower, "RunningOnBatteryPower", wFixed),
                      Field(&P::BatteryRemainingPercent, "BatteryRemainingPercent", wFixed),
                      Field(&P::AvailPhysical, "AvailPhysical", wFixed),
                      Field(&P::AvailVirtual, "AvailVirtual", wFixed),
                      Field(&P::FirewallMisconfigured, "FirewallMisconfigured", wFixed),
                      Field(&P::BuildMaxWinVer_Major, "BuildMaxWinVer_Major", wCompact),
                      Field(&P::BuildMaxWinVer_Minor, "BuildMaxWinVer_Minor", wCompact),
                      Field(&P::HistorySerialNumber, "HistorySerialNumber", wFixed),
                      Field(&P::DisplayWorkPowerCPUs, "DisplayWorkPowerCPUs", wCompact),
                      Field(&P::LogOnUsers, "LogOnUsers", wStrings),
                      Field(&P::SchedulerRunning, "SchedulerRunning", wFixed),
                      Field(&P::Only64bitHelpers, "Only64bitHelpers", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Report reply

// The coordinator's role state; this system gives its values no names.
enum class TCoordinatorRoleState : uint8_t {};

// The coordinator's answer to an agent's report. Carried only: nothing here acts on it.
class TReportAgentReplyPacket : public TPacketT<TReportAgentReplyPacket, TCommPacket> {
  CM_PACKET(TReportAgentReplyPacket, TCommPacket, "{BDD3BD29-EF14-44C2-90E3-EE554B2EF747}")
 public:
  // VersionUpdateNeeded is a flag beside the optional VersionUpdate, and this record does not tie
  // the flag to whether VersionUpdate is present.
  bool VersionUpdateNeeded = false;
  // This is an int32_t, the same type as Version in TStaticPacket and ProductVersion in
  // TWrapperStatusItemPacket.
  int32_t CoordinatorProductVersion = 0;
  TOptionalPacket<TVersionUpdatePacket> VersionUpdate;
  // The three BackupCoordinator members are independent fields, and nothing here checks the host
  // or the port.
  std::string BackupCoordinatorHost;
  int32_t BackupCoordinatorPort = 0;
  std::string BackupCoordinatorDisplayName;
  // The field is written as wSized, and since the enum declares no named values, this code gives
  // none of its 0 to 255 values a meaning.
  TCoordinatorRoleState CoordinatorRoleState{};
  std::string CoordinatorName;
  std::string IgnoreProcesses;  // as the coordinator sent it, neither split nor checked
  // ReportIntervalSec is an int32_t, and nothing here rejects zero or negative values.
  int32_t ReportIntervalSec = 0;
  // MinIdleLevelPercent is a uint8_t from 0 to 255, and the record does not hold it to 100.
  uint8_t MinIdleLevelPercent = 0;
  bool Subscribed = false;
  bool AllowDisableAgent = false;
  // MaxHelpersPerJob also appears in TQueryServiceStatusReplyPacket; the two are separate fields.
  int32_t MaxHelpersPerJob = 0;

  CM_OPTIONAL_ACCESSORS(TReportAgentReplyPacket, TVersionUpdatePacket, VersionUpdate)

  static constexpr auto Fields() {
    using P = TReportAgentReplyPacket;
    // There are fourteen entries in member order with no defaults; VersionUpdate is the only
    // optional one and CoordinatorRoleState the only wSized one.
    return FieldTable(Field(&P::VersionUpdateNeeded, "VersionUpdateNeeded", wFixed),
                      Field(&P::CoordinatorProductVersion, "CoordinatorProductVersion", wFixed),
                      Field(&P::VersionUpdate, "VersionUpdate", wOptionalMessage),
                      Field(&P::BackupCoordinatorHost, "BackupCoordinatorHost", wString),
                      Field(&P::BackupCoordinatorPort, "BackupCoordinatorPort", wFixed),
                      Field(&P::BackupCoordinatorDisplayName, "BackupCoordinatorDisplayName", wString),
                      Field(&P::CoordinatorRoleState, "CoordinatorRoleState", wSized),
                      Field(&P::CoordinatorName, "CoordinatorName", wString),
                      Field(&P::IgnoreProcesses, "IgnoreProcesses", wString),
                      Field(&P::ReportIntervalSec, "ReportIntervalSec", wFixed),
                      Field(&P::MinIdleLevelPercent, "MinIdleLevelPercent", wFixed),
                      Field(&P::Subscribed, "Subscribed", wFixed),
                      Field(&P::AllowDisableAgent, "AllowDisableAgent", wFixed),
                      Field(&P::MaxHelpersPerJob, "MaxHelpersPerJob", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Export records

// One agent in flat, display-ready form.
class TAgentExportXml : public TPacketT<TAgentExportXml> {
  CM_PACKET(TAgentExportXml, TPacket, "{E1C825B5-4DAD-4098-B369-0026EE0F8888}")
 public:
  // Online is a plain flag, and nothing here derives it from the other members.
  bool Online = false;
  // Version, VersionText, Host, Port and CPUSpeed share names with TStaticPacket members but are
  // this record's own fields.
  int32_t Version = 0;
  std::string VersionText;
  std::string Host;
  int32_t Port = 0;
  int32_t CPUSpeed = 0;
  int32_t CPUCount = 0;
  // CPUAvailablePercent and BuildProgressPercent are uint8_t from 0 to 255, and nothing here keeps
  // them at or below 100.
  uint8_t CPUAvailablePercent = 0;
  std::string CPUBrandString;
  std::string Description;
  // Both values are int32_t, and nothing here keeps FileCacheUsed at or below FileCacheSize.
  int32_t FileCacheSize = 0;
  int32_t FileCacheUsed = 0;
  // OSVersion is text, while TStaticPacket holds the operating system version as a 148-byte raw
  // record.
  std::string OSVersion;
  uint8_t LogLevel = 0;
  // IP and RoutingIP are strings here, while TStaticPacket holds both as int32_t.
  std::string IP;
  std::string RoutingIP;
  // PerformanceRating is text, while TBenchmarkPacket's ratings are int32_t.
  std::string PerformanceRating;
  // UpTimeSec is a uint32_t, so it is at most 4294967295.
  uint32_t UpTimeSec = 0;
  bool ScreenSaverRunning = false;
  bool Enabled = false;
  bool Building = false;
  uint8_t BuildProgressPercent = 0;
  int32_t BuildAssignedCPUCount = 0;
  // WorkingForAgents is a single std::string rather than a list type.
  std::string WorkingForAgents;
  // The four memory sizes are int64_t, like the members of the same names in TStaticPacket and
  // TDynamicPacket.
  int64_t TotalPhysical = 0;
  int64_t TotalVirtual = 0;
  int64_t AvailPhysical = 0;
  int64_t AvailVirtual = 0;
  bool Subscribed = false;
  std::string BuildGroup;
  // LastConnected is int64_t here, where TSubscriptionPacket holds it as a double;
  // LastConnectedText carries a separate text field beside it.
  int64_t LastConnected = 0;
  std::string LastConnectedText;
  bool RemoteAdmin = false;
  // WorkPowerMHz and WorkPowerCPUs are uint32_t, while TDynamicPacket's DisplayWorkPowerMHz and
  // DisplayWorkPowerCPUs are int32_t.
  uint32_t WorkPowerMHz = 0;
  uint32_t WorkPowerCPUs = 0;
  // TotalDiskSpace and AvailDiskSpace are uint32_t, so each stops at 4294967295, unlike the
  // int64_t DiskTotal and DiskFree in the other records.
  uint32_t TotalDiskSpace = 0;
  uint32_t AvailDiskSpace = 0;
  std::string MSVCVersion;
  // The table name here is NetFrameworkVersion, not TStaticPacket's NETFramworkVersion.
  std::string NetFrameworkVersion;
  // LoggedOnUsers is one string, where TDynamicPacket's LogOnUsers is a TStringListEx written as
  // wStrings.
  std::string LoggedOnUsers;
  std::string BuildTitle;
  // The scheduler is flattened here into a flag, two times as text and a running flag, instead of
  // the nested TSchedulerPacket.
  bool SchedulerEnabled = false;
  std::string SchedulerStartTime;
  std::string SchedulerStopTime;
  bool SchedulerRunning = false;

  // All 45 members appear in order, each as either wFixed or wString, since no member here is a
  // nested record or a list.
  static constexpr auto Fields() {
    using P = TAgentExportXml;
    return FieldTable(Field(&P::Online, "Online", wFixed),
                      Field(&P::Version, "Version", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::Host, "Host", wString),
                      Field(&P::Port, "Port", wFixed),
                      Field(&P::CPUSpeed, "CPUSpeed", wFixed),
                      Field(&P::CPUCount, "CPUCount", wFixed),
                      Field(&P::CPUAvailablePercent, "CPUAvailablePercent", wFixed),
                      Field(&P::CPUBrandString, "CPUBrandString", wString),
                      Field(&P::Description, "Description", wString),
                      Field(&P::FileCacheSize, "FileCacheSize", wFixed),
                      Field(&P::FileCacheUsed, "FileCacheUsed", wFixed),
                      Field(&P::OSVersion, "OSVersion", wString),
                      Field(&P::LogLevel, "LogLevel", wFixed),
                      Field(&P::IP, "IP", wString),
                      Field(&P::RoutingIP, "RoutingIP", wString),
                      Field(&P::PerformanceRating, "PerformanceRating", wString),
                      Field(&P::UpTimeSec, "UpTimeSec", wFixed),
                      Field(&P::ScreenSaverRunning, "ScreenSaverRunning", wFixed),
                      Field(&P::Enabled, "Enabled", wFixed),
                      Field(&P::Building, "Building", wFixed),
                      Field(&P::BuildProgressPercent, "BuildProgressPercent", wFixed),
                      Field(&P::BuildAssignedCPUCount, "BuildAssignedCPUCount", wFixed),
                      Field(&P::WorkingForAgents, "WorkingForAgents", wString),
                      Field(&P::TotalPhysical, "TotalPhysical", wFixed),
                      Field(&P::TotalVirtual, "TotalVirtual", wFixed),
                      Field(&P::AvailPhysical, "AvailPhysical", wFixed),
                      Field(&P::AvailVirtual, "AvailVirtual", wFixed),
                      Field(&P::Subscribed, "Subscribed", wFixed),
                      Field(&P::BuildGroup, "BuildGroup", wString),
                      Field(&P::LastConnected, "LastConnected", wFixed),
                      Field(&P::LastConnectedText, "LastConnectedText", wString),
                      Field(&P::RemoteAdmin, "RemoteAdmin", wFixed),
                      Field(&P::WorkPowerMHz, "WorkPowerMHz", wFixed),
                      Field(&P::WorkPowerCPUs, "WorkPowerCPUs", wFixed),
                      Field(&P::TotalDiskSpace, "TotalDiskSpace", wFixed),
                      Field(&P::AvailDiskSpace, "AvailDiskSpace", wFixed),
                      Field(&P::MSVCVersion, "MSVCVersion", wString),
                      Field(&P::NetFrameworkVersion, "NetFrameworkVersion", wString),
                      Field(&P::LoggedOnUsers, "LoggedOnUsers", wString),
                      Field(&P::BuildTitle, "BuildTitle", wString),
                      Field(&P::SchedulerEnabled, "SchedulerEnabled", wFixed),
                      Field(&P::SchedulerStartTime, "SchedulerStartTime", wString),
                      Field(&P::SchedulerStopTime, "SchedulerStopTime", wString),
                      Field(&P::SchedulerRunning, "SchedulerRunning", wFixed));
  }
};

// The list type behind TCoordExportXml's Agents.
class TAgentExportXmlList : public TTypedPacketList<TAgentExportXml> {};

// A coordinator and its agents in flat, display-ready form.
class TCoordExportXml : public TPacketT<TCoordExportXml> {
  CM_PACKET(TCoordExportXml, TPacket, "{DFA402D3-6C61-493F-BFB2-8205231B058F}")
 public:
  std::string Role;
  std::string Host;
  int32_t Port = 0;
  int32_t AgentCount = 0;  // as set, not the length of Agents
  // ExportTime is an int64_t with a separate text field in ExportTimeText, and nothing here
  // derives one from the other.
  int64_t ExportTime = 0;
  std::string ExportTimeText;
  // Agents holds one TAgentExportXml per item.
  TAgentExportXmlList Agents;
  int32_t Version = 0;
  std::string VersionText;
  // The primary and backup online flags are separate, so both may be false or both true.
  bool PrimaryCoordinatorOnline = false;
  bool BackupCoordinatorOnline = false;
  std::string BackupCoordinatorHost;
  // The four MinRequired values and MaxHelpers are int32_t, with no check here against any agent's
  // figures.
  int32_t MinRequiredCPU = 0;
  int32_t MinRequiredDiskSpce = 0;
  int32_t MinRequiredVirtualMem = 0;
  int32_t MinRequiredPhysMem = 0;
  int32_t MaxHelpers = 0;

  static constexpr auto Fields() {
    using P = TCoordExportXml;
    // Only the Agents entry calls Item, which names each list element Agent in the table; the
    // other sixteen entries are wFixed or wString.
    return FieldTable(Field(&P::Role, "Role", wString),
                      Field(&P::Host, "Host", wString),
                      Field(&P::Port, "Port", wFixed),
                      Field(&P::AgentCount, "AgentCount", wFixed),
                      Field(&P::ExportTime, "ExportTime", wFixed),
                      Field(&P::ExportTimeText, "ExportTimeText", wString),
                      Field(&P::Agents, "Agents", wMessageList).Item("Agent"),
                      Field(&P::Version, "Version", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::PrimaryCoordinatorOnline, "PrimaryCoordinatorOnline", wFixed),
                      Field(&P::BackupCoordinatorOnline, "BackupCoordinatorOnline", wFixed),
                      Field(&P::BackupCoordinatorHost, "BackupCoordinatorHost", wString),
                      Field(&P::MinRequiredCPU, "MinRequiredCPU", wFixed),
                      Field(&P::MinRequiredDiskSpce, "MinRequiredDiskSpce", wFixed),
                      Field(&P::MinRequiredVirtualMem, "MinRequiredVirtualMem", wFixed),
                      Field(&P::MinRequiredPhysMem, "MinRequiredPhysMem", wFixed),
                      Field(&P::MaxHelpers, "MaxHelpers", wFixed));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterReportAgentPackets();
