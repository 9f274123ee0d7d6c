// Virtual environment messages: machine context, reservations, patches, sessions, processes,
// handles, preloads and file-system snapshots; and the names of the request kinds.
#pragma once

#include <cstdint>
#include <string>

#include "CommPackets.h"
#include "PacketFields.h"
#include "PdbForwarderPackets.h"

// ---------------------------------------------------------------------------
// Machine context, reservations and patches

// The initiating machine as the remotely run process must see it.
class TVEContextPacket : public TPacketT<TVEContextPacket> {
  // CM_PACKET names the class, its base TPacket and its GUID string; a session message carries one
  // of these by value in its Context member.
  CM_PACKET(TVEContextPacket, TPacket, "{8B924D93-EF4A-42C5-8366-791AE71BCE4F}")
 public:
  std::string ComputerName;
  std::string WindowsDir;
  std::string SystemDir;
  std::string SystemWindowsDir;
  std::string TempDir;
  std::string UserName;
  std::string UserSecurityID;
  std::string Env;
  std::string InternetCacheDir;
  std::string CookiesDir;
  std::string HistoryDir;
  int32_t Win32MajorVersion = 0;
  int32_t Win32MinorVersion = 0;
  TStringListEx SystemDllMasks;  // one mask per line
  int32_t DriveMap = 0;
  std::string DriveTypes;
  // Starts true, and its field entry passes the same true as a fourth argument, unlike every other
  // Field entry in this header.
  bool RemoveSysWow64FromPath = true;
  int32_t VEAlloc_MaxSpace = 0;
  std::string VLTempDir;

  // Each of the nineteen members appears exactly once, in declaration order, with its name and
  // wire kind: strings as wString, the integers and the bool as wFixed, the mask list as wStrings.
  static constexpr auto Fields() {
    using P = TVEContextPacket;
    return FieldTable(Field(&P::ComputerName, "ComputerName", wString),
                      Field(&P::WindowsDir, "WindowsDir", wString),
                      Field(&P::SystemDir, "SystemDir", wString),
                      Field(&P::SystemWindowsDir, "SystemWindowsDir", wString),
                      Field(&P::TempDir, "TempDir", wString),
                      Field(&P::UserName, "UserName", wString),
                      Field(&P::UserSecurityID, "UserSecurityID", wString),
                      Field(&P::Env, "Env", wString),
                      Field(&P::InternetCacheDir, "InternetCacheDir", wString),
                      Field(&P::CookiesDir, "CookiesDir", wString),
                      Field(&P::HistoryDir, "HistoryDir", wString),
                      Field(&P::Win32MajorVersion, "Win32MajorVersion", wFixed),
                      Field(&P::Win32MinorVersion, "Win32MinorVersion", wFixed),
                      Field(&P::SystemDllMasks, "SystemDllMasks", wStrings),
                      Field(&P::DriveMap, "DriveMap", wFixed),
                      Field(&P::DriveTypes, "DriveTypes", wString),
                      Field(&P::RemoveSysWow64FromPath, "RemoveSysWow64FromPath", wFixed, true),
                      Field(&P::VEAlloc_MaxSpace, "VEAlloc_MaxSpace", wFixed),
                      Field(&P::VLTempDir, "VLTempDir", wString));
  }
};

// When a reservation is freed; nothing here gives the values names.
enum class TVEFreeTrigger : uint8_t {};

// One memory reservation rule.
class TVEReservePacket : public TPacketT<TVEReservePacket> {
  // Reservation rules reach a process through TVEReservePacketList, as TVEProcessPacket's
  // ReserveList.
  CM_PACKET(TVEReservePacket, TPacket, "{5742BCF1-EE3A-4DE6-9062-575F7EE42491}")
 public:
  // An enum with no named values, so it can hold any uint8_t; the table writes it as wSized, as it
  // writes the THandleValue members.
  TVEFreeTrigger FreeTrigger{};
  std::string Path;
  // Written as one wListBlock field, the only entry of that kind in this header.
  TPointer64IntegerList Map;
  bool PathContainsWildcards = false;
  bool Redundant = false;
  bool PathContainsFilenameOnly = false;
  std::string BasedOnPath;

