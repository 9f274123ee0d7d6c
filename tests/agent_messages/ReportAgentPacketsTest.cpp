// The agent records: the classes as their tables give them, defaults, the string list that travels
// as one string, optional members, older writers, conversions and every read path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AgentPacketTestSupport.h"

namespace {

using namespace std::string_literals;

TEST_F(AgentRecords, ReportAgentClassesAsTheirTablesGiveThem) {
  const TClassCase cases[] = {
      {TBenchmarkPacket::StaticClass(), "{F347CC1A-F240-4D6B-8216-5DDD0C824570}",
       "RAM_Write_MBPerSec:2 RAM_Read_MBPerSec:2 L1_Write_MBPerSec:2 L1_Read_MBPerSec:2 CPU_Add_MHz:2 CPU_Mul_MHz:2 "
       "CPU_Lea_MHz:2 Rating:2 MemoryRating:2 CpuRating:2 CPU_Speed:2",
       44, {}, {}},
      {TSchedulerPacket::StaticClass(), "{15177F77-B805-45C3-9734-36A191B8136B}", "Enable:3 StartTime:4 StopTime:4", 17,
       {}, {}},
      {TStaticPacket::StaticClass(), "{9CE5866E-6274-45A6-B506-9A9BCC38A53A}",
       "Version:2 VersionText:1 Host:1 Addr:1 ID:1 Port:2 CPUSpeed:2 HostComment:1 ShadowSize:2 VersionInfo:0 LogLevel:2 DiskTotal:2 IP:2 DisplayName:1 TotalPhysical_Legacy:2 TotalVirtual_Legacy:2 ShadowFragCount_Obsolete:2 CPUCount:2 AllowDisable:3 MSVCVersion:1 NETFramworkVersion:1 InstalledAssemblies:5 RemoteTaskPriority:2 CPUBrandString:1 CPULogicalCount:2 CPUPhysicalCount:2 ConnectionSpeed_BackwardCompatible:2 ConnectionInfo:5 RoutingIP:2 ProcessorArchitecture:2 Benchmark:5 UseAgentWhenRunningOnBattery:3 TotalPhysical:2 TotalVirtual:2 ProductInfoType:2 Serverr2Metric:2 VersionInfoProductType:2 SuiteMask:2 ActiveCodePage:2 HistorySourceID:0 Scheduler:5",
       446,
       {{199, "\x01"s}, {200, "\x04-1"s}, {203, "\x04-1"s}, {368, "\xFF\xFF\xFF\xFF"s}},
       {{222, TNetworkConnectionInfoPacket::StaticClass()},
        {275, TBenchmarkPacket::StaticClass()},
        {397, TSchedulerPacket::StaticClass()}}},
      {TPreferredHelperPacket::StaticClass(), "{E272690C-60DD-4EFE-AA6F-60A2B36A6B54}",
       "AgentName:1 WorkTimeMSec:2 MaxTimeMSec:2 EmployedAtTickCount:2", 13, {}, {}},
      {TVersionUpdatePacket::StaticClass(), "{75D7B0B3-DE9E-46EC-B92E-2800BAE9DFBB}",
       "UpdateID:0 UpdateToCurrentVersion:3 UpdateSize:2 DownloadedBytes:2 DownloadInProgress:3 DownloadComplete:3 InstallStatus:1 InstallStarted:3 QuickRollback:3", 30, {}, {}},
      {TSubscriptionPacket::StaticClass(), "{1FE39E3E-477C-49A7-AADB-3BB6F4A3EF76}",
       "Subscribed:3 BuildPriority:2 BuildPriorityBonus:4 BuildGroup:1 AssignPriority:2 LastConnected:4 PreferredHelpers:5 RemoteAdmin:3 VersionUpdate:5 MultiBootID:0", 48, {{14, "\x64"s}}, {}},
      {THelperPacket::StaticClass(), "{965E337D-8632-4576-83AF-1559FA08F15A}", "WorkingFor:1 IdleLevel_Obsolete:4 Assigning:3 Working:3 ID:1", 12, {}, {}},
      {TKnownCoordPacket::StaticClass(), "{0F24A870-6BF3-4E6C-9191-639BB126F36C}", "IsPrimary:3 ComputerName:1", 2, {}, {}},
      {TDynamicPacket::StaticClass(), "{A319EB71-BCBC-4820-BA3E-AD5EEA093D0A}",
       "HelpersNeeded:2 UpTime:2 DisplayWorkPowerMHz:2 ScreenSaver:3 BuildWarningCount:2 BuildClass:1 WorkerCount:2 DiskFree:2 Enabled:3 Initializing:3 Terminating:3 Building:3 AvailPhysical_Legacy:2 AvailVirtual_Legacy:2 TotalIdleLevel:4 Helpers:5 BuildCaption:1 BuildHelpersAsText_Obsolete:1 LastConnectionTest:4 ConnectionTest:3 TestInitiated:3 BuildMinWinVer_Major:2 BuildMinWinVer_Minor:2 ShadowUsed:2 RequiredAssemblies:5 LastReclaimDeltaSec:2 RawIdleLevel:2 RawIgnoredCpuLevel:2 RawServiceCpuLevel:2 RawHelperCpuLevel:2 RawVECpuLevel:2 KnownCoords:5 VersionUpdate:5 VersionUpdateCancelled:3 BuildID:0 BuildHelperIDs:5 BuildDonePercent:2 BuildErrorCount:2 RunningOnBatteryPower:3 BatteryRemainingPercent:2 AvailPhysical:2 AvailVirtual:2 FirewallMisconfigured:3 BuildMaxWinVer_Major:2 BuildMaxWinVer_Minor:2 HistorySerialNumber:2 DisplayWorkPowerCPUs:2 LogOnUsers:5 SchedulerRunning:3 Only64bitHelpers:3",
       151, {}, {}},
      {TReportAgentReplyPacket::StaticClass(), "{BDD3BD29-EF14-44C2-90E3-EE554B2EF747}",
       "VersionUpdateNeeded:3 CoordinatorProductVersion:2 VersionUpdate:5 BackupCoordinatorHost:1 BackupCoordinatorPort:2 BackupCoordinatorDisplayName:1 CoordinatorRoleState:0 CoordinatorName:1 IgnoreProcesses:1 ReportIntervalSec:2 MinIdleLevelPercent:2 Subscribed:3 AllowDisableAgent:3 MaxHelpersPerJob:2",
       27, {{12, "\x01"s}}, {}},
      {TAgentExportXml::StaticClass(), "{E1C825B5-4DAD-4098-B369-0026EE0F8888}",
       "Online:3 Version:2 VersionText:1 Host:1 Port:2 CPUSpeed:2 CPUCount:2 CPUAvailablePercent:2 CPUBrandString:1 Description:1 FileCacheSize:2 FileCacheUsed:2 OSVersion:1 LogLevel:2 IP:1 RoutingIP:1 PerformanceRating:1 UpTimeSec:2 ScreenSaverRunning:3 Enabled:3 Building:3 BuildProgressPercent:2 BuildAssignedCPUCount:2 WorkingForAgents:1 TotalPhysical:2 TotalVirtual:2 AvailPhysical:2 AvailVirtual:2 Subscribed:3 BuildGroup:1 LastConnected:2 LastConnectedText:1 RemoteAdmin:3 WorkPowerMHz:2 WorkPowerCPUs:2 TotalDiskSpace:2 AvailDiskSpace:2 MSVCVersion:1 NetFrameworkVersion:1 LoggedOnUsers:1 BuildTitle:1 SchedulerEnabled:3 SchedulerStartTime:1 SchedulerStopTime:1 SchedulerRunning:3",
       116, {}, {}},
      {TCoordExportXml::StaticClass(), "{DFA402D3-6C61-493F-BFB2-8205231B058F}",
       "Role:1 Host:1 Port:2 AgentCount:2 ExportTime:2 ExportTimeText:1 Agents:5 Version:2 VersionText:1 PrimaryCoordinatorOnline:3 BackupCoordinatorOnline:3 BackupCoordinatorHost:1 MinRequiredCPU:2 MinRequiredDiskSpce:2 MinRequiredVirtualMem:2 MinRequiredPhysMem:2 MaxHelpers:2",
       51, {}, {}},
  };
  for (const TClassCase& c : cases) CheckClassCase(c);
  // The one entry of the extra name tables.
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldItemName(6), "Agent");
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldAltItemName(6), "Agent");
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldItemName(5), "");
  EXPECT_EQ(TCoordExportXml::StaticClass()->FieldAltName(13), "MinRequiredDiskSpce");
}

}  // namespace
