// The agent service's requests and replies. This system carries them and acts on none: what a
// receiver may do on one is its own to check.
#pragma once

#include <cstdint>
#include <string>

#include "BuildPackets.h"
#include "CommPackets.h"
#include "NetworkConfigPackets.h"
#include "PacketFields.h"
#include "ReportAgentPackets.h"

// ---------------------------------------------------------------------------
// Agent control and version update requests
// Switches the agent on or off.
class TEnableAgentPacket : public TPacketT<TEnableAgentPacket, TCommPacket> {
  CM_PACKET(TEnableAgentPacket, TCommPacket, "{31007206-8C9C-43CD-8919-51E033623A0A}")
 public:
  bool Enable = false;

  static constexpr auto Fields() {
    using P = TEnableAgentPacket;
    return FieldTable(Field(&P::Enable, "Enable", wFixed));
  }
};

// A new version-update status, as text.
class TChangeVersionUpdateStatusPacket : public TPacketT<TChangeVersionUpdateStatusPacket, TCommPacket> {
  CM_PACKET(TChangeVersionUpdateStatusPacket, TCommPacket, "{1D5FDEF1-4BF3-4DBB-B590-83E33ABCBC8F}")
 public:
  std::string Status;

  static constexpr auto Fields() {
    using P = TChangeVersionUpdateStatusPacket;
    return FieldTable(Field(&P::Status, "Status", wString));
  }
};

// The agent service's force-port switch.
class TSetForcePortPacket : public TPacketT<TSetForcePortPacket, TCommPacket> {
  CM_PACKET(TSetForcePortPacket, TCommPacket, "{1AD1E3C9-D0D1-4027-BD9E-EB00D21620F4}")
 public:
  bool Value = false;

  static constexpr auto Fields() {
    using P = TSetForcePortPacket;
    return FieldTable(Field(&P::Value, "Value", wFixed));
  }
};

// Asks for a version update; the class is the request.
class TRequestVersionUpdatePacket : public TPacketT<TRequestVersionUpdatePacket, TCommPacket> {
  CM_PACKET(TRequestVersionUpdatePacket, TCommPacket, "{A0846E4E-B6D2-4E8B-8747-A0E6D9A3EC6F}")
 public:
  bool ReservedForFutureUse = false;

  static constexpr auto Fields() {
    using P = TRequestVersionUpdatePacket;
    return FieldTable(Field(&P::ReservedForFutureUse, "ReservedForFutureUse", wFixed));
  }
};

// Asks the agent service to register a monitor; the class is the request.
class TRegisterMonitorPacket : public TPacketT<TRegisterMonitorPacket, TCommPacket> {
  CM_PACKET(TRegisterMonitorPacket, TCommPacket, "{5E04D53C-0103-4B24-8B9D-79AD15C62AF5}")
 public:
  bool ReservedForFutureUse = false;

  static constexpr auto Fields() {
    using P = TRegisterMonitorPacket;
    return FieldTable(Field(&P::ReservedForFutureUse, "ReservedForFutureUse", wFixed));
  }
};

// Asks the agent service to open the firewall, or only to check it.
class TOpenFirewallPacket : public TPacketT<TOpenFirewallPacket, TCommPacket> {
  CM_PACKET(TOpenFirewallPacket, TCommPacket, "{87788B29-7871-4DAF-B155-C9C8E8BF9465}")
 public:
  bool CheckOnly = false;

  static constexpr auto Fields() {
    using P = TOpenFirewallPacket;
    return FieldTable(Field(&P::CheckOnly, "CheckOnly", wFixed));
  }
};

// Whether the firewall check passed.
class TOpenFirewallReplyPacket : public TPacketT<TOpenFirewallReplyPacket> {
  CM_PACKET(TOpenFirewallReplyPacket, TPacket, "{779EAC4D-D7D1-4736-A790-C33BE5F0CB96}")
 public:
  bool CheckPassed = false;

  static constexpr auto Fields() {
    using P = TOpenFirewallReplyPacket;
    return FieldTable(Field(&P::CheckPassed, "CheckPassed", wFixed));
  }
};

// A text to show in a message box on the agent's machine. Carried only: nothing here shows it.
class TShowMessageBoxPacket : public TPacketT<TShowMessageBoxPacket, TCommPacket> {
  CM_PACKET(TShowMessageBoxPacket, TCommPacket, "{FE80506A-297D-42A4-A643-2EE5FDB5C120}")
 public:
  std::string MessageText;

