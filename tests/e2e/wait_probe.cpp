// Looks at the wait window of another process as a user would meet it: waits until its bar
// shows a given position, records its windows, then tries to move it and presses Escape and C.
// Usage: wait_probe <result file> <position> look|poke [desktop]
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "WinText.h"

namespace {

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom);
}

std::string ColourText(DWORD c) {
  return std::to_string(GetRValue(c)) + " " + std::to_string(GetGValue(c)) + " " + std::to_string(GetBValue(c));
}

BOOL CALLBACK FindDialog(HWND window, LPARAM data) {
  if (IsWindowVisible(window) && _wcsicmp(WindowClass(window).c_str(), L"ProgressWndClass") == 0) {
    *reinterpret_cast<HWND*>(data) = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK ListWindow(HWND window, LPARAM data) {
  if (IsWindowVisible(window))
    *reinterpret_cast<std::string*>(data) += " " + Utf8(WindowClass(window)) + ":" + Utf8(WindowText(window));
  return TRUE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM data) {
  reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
  return TRUE;
}

HWND ChildOfClass(HWND dialog, const wchar_t* cls) {
  std::vector<HWND> children;
  EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
  for (HWND child : children)
    if (_wcsicmp(WindowClass(child).c_str(), cls) == 0) return child;
  return nullptr;
}

template <class Done>
bool WaitUntil(Done done, DWORD timeoutMs) {
  for (DWORD start = GetTickCount(); !done();) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 4) return 2;
  const std::wstring resultPath = argv[1];
  const int want = _wtoi(argv[2]);
  const bool poke = std::wstring(argv[3]) == L"poke";
  // The launcher may not have made the desktop yet: it is looked for with the window.
  bool onDesktop = argc <= 4;
  std::string out;
  HWND dialog = nullptr, bar = nullptr;
  bool found = WaitUntil(
      [&] {
        if (!onDesktop) {
          HDESK desktop = OpenDesktopW(argv[4], 0, FALSE, GENERIC_ALL);
          if (!desktop) return false;
          onDesktop = SetThreadDesktop(desktop) != FALSE;
          if (!onDesktop) CloseDesktop(desktop);
        }
        dialog = nullptr;
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&dialog));
        bar = dialog ? ChildOfClass(dialog, L"msctls_progress32") : nullptr;
        return bar && SendMessageW(bar, PBM_GETPOS, 0, 0) == want;
      },
      20000);
  out += "found=" + std::to_string(found) + "\n";
  out += "on_desktop=" + std::to_string(onDesktop) + "\n";
  if (!found) {
    // What there is instead, for the test's report.
    std::string windows;
    EnumWindows(ListWindow, reinterpret_cast<LPARAM>(&windows));
    out += "windows=" + windows + "\n";
    if (bar) out += "bar_pos=" + std::to_string(SendMessageW(bar, PBM_GETPOS, 0, 0)) + "\n";
  }
  if (found) {
    // Drawn before the test looks.
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    HWND text = ChildOfClass(dialog, L"Static");
    HWND button = ChildOfClass(dialog, L"Button");
    RECT r{};
    GetWindowRect(dialog, &r);
    out += "title=" + Utf8(WindowText(dialog)) + "\n";
    out += "dialog=" + RectText(r) + "\n";
    POINT origin{0, 0};
    ClientToScreen(dialog, &origin);
    out += "client_origin=" + std::to_string(origin.x) + " " + std::to_string(origin.y) + "\n";
    out += "fullscreen=" + std::to_string(GetSystemMetrics(SM_CXFULLSCREEN)) + " " +
           std::to_string(GetSystemMetrics(SM_CYFULLSCREEN)) + "\n";
    out += "text=" + Utf8(WindowText(text)) + "\n";
    GetWindowRect(text, &r);
    out += "text_rect=" + RectText(r) + "\n";
    GetWindowRect(bar, &r);
    out += "bar_rect=" + RectText(r) + "\n";
    out += "bar_pos=" + std::to_string(SendMessageW(bar, PBM_GETPOS, 0, 0)) + "\n";
    out += "bar_max=" + std::to_string(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)) + "\n";
    out += "button=" + Utf8(WindowText(button)) + "\n";
    GetWindowRect(button, &r);
    out += "button_rect=" + RectText(r) + "\n";
    out += "button_enabled=" + std::to_string(IsWindowEnabled(button) ? 1 : 0) + "\n";
    out += "highlight=" + ColourText(GetSysColor(COLOR_HIGHLIGHT)) + "\n";
    out += "face=" + ColourText(GetSysColor(COLOR_BTNFACE)) + "\n";

  }
  if (found && poke) {
    HWND button = ChildOfClass(dialog, L"Button");
    RECT r{};
    // As a drag or another program would move it.
    SetWindowPos(dialog, nullptr, 5, 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    MoveWindow(dialog, 20, 30, 400, 120, TRUE);
    GetWindowRect(dialog, &r);
    out += "dialog_after_move=" + RectText(r) + "\n";

    // The keys, then a marker behind them in the same queue: once the marker has been
    // handled (the bar's step changed), so have the keys.
    PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(dialog, WM_KEYDOWN, 'C', 0x002E0001);
    PostMessageW(bar, PBM_SETSTEP, 7, 0);
    bool handled = WaitUntil([&] { return SendMessageW(bar, PBM_SETSTEP, 7, 0) == 7; }, 10000);
    SendMessageW(bar, PBM_SETSTEP, 10, 0);
    out += "keys_handled=" + std::to_string(handled) + "\n";
    out += "button_enabled_after_keys=" + std::to_string(IsWindowEnabled(button) ? 1 : 0) + "\n";
    out += "dialog_after_keys=" + std::string(IsWindow(dialog) ? "1" : "0") + "\n";
  }
  WriteTextFile(resultPath, out);
  return found ? 0 : 1;
}
