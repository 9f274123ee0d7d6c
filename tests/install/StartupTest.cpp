/*
 * Checks install's start-up step list: the modules and their order, how TModuleSteps starts steps
 * forwards and stops only the started ones backwards, and how a step that throws is reported.
 * Hand-built step arrays record every call into g_calls through the Up, Down and failing
 * functions, so each test compares the exact call sequence. The report tests run a two-step list
 * through RunOrReport twice. Once, standard output goes to a pipe for the console build. Once, a
 * helper thread raises the error box on a desktop of its own, and this thread reads the box and
 * closes it.
 */
#include "Startup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Objects.h"
#include "Paths.h"
#include "Road.h"
#include "SysUtils.h"
#include "WinText.h"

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
  // Names are collected in list order and compared as a whole, so a missing, repeated or moved
  // module fails the test.
  for (const TModuleStep& step : StartupSteps()) {
    names.push_back(step.name);
    EXPECT_NE(step.initialize, nullptr) << step.name;
  }
  EXPECT_EQ(names, expected);
}

// Shared by every step function; each test clears it before starting a list.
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
  // Trace: c has no start routine yet still counts, so Started() is 4. Stop then skips d (no
  // shut-down), runs down3, then faildown, whose throw is swallowed, then down1.
  const TModuleStep steps[] = {{"a", Up<1>, Down<1>}, {"b", Up<2>, FailDown}, {"c", nullptr, Down<3>},
                               {"d", Up<4>, nullptr}};
  g_calls.clear();
  TModuleSteps list(steps);
  list.Start();
  EXPECT_EQ(list.Started(), 4u);
  list.Stop();  // a failing step does not stop the others
  EXPECT_EQ(g_calls, (std::vector<std::string>{"up1", "up2", "up4", "down3", "faildown", "down1"}));
  // Stop resets the count, so the second Stop below runs nothing.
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
  // c threw, so only a and b count. Stop runs down2 and down1, never down3 or down4.
  EXPECT_EQ(list.Started(), 2u);
  list.Stop();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"up1", "up2", "fail", "down2", "down1"}));
}

// A failing step ends install as a failure on the road does, whatever it throws.
const TModuleStep* g_failingList = nullptr;
size_t g_failingCount = 0;

bool StartTheFailingList() {
  // Static so the captureless lambda below can reach the list; it points at the local list made on
  // the next line for the length of this call.
  static TModuleSteps* list = nullptr;
  TModuleSteps steps(std::span<const TModuleStep>(g_failingList, g_failingCount));
  list = &steps;
  return RunOrReport([] { list->Start(); });
}

struct TThrowingStep {
  const char* name;
  void (*initialize)();
  const char* said;  // the report's text; null: nothing is said
};
// A step that adds its context to what fails inside it, as the packet registry does.
template <class Fail>
void RegisterWith(Fail fail) {
  try {
    fail();
  } catch (...) {
    ReraiseWithContextFmt("Failed to register packet class: %s", {"TPacket"});
  }
}
// Volatile so the size is read at run time; half the address space cannot be allocated, so
// operator new throws std::bad_alloc inside RegisterWith.
volatile size_t g_tooMuch = std::numeric_limits<size_t>::max() / 2;

// Under a context the report is the context line, then CRLF, then the inner message; a thrown int
// gives no text at all.
const TThrowingStep kThrowingSteps[] = {
    {"allocation", [] { throw std::bad_alloc(); }, "Out of memory"},
    {"library's out of memory", [] { throw EOutOfMemory("Out of memory"); }, "Out of memory"},
    {"allocation under a context", [] { RegisterWith([] { ::operator delete(::operator new(g_tooMuch)); }); },
     "Failed to register packet class: TPacket\r\nOut of memory"},
    {"library's out of memory under a context", [] { RegisterWith([] { throw EOutOfMemory("Out of memory"); }); },
     "Failed to register packet class: TPacket\r\nOut of memory"},
    {"library's exception", [] { throw EConvertError("Step failed"); }, "Step failed"},
    {"anything else", [] { throw 42; }, nullptr},
};

