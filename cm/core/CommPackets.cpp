#include "CommPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TCommExceptionPacket)
CM_PACKET_DEFINE(TCommRarSupportPacket)

void RegisterCommPackets() { RegisterPacketClass(TCommExceptionPacket::StaticClass()); }

void RegisterCommRarSupportPackets() { RegisterPacketClass(TCommRarSupportPacket::StaticClass()); }
