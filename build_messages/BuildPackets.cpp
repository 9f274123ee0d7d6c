#include "BuildPackets.h"

void RegisterBuildPackets() {}
