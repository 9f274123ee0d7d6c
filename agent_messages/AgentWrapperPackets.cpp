#include "AgentWrapperPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TWrapperStatusItemPacket)
CM_PACKET_DEFINE(TWrapperStatusPacket)

void RegisterAgentWrapperPackets() {
  RegisterPacketClass(TWrapperStatusItemPacket::StaticClass());
  RegisterPacketClass(TWrapperStatusPacket::StaticClass());
}
