// The agent service's requests and replies.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterGridServicePackets();
