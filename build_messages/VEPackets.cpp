#include "VEPackets.h"

void RegisterVEPackets() {}
