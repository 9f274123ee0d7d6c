// The build monitor's events. Every event but the project list item begins with ms.
#pragma once

#include <cstdint>
#include <string>

#include "BuildPackets.h"
#include "GridGraphPackets.h"
#include "PacketFields.h"
#include "ReportAgentPackets.h"

// ---------------------------------------------------------------------------
// The build as a whole

class TMonitorEventStartedPacket : public TPacketT<TMonitorEventStartedPacket> {
  // CM_PACKET takes the class, TPacket as its base and a GUID string. Each class in this header
  // passes a different GUID, and each has its CM_PACKET_DEFINE in MonitorPackets.cpp.
  CM_PACKET(TMonitorEventStartedPacket, TPacket, "{2B1EDE84-8DFA-4D06-B3D1-8499AB4EA592}")
 public:
  // ms is listed with wFixed in every class of this header that has it.
  int32_t ms = 0;
  double StartTime = 0;  // TDateTime
  // BuildFlags is the only member of this family listed with wSized.
  TBuildFlags BuildFlags;
  std::string Caption;
  std::string PrimaryFileName;
  // ID is a TGUID listed with wFixed, as is CmdGUID of the begin-step event.
  TGUID ID{};
  std::string ComputerName;
  bool IsMSBuilsProject = false;

  // The table lists every member once, in declaration order, each with its member name as a string
  // and a w-kind. Every table in this header keeps that same shape.
  static constexpr auto Fields() {
    using P = TMonitorEventStartedPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::StartTime, "StartTime", wFixed),
                      Field(&P::BuildFlags, "BuildFlags", wSized),
                      Field(&P::Caption, "Caption", wString),
                      Field(&P::PrimaryFileName, "PrimaryFileName", wString),
                      Field(&P::ID, "ID", wFixed),
                      Field(&P::ComputerName, "ComputerName", wString),
                      Field(&P::IsMSBuilsProject, "IsMSBuilsProject", wFixed));
  }
};

// Cancel and Success are two separate bools, both wFixed, so the packet can carry any pairing of
// them.
class TMonitorEventCompletePacket : public TPacketT<TMonitorEventCompletePacket> {
  CM_PACKET(TMonitorEventCompletePacket, TPacket, "{1A69A620-5579-4A3F-88B0-ACCA61FCB796}")
 public:
  int32_t ms = 0;
  bool Cancel = false;
  std::string Summary;
  bool Success = false;
  int32_t SystemWarningCount = 0;
  int32_t SystemErrorCount = 0;
  int32_t ErrorCount = 0;
  int32_t WarningCount = 0;

  // The four counters are listed with wCompact, while the counters of TMonitorEventCountPacket use
  // wFixed.
  static constexpr auto Fields() {
    using P = TMonitorEventCompletePacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::Cancel, "Cancel", wFixed),
                      Field(&P::Summary, "Summary", wString),
                      Field(&P::Success, "Success", wFixed),
                      Field(&P::SystemWarningCount, "SystemWarningCount", wCompact),
                      Field(&P::SystemErrorCount, "SystemErrorCount", wCompact),
                      Field(&P::ErrorCount, "ErrorCount", wCompact),
                      Field(&P::WarningCount, "WarningCount", wCompact));
  }
};

// The build's counters; the error and warning counts are -1 until known.
class TMonitorEventCountPacket : public TPacketT<TMonitorEventCountPacket> {
  CM_PACKET(TMonitorEventCountPacket, TPacket, "{FDAFDDC3-45C6-4906-ADE8-9D572EA400B5}")
 public:
  int32_t ms = 0;
  int32_t Built = 0;
  int32_t Skipped = 0;
  int32_t Errors = 0;
  int32_t Warnings = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventCountPacket;
    // Errors and Warnings pass -1 as an extra table argument; Built and Skipped pass none.
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::Built, "Built", wFixed),
                      Field(&P::Skipped, "Skipped", wFixed),
                      Field(&P::Errors, "Errors", wFixed, -1),
                      Field(&P::Warnings, "Warnings", wFixed, -1));
  }
};

