/*
 * Defines each of the twelve agent report record classes once with CM_PACKET_DEFINE, then
 * registers the same twelve at start-up: RegisterReportAgentPackets passes each class's
 * StaticClass() to RegisterPacketClass, once apiece, and keeps no state.
 */
#include "ReportAgentPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TBenchmarkPacket)
CM_PACKET_DEFINE(TSchedulerPacket)
CM_PACKET_DEFINE(TStaticPacket)
CM_PACKET_DEFINE(TPreferredHelperPacket)
CM_PACKET_DEFINE(TVersionUpdatePacket)
CM_PACKET_DEFINE(TSubscriptionPacket)
CM_PACKET_DEFINE(THelperPacket)
CM_PACKET_DEFINE(TKnownCoordPacket)
CM_PACKET_DEFINE(TDynamicPacket)
CM_PACKET_DEFINE(TReportAgentReplyPacket)
CM_PACKET_DEFINE(TAgentExportXml)
CM_PACKET_DEFINE(TCoordExportXml)

void RegisterReportAgentPackets() {
  // Within this file, each record is registered ahead of every record that holds it, such as
  // TBenchmarkPacket and TSchedulerPacket before TStaticPacket.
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
