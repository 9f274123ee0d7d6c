#include "BuildPackets.h"

void RegisterBuildPackets() {
  RegisterPacketClass(TParentProcessIDPacket::StaticClass());
  RegisterPacketClass(TBuildStatusPacket::StaticClass());
  RegisterPacketClass(TAttachToBuildPacket::StaticClass());
}
