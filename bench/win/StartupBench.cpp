// install's start-up steps, each timed, in a process of their own (every step runs once per
// process, as in install), and their twin: the same system objects made with bare Windows calls.
//   StartupBench          install's steps as install runs them: "<step>=<microseconds>" per
//                         step, then "startup=" and "shutdown=" for the whole list
//   StartupBench warm     the platform's first window ("first_window="), then install's steps as
//                         above: the start-up less what any program pays for its first window
//   StartupBench bare     the platform's first window, then the steps' objects made with bare
//                         calls in the steps' order: "<step>=" per step that makes any, "startup="
// Run by startup_bench (bench/install) or by hand under Wine; ends with 1 when a call fails.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Startup.h"

namespace {

class TLapTimer {
 public:
  TLapTimer() {
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&at_);
  }
  // Microseconds since the last lap.
  double Lap() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const double us = static_cast<double>(now.QuadPart - at_.QuadPart) * 1e6 / static_cast<double>(frequency_.QuadPart);
    at_ = now;
    return us;
  }

 private:
  LARGE_INTEGER frequency_, at_;
};

struct TLap {
  std::string name;
  double us;
};

void Print(const std::vector<TLap>& laps) {
  double total = 0;
  for (const TLap& lap : laps) {
    std::printf("%s=%.1f\n", lap.name.c_str(), lap.us);
    total += lap.us;
  }
  std::printf("startup=%.1f\n", total);
}

// What any program pays once for a window of its own (under Wine: its display driver loaded and
// the process connected to the display); the notification queue's step pays it in install.
bool FirstWindow(TLapTimer& timer) {
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"StartupBenchFirstWindow";
  timer.Lap();
  const bool registered = RegisterClassW(&cls) != 0;
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  std::printf("first_window=%.1f\n", timer.Lap());
  return registered && window;
}

int Steps(bool warm) {
  TLapTimer timer;
  if (warm && !FirstWindow(timer)) return 1;
  std::vector<TLap> laps;
  timer.Lap();
  for (const TModuleStep& step : StartupSteps()) {
    if (step.initialize) step.initialize();
    laps.push_back({step.name, timer.Lap()});
  }
  Print(laps);
  timer.Lap();
  for (size_t i = StartupSteps().size(); i > 0; --i)
    if (StartupSteps()[i - 1].finalize) StartupSteps()[i - 1].finalize();
  std::printf("shutdown=%.1f\n", timer.Lap());
  return 0;
}

// ---------------------------------------------------------------------------
// The twin

constexpr int kEvents = 19;  // remote control's stop event and its 18 named ones

// Everything the twin made, kept to the end of the process as install keeps its objects.
struct TBareObjects {
  HANDLE section = nullptr;
  void* view = nullptr;
  HWND queueWindow = nullptr, controlWindow = nullptr;
  HANDLE mutexes[2]{};
  HANDLE events[kEvents]{};
  HANDLE watcher = nullptr;
  HANDLE logMutex = nullptr;
  HANDLE logFile = INVALID_HANDLE_VALUE;

  ~TBareObjects() {
    if (watcher) {
      SetEvent(events[0]);
      WaitForSingleObject(watcher, INFINITE);
      CloseHandle(watcher);
    }
    if (logFile != INVALID_HANDLE_VALUE) CloseHandle(logFile);
    for (HANDLE h : {logMutex, mutexes[0], mutexes[1]})
      if (h) CloseHandle(h);
    for (HANDLE event : events)
      if (event) CloseHandle(event);
    if (controlWindow) DestroyWindow(controlWindow);
    if (queueWindow) DestroyWindow(queueWindow);
    if (view) UnmapViewOfFile(view);
    if (section) CloseHandle(section);
  }
};

DWORD WINAPI WatchEvents(void* objects) {
  auto* o = static_cast<TBareObjects*>(objects);
  while (WaitForMultipleObjects(kEvents, o->events, FALSE, INFINITE) != WAIT_OBJECT_0) {
  }
  return 0;
}

std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

