#include "AgentWrapperPackets.h"

void RegisterAgentWrapperPackets() {
  RegisterPacketClass(TWrapperStatusItemPacket::StaticClass());
  RegisterPacketClass(TWrapperStatusPacket::StaticClass());
}