  // Seven entries in member order; the three bools are wFixed.
  static constexpr auto Fields() {
    using P = TVEReservePacket;
    return FieldTable(Field(&P::FreeTrigger, "FreeTrigger", wSized),
                      Field(&P::Path, "Path", wString),
                      Field(&P::Map, "Map", wListBlock),
                      Field(&P::PathContainsWildcards, "PathContainsWildcards", wFixed),
                      Field(&P::Redundant, "Redundant", wFixed),
                      Field(&P::PathContainsFilenameOnly, "PathContainsFilenameOnly", wFixed),
                      Field(&P::BasedOnPath, "BasedOnPath", wString));
  }
};

// Typed list of reservation rules; as a member it is written with wMessageList.
class TVEReservePacketList : public TTypedPacketList<TVEReservePacket> {};

// One patch of a file.
class TVEPatchPacket : public TPacketT<TVEPatchPacket> {
  // Patches reach a process only inside a TVEPatchFilePacket, through its Patches list.
  CM_PACKET(TVEPatchPacket, TPacket, "{B4C7C307-B52E-4C99-8502-C32F78B8F3E6}")
 public:
  // Position and Size are signed 32-bit values, so a non-negative offset or length lies in 0 to
  // 2147483647; nothing here rejects a negative one.
  int32_t Position = 0;
  int32_t Size = 0;
  std::string Content;  // the patch's bytes; not checked against Size

  static constexpr auto Fields() {
    using P = TVEPatchPacket;
    return FieldTable(Field(&P::Position, "Position", wFixed),
                      Field(&P::Size, "Size", wFixed),
                      Field(&P::Content, "Content", wString));
  }
};

// The list type of TVEPatchFilePacket's Patches member.
class TVEPatchPacketList : public TTypedPacketList<TVEPatchPacket> {};

// The patches of one file, in order.
class TVEPatchFilePacket : public TPacketT<TVEPatchFilePacket> {
  // A process message carries these in PatchFiles, so one process can receive patches for several
  // files.
  CM_PACKET(TVEPatchFilePacket, TPacket, "{8E48896C-8499-4917-9598-E22599EF7D4C}")
 public:
  std::string Path;
  // Nested TVEPatchPacket messages, written as wMessageList.
  TVEPatchPacketList Patches;

  static constexpr auto Fields() {
    using P = TVEPatchFilePacket;
    return FieldTable(Field(&P::Path, "Path", wString),
                      Field(&P::Patches, "Patches", wMessageList));
  }
};

// The list type of TVEProcessPacket's PatchFiles member.
class TVEPatchFilePacketList : public TTypedPacketList<TVEPatchFilePacket> {};

// ---------------------------------------------------------------------------
// Session, process, handles and preload. Handle fields hold handles of the process that filled
// the message; DuplicateHandles makes them handles of another process.

class TVESessionPacket : public TPacketT<TVESessionPacket, TCommPacket> {
  // Derives through TCommPacket, so it is one of the messages sent between programs and carries
  // the CommReserved member, which none of its operations stream.
  CM_PACKET(TVESessionPacket, TCommPacket, "{961A0591-8237-4810-9412-0CA5FC870BAF}")
 public:
  // A whole machine context held by value and written as a nested wMessage, so a session carries
  // all of TVEContextPacket's members.
  TVEContextPacket Context;
  bool LogOnly = false;
  int32_t InstanceIndex = 0;
  int32_t SessionProcessID = 0;
  std::string VECacheDir;
  std::string FileCacheDir;
  std::string ModuleCacheDir;
  // ReclaimLockHandle, CreateProcessMutex and ExampleFileHandle are this message's three
  // THandleValue members, each written as wSized.
  THandleValue ReclaimLockHandle;
  THandleValue CreateProcessMutex;
  // Both GUIDs are value-initialized by {} and written as wFixed, as are the GUIDs of the process
  // message.
  TGUID StreamGroupID{};
  TGUID CacheStreamGroupID{};
  THandleValue ExampleFileHandle;
  std::string SessionUserSID;
  // The only WideString member in this header and the only wWideString entry; the SID beside it is
  // a narrow std::string.
  WideString SessionUserNameEx2;
  uint32_t SystemVolumeSerialNumber = 0;
  bool AllowInjectionIntoMSPDBSRV = false;

