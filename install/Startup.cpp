#include "Startup.h"

#include <cstddef>

#include "AgentWrapperPackets.h"
#include "BuildEnvironment.h"
#include "BuildPackets.h"
#include "GridServicePackets.h"
#include "Log.h"
#include "NetworkConfigPackets.h"
#include "Objects.h"
#include "Packet.h"
#include "ProductInfo.h"
#include "ReportAgentPackets.h"
#include "SetupPackets.h"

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
    // notification queue
    {"Packets", PacketsInitialize, PacketsFinalize},
    {"ProductInfo", ProductInfoInitialize, ProductInfoFinalize},
    {"Logs", LogsInitialize, LogsFinalize},
    // exception watcher
    {"SetupPackets", SetupPacketsInitialize, nullptr},
    // application remote control
    // communication messages
    // thread pool lock
    // communication layer lock and shared empty message
    {"NetworkConfigPackets", RegisterNetworkConfigPackets, nullptr},
    {"ReportAgentPackets", RegisterReportAgentPackets, nullptr},
    // program-database forwarding
    // virtual environment
    {"BuildPackets", RegisterBuildPackets, nullptr},
    {"IntelTools", IntelToolsInitialize, nullptr},
    {"GridServicePackets", RegisterGridServicePackets, nullptr},
    // graph messages
    // monitor events
    {"AgentWrapperPackets", RegisterAgentWrapperPackets, nullptr},
    // socket lock, transport support message
    // socket settings block
    // coordinator messages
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
