// Build messages: build commands, the stored build record, remote execution and build status.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterBuildPackets();
