// Log lines per second at level 1: one process, two processes writing to the
// one file at once (the second is a copy of this program), and plain appends
// of the same lines to a file opened once (seek to the end and write per line),
// without and with a named mutex around each.
//   LogBench [LINES]          runs all three (default 20,000 lines per writer)
//   LogBench child LINES EVENT  the second writer (started by the first)
// Sets the level value "Level" = 1 under the product's log key of the local
// machine for the run and puts the old state back at the end. After each case,
// outside its timing, checks what it wrote: every line of the case at the end of
// the file, in its writer's order (what a cut of the log's front left of them),
// the copy's exit code, every plain append's result and the appended file.
// Ends with 1 when a check fails.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "Objects.h"
#include "Packet.h"
#include "Paths.h"
#include "ProductInfo.h"
#include "WineStart.h"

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

std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  std::string bytes;
  DWORD done = 0;
  bool ok = GetFileSizeEx(file, &size) != 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  }
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return bytes;
}

bool Failed(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  return false;
}

// Every line that the writers (tags, lines each) wrote in the case just run is at the end of the
// log, each writer's in its order and whole, with nothing between them but one line that starts
// with also (when given): all of them, or, where the log cut its front past its size limit, all
// from the cut on (the cut may split a line).
bool CheckLogTail(const std::string& path, const std::string& tags, int lines, const std::string& also = {}) {
  const std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) return Failed("cannot read the log " + path);
  if (static_cast<int64_t>(bytes->size()) > kMaxLogSize + 4096) return Failed("the log was not cut at its limit");
  std::vector<int> next(tags.size(), lines - 1);
  size_t end = bytes->size(), seen = 0;
  bool alsoSeen = false;
  if (end < 2 || bytes->compare(end - 2, 2, "\r\n") != 0) return Failed("the log does not end with a whole line");
  end -= 2;
  auto done = [&] {
    for (int n : next)
      if (n >= 0) return false;
    return true;
  };
  while (!done()) {
    const size_t found = end == 0 ? std::string::npos : bytes->rfind("\r\n", end - 1);
    const size_t begin = found == std::string::npos ? 0 : found + 2;
    const std::string line = bytes->substr(begin, end - begin);
    bool matched = false;
    for (size_t t = 0; t < tags.size() && !matched; ++t) {
      if (next[t] >= 0 && line == Line(std::string(1, tags[t]).c_str(), next[t])) {
        --next[t];
        matched = true;
      }
    }
    if (!matched && !alsoSeen && !also.empty() && line.compare(0, also.size(), also) == 0) {
      matched = true;
      alsoSeen = true;
    }
    if (!matched) {
      // Only the first line of a cut file may be something else: the piece of a line the cut split.
      if (begin == 0 && static_cast<int64_t>(bytes->size()) >= kLogKeepSize) break;
      return Failed("line \"" + line.substr(0, 40) + "\" where a line of the writers was due (" +
                    std::to_string(seen) + " lines from the end)");
    }
    ++seen;
    if (begin == 0) {
      if (!done() && static_cast<int64_t>(bytes->size()) < kLogKeepSize)
        return Failed("lines are missing from a log that was not cut");
      break;
    }
    end = found;
  }
  std::printf("  checked: the last %zu lines of the log are the case's own, in order\n", seen);
  return true;
}

// With mutex, each append also takes and releases a named mutex, as the log does. Negative
// when an append failed or the file does not hold every line.
double PlainAppends(const std::string& path, int lines, HANDLE mutex = nullptr) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  int failed = 0;
  const auto start = TClock::now();
  for (int n = 0; n < lines; ++n) {
    std::string line = Line("P", n) + "\r\n";
    if (mutex && WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) ++failed;
    LARGE_INTEGER zero{};
    failed += !SetFilePointerEx(file, zero, nullptr, FILE_END);
    DWORD done = 0;
    failed += !WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &done, nullptr) || done != line.size();
    if (mutex) failed += !ReleaseMutex(mutex);
  }
  const double seconds = Seconds(start);
  CloseHandle(file);
  std::string expected;
  for (int n = 0; n < lines; ++n) expected += Line("P", n) + "\r\n";
  const std::optional<std::string> written = ReadWholeFile(path);
  DeleteFileA(path.c_str());
  if (failed) return Failed(std::to_string(failed) + " calls of the plain appends failed"), -1;
  if (written != expected) return Failed("the plain appends' file does not hold every line"), -1;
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

  bool ok = true;
  auto start = TClock::now();
  WriteLines("A", lines);
  Report("LogWrite, one process", lines, Seconds(start));
  ok &= CheckLogTail(LogFileName(), "A", lines);

  const std::string eventName = "LogBench_go_" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  const std::string self = GetModuleFileNameChecked(nullptr);
  TProcessInformation child;
  try {
    const std::string command = EncloseInQuotes(self) + " child " + std::to_string(lines) + " " + eventName;
    StartOnceMoreOnWineFailure(command, [&] { return RunProcess(command, false, 0, "", &child); });
  } catch (...) {
    std::fprintf(stderr, "cannot start the second writer\n");
    RestoreLevel(saved);
    return 1;
  }
  Sleep(1000);  // the copy has started and waits
  start = TClock::now();
  SetEvent(go);
  WriteLines("A", lines);
  const bool ended = WaitForSingleObject(child.Process, INFINITE) == WAIT_OBJECT_0;
  Report("LogWrite, two processes at once (both lines)", 2 * lines, Seconds(start));
  DWORD childCode = 1;
  if (!ended || !GetExitCodeProcess(child.Process, &childCode) || childCode != 0)
    ok = Failed("the second writer ended with " + std::to_string(childCode));
  CloseHandle(child.Process);
  CloseHandle(child.Thread);
  CloseHandle(go);
  // The copy's log stop line comes after its lines.
  ok &= CheckLogTail(LogFileName(), "AB", lines, "----------Stopped (PID=" + std::to_string(child.ProcessId) + ")");

  const double plain = PlainAppends(ExtractPathPart(LogFileName()) + "LogBench_plain.txt", lines);
  Report("plain appends (seek end + write per line)", lines, plain);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("LogBench_mutex_" + std::to_string(GetCurrentProcessId())).c_str());
  const double locked = PlainAppends(ExtractPathPart(LogFileName()) + "LogBench_plain.txt", lines, mutex);
  Report("plain appends under a named mutex", lines, locked);
  CloseHandle(mutex);
  ok &= plain >= 0 && locked >= 0;

  ShutDown();
  RestoreLevel(saved);
  return ok ? 0 : 1;
}
