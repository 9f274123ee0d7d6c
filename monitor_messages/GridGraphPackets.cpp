#include "GridGraphPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TGraphDefPacket)
CM_PACKET_DEFINE(TGraphSetDefPacket)
CM_PACKET_DEFINE(TGraphSamplePacket)

void RegisterGridGraphPackets() {
  RegisterPacketClass(TGraphDefPacket::StaticClass());
  RegisterPacketClass(TGraphSetDefPacket::StaticClass());
  RegisterPacketClass(TGraphSamplePacket::StaticClass());
}
