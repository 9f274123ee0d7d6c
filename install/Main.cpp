// Entry point of install: start-up steps, the main road, shut-down steps, the exit code.
#include <windows.h>

#include "ModuleExplorerWin.h"
#include "Objects.h"
#include "Road.h"
#include "Startup.h"

namespace {

// install usually runs from a downloads folder: no DLL may come from there or from the
// current folder. Only the system folder is searched from here on.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto setDefault = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                                 reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")))
                           : nullptr;
  if (setDefault) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RestrictDllSearch();
  try {
    g_ConsoleMode = TModuleExplorer::IsConsoleSubsystem();
  } catch (...) {
    // An image that cannot be read runs as the window build.
  }
  if (RunStartupSteps()) RunMainRoad();
  RunShutdownSteps();
  return ChooseExitCode(0);
}
