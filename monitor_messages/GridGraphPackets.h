// Graph definitions, graph sets and samples of the build monitor.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterGridGraphPackets();
