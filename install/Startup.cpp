#include "Startup.h"

#include <cstddef>

#include "ExceptionWatcher.h"
#include "Log.h"
#include "NativeObjects.h"
#include "Objects.h"
#include "Packet.h"
#include "ProductInfo.h"
#include "SetupPackets.h"

namespace {

// In the order the modules start; shut-down runs backwards over those that started.
void SetupPacketsInitialize() { RegisterSetupPackets(); }

const TModuleStep kSteps[] = {
    {"Objects", ObjectsInitialize, ObjectsFinalize},
    {"Session", SessionInitializeWithPrivateFallback, SessionFinalize},
    // notification queue
    {"Packets", PacketsInitialize, PacketsFinalize},
    {"ProductInfo", ProductInfoInitialize, ProductInfoFinalize},
    {"Logs", LogsInitialize, LogsFinalize},
    {"ExceptionWatcher", ExceptionWatcherInitialize, ExceptionWatcherFinalize},
    {"SetupPackets", SetupPacketsInitialize, nullptr},
    // application remote control
    // communication messages
    // thread pool lock
    // communication layer lock and shared empty message
    // agent network connection record
    // agent records
    // program-database forwarding
    // virtual environment
    // build messages
    // agent service
    // graph messages
    // monitor events
    // wrapper status
    // socket lock, transport support message
    // socket settings block
    // coordinator messages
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

void RunStartupSteps() { g_steps.Start(); }

void RunShutdownSteps() { g_steps.Stop(); }
