#include "CoordServicePackets.h"

namespace {

// Start-up calls count down and shut-down calls count up; only the first start-up registers.
int g_initCount = 0;

}  // namespace

void RegisterCoordServicePackets() {
  RegisterPacketClass(TCoordQueryAgentsPacket::StaticClass());
  RegisterPacketClass(TCoordQueryAgentsReplyPacket::StaticClass());
  RegisterPacketClass(TQueryRolePacket::StaticClass());
  RegisterPacketClass(TQueryRoleReplyPacket::StaticClass());
  RegisterPacketClass(TForwardToAgentPacket::StaticClass());
  RegisterPacketClass(TRefreshPacket::StaticClass());
  RegisterPacketClass(TRequestQueryStatePacket::StaticClass());
  RegisterPacketClass(TQueryStatePacket::StaticClass());
  RegisterPacketClass(TSubscribeAgentPacket::StaticClass());
  RegisterPacketClass(TResetAutoSubscribePacket::StaticClass());
  RegisterPacketClass(TCoordGeneralReplyPacket::StaticClass());
  RegisterPacketClass(TTerminatePacket::StaticClass());
  RegisterPacketClass(TUpdateVersionAgentPacket::StaticClass());
  RegisterPacketClass(TUpdateVersionAgentReplyPacket::StaticClass());
  RegisterPacketClass(TResetAgentPacket::StaticClass());
  RegisterPacketClass(TSetAgentPriorityPacket::StaticClass());
  RegisterPacketClass(TSetAgentCommentPacket::StaticClass());
  RegisterPacketClass(TSetAgentLoggingLevelPacket::StaticClass());
  RegisterPacketClass(TAllocateUpdateIDPacket::StaticClass());
  RegisterPacketClass(TAllocateUpdateIDReplyPacket::StaticClass());
  RegisterPacketClass(TOpenFirewallAgentPacket::StaticClass());
  RegisterPacketClass(TRetestConnectionAgentPacket::StaticClass());
  RegisterPacketClass(TSetAgentAllowDisablePacket::StaticClass());
  RegisterPacketClass(TSetAgentAllowRemoteAdminPacket::StaticClass());
  RegisterPacketClass(TClearResizeRecommendAgentPacket::StaticClass());
  RegisterPacketClass(TResizeFileCacheAgentPacket::StaticClass());
  RegisterPacketClass(TSetAgentRemoteCompilerPriorityPacket::StaticClass());
  RegisterPacketClass(TSetBuildGroupAgentPacket::StaticClass());
  RegisterPacketClass(TSetAgentAssignPriorityPacket::StaticClass());
  RegisterPacketClass(TCancelUpdateVersionAgentPacket::StaticClass());
  RegisterPacketClass(TCancelUpdateVersionAgentReplyPacket::StaticClass());
  RegisterPacketClass(TConfigureMultiBootPacket::StaticClass());
  RegisterPacketClass(TAgentWakeOnLANPacket::StaticClass());
  RegisterPacketClass(TAgentWakeOnLANReplyPacket::StaticClass());
  RegisterPacketClass(TShowMessagePacket::StaticClass());
  RegisterPacketClass(TResetPacket::StaticClass());
  RegisterPacketClass(TCoordinatorRoleNotifyPacket::StaticClass());
  RegisterPacketClass(TUpdateVersionPacket::StaticClass());
  RegisterPacketClass(TStoreVersionUpdatePacket::StaticClass());
  RegisterPacketClass(TInstallVersionUpdatePacket::StaticClass());
  RegisterPacketClass(TCoordSettingsRequestPacket::StaticClass());
  RegisterPacketClass(TCoordSettingsPacket::StaticClass());
  RegisterPacketClass(TAgentShuttingDownPacket::StaticClass());
  RegisterPacketClass(TQueryStateReplyPacket::StaticClass());
  RegisterPacketClass(TSetAgentRegistryPacket::StaticClass());
  RegisterPacketClass(TUnsubscribeWildcardAgentsPacket::StaticClass());
}

void InitializeCoordServicePackets() {
  if (g_initCount-- == 0) RegisterCoordServicePackets();
}

// The classes' name tables are constant data of the program: nothing to release.
void FinalizeCoordServicePackets() { ++g_initCount; }
