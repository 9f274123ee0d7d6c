// Log lines per second at level 1: one process, two processes writing to the
// one file at once (the second is a copy of this program), and plain appends
// of the same lines to a file opened once (seek to the end and write per line),
// without and with a named mutex around each.
//   LogBench [LINES]          runs all three (default 20,000 lines per writer)
//   LogBench child LINES EVENT  the second writer (started by the first)
// Sets the level value "Level" = 1 under the product's log key of the local
// machine for the run and puts the old state back at the end.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Log.h"
#include "Objects.h"
#include "Packet.h"
#include "Paths.h"
#include "ProductInfo.h"

namespace {

constexpr const wchar_t* kLogKey = L"SOFTWARE\\Tovmar\\Velloran\\Log";
using TClock = std::chrono::steady_clock;

std::string Line(const char* tag, int n) {
  return std::string(tag) + " " + std::to_string(n) + " " + std::string(80, 'x');
}

void WriteLines(const char* tag, int count) {
  for (int n = 0; n < count; ++n) LogWrite(Line(tag, n), 0);
}

double Seconds(TClock::time_point since) { return std::chrono::duration<double>(TClock::now() - since).count(); }

void Report(const char* what, int lines, double seconds) {
  std::printf("%-44s %8d lines %8.3f s %12.0f lines/s\n", what, lines, seconds, lines / seconds);
}

// The level value as it was, to be put back.
struct TSavedLevel {
  bool existed = false;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(DWORD);
};

TSavedLevel SetLevelOne() {
  TSavedLevel saved;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot open the log key for writing\n");
    std::exit(2);
  }
  saved.existed = RegQueryValueExW(key, L"Level", nullptr, &saved.type, reinterpret_cast<BYTE*>(&saved.value),
                                   &saved.size) == ERROR_SUCCESS;
  DWORD one = 1;
  RegSetValueExW(key, L"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  return saved;
}

void RestoreLevel(const TSavedLevel& saved) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLogKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  if (saved.existed)
    RegSetValueExW(key, L"Level", 0, saved.type, reinterpret_cast<const BYTE*>(&saved.value), saved.size);
  else
    RegDeleteValueW(key, L"Level");
  RegCloseKey(key);
}

void StartUp() {
  ObjectsInitialize();
  PacketsInitialize();
  ProductInfoInitialize();
  LogsInitialize();
}

void ShutDown() {
  LogsFinalize();
  ProductInfoFinalize();
  PacketsFinalize();
  ObjectsFinalize();
}

int Child(int lines, const char* eventName) {
  StartUp();
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, eventName);
  if (!go) return 3;
  WaitForSingleObject(go, INFINITE);
  CloseHandle(go);
  WriteLines("B", lines);
  ShutDown();
  return 0;
}

// With mutex, each append also takes and releases a named mutex, as the log does.
double PlainAppends(const std::string& path, int lines, HANDLE mutex = nullptr) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const auto start = TClock::now();
  for (int n = 0; n < lines; ++n) {
    std::string line = Line("P", n) + "\r\n";
    if (mutex) WaitForSingleObject(mutex, INFINITE);
    LARGE_INTEGER zero{};
    SetFilePointerEx(file, zero, nullptr, FILE_END);
    DWORD done = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
    if (mutex) ReleaseMutex(mutex);
  }
  const double seconds = Seconds(start);
  CloseHandle(file);
  DeleteFileA(path.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "child") return Child(std::atoi(argv[2]), argv[3]);
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (lines <= 0) return 1;

  const TSavedLevel saved = SetLevelOne();
  StartUp();
  if (!LogLevelOn()) {
    std::fprintf(stderr, "the log level did not take\n");
    RestoreLevel(saved);
    return 2;
  }
  std::printf("log file %s, lines of %zu bytes with CRLF\n", LogFileName().c_str(), Line("A", 0).size() + 2);

  auto start = TClock::now();
  WriteLines("A", lines);
  Report("LogWrite, one process", lines, Seconds(start));

  const std::string eventName = "LogBench_go_" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  const std::string self = GetModuleFileNameChecked(nullptr);
  TProcessInformation child;
  RunProcess(EncloseInQuotes(self) + " child " + std::to_string(lines) + " " + eventName, false, 0, "", &child);
  Sleep(1000);  // the copy has started and waits
  start = TClock::now();
  SetEvent(go);
  WriteLines("A", lines);
  WaitForSingleObject(child.Process, INFINITE);
  Report("LogWrite, two processes at once (both lines)", 2 * lines, Seconds(start));
  CloseHandle(child.Process);
  CloseHandle(child.Thread);
  CloseHandle(go);

  const double plain = PlainAppends(ExtractPathPart(LogFileName()) + "LogBench_plain.txt", lines);
  Report("plain appends (seek end + write per line)", lines, plain);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("LogBench_mutex_" + std::to_string(GetCurrentProcessId())).c_str());
  const double locked = PlainAppends(ExtractPathPart(LogFileName()) + "LogBench_plain.txt", lines, mutex);
  Report("plain appends under a named mutex", lines, locked);
  CloseHandle(mutex);

  ShutDown();
  RestoreLevel(saved);
  return 0;
}
