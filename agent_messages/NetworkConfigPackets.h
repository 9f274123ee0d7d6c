// The agent's network connection record.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterNetworkConfigPackets();