  // Sixteen entries in member order.
  static constexpr auto Fields() {
    using P = TVESessionPacket;
    return FieldTable(Field(&P::Context, "Context", wMessage),
                      Field(&P::LogOnly, "LogOnly", wFixed),
                      Field(&P::InstanceIndex, "InstanceIndex", wFixed),
                      Field(&P::SessionProcessID, "SessionProcessID", wFixed),
                      Field(&P::VECacheDir, "VECacheDir", wString),
                      Field(&P::FileCacheDir, "FileCacheDir", wString),
                      Field(&P::ModuleCacheDir, "ModuleCacheDir", wString),
                      Field(&P::ReclaimLockHandle, "ReclaimLockHandle", wSized),
                      Field(&P::CreateProcessMutex, "CreateProcessMutex", wSized),
                      Field(&P::StreamGroupID, "StreamGroupID", wFixed),
                      Field(&P::CacheStreamGroupID, "CacheStreamGroupID", wFixed),
                      Field(&P::ExampleFileHandle, "ExampleFileHandle", wSized),
                      Field(&P::SessionUserSID, "SessionUserSID", wString),
                      Field(&P::SessionUserNameEx2, "SessionUserNameEx2", wWideString),
                      Field(&P::SystemVolumeSerialNumber, "SystemVolumeSerialNumber", wFixed),
                      Field(&P::AllowInjectionIntoMSPDBSRV, "AllowInjectionIntoMSPDBSRV", wFixed));
  }
};

// One handle handed to a process.
class TVEHandlePacket : public TPacketT<TVEHandlePacket> {
  // Reaches a process through TVEHandlePacketList, as TVEProcessPacket's FileHandles.
  CM_PACKET(TVEHandlePacket, TPacket, "{7F66A6AB-FD02-4EBC-939C-4E7D27739E76}")
 public:
  // The handle is wSized like the session's handles; Token and StreamID are plain wFixed integers
  // of 32 and 64 bits.
  THandleValue Handle;
  int32_t Token = 0;
  int64_t StreamID = 0;

  static constexpr auto Fields() {
    using P = TVEHandlePacket;
    return FieldTable(Field(&P::Handle, "Handle", wSized),
                      Field(&P::Token, "Token", wFixed),
                      Field(&P::StreamID, "StreamID", wFixed));
  }
};

// The list type of TVEProcessPacket's FileHandles member.
class TVEHandlePacketList : public TTypedPacketList<TVEHandlePacket> {};

// One process to run in the session.
class TVEProcessPacket : public TPacketT<TVEProcessPacket, TCommPacket> {
  // Like the session message it derives through TCommPacket; it gathers per-process patches,
  // reservations and file handles as three nested message lists.
  CM_PACKET(TVEProcessPacket, TCommPacket, "{0D82F548-CC66-4CFC-939B-6901623811CF}")
 public:
  int32_t JobID = 0;
  // ProcessArrayHandle and TerminateEventHandle are this message's two THandleValue members, both
  // written as wSized.
  THandleValue ProcessArrayHandle;
  THandleValue TerminateEventHandle;
  TVEPatchFilePacketList PatchFiles;
  TVEReservePacketList ReserveList;
  // Unsigned 32 bits, so the value it holds lies in 0 to 4294967295.
  uint32_t CompilerHeapAddress = 0;
  std::string CmdLine;
  std::string CurrentDir;
  std::string SavedPathVariable;
  std::string AppName;
  bool SkipReserve = false;
  int32_t ProcessIndex = 0;
  TVEHandlePacketList FileHandles;
  int32_t DivideSleepTime = 0;
  // Still a member and still listed in the field table in its place between DivideSleepTime and
  // WaitForSyncOnSleep.
  int32_t ParentLogID_Obsolete = 0;
  bool WaitForSyncOnSleep = false;
  int64_t ParentCurDirHandle = 0;  // a plain value, not a handle field
  bool IsDebugged = false;
  TGUID SyncServerID{};
  bool PatchClExeConfig = false;
  bool CompleteExitProcess = false;
  // Optional nested message: CM_OPTIONAL_ACCESSORS below gives access to it, and the table writes
  // it as wOptionalMessage, the only such entry in this header.
  TOptionalPacket<TPdbForwarderContextPacket> PdbForwarderContext;
  TGUID PossibleInputSharedHeapGUID{};

