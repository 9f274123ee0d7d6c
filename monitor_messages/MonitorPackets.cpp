#include "MonitorPackets.h"

void RegisterMonitorPackets() {}
