#include "NetworkConfigPackets.h"

void RegisterNetworkConfigPackets() {}
