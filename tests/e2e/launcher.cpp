// Starts a program with an exact command line (Wine would re-quote its own arguments),
// a chosen temporary folder and our standard handles; records its exit code and the
// title and text of any message box it shows, which it then closes. With VL_LAUNCH_DESKTOP
// the program runs on a virtual desktop of that name (of VL_LAUNCH_DESKTOP_SIZE, default
// 800x600); with VL_LAUNCH_BOX_HOLD a box stays up, its place written to that path followed
// by ".box", until a file of that path exists. With VL_LAUNCH_WATCH (a program file name) the
// first child process of that name is watched, and its start and end times are recorded. With
// VL_LAUNCH_SWAP (a file) the program is started suspended, its file is renamed (".started"
// appended) and that file is put under its name, and only then does the program run. With
// VL_LAUNCH_EVENT an event of that name stands while the program runs. A start that fails
// with 1359 (ERROR_INTERNAL_ERROR) is Wine's, never the program's: the child ended before its
// start-up finished. It is tried once more, said on our standard error and recorded as
// retried_start_error; a second one is the start's error. VL_LAUNCH_FAIL_STARTS=N makes the
// first N starts fail so, for the test of that.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WinText.h"

namespace {

// A visible top-level window of the process, of one class.
struct TWindowSearch {
  DWORD processId;
  const wchar_t* className;
  HWND found;
};

BOOL CALLBACK FindWindowOfClass(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TWindowSearch*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t cls[64];
  if (pid == search->processId && IsWindowVisible(window) && GetClassNameW(window, cls, 64) &&
      _wcsicmp(cls, search->className) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND FindProcessWindow(DWORD processId, const wchar_t* className) {
  TWindowSearch search{processId, className, nullptr};
  EnumWindows(FindWindowOfClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

long long Now() {
  FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A virtual desktop of its own: a frame no other test draws into, and no wait for a window
// manager when a window goes.
bool UseDesktop(const std::wstring& name, const std::wstring& size) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(size.c_str()),
                   static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  return desktop && SetThreadDesktop(desktop);
}

// A running child of parent whose program file has that name; null when none is found.
HANDLE OpenChild(DWORD parent, const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE child = nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !child; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name.c_str()) == 0)
      child = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
  CloseHandle(snapshot);
  return child;
}

long long Ticks(const FILETIME& t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

int main() {
  std::wstring app = Env(L"VL_LAUNCH_APP");
  std::wstring commandLine = Env(L"VL_LAUNCH_CMDLINE");
  std::wstring result = Env(L"VL_LAUNCH_RESULT");
  std::wstring temp = Env(L"VL_LAUNCH_TMP");
  std::wstring desktop = Env(L"VL_LAUNCH_DESKTOP");
  std::wstring desktopSize = Env(L"VL_LAUNCH_DESKTOP_SIZE");
  std::wstring boxHold = Env(L"VL_LAUNCH_BOX_HOLD");
  std::wstring watch = Env(L"VL_LAUNCH_WATCH");
  std::wstring swap = Env(L"VL_LAUNCH_SWAP");
  std::wstring eventName = Env(L"VL_LAUNCH_EVENT");
  if (!desktop.empty() && !UseDesktop(desktop, desktopSize.empty() ? L"800x600" : desktopSize)) desktop.clear();
  if (!temp.empty()) {
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (!desktop.empty()) si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  HANDLE heldEvent = eventName.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  const DWORD eventError = heldEvent || eventName.empty() ? 0 : GetLastError();
  int failStarts = _wtoi(Env(L"VL_LAUNCH_FAIL_STARTS").c_str());
  std::string text;
  // launch_time is that of the start that went through: the benchmarks time from it.
  auto start = [&] {
    text = "launch_time=" + std::to_string(Now()) + "\n";
    if (failStarts > 0) {
      --failStarts;
      SetLastError(ERROR_INTERNAL_ERROR);
      return FALSE;
    }
    std::wstring mutableLine = commandLine;
    return CreateProcessW(app.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, swap.empty() ? 0 : CREATE_SUSPENDED,
                          nullptr, nullptr, &si, &pi);
  };
  BOOL started = start();
  DWORD startError = started ? 0 : GetLastError();
  std::string retried;
  if (!started && startError == ERROR_INTERNAL_ERROR) {
    std::fprintf(stderr,
                 "launcher: Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR): trying it once more: %s\n",
                 Utf8(app).c_str());
    std::fflush(stderr);
    retried = "retried_start_error=" + std::to_string(startError) + "\n";
    started = start();
    startError = started ? 0 : GetLastError();
  }
  text += retried;
  if (eventError) text += "event_error=" + std::to_string(eventError) + "\n";
  if (!started) {
    text = retried + "start_error=" + std::to_string(startError) + "\n";
  } else {
    if (!swap.empty()) {
      // What another program of the user may do to a program that has started: the system
      // lets a running program's file be renamed.
      DWORD error = 0;
      if (!MoveFileW(app.c_str(), (app + L".started").c_str()) || !MoveFileW(swap.c_str(), app.c_str()))
        error = GetLastError();
      text += "swap_error=" + std::to_string(error) + "\n";
      ResumeThread(pi.hThread);
    }
    text += "pid=" + std::to_string(pi.dwProcessId) + "\n";
    // Sampled while it runs too: a process that has ended may no longer answer.
    SIZE_T peakWorkingSet = 0, peakPagefile = 0;
    auto sampleMemory = [&] {
      PROCESS_MEMORY_COUNTERS memory{};
      memory.cb = sizeof memory;
      if (GetProcessMemoryInfo(pi.hProcess, &memory, sizeof memory)) {
        peakWorkingSet = std::max(peakWorkingSet, memory.PeakWorkingSetSize);
        peakPagefile = std::max(peakPagefile, memory.PeakPagefileUsage);
      }
    };
    HANDLE watched = nullptr;
    while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) {
      sampleMemory();
      if (!watch.empty() && !watched) watched = OpenChild(pi.dwProcessId, watch);
      if (HWND box = FindProcessWindow(pi.dwProcessId, L"#32770")) {
        text += "box_title=" + Utf8(WindowText(box)) + "\n";
        text += "box_text=" + Utf8(WindowText(GetDlgItem(box, 0xFFFF))) + "\n";
        if (!boxHold.empty()) {
          RECT r{};
          GetWindowRect(box, &r);
          WriteTextFile(boxHold + L".box", "box_rect=" + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                                           std::to_string(r.right) + " " + std::to_string(r.bottom) +
                                           "\nwait_window_visible=" + (FindProcessWindow(pi.dwProcessId, L"ProgressWndClass") ? "1" : "0") + "\n");
          WaitForFile(boxHold);
        }
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        Sleep(200);
      }
    }
    text += "end_time=" + std::to_string(Now()) + "\n";
    if (watched) {
      FILETIME created, exited, kernel, user;
      if (WaitForSingleObject(watched, 0) == WAIT_OBJECT_0 && GetProcessTimes(watched, &created, &exited, &kernel, &user))
        text += "child_start_time=" + std::to_string(Ticks(created)) + "\nchild_end_time=" + std::to_string(Ticks(exited)) + "\n";
      CloseHandle(watched);
    }
    sampleMemory();
    text += "peak_working_set=" + std::to_string(peakWorkingSet) + "\n";
    text += "peak_pagefile=" + std::to_string(peakPagefile) + "\n";
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(pi.hProcess, &code);
    text += "exit=" + std::to_string(static_cast<long long>(code)) + "\n";
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (heldEvent) CloseHandle(heldEvent);
  if (!result.empty()) WriteTextFile(result, text);
  return 0;
}
