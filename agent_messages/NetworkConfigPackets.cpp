#include "NetworkConfigPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TNetworkConnectionInfoPacket)

void RegisterNetworkConfigPackets() { RegisterPacketClass(TNetworkConnectionInfoPacket::StaticClass()); }
