// Keeps one Wine process (and so the desktop process) alive for a whole test run.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  HWND w = CreateWindowExW(0, L"STATIC", L"keepalive", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
  (void)w;
  for (;;) Sleep(INFINITE);
}
