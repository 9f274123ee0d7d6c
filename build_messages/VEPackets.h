// Virtual environment messages: machine context, reservations, patches, sessions, processes, handles, preloads and file-system snapshots.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterVEPackets();