// Carries the same four counters as TMonitorEventCountPacket plus ProjectIndex. ProjectIndex is
// wCompact while the four counters stay wFixed, and none of them passes the -1 table argument.
class TMonitorEventProjectCountPacket : public TPacketT<TMonitorEventProjectCountPacket> {
  CM_PACKET(TMonitorEventProjectCountPacket, TPacket, "{6A1A523C-8E43-45AB-9313-3AA6FD16CB5E}")
 public:
  int32_t ms = 0;
  int32_t ProjectIndex = 0;
  int32_t Built = 0;
  int32_t Skipped = 0;
  int32_t Errors = 0;
  int32_t Warnings = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventProjectCountPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::ProjectIndex, "ProjectIndex", wCompact),
                      Field(&P::Built, "Built", wFixed),
                      Field(&P::Skipped, "Skipped", wFixed),
                      Field(&P::Errors, "Errors", wFixed),
                      Field(&P::Warnings, "Warnings", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Messages, output and project ends

class TMonitorEventMessagePacket : public TPacketT<TMonitorEventMessagePacket> {
  CM_PACKET(TMonitorEventMessagePacket, TPacket, "{0842413D-FFCD-48A7-8E27-644DA45AA919}")
 public:
  int32_t ms = 0;
  // Kind and Code are plain int32_t fields, both wFixed; this header gives their values no names.
  int32_t Kind = 0;
  double Now = 0;  // TDateTime
  std::string Message;
  std::string Text;
  std::string Agent;
  std::string Project;
  int32_t Code = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventMessagePacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::Kind, "Kind", wFixed),
                      Field(&P::Now, "Now", wFixed),
                      Field(&P::Message, "Message", wString),
                      Field(&P::Text, "Text", wString),
                      Field(&P::Agent, "Agent", wString),
                      Field(&P::Project, "Project", wString),
                      Field(&P::Code, "Code", wFixed));
  }
};

// TMonitorEventProjectOutputPacket has the same members plus ProjectIndex. That class lists its
// two counters with wCompact, where this one uses wFixed.
class TMonitorEventOutputPacket : public TPacketT<TMonitorEventOutputPacket> {
  CM_PACKET(TMonitorEventOutputPacket, TPacket, "{DCF0DAA3-40C7-4D28-AF9B-9B0C43BCBE70}")
 public:
  int32_t ms = 0;
  std::string Text;
  int32_t TaskID = 0;
  int32_t ErrorCount = 0;
  int32_t WarningCount = 0;
  // CreateRegion is initialised to true, and its table entry passes true as an extra argument,
  // matching the initialiser.
  bool CreateRegion = true;

  static constexpr auto Fields() {
    using P = TMonitorEventOutputPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::Text, "Text", wString),
                      Field(&P::TaskID, "TaskID", wFixed),
                      Field(&P::ErrorCount, "ErrorCount", wFixed),
                      Field(&P::WarningCount, "WarningCount", wFixed),
                      Field(&P::CreateRegion, "CreateRegion", wFixed, true));
  }
};

class TMonitorEventProjectOutputPacket : public TPacketT<TMonitorEventProjectOutputPacket> {
  CM_PACKET(TMonitorEventProjectOutputPacket, TPacket, "{82BBFB93-E4BF-4740-8A2A-3E587D67902C}")
 public:
  int32_t ms = 0;
  int32_t ProjectIndex = 0;
  std::string Text;
  int32_t TaskID = 0;
  int32_t ErrorCount = 0;
  int32_t WarningCount = 0;
  // Same true initialiser and true table argument as CreateRegion in TMonitorEventOutputPacket.
  bool CreateRegion = true;

  static constexpr auto Fields() {
    using P = TMonitorEventProjectOutputPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::ProjectIndex, "ProjectIndex", wCompact),
                      Field(&P::Text, "Text", wString),
                      Field(&P::TaskID, "TaskID", wFixed),
                      Field(&P::ErrorCount, "ErrorCount", wCompact),
                      Field(&P::WarningCount, "WarningCount", wCompact),
                      Field(&P::CreateRegion, "CreateRegion", wFixed, true));
  }
};

