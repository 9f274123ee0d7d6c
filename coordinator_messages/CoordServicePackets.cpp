#include "CoordServicePackets.h"

void RegisterCoordServicePackets() {}