// The console build's report: what the run wrote to the standard output.
std::string ConsoleReport(void (*initialize)()) {
  // Step a starts first, so the test can see what happens to a started step when a later one
  // fails. Only "up1" is expected afterwards.
  const TModuleStep steps[] = {{"a", Up<1>, Down<1>}, {"fails", initialize, nullptr}};
  g_failingList = steps;
  g_failingCount = std::size(steps);
  HANDLE read = nullptr, write = nullptr;
  // The pipe's buffer holds the whole report while nothing reads it. The write end is closed
  // before reading, so ReadFile stops at the end of the data instead of blocking.
  EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 65536));
  const HANDLE previous = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, write);
  // Restored afterwards so later tests run in the mode they started with.
  const bool saved = g_ConsoleMode;
  g_ConsoleMode = true;
  EXPECT_FALSE(StartTheFailingList());
  g_ConsoleMode = saved;
  SetStdHandle(STD_OUTPUT_HANDLE, previous);
  CloseHandle(write);
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(read);
  return out;
}

TEST(StartupSteps, FailingStepIsReportedAsOnTheRoadInTheConsoleBuild) {
  for (const TThrowingStep& c : kThrowingSteps) {
    g_calls.clear();
    const std::string out = ConsoleReport(c.initialize);
    // For example, "library's exception" expects "Fatal Error: Step failed\r\n".
    EXPECT_EQ(out, c.said ? "Fatal Error: " + std::string(c.said) + "\r\n" : "") << c.name;
    EXPECT_EQ(ChooseExitCode(0), 6) << c.name;
    EXPECT_EQ(g_calls, std::vector<std::string>{"up1"}) << c.name;
  }
}

// The window build's report: the error box's title and text, on a desktop of its own (a box that
// closes there costs no wait for a window manager).
struct TBox {
  std::string title, text;
};

// Skips windows of other processes and any window not of the standard dialog class. Returning
// FALSE stops the enumeration at the first match.
BOOL CALLBACK FindOwnBox(HWND window, LPARAM found) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId() || WindowClass(window) != L"#32770") return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

TEST(StartupSteps, StepOutOfMemoryIsReportedInTheErrorBox) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const wchar_t size[] = L"640x480";
    RegSetValueExW(key, L"startup_tests", 0, REG_SZ, reinterpret_cast<const BYTE*>(size), sizeof(size));
    RegCloseKey(key);
  }
  HDESK desktop = CreateDesktopW(L"startup_tests", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  // Without a new desktop, the box is looked for on this thread's own desktop.
  if (!desktop) desktop = GetThreadDesktop(GetCurrentThreadId());
  const TModuleStep steps[] = {{"fails", kThrowingSteps[0].initialize, nullptr}};
  g_failingList = steps;
  g_failingCount = std::size(steps);
  bool result = true;
  // The box blocks its thread until it is closed, so it is raised on another thread while this one
  // polls for it.
  std::thread reporter([&] {
    SetThreadDesktop(desktop);
    result = StartTheFailingList();
  });
  TBox box;
  HWND found = nullptr;
  // At most 1000 polls 10 ms apart, about ten seconds.
  for (int i = 0; i < 1000 && !found; ++i) {
    Sleep(10);
    EnumDesktopWindows(desktop, FindOwnBox, reinterpret_cast<LPARAM>(&found));
  }
  if (found) {
    box = {Utf8(WindowText(found)), Utf8(WindowText(GetDlgItem(found, 0xFFFF)))};
    // Pressing OK lets StartTheFailingList return, so the join below ends.
    PostMessageW(found, WM_COMMAND, IDOK, 0);
  }
  // Joined before any assertion can return, since destroying a joinable std::thread ends the
  // program.
  reporter.join();
  ASSERT_NE(found, nullptr) << "no error box";
  EXPECT_EQ(box.title, " Setup");  // before any caption is read
  EXPECT_EQ(box.text, "Out of memory");
  EXPECT_FALSE(result);
  EXPECT_EQ(ChooseExitCode(0), 6);
}

}  // namespace
