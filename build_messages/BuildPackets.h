// Build messages: build commands, the stored build record, remote execution and build status.
#pragma once

#include <cstdint>
#include <string>

#include "CommPackets.h"
#include "PacketFields.h"

// The build flags: 32 unnamed members in 4 bytes, carried unchanged. The stored build record and
// the build-started monitor event share this one type.
using TBuildFlags = TSetBytes<4>;

// ---------------------------------------------------------------------------
// Build command

// One project of a build command.
class TBuildCommandProjectPacket : public TPacketT<TBuildCommandProjectPacket> {
  // Each class gives CM_PACKET its own name, its base and a GUID string. The GUID strings of the
  // classes in this header all differ. A matching CM_PACKET_DEFINE in BuildPackets.cpp gives the
  // class its definition.
  CM_PACKET(TBuildCommandProjectPacket, TPacket, "{95CC18AF-747B-4B8C-A35D-16047EF6C6EA}")
 public:
  std::string Name;
  std::string Config;
  // The _Optional suffix is only part of the name. The member is an ordinary std::string that
  // stays empty unless it is set.
  std::string RelativePath_Optional;
  std::string MSBuildName;
  std::string IdeName;

  // Lists every member once, in declaration order, each under its own name and with a wire kind.
  // All five entries here use wString.
  static constexpr auto Fields() {
    using P = TBuildCommandProjectPacket;
    return FieldTable(Field(&P::Name, "Name", wString),
                      Field(&P::Config, "Config", wString),
                      Field(&P::RelativePath_Optional, "RelativePath_Optional", wString),
                      Field(&P::MSBuildName, "MSBuildName", wString),
                      Field(&P::IdeName, "IdeName", wString));
  }
};
// An empty subclass that gives the typed list of project packets its own name.
// TBuildCommandPacket::ActiveProjects holds one.
class TBuildCommandProjectPacketList : public TTypedPacketList<TBuildCommandProjectPacket> {};

// One build as its initiator asks for it.
class TBuildCommandPacket : public TPacketT<TBuildCommandPacket> {
  CM_PACKET(TBuildCommandPacket, TPacket, "{26B22475-8588-4603-BBCE-844F30AEDD55}")
 public:
  TGUID BuildID{};
  // Declared as TSetBytes<4>, which is the same type as TBuildFlags. It can therefore be assigned
  // to TMetaBuildPacket::BuildFlags without a conversion.
  TSetBytes<4> Flags;
  std::string BuildClass;
  std::string Caption;
  std::string PrimaryFilename;
  std::string EnvBlock;
  std::string WorkspaceAsStr;
  // The only WideString member of this class, so its Field entry uses wWideString instead of
  // wString.
  WideString LocalAppDataDir;
  TStringListEx SelectedSources;
  TStringListEx LoadedProjectPaths;
  // This plain string list is carried alongside ActiveProjects. ActiveProjects further down holds
  // whole project packets with name, config, path and tool names.
  TStringListEx Obsolete_ActiveProjects;
  // The Add and Sub lists come in pairs, one pair for the compiler and one for the linker. Nothing
  // in this class relates the two lists of a pair to each other.
  TStringListEx CompilerParamsAdd;
  TStringListEx CompilerParamsSub;
  TStringListEx LinkerParamsAdd;
  TStringListEx LinkerParamsSub;
  TStringListEx ShouldBuildProjectPaths;
  TStringListEx AllowRemote;
  TStringListEx AllowIntercept;
  std::string CurDir;
  std::string Command;
  std::string ProfileFilename;
  std::string BuildToolCommandLine;
  std::string MonitorFilename;
  std::string EVC4_CeConfig;
  int32_t OverrideMaxHelpersPerJob = 0;
  TBuildCommandProjectPacketList ActiveProjects;
  TStringListEx BoundsCheckerInstrumentedProjects;
  std::string IntelCompilerVersion;
  // The four Windows version bounds use wCompact in this class. TBuildStatusPacket carries its
  // MinWinVer pair as wFixed, so the wire kind is chosen per field, not per member type.
  int32_t MinWinVer_Major = 0;
  int32_t MinWinVer_Minor = 0;
  int32_t MaxWinVer_Major = 0;
  int32_t MaxWinVer_Minor = 0;
  // Starts at -1, and its Field entry repeats -1 cast to int8_t so that the default given there
  // has the member's type. Change both together.
  int8_t OverrideLogLevel = -1;
  TStringListEx ForcedEnv;
  TStringListEx Obsolete_NintendoProjects;
  bool LogWarnings = false;
  std::string InitiatorName;
  bool KeepNumOfJobs = false;
  std::string PlugInVer;
  std::string KWJsonName;
  std::string OutDir;
  bool UseMSBuild = false;
  int64_t InjectBase = 0;

