#include "AgentWrapperPackets.h"

void RegisterAgentWrapperPackets() {}
