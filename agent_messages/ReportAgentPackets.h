// The agent records: static description, preferred helpers, version update, subscription, helpers, known coordinators, dynamic state, report reply and export records.
#pragma once

#include "PacketFields.h"

// The family's registration, in declaration order; the module's start-up step.
void RegisterReportAgentPackets();