  static constexpr auto Fields() {
    using P = TShowMessageBoxPacket;
    return FieldTable(Field(&P::MessageText, "MessageText", wString));
  }
};

// The agent's report: its static description, its dynamic state and four flags.
class TReportAgentPacket : public TPacketT<TReportAgentPacket, TCommPacket> {
  CM_PACKET(TReportAgentPacket, TCommPacket, "{531B30F2-EA9D-415B-B1FF-B7C4EB92DE82}")
 public:
  TStaticPacket Static;
  TDynamicPacket Dynamic;
  bool Standalone = false;
  bool Subscribed = false;
  bool VersionUpdateRequired = false;
  bool AllowDisable = false;

  static constexpr auto Fields() {
    using P = TReportAgentPacket;
    return FieldTable(Field(&P::Static, "Static", wMessage),
                      Field(&P::Dynamic, "Dynamic", wMessage),
                      Field(&P::Standalone, "Standalone", wFixed),
                      Field(&P::Subscribed, "Subscribed", wFixed),
                      Field(&P::VersionUpdateRequired, "VersionUpdateRequired", wFixed),
                      Field(&P::AllowDisable, "AllowDisable", wFixed));
  }
};

// A version update to run: the version, three switches and the installer program's bytes.
// Carried only: nothing here writes or starts the installer.
class TRunVersionUpdatePacket : public TPacketT<TRunVersionUpdatePacket, TCommPacket> {
  CM_PACKET(TRunVersionUpdatePacket, TCommPacket, "{26DDE067-8E75-4050-BD56-73442254F228}")
 public:
  int32_t Version = 0;
  std::string VersionText;
  bool Force = false;
  bool Rollback = false;
  bool QuickRollback = false;
  TVirtualStream InstallerExecutable;

  static constexpr auto Fields() {
    using P = TRunVersionUpdatePacket;
    return FieldTable(Field(&P::Version, "Version", wFixed),
                      Field(&P::VersionText, "VersionText", wString),
                      Field(&P::Force, "Force", wFixed),
                      Field(&P::Rollback, "Rollback", wFixed),
                      Field(&P::QuickRollback, "QuickRollback", wFixed),
                      Field(&P::InstallerExecutable, "InstallerExecutable", wBytes));
  }
};

// ---------------------------------------------------------------------------
// Job stop and diagnostics
// Asks the agent service to stop a job.
class TStopJobPacket : public TPacketT<TStopJobPacket, TCommPacket> {
  CM_PACKET(TStopJobPacket, TCommPacket, "{7EE3D029-AFA5-4DF1-AC03-5512E6918071}")
 public:
  TGUID JobID{};

  static constexpr auto Fields() {
    using P = TStopJobPacket;
    return FieldTable(Field(&P::JobID, "JobID", wFixed));
  }
};

// Asks for a helper's log.
class TReadHelperLogPacket : public TPacketT<TReadHelperLogPacket, TCommPacket> {
  CM_PACKET(TReadHelperLogPacket, TCommPacket, "{A8B76B84-9CF6-4224-9972-D071266A671A}")
 public:
  TGUID LogID{};

  static constexpr auto Fields() {
    using P = TReadHelperLogPacket;
    return FieldTable(Field(&P::LogID, "LogID", wFixed));
  }
};

// A network test's kind; this system gives its values no names.
enum class TTestNetworkKind : uint8_t {};

// A network test, with the connection it concerns when there is one.
class TTestNetworkPacket : public TPacketT<TTestNetworkPacket, TCommPacket> {
  CM_PACKET(TTestNetworkPacket, TCommPacket, "{3FC288CA-88AD-4A31-ACBA-812531526B15}")
 public:
  TTestNetworkKind Kind{};
  int32_t BufferSize = 0;
  int64_t TimeStamp = 0;
  int64_t ResultTime = 0;
  TOptionalPacket<TNetworkConnectionInfoPacket> ConnectionInfo;

  CM_OPTIONAL_ACCESSORS(TTestNetworkPacket, TNetworkConnectionInfoPacket, ConnectionInfo)

  static constexpr auto Fields() {
    using P = TTestNetworkPacket;
    return FieldTable(Field(&P::Kind, "Kind", wSized),
                      Field(&P::BufferSize, "BufferSize", wFixed),
                      Field(&P::TimeStamp, "TimeStamp", wFixed),
                      Field(&P::ResultTime, "ResultTime", wFixed),
                      Field(&P::ConnectionInfo, "ConnectionInfo", wOptionalMessage));
  }
};