// Names the project only by ProjectIndex, which is wCompact as in the other project events.
class TMonitorEventProjectCompletePacket : public TPacketT<TMonitorEventProjectCompletePacket> {
  CM_PACKET(TMonitorEventProjectCompletePacket, TPacket, "{6FFCCF27-8329-4B27-8DEB-4C7403F0A0B3}")
 public:
  int32_t ms = 0;
  int32_t ProjectIndex = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventProjectCompletePacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::ProjectIndex, "ProjectIndex", wCompact));
  }
};

// ---------------------------------------------------------------------------
// Projects and worker rows

// An item of the project list, not an event of its own: it has no ms.
class TMonitorEventProjectPacket : public TPacketT<TMonitorEventProjectPacket> {
  // Defined and registered in MonitorPackets.cpp like the events. In this header it appears only
  // as the item type of TMonitorEventProjectPacketList.
  CM_PACKET(TMonitorEventProjectPacket, TPacket, "{17F6523D-832A-466D-A9B6-6F63B2A13DB7}")
 public:
  std::string Name;
  std::string Filename;
  // TaskCount appears both here and in the list packet, and is wCompact in each.
  int32_t TaskCount = 0;
  bool Skip = false;

  static constexpr auto Fields() {
    using P = TMonitorEventProjectPacket;
    return FieldTable(Field(&P::Name, "Name", wString),
                      Field(&P::Filename, "Filename", wString),
                      Field(&P::TaskCount, "TaskCount", wCompact),
                      Field(&P::Skip, "Skip", wFixed));
  }
};

// The typed list of project items. The list packet nests it with wMessageList, the same kind
// TGraphSetDefPacket uses for its graph list.
class TMonitorEventProjectPacketList : public TTypedPacketList<TMonitorEventProjectPacket> {};

class TMonitorEventProjectListPacket : public TPacketT<TMonitorEventProjectListPacket> {
  CM_PACKET(TMonitorEventProjectListPacket, TPacket, "{77C96357-0D76-4161-BDEA-C3B27781D7D6}")
 public:
  int32_t ms = 0;
  int32_t TaskCount = 0;
  bool Hidden = false;
  // List is the only member of this header sent with wMessageList, and it comes last in the table,
  // after TaskCount and Hidden.
  TMonitorEventProjectPacketList List;

  static constexpr auto Fields() {
    using P = TMonitorEventProjectListPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::TaskCount, "TaskCount", wCompact),
                      Field(&P::Hidden, "Hidden", wFixed),
                      Field(&P::List, "List", wMessageList));
  }
};

// A worker row for an agent, with the agent's static description.
class TMonitorEventEmployPacket : public TPacketT<TMonitorEventEmployPacket> {
  CM_PACKET(TMonitorEventEmployPacket, TPacket, "{F63DBBA1-16A4-4D8A-B772-6A4138F877CC}")
 public:
  int32_t ms = 0;
  // ID is a string and RowIndex an int32_t. The unemploy event carries the same pair, but lists
  // RowIndex with wCompact where this class uses wFixed.
  std::string ID;
  int32_t RowIndex = 0;
  // StaticInfo is a whole TStaticPacket nested with wMessage, the same kind the graph events use
  // for their set and sample packets.
  TStaticPacket StaticInfo;
  std::string Caption;
  std::string Host;
  bool Local = false;

  static constexpr auto Fields() {
    using P = TMonitorEventEmployPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::ID, "ID", wString),
                      Field(&P::RowIndex, "RowIndex", wFixed),
                      Field(&P::StaticInfo, "StaticInfo", wMessage),
                      Field(&P::Caption, "Caption", wString),
                      Field(&P::Host, "Host", wString),
                      Field(&P::Local, "Local", wFixed));
  }
};

// Carries only ms, ID and RowIndex: the identifying pair of the employ event without its
// description, caption or host.
class TMonitorEventUnemployPacket : public TPacketT<TMonitorEventUnemployPacket> {
  CM_PACKET(TMonitorEventUnemployPacket, TPacket, "{5CDE534D-B7B3-40F7-B0D4-B2BC04C90FF4}")
 public:
  int32_t ms = 0;
  std::string ID;
  int32_t RowIndex = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventUnemployPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::ID, "ID", wString),
                      Field(&P::RowIndex, "RowIndex", wCompact));
  }
};