  CM_OPTIONAL_ACCESSORS(TVEProcessPacket, TPdbForwarderContextPacket, PdbForwarderContext)

  static constexpr auto Fields() {
    using P = TVEProcessPacket;
    // Twenty-three entries in member order; PdbForwarderContext sits second to last, before
    // PossibleInputSharedHeapGUID.
    return FieldTable(Field(&P::JobID, "JobID", wFixed),
                      Field(&P::ProcessArrayHandle, "ProcessArrayHandle", wSized),
                      Field(&P::TerminateEventHandle, "TerminateEventHandle", wSized),
                      Field(&P::PatchFiles, "PatchFiles", wMessageList),
                      Field(&P::ReserveList, "ReserveList", wMessageList),
                      Field(&P::CompilerHeapAddress, "CompilerHeapAddress", wFixed),
                      Field(&P::CmdLine, "CmdLine", wString),
                      Field(&P::CurrentDir, "CurrentDir", wString),
                      Field(&P::SavedPathVariable, "SavedPathVariable", wString),
                      Field(&P::AppName, "AppName", wString),
                      Field(&P::SkipReserve, "SkipReserve", wFixed),
                      Field(&P::ProcessIndex, "ProcessIndex", wFixed),
                      Field(&P::FileHandles, "FileHandles", wMessageList),
                      Field(&P::DivideSleepTime, "DivideSleepTime", wFixed),
                      Field(&P::ParentLogID_Obsolete, "ParentLogID_Obsolete", wFixed),
                      Field(&P::WaitForSyncOnSleep, "WaitForSyncOnSleep", wFixed),
                      Field(&P::ParentCurDirHandle, "ParentCurDirHandle", wFixed),
                      Field(&P::IsDebugged, "IsDebugged", wFixed),
                      Field(&P::SyncServerID, "SyncServerID", wFixed),
                      Field(&P::PatchClExeConfig, "PatchClExeConfig", wFixed),
                      Field(&P::CompleteExitProcess, "CompleteExitProcess", wFixed),
                      Field(&P::PdbForwarderContext, "PdbForwarderContext", wOptionalMessage),
                      Field(&P::PossibleInputSharedHeapGUID, "PossibleInputSharedHeapGUID", wFixed));
  }
};

// The preload request of a session.
class TVEPreloadPacket : public TPacketT<TVEPreloadPacket, TCommPacket> {
  // A TCommPacket message with a single member.
  CM_PACKET(TVEPreloadPacket, TCommPacket, "{72C7B217-E4B9-4618-B2D5-2174D857DC6F}")
 public:
  // Held as a plain uint32_t and written as wFixed, not as a wSized THandleValue like the handle
  // fields.
  uint32_t ProcessHandleInSession = 0;  // valid inside the session; not duplicated

  static constexpr auto Fields() {
    using P = TVEPreloadPacket;
    return FieldTable(Field(&P::ProcessHandleInSession, "ProcessHandleInSession", wFixed));
  }
};

// ---------------------------------------------------------------------------
// File-system snapshot

// The two tables of the file cache, carried unopened.
class TVEFileCachePacket : public TPacketT<TVEFileCachePacket> {
  CM_PACKET(TVEFileCachePacket, TPacket, "{9E10CEF5-C011-4F5B-9132-11E95A0408F2}")
 public:
  // Both streams are written as wBytes, as is the Data member of the transport message.
  TVirtualStream FileTableStream;
  TVirtualStream StorageTableStream;

