#include "Startup.h"

#include <cstddef>

#include "AgentWrapperPackets.h"
#include "AppRemoteControl.h"
#include "BuildEnvironment.h"
#include "BuildPackets.h"
#include "CommLayer.h"
#include "CoordServicePackets.h"
#include "ExceptionWatcher.h"
#include "GridGraphPackets.h"
#include "GridServicePackets.h"
#include "Log.h"
#include "MonitorPackets.h"
#include "NativeObjects.h"
#include "NetworkConfigPackets.h"
#include "NotifyQueue.h"
#include "Objects.h"
#include "Packet.h"
#include "PdbForwarderPackets.h"
#include "ProductInfo.h"
#include "ReportAgentPackets.h"
#include "Road.h"
#include "SetupPackets.h"
#include "ThreadPool.h"
#include "VEPackets.h"

namespace {

// In the order the modules start; shut-down runs backwards over those that started.
void SetupPacketsInitialize() { RegisterSetupPackets(); }

const TModuleStep kSteps[] = {
    {"Objects", ObjectsInitialize, ObjectsFinalize},
    {"Session", SessionInitializeWithPrivateFallback, SessionFinalize},
    {"NotifyQueue", [] { NotifyQueueInitialize(g_ConsoleMode); }, NotifyQueueFinalize},
    {"Packets", PacketsInitialize, PacketsFinalize},
    {"ProductInfo", ProductInfoInitialize, ProductInfoFinalize},
    {"Logs", [] { LogsInitialize(); LogSessionFallback(); }, LogsFinalize},
    {"ExceptionWatcher", ExceptionWatcherInitialize, ExceptionWatcherFinalize},
    {"SetupPackets", SetupPacketsInitialize, nullptr},
    {"AppRemoteControl", AppRemoteControlInitialize, AppRemoteControlFinalize},
    {"CommPackets", CommPacketsInitialize, nullptr},
    {"ThreadPool", ThreadPoolInitialize, ThreadPoolFinalize},
    {"Comm", CommInitialize, CommFinalize},
    {"NetworkConfigPackets", RegisterNetworkConfigPackets, nullptr},
    {"ReportAgentPackets", RegisterReportAgentPackets, nullptr},
    {"PdbForwarderPackets", RegisterPdbForwarderPackets, nullptr},
    {"VEPackets", RegisterVEPackets, nullptr},
    {"BuildPackets", RegisterBuildPackets, nullptr},
    {"IntelTools", IntelToolsInitialize, nullptr},
    {"GridServicePackets", RegisterGridServicePackets, nullptr},
    {"GridGraphPackets", RegisterGridGraphPackets, nullptr},
    {"MonitorPackets", RegisterMonitorPackets, nullptr},
    {"AgentWrapperPackets", RegisterAgentWrapperPackets, nullptr},
    {"Sockets", SocketsInitialize, SocketsFinalize},
    {"CommRarSupportPackets", CommRarSupportPacketsInitialize, nullptr},
    {"SocketComm", SocketCommInitialize, SocketCommFinalize},
    {"CoordServicePackets", InitializeCoordServicePackets, FinalizeCoordServicePackets},
};

TModuleSteps g_steps(kSteps);

}  // namespace

void TModuleSteps::Start() {
  for (const TModuleStep& step : steps_.subspan(started_)) {
    if (step.initialize) step.initialize();
    ++started_;
  }
}

void TModuleSteps::Stop() noexcept {
  while (started_ > 0) {
    const TModuleStep& step = steps_[--started_];
    try {
      if (step.finalize) step.finalize();
    } catch (...) {
      // Shut-down goes on whatever one module does.
    }
  }
}

std::span<const TModuleStep> StartupSteps() { return kSteps; }

// For example a damaged product information file beside install: said, not swallowed.
bool RunStartupSteps() noexcept { return RunOrReport([] { g_steps.Start(); }); }

void RunShutdownSteps() { g_steps.Stop(); }
