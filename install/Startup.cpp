#include "Startup.h"

#include <cstddef>

#include "AppRemoteControl.h"
#include "BuildEnvironment.h"
#include "BuildPackets.h"
#include "CommLayer.h"
#include "CoordServicePackets.h"
#include "Log.h"
#include "NotifyQueue.h"
#include "Objects.h"
#include "Packet.h"
#include "PdbForwarderPackets.h"
#include "ProductInfo.h"
#include "Road.h"
#include "SetupPackets.h"
#include "ThreadPool.h"
#include "VEPackets.h"

namespace {

struct TModuleStep {
  const char* name;
  void (*initialize)();
  void (*finalize)();
};

// In the order the modules start; shut-down runs backwards over those that started.
void SetupPacketsInitialize() { RegisterSetupPackets(); }

const TModuleStep kSteps[] = {
    {"Objects", ObjectsInitialize, ObjectsFinalize},
    // session block
    {"NotifyQueue", [] { NotifyQueueInitialize(g_ConsoleMode); }, NotifyQueueFinalize},
    {"Packets", PacketsInitialize, PacketsFinalize},
    {"ProductInfo", ProductInfoInitialize, ProductInfoFinalize},
    {"Logs", LogsInitialize, LogsFinalize},
    // exception watcher
    {"SetupPackets", SetupPacketsInitialize, nullptr},
    {"AppRemoteControl", AppRemoteControlInitialize, AppRemoteControlFinalize},
    {"CommPackets", CommPacketsInitialize, nullptr},
    {"ThreadPool", ThreadPoolInitialize, ThreadPoolFinalize},
    {"Comm", CommInitialize, CommFinalize},
    // agent network connection record
    // agent records
    {"PdbForwarderPackets", RegisterPdbForwarderPackets, nullptr},
    {"VEPackets", RegisterVEPackets, nullptr},
    {"BuildPackets", RegisterBuildPackets, nullptr},
    {"IntelTools", IntelToolsInitialize, nullptr},
    // agent service
    // graph messages
    // monitor events
    // wrapper status
    {"Sockets", SocketsInitialize, SocketsFinalize},
    {"CommRarSupportPackets", CommRarSupportPacketsInitialize, nullptr},
    {"SocketComm", SocketCommInitialize, SocketCommFinalize},
    {"CoordServicePackets", InitializeCoordServicePackets, FinalizeCoordServicePackets},
};

size_t g_started = 0;

}  // namespace

void RunStartupSteps() {
  for (const TModuleStep& step : kSteps) {
    if (step.initialize) step.initialize();
    ++g_started;
  }
}

void RunShutdownSteps() {
  while (g_started > 0) {
    const TModuleStep& step = kSteps[--g_started];
    try {
      if (step.finalize) step.finalize();
    } catch (...) {
      // Shut-down goes on whatever one module does.
    }
  }
}
