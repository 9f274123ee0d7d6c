#include "ReportAgentPackets.h"

void RegisterReportAgentPackets() {
  RegisterPacketClass(TBenchmarkPacket::StaticClass());
  RegisterPacketClass(TSchedulerPacket::StaticClass());
  RegisterPacketClass(TStaticPacket::StaticClass());
  RegisterPacketClass(TPreferredHelperPacket::StaticClass());
  RegisterPacketClass(TVersionUpdatePacket::StaticClass());
  RegisterPacketClass(TSubscriptionPacket::StaticClass());
  RegisterPacketClass(THelperPacket::StaticClass());
  RegisterPacketClass(TKnownCoordPacket::StaticClass());
  RegisterPacketClass(TDynamicPacket::StaticClass());
  RegisterPacketClass(TReportAgentReplyPacket::StaticClass());
  RegisterPacketClass(TAgentExportXml::StaticClass());
  RegisterPacketClass(TCoordExportXml::StaticClass());
}
