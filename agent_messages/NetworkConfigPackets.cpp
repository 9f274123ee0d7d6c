#include "NetworkConfigPackets.h"

void RegisterNetworkConfigPackets() { RegisterPacketClass(TNetworkConnectionInfoPacket::StaticClass()); }
