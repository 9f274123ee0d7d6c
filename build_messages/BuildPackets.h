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
// Build status

// One parent process of a build.
class TParentProcessIDPacket : public TPacketT<TParentProcessIDPacket> {
  CM_PACKET(TParentProcessIDPacket, TPacket, "{0438F81F-2E25-4A05-AEFF-F29A67723285}")
 public:
  int32_t PID = 0;
  int64_t Timestamp = 0;

  static constexpr auto Fields() {
    using P = TParentProcessIDPacket;
    return FieldTable(Field(&P::PID, "PID", wFixed),
                      Field(&P::Timestamp, "Timestamp", wFixed));
  }
};
class TParentProcessIDPacketList : public TTypedPacketList<TParentProcessIDPacket> {};

// The state of one running build.
class TBuildStatusPacket : public TPacketT<TBuildStatusPacket> {
  CM_PACKET(TBuildStatusPacket, TPacket, "{14F0DF70-FB6B-4D71-90B9-5048EB7CCAC2}")
 public:
  TGUID BuildID{};
  std::string BuildClass;
  std::string Caption;
  bool Started = false;
  uint8_t DonePercent = 0;
  int32_t HelpersNeeded = 0;
  TStringListEx HelperIDs;
  int32_t MinWinVer_Major = 0;
  int32_t MinWinVer_Minor = 0;
  TStringListEx RequiredAssemblies;
  int32_t BuildErrorCount = 0;
  int32_t BuildWarningCount = 0;
  TParentProcessIDPacketList ParentProcessIDs;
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
  CM_PACKET(TAttachToBuildPacket, TCommPacket, "{6E76799D-6424-41CE-9860-16871B0D5DE9}")
 public:
  TGUID BuildID{};

  static constexpr auto Fields() {
    using P = TAttachToBuildPacket;
    return FieldTable(Field(&P::BuildID, "BuildID", wFixed));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterBuildPackets();