// A helper's log: its file name and its bytes.
class TReadHelperLogReplyPacket : public TPacketT<TReadHelperLogReplyPacket> {
  CM_PACKET(TReadHelperLogReplyPacket, TPacket, "{587A70DB-C13A-4ACA-8988-795BCD01E916}")
 public:
  std::string Filename;
  TVirtualStream Data;

  static constexpr auto Fields() {
    using P = TReadHelperLogReplyPacket;
    return FieldTable(Field(&P::Filename, "Filename", wString),
                      Field(&P::Data, "Data", wBytes));
  }
};

// Asks for the exception logs that the filter selects.
class TReadExceptionLogsPacket : public TPacketT<TReadExceptionLogsPacket, TCommPacket> {
  CM_PACKET(TReadExceptionLogsPacket, TCommPacket, "{F19E4C8C-44C6-486D-98E9-700A44CE0210}")
 public:
  std::string Filter;

  static constexpr auto Fields() {
    using P = TReadExceptionLogsPacket;
    return FieldTable(Field(&P::Filter, "Filter", wString));
  }
};

// One exception log: its file name and its bytes.
class TExceptionLogPacket : public TPacketT<TExceptionLogPacket> {
  CM_PACKET(TExceptionLogPacket, TPacket, "{ED5DAA84-E072-46AD-ACAE-6DAAE4502755}")
 public:
  std::string Filename;
  TVirtualStream Data;

  static constexpr auto Fields() {
    using P = TExceptionLogPacket;
    return FieldTable(Field(&P::Filename, "Filename", wString),
                      Field(&P::Data, "Data", wBytes));
  }
};
class TExceptionLogPacketList : public TTypedPacketList<TExceptionLogPacket> {};

// The exception logs found.
class TReadExceptionLogsReplyPacket : public TPacketT<TReadExceptionLogsReplyPacket> {
  CM_PACKET(TReadExceptionLogsReplyPacket, TPacket, "{34054AE2-2EE8-4D91-BDB9-BB8B53C46F1D}")
 public:
  TExceptionLogPacketList Files;

  static constexpr auto Fields() {
    using P = TReadExceptionLogsReplyPacket;
    return FieldTable(Field(&P::Files, "Files", wMessageList));
  }
};

// Asks for the address of an agent by its name.
class TLookupAgentIPPacket : public TPacketT<TLookupAgentIPPacket, TCommPacket> {
  CM_PACKET(TLookupAgentIPPacket, TCommPacket, "{D5045A43-7248-434B-9D90-957A1CF41B09}")
 public:
  std::string AgentName;

  static constexpr auto Fields() {
    using P = TLookupAgentIPPacket;
    return FieldTable(Field(&P::AgentName, "AgentName", wString));
  }
};

// An agent's address as text and its port.
class TLookupAgentIPReplyPacket : public TPacketT<TLookupAgentIPReplyPacket> {
  CM_PACKET(TLookupAgentIPReplyPacket, TPacket, "{3193455B-BD51-42B1-A55A-8AC10EF7FE58}")
 public:
  std::string AgentIP;
  int32_t AgentPort = 0;

  static constexpr auto Fields() {
    using P = TLookupAgentIPReplyPacket;
    return FieldTable(Field(&P::AgentIP, "AgentIP", wString),
                      Field(&P::AgentPort, "AgentPort", wFixed));
  }
};

