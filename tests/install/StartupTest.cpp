#include "Startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SysUtils.h"

namespace {

// install's steps in the order they must start, each module once.
TEST(StartupSteps, RunInTheirOrder) {
  const std::vector<std::string> expected = {
      "Objects",          "Session",              "NotifyQueue",        "Packets",
      "ProductInfo",      "Logs",                 "ExceptionWatcher",   "SetupPackets",
      "AppRemoteControl", "CommPackets",          "ThreadPool",         "Comm",
      "NetworkConfigPackets", "ReportAgentPackets", "PdbForwarderPackets", "VEPackets",
      "BuildPackets",     "IntelTools",           "GridServicePackets", "GridGraphPackets",
      "MonitorPackets",   "AgentWrapperPackets",  "Sockets",            "CommRarSupportPackets",
      "SocketComm",       "CoordServicePackets",
  };
  std::vector<std::string> names;
  for (const TModuleStep& step : StartupSteps()) {
    names.push_back(step.name);
    EXPECT_NE(step.initialize, nullptr) << step.name;
  }
  EXPECT_EQ(names, expected);
}

std::vector<std::string> g_calls;

template <int N>
void Up() { g_calls.push_back("up" + std::to_string(N)); }
template <int N>
void Down() { g_calls.push_back("down" + std::to_string(N)); }
void FailUp() {
  g_calls.push_back("fail");
  throw EConvertError("Step failed");
}
void FailDown() {
  g_calls.push_back("faildown");
  throw Exception("Shut-down failed");
}

TEST(StartupSteps, ShutDownRunsBackwardsOverTheStartedSteps) {
  const TModuleStep steps[] = {{"a", Up<1>, Down<1>}, {"b", Up<2>, FailDown}, {"c", nullptr, Down<3>},
                               {"d", Up<4>, nullptr}};
  g_calls.clear();
  TModuleSteps list(steps);
  list.Start();
  EXPECT_EQ(list.Started(), 4u);
  list.Stop();  // a failing step does not stop the others
  EXPECT_EQ(g_calls, (std::vector<std::string>{"up1", "up2", "up4", "down3", "faildown", "down1"}));
  EXPECT_EQ(list.Started(), 0u);
  g_calls.clear();
  list.Stop();  // nothing left
  EXPECT_TRUE(g_calls.empty());
}

TEST(StartupSteps, FailingStepIsPassedOnAndOnlyTheStepsBeforeItStop) {
  const TModuleStep steps[] = {{"a", Up<1>, Down<1>}, {"b", Up<2>, Down<2>}, {"c", FailUp, Down<3>},
                               {"d", Up<4>, Down<4>}};
  g_calls.clear();
  TModuleSteps list(steps);
  try {
    list.Start();
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Step failed");  // as the step raised it, for the entry point to report
  }
  EXPECT_EQ(list.Started(), 2u);
  list.Stop();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"up1", "up2", "fail", "down2", "down1"}));
}

}  // namespace