  // Every member appears once, in declaration order, named as in the source. Three entries pass a
  // fourth argument that repeats the member's initializer: OverrideLogLevel, KeepNumOfJobs and
  // UseMSBuild. LogWarnings is also false by default but passes none.
  static constexpr auto Fields() {
    using P = TBuildCommandPacket;
    return FieldTable(Field(&P::BuildID, "BuildID", wFixed),
                      Field(&P::Flags, "Flags", wSized),
                      Field(&P::BuildClass, "BuildClass", wString),
                      Field(&P::Caption, "Caption", wString),
                      Field(&P::PrimaryFilename, "PrimaryFilename", wString),
                      Field(&P::EnvBlock, "EnvBlock", wString),
                      Field(&P::WorkspaceAsStr, "WorkspaceAsStr", wString),
                      Field(&P::LocalAppDataDir, "LocalAppDataDir", wWideString),
                      Field(&P::SelectedSources, "SelectedSources", wStrings),
                      Field(&P::LoadedProjectPaths, "LoadedProjectPaths", wStrings),
                      Field(&P::Obsolete_ActiveProjects, "Obsolete_ActiveProjects", wStrings),
                      Field(&P::CompilerParamsAdd, "CompilerParamsAdd", wStrings),
                      Field(&P::CompilerParamsSub, "CompilerParamsSub", wStrings),
                      Field(&P::LinkerParamsAdd, "LinkerParamsAdd", wStrings),
                      Field(&P::LinkerParamsSub, "LinkerParamsSub", wStrings),
                      Field(&P::ShouldBuildProjectPaths, "ShouldBuildProjectPaths", wStrings),
                      Field(&P::AllowRemote, "AllowRemote", wStrings),
                      Field(&P::AllowIntercept, "AllowIntercept", wStrings),
                      Field(&P::CurDir, "CurDir", wString),
                      Field(&P::Command, "Command", wString),
                      Field(&P::ProfileFilename, "ProfileFilename", wString),
                      Field(&P::BuildToolCommandLine, "BuildToolCommandLine", wString),
                      Field(&P::MonitorFilename, "MonitorFilename", wString),
                      Field(&P::EVC4_CeConfig, "EVC4_CeConfig", wString),
                      Field(&P::OverrideMaxHelpersPerJob, "OverrideMaxHelpersPerJob", wFixed),
                      Field(&P::ActiveProjects, "ActiveProjects", wMessageList),
                      Field(&P::BoundsCheckerInstrumentedProjects, "BoundsCheckerInstrumentedProjects", wStrings),
                      Field(&P::IntelCompilerVersion, "IntelCompilerVersion", wString),
                      Field(&P::MinWinVer_Major, "MinWinVer_Major", wCompact),
                      Field(&P::MinWinVer_Minor, "MinWinVer_Minor", wCompact),
                      Field(&P::MaxWinVer_Major, "MaxWinVer_Major", wCompact),
                      Field(&P::MaxWinVer_Minor, "MaxWinVer_Minor", wCompact),
                      Field(&P::OverrideLogLevel, "OverrideLogLevel", wFixed, static_cast<int8_t>(-1)),
                      Field(&P::ForcedEnv, "ForcedEnv", wStrings),
                      Field(&P::Obsolete_NintendoProjects, "Obsolete_NintendoProjects", wStrings),
                      Field(&P::LogWarnings, "LogWarnings", wFixed),
                      Field(&P::InitiatorName, "InitiatorName", wString),
                      Field(&P::KeepNumOfJobs, "KeepNumOfJobs", wFixed, false),
                      Field(&P::PlugInVer, "PlugInVer", wString),
                      Field(&P::KWJsonName, "KWJsonName", wString),
                      Field(&P::OutDir, "OutDir", wString),
                      Field(&P::UseMSBuild, "UseMSBuild", wFixed, false),
                      Field(&P::InjectBase, "InjectBase", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Stored build record

// One file attached to a build record.
class TMetaBuildAttachmentPacket : public TPacketT<TMetaBuildAttachmentPacket> {
  CM_PACKET(TMetaBuildAttachmentPacket, TPacket, "{D6DC9F53-9D3A-4187-88B6-E9FC52D0E313}")
 public:
  std::string Filename;
  // The attached file's bytes are held in a TVirtualStream rather than a string and carried as
  // wBytes.
  TVirtualStream Content;

  static constexpr auto Fields() {
    using P = TMetaBuildAttachmentPacket;
    return FieldTable(Field(&P::Filename, "Filename", wString),
                      Field(&P::Content, "Content", wBytes));
  }
};
// The list type behind TMetaBuildPacket::Attachments.
class TMetaBuildAttachmentPacketList : public TTypedPacketList<TMetaBuildAttachmentPacket> {};

// What is known of one finished or interrupted build.
class TMetaBuildPacket : public TPacketT<TMetaBuildPacket> {
  CM_PACKET(TMetaBuildPacket, TPacket, "{683B05FD-48F0-4EDB-9A3B-8A823CC9AA68}")
 public:
  TGUID ID{};
  std::string Caption;
  std::string ComputerName;
  std::string UserName;
  // Of type TBuildFlags, the same TSetBytes<4> as TBuildCommandPacket::Flags and
  // TBuildStatusPacket::Flags. It is carried as wSized, like both of those.
  TBuildFlags BuildFlags;
  // The four counts keep build errors and warnings apart from system errors and warnings. Each
  // count starts at zero.
  int32_t ErrorCount = 0;
  int32_t WarningCount = 0;
  int32_t SystemErrorCount = 0;
  int32_t SystemWarningCount = 0;
  double StartTime = 0;  // TDateTime
  // For example, a Duration of 0.0625 is 1.5 hours (0.0625 × 24), and a Duration of 1.5 is 36
  // hours.
  double Duration = 0;   // TDateTime: days and fractions of a day
  bool Cancelled = false;
  // Two event streams are kept: OldMonitorEvents here and MonitorEvents near the end. Both are
  // carried as wBytes, and this class derives neither from the other.
  TVirtualStream OldMonitorEvents;
  int32_t ProductVersion = 0;
  int32_t ProductBuildNum = 0;
  std::string ProductVersionText;
  int32_t SystemAutoRecoveryCount = 0;
  TVirtualStream BuildLog;
  std::string ProjectFormat;
  // Starts at -1, and the Field entry passes -1 as its default too. The two values must stay
  // equal.
  int32_t LoggingLevel = -1;
  bool SegmentedBuildLog = false;
  std::string PrimaryFilename;
  bool Incomplete = false;
  // A whole build command is embedded by value and carried as wMessage, a single nested message.
  // Attachments below uses wMessageList instead, because it holds many packets.
  TBuildCommandPacket Command;
  TVirtualStream EventLog;
  TMetaBuildAttachmentPacketList Attachments;
  std::string Tag;
  TVirtualStream MonitorEvents;
  bool IsSuccess = false;

  // Every member appears in declaration order under its own name. LoggingLevel is the only entry
  // in this table with a default argument.
  static constexpr auto Fields() {
    using P = TMetaBuildPacket;
    return FieldTable(Field(&P::ID, "ID", wFixed),
                      Field(&P::Caption, "Caption", wString),
                      Field(&P::ComputerName, "ComputerName", wString),
                      Field(&P::UserName, "UserName", wString),
                      Field(&P::BuildFlags, "BuildFlags", wSized),
                      Field(&P::ErrorCount, "ErrorCount", wFixed),
                      Field(&P::WarningCount, "WarningCount", wFixed),
                      Field(&P::SystemErrorCount, "SystemErrorCount", wFixed),
                      Field(&P::SystemWarningCount, "SystemWarningCount", wFixed),
                      Field(&P::StartTime, "StartTime", wFixed),
                      Field(&P::Duration, "Duration", wFixed),
                      Field(&P::Cancelled, "Cancelled", wFixed),
                      Field(&P::OldMonitorEvents, "OldMonitorEvents", wBytes),
                      Field(&P::ProductVersion, "ProductVersion", wFixed),
                      Field(&P::ProductBuildNum, "ProductBuildNum", wFixed),
                      Field(&P::ProductVersionText, "ProductVersionText", wString),
                      Field(&P::SystemAutoRecoveryCount, "SystemAutoRecoveryCount", wFixed),
                      Field(&P::BuildLog, "BuildLog", wBytes),
                      Field(&P::ProjectFormat, "ProjectFormat", wString),
                      Field(&P::LoggingLevel, "LoggingLevel", wFixed, -1),
                      Field(&P::SegmentedBuildLog, "SegmentedBuildLog", wFixed),
                      Field(&P::PrimaryFilename, "PrimaryFilename", wString),
                      Field(&P::Incomplete, "Incomplete", wFixed),
                      Field(&P::Command, "Command", wMessage),
                      Field(&P::EventLog, "EventLog", wBytes),
                      Field(&P::Attachments, "Attachments", wMessageList),
                      Field(&P::Tag, "Tag", wString),
                      Field(&P::MonitorEvents, "MonitorEvents", wBytes),
                      Field(&P::IsSuccess, "IsSuccess", wFixed));
  }
};
// The list type behind TMetaBuildCachePacket::Builds.
class TMetaBuildPacketList : public TTypedPacketList<TMetaBuildPacket> {};

// Cached build records, in the order they were added.
class TMetaBuildCachePacket : public TPacketT<TMetaBuildCachePacket> {
  CM_PACKET(TMetaBuildCachePacket, TPacket, "{B0FB2435-A345-4576-A255-EF6AAE191786}")
 public:
  // Each element is a full TMetaBuildPacket. It includes its embedded command, its attachments and
  // its byte streams.
  TMetaBuildPacketList Builds;

  static constexpr auto Fields() {
    using P = TMetaBuildCachePacket;
    return FieldTable(Field(&P::Builds, "Builds", wMessageList));
  }
};

// ---------------------------------------------------------------------------
// Remote execution

// One search-and-replace rule for a file's contents; both contents may hold any bytes.
class TExecuteSearchReplacePacket : public TPacketT<TExecuteSearchReplacePacket> {
  CM_PACKET(TExecuteSearchReplacePacket, TPacket, "{C189B6E8-F409-4E32-A8FD-C62CA39B6F02}")
 public:
  bool CaseSensitive = false;
  bool IncludeTerminatingNull = false;
  // std::string keeps embedded zero bytes, so both contents can carry binary data even though
  // their Field kind is wString.
  std::string SearchForContent;
  std::string ReplaceWithContent;

  static constexpr auto Fields() {
    using P = TExecuteSearchReplacePacket;
    return FieldTable(Field(&P::CaseSensitive, "CaseSensitive", wFixed),
                      Field(&P::IncludeTerminatingNull, "IncludeTerminatingNull", wFixed),
                      Field(&P::SearchForContent, "SearchForContent", wString),
                      Field(&P::ReplaceWithContent, "ReplaceWithContent", wString));
  }
};
// The list type behind TExecuteSearchReplaceFilePacket::Items.
class TExecuteSearchReplacePacketList : public TTypedPacketList<TExecuteSearchReplacePacket> {};

// The rules for one file, in order.
class TExecuteSearchReplaceFilePacket : public TPacketT<TExecuteSearchReplaceFilePacket> {
  CM_PACKET(TExecuteSearchReplaceFilePacket, TPacket, "{D49C7AC2-0A02-41E3-A03C-26F58ECFA45C}")
 public:
  std::string Path;
  // Holds the rules in list order. This class neither merges nor reorders them.
  TExecuteSearchReplacePacketList Items;

  static constexpr auto Fields() {
    using P = TExecuteSearchReplaceFilePacket;
    return FieldTable(Field(&P::Path, "Path", wString),
                      Field(&P::Items, "Items", wMessageList));
  }
};

// The by-handle file information record of Windows, kept raw: the message never looks inside.
using TByHandleFileInfo = TRawRecord<52>;

// A file transferred incrementally by revision.
class TExecuteIncrementalFilePacket : public TPacketT<TExecuteIncrementalFilePacket> {
  CM_PACKET(TExecuteIncrementalFilePacket, TPacket, "{0AA3D3ED-304C-4426-B5BB-5C2E88F6E406}")
 public:
  std::string Path;
  TVirtualStream Content;
  // TRawRecord<52> is 52 bytes, the size of the Windows record's thirteen 32-bit members, and it
  // is carried as wFixed.
  TByHandleFileInfo FileInfo;
  // Content and ContentValid are separate members. Nothing in this class sets one from the other.
  bool ContentValid = false;
  int32_t Revision = 0;
  bool ContinueWithExistingFile = false;
  // Revision and BaseRevision are two independent int32_t values, both zero by default. This class
  // does not compare them.
  int32_t BaseRevision = 0;

  static constexpr auto Fields() {
    using P = TExecuteIncrementalFilePacket;
    return FieldTable(Field(&P::Path, "Path", wString),
                      Field(&P::Content, "Content", wBytes),
                      Field(&P::FileInfo, "FileInfo", wFixed),
                      Field(&P::ContentValid, "ContentValid", wFixed),
                      Field(&P::Revision, "Revision", wFixed),
                      Field(&P::ContinueWithExistingFile, "ContinueWithExistingFile", wFixed),
                      Field(&P::BaseRevision, "BaseRevision", wFixed));
  }
};
// The list type behind TExecuteResultPacket::IncrementalFiles.
class TExecuteIncrementalFilePacketList : public TTypedPacketList<TExecuteIncrementalFilePacket> {};

// A directory's contents as one unopened buffer.
class TExecuteDirContentPacket : public TPacketT<TExecuteDirContentPacket> {
  CM_PACKET(TExecuteDirContentPacket, TPacket, "{C50C6014-59F4-4FCF-BD83-8582D8277231}")
 public:
  std::string DirName;
  // The directory listing is kept as one TVirtualStream and carried as wBytes. This message does
  // not parse it.
  TVirtualStream DirData;

  static constexpr auto Fields() {
    using P = TExecuteDirContentPacket;
    return FieldTable(Field(&P::DirName, "DirName", wString),
                      Field(&P::DirData, "DirData", wBytes));
  }
};

// A common directory with a file mask and the files already there.
class TExecuteCommonDirPacket : public TPacketT<TExecuteCommonDirPacket> {
  CM_PACKET(TExecuteCommonDirPacket, TPacket, "{4B8888E4-6EAB-49FC-8783-F75D5AB2B57E}")
 public:
  std::string DirName;
  std::string FileMask;
  bool ScanOutputText = false;
  bool DeleteCached = false;
  TStringListEx ExistingFiles;

  static constexpr auto Fields() {
    using P = TExecuteCommonDirPacket;
    return FieldTable(Field(&P::DirName, "DirName", wString),
                      Field(&P::FileMask, "FileMask", wString),
                      Field(&P::ScanOutputText, "ScanOutputText", wFixed),
                      Field(&P::DeleteCached, "DeleteCached", wFixed),
                      Field(&P::ExistingFiles, "ExistingFiles", wStrings));
  }
};

// An output file that a remote task produces.
class TExecuteOutputFilePacket : public TPacketT<TExecuteOutputFilePacket> {
  CM_PACKET(TExecuteOutputFilePacket, TPacket, "{3B342DB4-B61B-4063-B55B-EE93FD78CB9D}")
 public:
  // The path comes with three independent flags, each false by default. No flag depends on another
  // in this class.
  std::string Path;
  bool Persistent = false;
  bool PullAsSinglePart = false;
  bool Incremental = false;

  static constexpr auto Fields() {
    using P = TExecuteOutputFilePacket;
    return FieldTable(Field(&P::Path, "Path", wString),
                      Field(&P::Persistent, "Persistent", wFixed),
                      Field(&P::PullAsSinglePart, "PullAsSinglePart", wFixed),
                      Field(&P::Incremental, "Incremental", wFixed));
  }
};

// The result of a remote task.
class TExecuteResultPacket : public TPacketT<TExecuteResultPacket> {
  CM_PACKET(TExecuteResultPacket, TPacket, "{5EE08CD8-5571-42D0-B803-FFEC4BEAB38C}")
 public:
  int32_t ExitCode = 0;
  int64_t KernelTime = 0;
  int64_t UserTime = 0;
  // StdOutText and StdErrText are separate strings, each carried as wString. Other members sit
  // between them in the field order.
  std::string StdOutText;
  // Holds the files the task produced, each as an incremental file packet with its own revision
  // data.
  TExecuteIncrementalFilePacketList IncrementalFiles;
  TVirtualStream MetaOutput;
  std::string StdErrText;
  TVirtualStream PdbActionStream;
  TStringListEx PossibleInputFilesAccessed;

  static constexpr auto Fields() {
    using P = TExecuteResultPacket;
    // Every member appears once, in declaration order, named as in the source. No entry here
    // passes a default argument.
    return FieldTable(Field(&P::ExitCode, "ExitCode", wFixed),
                      Field(&P::KernelTime, "KernelTime", wFixed),
                      Field(&P::UserTime, "UserTime", wFixed),
                      Field(&P::StdOutText, "StdOutText", wString),
                      Field(&P::IncrementalFiles, "IncrementalFiles", wMessageList),
                      Field(&P::MetaOutput, "MetaOutput", wBytes),
                      Field(&P::StdErrText, "StdErrText", wString),
                      Field(&P::PdbActionStream, "PdbActionStream", wBytes),
                      Field(&P::PossibleInputFilesAccessed, "PossibleInputFilesAccessed", wStrings));
  }
};

// ---------------------------------------------------------------------------
// Build status

// One parent process of a build.
class TParentProcessIDPacket : public TPacketT<TParentProcessIDPacket> {
  CM_PACKET(TParentProcessIDPacket, TPacket, "{0438F81F-2E25-4A05-AEFF-F29A67723285}")
 public:
  // Each entry records a process ID together with a timestamp, not the PID alone.
  int32_t PID = 0;
  int64_t Timestamp = 0;

  static constexpr auto Fields() {
    using P = TParentProcessIDPacket;
    return FieldTable(Field(&P::PID, "PID", wFixed),
                      Field(&P::Timestamp, "Timestamp", wFixed));
  }
};
// The list type behind TBuildStatusPacket::ParentProcessIDs.
class TParentProcessIDPacketList : public TTypedPacketList<TParentProcessIDPacket> {};

// The state of one running build.
class TBuildStatusPacket : public TPacketT<TBuildStatusPacket> {
  CM_PACKET(TBuildStatusPacket, TPacket, "{14F0DF70-FB6B-4D71-90B9-5048EB7CCAC2}")
 public:
  TGUID BuildID{};
  std::string BuildClass;
  std::string Caption;
  bool Started = false;
  // A uint8_t holds 0 to 255. This class does not limit DonePercent to 100.
  uint8_t DonePercent = 0;
  // HelpersNeeded is a count and HelperIDs is a list of names. The class keeps no link between the
  // count and the length of the list.
  int32_t HelpersNeeded = 0;
  TStringListEx HelperIDs;
  // The MinWinVer pair in this class is wFixed, but the MaxWinVer pair is wCompact. Copying one
  // pair's Field entries for the other would change that pair's encoding.
  int32_t MinWinVer_Major = 0;
  int32_t MinWinVer_Minor = 0;
  TStringListEx RequiredAssemblies;
  int32_t BuildErrorCount = 0;
  int32_t BuildWarningCount = 0;
  TParentProcessIDPacketList ParentProcessIDs;
  // The same TSetBytes<4> as TBuildFlags, carried as wSized like the flags of the command and of
  // the stored record.
  TSetBytes<4> Flags;
  int32_t MaxWinVer_Major = 0;
  int32_t MaxWinVer_Minor = 0;
  bool Only64bitHelpers = false;

  static constexpr auto Fields() {
    using P = TBuildStatusPacket;
    return FieldTable(Field(&P::BuildID, "BuildID", wFixed),
                      Field(&P::BuildClass, "BuildClass", wString),
                      Field(&P::Caption, "Caption", wString),
                      Field(&P::Started, "Started", wFixed),
                      Field(&P::DonePercent, "DonePercent", wFixed),
                      Field(&P::HelpersNeeded, "HelpersNeeded", wFixed),
                      Field(&P::HelperIDs, "HelperIDs", wStrings),
                      Field(&P::MinWinVer_Major, "MinWinVer_Major", wFixed),
                      Field(&P::MinWinVer_Minor, "MinWinVer_Minor", wFixed),
                      Field(&P::RequiredAssemblies, "RequiredAssemblies", wStrings),
                      Field(&P::BuildErrorCount, "BuildErrorCount", wFixed),
                      Field(&P::BuildWarningCount, "BuildWarningCount", wFixed),
                      Field(&P::ParentProcessIDs, "ParentProcessIDs", wMessageList),
                      Field(&P::Flags, "Flags", wSized),
                      Field(&P::MaxWinVer_Major, "MaxWinVer_Major", wCompact),
                      Field(&P::MaxWinVer_Minor, "MaxWinVer_Minor", wCompact),
                      Field(&P::Only64bitHelpers, "Only64bitHelpers", wFixed));
  }
};

// The request to attach to a running build.
class TAttachToBuildPacket : public TPacketT<TAttachToBuildPacket, TCommPacket> {
  // The only class in this file whose base is TCommPacket. CM_PACKET names TCommPacket and
  // TPacketT takes it as a second argument. Every other class passes TPacket to CM_PACKET and
  // gives TPacketT a single argument.
  CM_PACKET(TAttachToBuildPacket, TCommPacket, "{6E76799D-6424-41CE-9860-16871B0D5DE9}")
 public:
  // The same TGUID type as the BuildID of TBuildCommandPacket and of TBuildStatusPacket.
  TGUID BuildID{};

  static constexpr auto Fields() {
    using P = TAttachToBuildPacket;
    return FieldTable(Field(&P::BuildID, "BuildID", wFixed));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterBuildPackets();
