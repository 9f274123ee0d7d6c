// The compiler wrapper status.
#pragma once

#include <cstdint>
#include <string>

#include "PacketFields.h"

// The compiler file and the wrapper file of one product version.
class TWrapperStatusItemPacket : public TPacketT<TWrapperStatusItemPacket> {
  CM_PACKET(TWrapperStatusItemPacket, TPacket, "{61A92F45-2142-44C1-819D-34BCE4662CC4}")
 public:
  int32_t ProductVersion = 0;
  std::string CompilerPath;
  int64_t CompilerLastWriteTime = 0;
  uint32_t CompilerSize = 0;
  std::string WrapperPath;
  int64_t WrapperLastWriteTime = 0;
  uint32_t WrapperSize = 0;

  static constexpr auto Fields() {
    using P = TWrapperStatusItemPacket;
    return FieldTable(Field(&P::ProductVersion, "ProductVersion", wFixed),
                      Field(&P::CompilerPath, "CompilerPath", wString),
                      Field(&P::CompilerLastWriteTime, "CompilerLastWriteTime", wFixed),
                      Field(&P::CompilerSize, "CompilerSize", wFixed),
                      Field(&P::WrapperPath, "WrapperPath", wString),
                      Field(&P::WrapperLastWriteTime, "WrapperLastWriteTime", wFixed),
                      Field(&P::WrapperSize, "WrapperSize", wFixed));
  }
};

class TWrapperStatusItemPacketList : public TTypedPacketList<TWrapperStatusItemPacket> {};

// An agent's compiler wrappers, one item per product version.
class TWrapperStatusPacket : public TPacketT<TWrapperStatusPacket> {
  CM_PACKET(TWrapperStatusPacket, TPacket, "{16D64F84-9130-4B22-9EBF-EB3A1D92C71F}")
 public:
  TWrapperStatusItemPacketList Items;

  static constexpr auto Fields() {
    using P = TWrapperStatusPacket;
    return FieldTable(Field(&P::Items, "Items", wMessageList));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterAgentWrapperPackets();
