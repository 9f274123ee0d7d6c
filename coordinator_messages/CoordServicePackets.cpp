/*
 * Gives every packet class the header declares its single definition through CM_PACKET_DEFINE,
 * then registers each class with RegisterPacketClass, passing the object that its StaticClass()
 * returns. RegisterCoordServicePackets makes the calls in the same order the classes are declared.
 * InitializeCoordServicePackets and FinalizeCoordServicePackets share g_initCount, and
 * registration runs only when a start-up call finds that count at zero. Each start-up call should
 * be paired with one shut-down call, so that the count returns to zero before registration can run
 * again.
 */
#include "CoordServicePackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TCoordQueryAgentsPacket)
CM_PACKET_DEFINE(TCoordQueryAgentsReplyPacket)
CM_PACKET_DEFINE(TQueryRolePacket)
CM_PACKET_DEFINE(TQueryRoleReplyPacket)
CM_PACKET_DEFINE(TForwardToAgentPacket)
CM_PACKET_DEFINE(TRefreshPacket)
CM_PACKET_DEFINE(TRequestQueryStatePacket)
CM_PACKET_DEFINE(TQueryStatePacket)
CM_PACKET_DEFINE(TSubscribeAgentPacket)
CM_PACKET_DEFINE(TResetAutoSubscribePacket)
CM_PACKET_DEFINE(TCoordGeneralReplyPacket)
CM_PACKET_DEFINE(TTerminatePacket)
CM_PACKET_DEFINE(TUpdateVersionAgentPacket)
CM_PACKET_DEFINE(TUpdateVersionAgentReplyPacket)
CM_PACKET_DEFINE(TResetAgentPacket)
CM_PACKET_DEFINE(TSetAgentPriorityPacket)
CM_PACKET_DEFINE(TSetAgentCommentPacket)
CM_PACKET_DEFINE(TSetAgentLoggingLevelPacket)
CM_PACKET_DEFINE(TAllocateUpdateIDPacket)
CM_PACKET_DEFINE(TAllocateUpdateIDReplyPacket)
CM_PACKET_DEFINE(TOpenFirewallAgentPacket)
CM_PACKET_DEFINE(TRetestConnectionAgentPacket)
CM_PACKET_DEFINE(TSetAgentAllowDisablePacket)
CM_PACKET_DEFINE(TSetAgentAllowRemoteAdminPacket)
CM_PACKET_DEFINE(TClearResizeRecommendAgentPacket)
CM_PACKET_DEFINE(TResizeFileCacheAgentPacket)
CM_PACKET_DEFINE(TSetAgentRemoteCompilerPriorityPacket)
CM_PACKET_DEFINE(TSetBuildGroupAgentPacket)
CM_PACKET_DEFINE(TSetAgentAssignPriorityPacket)
CM_PACKET_DEFINE(TCancelUpdateVersionAgentPacket)
CM_PACKET_DEFINE(TCancelUpdateVersionAgentReplyPacket)
CM_PACKET_DEFINE(TConfigureMultiBootPacket)
CM_PACKET_DEFINE(TAgentWakeOnLANPacket)
CM_PACKET_DEFINE(TAgentWakeOnLANReplyPacket)
CM_PACKET_DEFINE(TShowMessagePacket)
CM_PACKET_DEFINE(TResetPacket)
CM_PACKET_DEFINE(TCoordinatorRoleNotifyPacket)
CM_PACKET_DEFINE(TUpdateVersionPacket)
CM_PACKET_DEFINE(TStoreVersionUpdatePacket)
CM_PACKET_DEFINE(TInstallVersionUpdatePacket)
CM_PACKET_DEFINE(TCoordSettingsRequestPacket)
CM_PACKET_DEFINE(TCoordSettingsPacket)
CM_PACKET_DEFINE(TAgentShuttingDownPacket)
CM_PACKET_DEFINE(TQueryStateReplyPacket)
CM_PACKET_DEFINE(TSetAgentRegistryPacket)
CM_PACKET_DEFINE(TUnsubscribeWildcardAgentsPacket)

namespace {

// Start-up calls count down and shut-down calls count up; only the first start-up registers.
int g_initCount = 0;

}  // namespace

// Registers without looking at g_initCount. A direct call therefore leaves the count at zero, and
// a later InitializeCoordServicePackets registers the same classes a second time. Every class in
// the header has both a CM_PACKET_DEFINE above and a call here, so a new class needs both.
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
  // The post-decrement tests the old value. The first call sees 0, registers and leaves -1. A
  // second call sees -1 and leaves -2 without registering. Two FinalizeCoordServicePackets calls
  // bring the count back to 0, and the next start-up then registers again.
  if (g_initCount-- == 0) RegisterCoordServicePackets();
}

// The classes' name tables are constant data of the program: nothing to release.
void FinalizeCoordServicePackets() { ++g_initCount; }