int Bare() {
  TLapTimer timer;
  if (!FirstWindow(timer)) return 1;
  TBareObjects o;
  std::vector<TLap> laps;
  bool ok = true;
  // Every user may use the named objects, as the library's shared descriptor lets them.
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES shared{sizeof(shared), &descriptor, FALSE};
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  timer.Lap();

  // The system's values: its processor, the native one, its version and its folder.
  SYSTEM_INFO system, native;
  GetSystemInfo(&system);
  GetNativeSystemInfo(&native);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ok &= rtlGetVersion && rtlGetVersion(&version) == 0;
  wchar_t buffer[MAX_PATH];
  ok &= GetSystemDirectoryW(buffer, MAX_PATH) != 0;
  laps.push_back({"Objects", timer.Lap()});

  o.section = CreateFileMappingW(INVALID_HANDLE_VALUE, &shared, PAGE_READWRITE, 0, 72, L"Global\\TovmarBare_SessionData_0");
  o.view = o.section ? MapViewOfFile(o.section, FILE_MAP_WRITE, 0, 0, 72) : nullptr;
  ok &= o.view != nullptr;
  laps.push_back({"Session", timer.Lap()});

  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = instance;
  cls.lpszClassName = L"TovmarBareUtilWindow";
  ok &= RegisterClassW(&cls) != 0;
  o.queueWindow = CreateWindowExW(WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr);
  ok &= o.queueWindow && SetTimer(o.queueWindow, 1, 100, nullptr);
  laps.push_back({"NotifyQueue", timer.Lap()});

  // The product information file beside the program: looked for, not there.
  const std::wstring program(buffer, GetModuleFileNameW(nullptr, buffer, MAX_PATH));
  GetFileAttributesW((Directory(program) + L"info.dat").c_str());
  laps.push_back({"ProductInfo", timer.Lap()});

  // The log: the look for the module that turns it off, the date and time separators, its name
  // as the disk stores it, its folder, its instance and its level.
  GetModuleHandleW(L"__Tovmar_VE__");
  wchar_t separator[8];
  GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDATE, separator, 8);
  GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, separator, 8);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(program.c_str(), &found);
  ok &= find != INVALID_HANDLE_VALUE;
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  const std::wstring logs = Directory(program) + L"Logs";
  CreateDirectoryW(logs.c_str(), nullptr);
  GetEnvironmentVariableW(L"TovmarLogInstance", buffer, MAX_PATH);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tovmar\\Velloran Bare\\Log", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD level = 0, size = sizeof(level);
    RegQueryValueExW(key, L"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size);
    RegCloseKey(key);
  }
  laps.push_back({"Logs", timer.Lap()});

  // Remote control: the user and window station in the names, two mutexes, the events, a window
  // and the thread that waits for them.
  wchar_t user[256], station[256];
  DWORD userChars = 256;
  ok &= GetUserNameW(user, &userChars) != 0;
  ok &= GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof(station), nullptr) != 0;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(8) unsigned char tokenUser[256];
    DWORD size = 0;
    ok &= GetTokenInformation(token, TokenUser, tokenUser, sizeof(tokenUser), &size) != 0;
    CloseHandle(token);
  } else {
    ok = false;
  }
  const std::wstring prefix = L"TovmarBare_startupbench";
  o.mutexes[0] = CreateMutexW(&shared, FALSE, (prefix + L"_Mutex_" + user + L"_" + station).c_str());
  o.mutexes[1] = CreateMutexW(&shared, FALSE, (L"Global\\" + prefix + L"_Mutex").c_str());
  o.events[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int n = 1; n < kEvents; ++n)
    o.events[n] = CreateEventW(&shared, TRUE, FALSE, (L"Global\\" + prefix + L"_Event_" + std::to_wstring(n)).c_str());
  for (HANDLE h : o.events) ok &= h != nullptr;
  ok &= o.mutexes[0] && o.mutexes[1];
  o.controlWindow = CreateWindowExW(WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, nullptr);
  ok &= o.controlWindow != nullptr;
  if (ok) o.watcher = CreateThread(nullptr, 0, WatchEvents, &o, 0, nullptr);
  ok &= o.watcher != nullptr;
  laps.push_back({"AppRemoteControl", timer.Lap()});

  // The socket settings block: the log's mutex, its file, one write under the mutex.
  o.logMutex = CreateMutexW(&shared, FALSE, L"Tovmar_LogMutex_startupbench_bare");
  o.logFile = CreateFileW((logs + L"\\StartupBench_bare.log").c_str(), FILE_APPEND_DATA | GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ok &= o.logMutex && o.logFile != INVALID_HANDLE_VALUE;
  if (ok && WaitForSingleObject(o.logMutex, 5000) == WAIT_OBJECT_0) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[512];
    const int n = std::snprintf(text, sizeof(text),
                                "----------SocketComm Settings-----------%02d/%02d/%04d %02d:%02d:%02d.%03d----------------\r\n"
                                "CloseSocketInMainThread = False\r\nZeroWinsockSendBuffer   = False\r\n"
                                "ZeroWinsockRecvBuffer   = False\r\nMaxSendOperationSize    = 32KB\r\n"
                                "MaxRecvOperationSize    = 2048KB\r\n",
                                t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    LARGE_INTEGER end{};
    DWORD written = 0;
    ok &= SetFilePointerEx(o.logFile, end, nullptr, FILE_END) && WriteFile(o.logFile, text, n, &written, nullptr) &&
          written == static_cast<DWORD>(n);
    ReleaseMutex(o.logMutex);
  } else {
    ok = false;
  }
  laps.push_back({"SocketComm", timer.Lap()});

  Print(laps);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "bare") == 0) return Bare();
  if (std::strcmp(mode, "warm") == 0) return Steps(true);
  if (*mode) return 2;
  return Steps(false);
}