  static constexpr auto Fields() {
    using P = TVEFileCachePacket;
    return FieldTable(Field(&P::FileTableStream, "FileTableStream", wBytes),
                      Field(&P::StorageTableStream, "StorageTableStream", wBytes));
  }
};

// One entry of a directory.
class TVEFileInfoPacket : public TPacketT<TVEFileInfoPacket> {
  // Entries are gathered in TVEFileInfoPacketList, as TVEDirInfoPacket's Files.
  CM_PACKET(TVEFileInfoPacket, TPacket, "{57B0FB32-D8EC-40FF-B0E1-A51D7C0005B7}")
 public:
  // Signed 32 bits, so a non-negative size fits only up to 2147483647 bytes.
  int32_t Size = 0;
  // The two times are 64-bit integers written as wFixed; nothing here sets their unit.
  int64_t CreationTime = 0;
  int64_t LastWriteTime = 0;
  bool IsDir = false;
  std::string Name;
  std::string ShortName;
  bool IsSystem = false;
  bool IsReadOnly = false;

  static constexpr auto Fields() {
    using P = TVEFileInfoPacket;
    return FieldTable(Field(&P::Size, "Size", wFixed),
                      Field(&P::CreationTime, "CreationTime", wFixed),
                      Field(&P::LastWriteTime, "LastWriteTime", wFixed),
                      Field(&P::IsDir, "IsDir", wFixed),
                      Field(&P::Name, "Name", wString),
                      Field(&P::ShortName, "ShortName", wString),
                      Field(&P::IsSystem, "IsSystem", wFixed),
                      Field(&P::IsReadOnly, "IsReadOnly", wFixed));
  }
};

// The list type of TVEDirInfoPacket's Files member.
class TVEFileInfoPacketList : public TTypedPacketList<TVEFileInfoPacket> {};

// The listing of one directory.
class TVEDirInfoPacket : public TPacketT<TVEDirInfoPacket> {
  // A directory listing: the entries of Files plus the directory's own index, version, flags and
  // names.
  CM_PACKET(TVEDirInfoPacket, TPacket, "{7881AE0D-3551-48C6-8529-E11DD3A6FB03}")
 public:
  int32_t DirIndex = 0;
  int32_t DirVersion = 0;
  bool DirExists = false;
  bool UseKnownVersion = false;
  std::string ShortName;
  std::string LongName;
  // Nested TVEFileInfoPacket messages written as wMessageList; a default-built listing holds an
  // empty list.
  TVEFileInfoPacketList Files;
  bool DirCaseSensitive = false;

  static constexpr auto Fields() {
    using P = TVEDirInfoPacket;
    // Eight entries in member order.
    return FieldTable(Field(&P::DirIndex, "DirIndex", wFixed),
                      Field(&P::DirVersion, "DirVersion", wFixed),
                      Field(&P::DirExists, "DirExists", wFixed),
                      Field(&P::UseKnownVersion, "UseKnownVersion", wFixed),
                      Field(&P::ShortName, "ShortName", wString),
                      Field(&P::LongName, "LongName", wString),
                      Field(&P::Files, "Files", wMessageList),
                      Field(&P::DirCaseSensitive, "DirCaseSensitive", wFixed));
  }
};

// ---------------------------------------------------------------------------
// Request kinds

// The display names of the kinds of request that a virtual environment raises, by kind.
inline constexpr int kVERequestKindCount = 9;
// One name per kind, indexed by kind in the order of the initializer in VEPackets.cpp: index 0 is
// "File Synchronization" and index 8 "CryptUnprotectData". If kVERequestKindCount grows without
// new names, the extra slots hold null pointers; more names than the count fail to compile.
extern const char* const VERequestKindNames[kVERequestKindCount];

// The family's registration, in declaration order; the module's start-up step.
void RegisterVEPackets();