// Asks the agent service to clear its file cache; the class is the request.
class TClearFileCachePacket : public TPacketT<TClearFileCachePacket, TCommPacket> {
  CM_PACKET(TClearFileCachePacket, TCommPacket, "{03C56293-D099-4D90-AA93-26C64132F1D7}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TClearFileCachePacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Job status, service status, job report and helper employment
// Asks for a job's status.
class TQueryJobStatusPacket : public TPacketT<TQueryJobStatusPacket, TCommPacket> {
  CM_PACKET(TQueryJobStatusPacket, TCommPacket, "{F90DBE34-FB8A-4169-9720-89D7C7140FE9}")
 public:
  TGUID JobID{};
  bool Async = false;

  static constexpr auto Fields() {
    using P = TQueryJobStatusPacket;
    return FieldTable(Field(&P::JobID, "JobID", wFixed),
                      Field(&P::Async, "Async", wFixed));
  }
};

// A component's version and display name, as the component states them.
class TVerifyServiceVersionPacket : public TPacketT<TVerifyServiceVersionPacket, TCommPacket> {
  CM_PACKET(TVerifyServiceVersionPacket, TCommPacket, "{786CBEBB-4D68-4271-9417-AC830833922C}")
 public:
  int32_t ComponentVersion = 0;
  std::string ComponentVersionText;
  std::string ComponentDisplayName;

  static constexpr auto Fields() {
    using P = TVerifyServiceVersionPacket;
    return FieldTable(Field(&P::ComponentVersion, "ComponentVersion", wFixed),
                      Field(&P::ComponentVersionText, "ComponentVersionText", wString),
                      Field(&P::ComponentDisplayName, "ComponentDisplayName", wString));
  }
};

// Asks for the agent service's status; the class is the request.
class TQueryServiceStatusPacket : public TPacketT<TQueryServiceStatusPacket, TCommPacket> {
  CM_PACKET(TQueryServiceStatusPacket, TCommPacket, "{068A8C56-C273-415F-A940-3817E4A161E1}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TQueryServiceStatusPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Asks the agent service to start the file monitor driver; the class is the request.
class TStartFileMonitorDriverPacket : public TPacketT<TStartFileMonitorDriverPacket, TCommPacket> {
  CM_PACKET(TStartFileMonitorDriverPacket, TCommPacket, "{E2CE0F87-0A07-4A83-BE9A-487C6F418E32}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TStartFileMonitorDriverPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// A job's status, as a build status record.
class TReportJobPacket : public TPacketT<TReportJobPacket, TCommPacket> {
  CM_PACKET(TReportJobPacket, TCommPacket, "{89E611A0-78C2-41E7-8268-FDD9FED8B8CD}")
 public:
  TBuildStatusPacket Status;

  static constexpr auto Fields() {
    using P = TReportJobPacket;
    return FieldTable(Field(&P::Status, "Status", wMessage));
  }
};

// Helpers to employ: their identifiers and static descriptions, not tied to each other by count.
class TEmployHelpersPacket : public TPacketT<TEmployHelpersPacket, TCommPacket> {
  CM_PACKET(TEmployHelpersPacket, TCommPacket, "{E3A2EEA8-4CDE-4361-90AF-7778984B8C87}")
 public:
  TStringListEx HelperIDs;
  TStaticPacketList StaticInfos;
  bool UseRoutingIPs = false;

  static constexpr auto Fields() {
    using P = TEmployHelpersPacket;
    return FieldTable(Field(&P::HelperIDs, "HelperIDs", wStrings),
                      Field(&P::StaticInfos, "StaticInfos", wMessageList),
                      Field(&P::UseRoutingIPs, "UseRoutingIPs", wFixed));
  }
};

// A job's status and that of the most recent job.
class TQueryJobStatusReplyPacket : public TPacketT<TQueryJobStatusReplyPacket, TCommPacket> {
  CM_PACKET(TQueryJobStatusReplyPacket, TCommPacket, "{907B8D1A-6FFB-4DAF-8BF2-B20EE6C43ADF}")
 public:
  bool JobActive = false;
  TBuildStatusPacket JobStatus;
  std::string JobExecutablePath;
  TBuildStatusPacket MostRecentJob;

  static constexpr auto Fields() {
    using P = TQueryJobStatusReplyPacket;
    return FieldTable(Field(&P::JobActive, "JobActive", wFixed),
                      Field(&P::JobStatus, "JobStatus", wMessage),
                      Field(&P::JobExecutablePath, "JobExecutablePath", wString),
                      Field(&P::MostRecentJob, "MostRecentJob", wMessage));
  }
};

// The agent service's state, limits, identifier and static description.
class TQueryServiceStatusReplyPacket : public TPacketT<TQueryServiceStatusReplyPacket> {
  CM_PACKET(TQueryServiceStatusReplyPacket, TPacket, "{6E88EEFD-55DB-4784-8FE1-B04F94509440}")
 public:
  bool Subscribed = false;
  bool CoordinatorMisconnection = false;
  bool StandAlone = false;
  bool UsingBackup = false;
  bool ConnectedDirectlyToBackup = false;
  bool CoordinatorVersionMismatch = false;
  int32_t MaxLocalHelpers = 0;
  int32_t CpuCount = 0;
  std::string AgentID;
  TStaticPacket StaticPacket;
  int32_t MaxHelpersPerJob = 0;
  bool FirewallMisconfigured = false;

  static constexpr auto Fields() {
    using P = TQueryServiceStatusReplyPacket;
    return FieldTable(Field(&P::Subscribed, "Subscribed", wFixed),
                      Field(&P::CoordinatorMisconnection, "CoordinatorMisconnection", wFixed),
                      Field(&P::StandAlone, "StandAlone", wFixed),
                      Field(&P::UsingBackup, "UsingBackup", wFixed),
                      Field(&P::ConnectedDirectlyToBackup, "ConnectedDirectlyToBackup", wFixed),
                      Field(&P::CoordinatorVersionMismatch, "CoordinatorVersionMismatch", wFixed),
                      Field(&P::MaxLocalHelpers, "MaxLocalHelpers", wFixed),
                      Field(&P::CpuCount, "CpuCount", wFixed),
                      Field(&P::AgentID, "AgentID", wString),
                      Field(&P::StaticPacket, "StaticPacket", wMessage),
                      Field(&P::MaxHelpersPerJob, "MaxHelpersPerJob", wFixed),
                      Field(&P::FirewallMisconfigured, "FirewallMisconfigured", wFixed));
  }
};

// Whether a reported job is approved.
class TReportJobReplyPacket : public TPacketT<TReportJobReplyPacket> {
  CM_PACKET(TReportJobReplyPacket, TPacket, "{16D31852-F01F-4681-BF97-902AC0C0C6A6}")
 public:
  bool Approved = false;

  static constexpr auto Fields() {
    using P = TReportJobReplyPacket;
    return FieldTable(Field(&P::Approved, "Approved", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Helpers, job history and timing statistics
// A helper's processor index, port and command run time.
class TReportHelperPacket : public TPacketT<TReportHelperPacket, TCommPacket> {
  CM_PACKET(TReportHelperPacket, TCommPacket, "{8EDC4A50-8667-4D35-8F3F-1AA78BC8D53D}")
 public:
  int32_t CPUIndex = 0;
  int32_t Port = 0;
  uint32_t RunCommandTime = 0;

  static constexpr auto Fields() {
    using P = TReportHelperPacket;
    return FieldTable(Field(&P::CPUIndex, "CPUIndex", wFixed),
                      Field(&P::Port, "Port", wFixed),
                      Field(&P::RunCommandTime, "RunCommandTime", wFixed));
  }
};

// Disables a helper, saying why.
class TDisableHelperPacket : public TPacketT<TDisableHelperPacket, TCommPacket> {
  CM_PACKET(TDisableHelperPacket, TCommPacket, "{37334F39-4362-4EBB-B213-D21CC25F247C}")
 public:
  std::string Reason;

  static constexpr auto Fields() {
    using P = TDisableHelperPacket;
    return FieldTable(Field(&P::Reason, "Reason", wString));
  }
};

// A job for the job history, its metadata opaque.
class TAddJobToHistoryPacket : public TPacketT<TAddJobToHistoryPacket, TCommPacket> {
  CM_PACKET(TAddJobToHistoryPacket, TCommPacket, "{59C4BCDA-6035-407C-A7C1-4315C674AC64}")
 public:
  TGUID JobID{};
  double JobDateTime = 0;  // TDateTime
  TVirtualStream JobMetaData;

  static constexpr auto Fields() {
    using P = TAddJobToHistoryPacket;
    return FieldTable(Field(&P::JobID, "JobID", wFixed),
                      Field(&P::JobDateTime, "JobDateTime", wFixed),
                      Field(&P::JobMetaData, "JobMetaData", wBytes));
  }
};

// Asks for history entries within date and serial-number bounds.
class TQueryJobHistoryPacket : public TPacketT<TQueryJobHistoryPacket, TCommPacket> {
  CM_PACKET(TQueryJobHistoryPacket, TCommPacket, "{D90367AD-950A-4D2B-BBA6-3E187781E28E}")
 public:
  double MinDateTime = 0;  // TDateTime
  double MaxDateTime = 0;  // TDateTime
  int32_t MinSerialNumber = 0;
  int32_t MaxSerialNumber = 0;
  int32_t MetaDataSizeLimit = 0;

  static constexpr auto Fields() {
    using P = TQueryJobHistoryPacket;
    return FieldTable(Field(&P::MinDateTime, "MinDateTime", wFixed),
                      Field(&P::MaxDateTime, "MaxDateTime", wFixed),
                      Field(&P::MinSerialNumber, "MinSerialNumber", wFixed),
                      Field(&P::MaxSerialNumber, "MaxSerialNumber", wFixed),
                      Field(&P::MetaDataSizeLimit, "MetaDataSizeLimit", wFixed));
  }
};

// One entry of the job history, its metadata opaque.
class TJobHistoryEntryPacket : public TPacketT<TJobHistoryEntryPacket> {
  CM_PACKET(TJobHistoryEntryPacket, TPacket, "{D021C746-D6F7-4F39-BFA3-E91DBDB64277}")
 public:
  TGUID JobID{};
  double JobDateTime = 0;  // TDateTime
  int32_t SerialNumber = 0;
  TVirtualStream MetaData;

  static constexpr auto Fields() {
    using P = TJobHistoryEntryPacket;
    return FieldTable(Field(&P::JobID, "JobID", wFixed),
                      Field(&P::JobDateTime, "JobDateTime", wFixed),
                      Field(&P::SerialNumber, "SerialNumber", wFixed),
                      Field(&P::MetaData, "MetaData", wBytes));
  }
};
class TJobHistoryEntryPacketList : public TTypedPacketList<TJobHistoryEntryPacket> {};

// History entries and their source; the _Obsolete fields keep their place.
class TQueryJobHistoryReplyPacket : public TPacketT<TQueryJobHistoryReplyPacket, TCommPacket> {
  CM_PACKET(TQueryJobHistoryReplyPacket, TCommPacket, "{0D520B29-F0E7-4C15-9159-841F707E30EC}")
 public:
  int32_t TotalJobCount = 0;
  int32_t ReturnedJobCount_Obsolete = 0;
  TVirtualStream JobMetaData_Obsolete;
  TJobHistoryEntryPacketList JobList;
  TGUID SourceID{};
  std::string SourceComputerName;
  bool Incomplete = false;

  static constexpr auto Fields() {
    using P = TQueryJobHistoryReplyPacket;
    return FieldTable(Field(&P::TotalJobCount, "TotalJobCount", wFixed),
                      Field(&P::ReturnedJobCount_Obsolete, "ReturnedJobCount_Obsolete", wFixed),
                      Field(&P::JobMetaData_Obsolete, "JobMetaData_Obsolete", wBytes),
                      Field(&P::JobList, "JobList", wMessageList),
                      Field(&P::SourceID, "SourceID", wFixed),
                      Field(&P::SourceComputerName, "SourceComputerName", wString),
                      Field(&P::Incomplete, "Incomplete", wFixed));
  }
};

// Asks the agent service to clear the job history; the class is the request.
class TClearJobHistoryPacket : public TPacketT<TClearJobHistoryPacket, TCommPacket> {
  CM_PACKET(TClearJobHistoryPacket, TCommPacket, "{FCD23238-5D7D-4777-A34F-D9E2A0FF05C7}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TClearJobHistoryPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Asks for the collected timing statistics; the class is the request.
class TCollectTimeStatPacket : public TPacketT<TCollectTimeStatPacket, TCommPacket> {
  CM_PACKET(TCollectTimeStatPacket, TCommPacket, "{140A737F-C8F2-40DB-8861-DCD1D5D25166}")
 public:
  bool Reserved = false;

  static constexpr auto Fields() {
    using P = TCollectTimeStatPacket;
    return FieldTable(Field(&P::Reserved, "Reserved", wFixed));
  }
};

// Timing statistics of the build system and of Visual Studio, each opaque.
class TCollectTimeStatReplyPacket : public TPacketT<TCollectTimeStatReplyPacket, TCommPacket> {
  CM_PACKET(TCollectTimeStatReplyPacket, TCommPacket, "{2469E9AF-D907-47D9-B2C5-AE868AA82AC3}")
 public:
  TVirtualStream BuildSystemData;
  TVirtualStream VisualStudioData;

  static constexpr auto Fields() {
    using P = TCollectTimeStatReplyPacket;
    return FieldTable(Field(&P::BuildSystemData, "BuildSystemData", wBytes),
                      Field(&P::VisualStudioData, "VisualStudioData", wBytes));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterGridServicePackets();