// ---------------------------------------------------------------------------
// Steps (task bars of worker rows) and other bars

class TMonitorEventBeginStepPacket : public TPacketT<TMonitorEventBeginStepPacket> {
  CM_PACKET(TMonitorEventBeginStepPacket, TPacket, "{8D6F4346-BC8D-47F2-8370-E2A71FF89B01}")
 public:
  int32_t ms = 0;
  // WorkerID is a string, the same field the end-step and step-failed events carry. TaskID and
  // CmdGUID are both listed with wFixed.
  std::string WorkerID;
  std::string Hint;
  std::string Name;
  int32_t TaskID = 0;
  TGUID CmdGUID{};
  std::string Source;
  bool DetailedLog = false;
  bool Remote = false;
  std::string Status;

  static constexpr auto Fields() {
    using P = TMonitorEventBeginStepPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::WorkerID, "WorkerID", wString),
                      Field(&P::Hint, "Hint", wString),
                      Field(&P::Name, "Name", wString),
                      Field(&P::TaskID, "TaskID", wFixed),
                      Field(&P::CmdGUID, "CmdGUID", wFixed),
                      Field(&P::Source, "Source", wString),
                      Field(&P::DetailedLog, "DetailedLog", wFixed),
                      Field(&P::Remote, "Remote", wFixed),
                      Field(&P::Status, "Status", wString));
  }
};

// Errors and Warnings here are wCompact, unlike the wFixed counters of TMonitorEventCountPacket.
class TMonitorEventEndStepPacket : public TPacketT<TMonitorEventEndStepPacket> {
  CM_PACKET(TMonitorEventEndStepPacket, TPacket, "{8052D420-74D9-4218-91FF-CF9A8BE2A6A7}")
 public:
  int32_t ms = 0;
  std::string WorkerID;
  int32_t Errors = 0;
  int32_t Warnings = 0;
  bool Double = false;
  // ExitCodeExists is a separate bool beside ExitCode; both are in the table, each with wFixed.
  bool ExitCodeExists = false;
  int32_t ExitCode = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventEndStepPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::WorkerID, "WorkerID", wString),
                      Field(&P::Errors, "Errors", wCompact),
                      Field(&P::Warnings, "Warnings", wCompact),
                      Field(&P::Double, "Double", wFixed),
                      Field(&P::ExitCodeExists, "ExitCodeExists", wFixed),
                      Field(&P::ExitCode, "ExitCode", wFixed));
  }
};

// Names the step only by WorkerID; it has no counters and no exit code.
class TMonitorEventStepFailedPacket : public TPacketT<TMonitorEventStepFailedPacket> {
  CM_PACKET(TMonitorEventStepFailedPacket, TPacket, "{AB5B11B2-3EB4-481B-8D1B-BBFACCC94D54}")
 public:
  int32_t ms = 0;
  std::string WorkerID;

  static constexpr auto Fields() {
    using P = TMonitorEventStepFailedPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::WorkerID, "WorkerID", wString));
  }
};

// TaskID is an int32_t with wFixed, the same type and kind as TaskID in the begin-step and output
// events. InsertAtLine is wFixed too.
class TMonitorEventModifyBarHintPacket : public TPacketT<TMonitorEventModifyBarHintPacket> {
  CM_PACKET(TMonitorEventModifyBarHintPacket, TPacket, "{E86CDCAF-C0DC-4681-9B1C-E4F44CBAE841}")
 public:
  int32_t ms = 0;
  int32_t TaskID = 0;
  std::string NewHintText;
  int32_t InsertAtLine = 0;

  static constexpr auto Fields() {
    using P = TMonitorEventModifyBarHintPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::TaskID, "TaskID", wFixed),
                      Field(&P::NewHintText, "NewHintText", wString),
                      Field(&P::InsertAtLine, "InsertAtLine", wFixed));
  }
};

// Bars outside worker rows are named by the string RowID, with RowCaption, Name and Hint beside
// it. The end-bar event below carries only ms and RowID.
class TMonitorEventBeginBarPacket : public TPacketT<TMonitorEventBeginBarPacket> {
  CM_PACKET(TMonitorEventBeginBarPacket, TPacket, "{5BC1C6E8-A4F7-40C4-A655-19FEB7BF7722}")
 public:
  int32_t ms = 0;
  std::string RowID;
  std::string RowCaption;
  std::string Name;
  std::string Hint;

