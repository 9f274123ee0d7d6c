// What the system itself takes for a process's first window, with none of our code: a class
// and a message-only window, then a second one, then a top-level (hidden) one, each timed.
// Prints "<name>=<microseconds>". Run by hand under Wine, one process per round.
#include <windows.h>

#include <cstdio>

namespace {

LARGE_INTEGER g_frequency;

double Since(LARGE_INTEGER& from) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const double us = static_cast<double>(now.QuadPart - from.QuadPart) * 1e6 / static_cast<double>(g_frequency.QuadPart);
  from = now;
  return us;
}

}  // namespace

int main() {
  QueryPerformanceFrequency(&g_frequency);
  LARGE_INTEGER at;
  QueryPerformanceCounter(&at);
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"FirstWindowBenchClass";
  const bool registered = RegisterClassW(&cls) != 0;
  const double classUs = Since(at);
  HWND first = CreateWindowExW(WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, cls.hInstance, nullptr);
  const double firstUs = Since(at);
  HWND second = CreateWindowExW(WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, cls.hInstance, nullptr);
  const double secondUs = Since(at);
  HWND topLevel = CreateWindowExW(0, cls.lpszClassName, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                  cls.hInstance, nullptr);
  const double topLevelUs = Since(at);
  std::printf("class=%.1f\nfirst_message_window=%.1f\nsecond_message_window=%.1f\ntop_level_window=%.1f\n", classUs,
              firstUs, secondUs, topLevelUs);
  const bool ok = registered && first && second && topLevel;
  if (topLevel) DestroyWindow(topLevel);
  if (second) DestroyWindow(second);
  if (first) DestroyWindow(first);
  return ok ? 0 : 1;
}
