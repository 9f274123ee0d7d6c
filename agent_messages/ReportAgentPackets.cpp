#include "ReportAgentPackets.h"

void RegisterReportAgentPackets() {}
