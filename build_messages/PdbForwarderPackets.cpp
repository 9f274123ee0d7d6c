#include "PdbForwarderPackets.h"

void RegisterPdbForwarderPackets() {}
