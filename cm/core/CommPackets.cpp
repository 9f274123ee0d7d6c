#include "CommPackets.h"

void RegisterCommPackets() { RegisterPacketClass(TCommExceptionPacket::StaticClass()); }

void RegisterCommRarSupportPackets() { RegisterPacketClass(TCommRarSupportPacket::StaticClass()); }
