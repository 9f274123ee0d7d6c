// A library named like the virtual environment's own: the log stays off in a process that loads it.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
