#include "GridGraphPackets.h"

void RegisterGridGraphPackets() {}