  static constexpr auto Fields() {
    using P = TMonitorEventBeginBarPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::RowID, "RowID", wString),
                      Field(&P::RowCaption, "RowCaption", wString),
                      Field(&P::Name, "Name", wString),
                      Field(&P::Hint, "Hint", wString));
  }
};

class TMonitorEventEndBarPacket : public TPacketT<TMonitorEventEndBarPacket> {
  CM_PACKET(TMonitorEventEndBarPacket, TPacket, "{D8E8C761-B673-4D8F-86A3-D07ED712B11F}")
 public:
  int32_t ms = 0;
  std::string RowID;

  static constexpr auto Fields() {
    using P = TMonitorEventEndBarPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::RowID, "RowID", wString));
  }
};

// ---------------------------------------------------------------------------
// Graph rows

class TMonitorEventAddGraphRowPacket : public TPacketT<TMonitorEventAddGraphRowPacket> {
  // DefaultHeight is wCompact. FollowRowID is a second row ID string, listed last.
  CM_PACKET(TMonitorEventAddGraphRowPacket, TPacket, "{6CC7BED0-9940-446F-8409-13D91945855E}")
 public:
  int32_t ms = 0;
  std::string RowID;
  std::string DisplayName;
  int32_t DefaultHeight = 0;
  std::string FollowRowID;

  static constexpr auto Fields() {
    using P = TMonitorEventAddGraphRowPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::RowID, "RowID", wString),
                      Field(&P::DisplayName, "DisplayName", wString),
                      Field(&P::DefaultHeight, "DefaultHeight", wCompact),
                      Field(&P::FollowRowID, "FollowRowID", wString));
  }
};

// SetDefinitionPacket is a TGraphSetDefPacket from GridGraphPackets.h, nested whole with wMessage.
// Its class is defined and registered by RegisterGridGraphPackets, not by RegisterMonitorPackets.
class TMonitorEventAddGraphSetPacket : public TPacketT<TMonitorEventAddGraphSetPacket> {
  CM_PACKET(TMonitorEventAddGraphSetPacket, TPacket, "{94F07939-3CE8-44D8-AFE0-86ACE5CFBA04}")
 public:
  int32_t ms = 0;
  std::string RowID;
  TGraphSetDefPacket SetDefinitionPacket;

  static constexpr auto Fields() {
    using P = TMonitorEventAddGraphSetPacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::RowID, "RowID", wString),
                      Field(&P::SetDefinitionPacket, "SetDefinitionPacket", wMessage));
  }
};

// SamplePacket nests a TGraphSamplePacket the same way, with wMessage. Its class, like the set's,
// is registered by RegisterGridGraphPackets.
class TMonitorEventAddGraphSamplePacket : public TPacketT<TMonitorEventAddGraphSamplePacket> {
  CM_PACKET(TMonitorEventAddGraphSamplePacket, TPacket, "{47DFD582-41CE-471A-ADD0-B78DB6D2C40E}")
 public:
  int32_t ms = 0;
  std::string RowID;
  TGraphSamplePacket SamplePacket;

  static constexpr auto Fields() {
    using P = TMonitorEventAddGraphSamplePacket;
    return FieldTable(Field(&P::ms, "ms", wFixed),
                      Field(&P::RowID, "RowID", wString),
                      Field(&P::SamplePacket, "SamplePacket", wMessage));
  }
};

// The smallest event of the family: its table holds ms alone.
class TMonitorEventCloseBrowseDBPacket : public TPacketT<TMonitorEventCloseBrowseDBPacket> {
  CM_PACKET(TMonitorEventCloseBrowseDBPacket, TPacket, "{D2FE15B2-9767-46CB-8450-800C16FD7B79}")
 public:
  int32_t ms = 0;

  static constexpr auto Fields() { return FieldTable(Field(&TMonitorEventCloseBrowseDBPacket::ms, "ms", wFixed)); }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterMonitorPackets();
