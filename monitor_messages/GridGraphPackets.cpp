#include "GridGraphPackets.h"

void RegisterGridGraphPackets() {
  RegisterPacketClass(TGraphDefPacket::StaticClass());
  RegisterPacketClass(TGraphSetDefPacket::StaticClass());
  RegisterPacketClass(TGraphSamplePacket::StaticClass());
}
