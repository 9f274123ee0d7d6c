// Keeps one Wine process (and so the desktop process) alive for a whole test run.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  HWND w = CreateWindowExW(0, L"STATIC", L"keepalive", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
  (void)w;
  // The session waits for this line: from here on the process is one of the server's, so
  // ending the server ends it too.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, "up\n", 3, &written, nullptr);
    CloseHandle(out);
  }
  for (;;) Sleep(INFINITE);
}
