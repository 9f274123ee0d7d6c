// The build monitor's events.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterMonitorPackets();
