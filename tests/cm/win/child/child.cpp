// Started by the process tests: does what its arguments ask and ends with a chosen code.
//   exit CODE                 ends with CODE
//   echo TEXT...              writes TEXT and a line feed to the C run time's descriptor 1
//   write FILE TEXT...        writes TEXT into FILE
//   env NAME FILE             writes the variable's value (or "<unset>") into FILE
//   cwd FILE                  writes the current folder into FILE
//   choose PASSED [CODE...]   stores each CODE as the exit code, ends with ChooseExitCode(PASSED)
//   loops COUNT               runs COUNT threads, one after another, that each run a message loop and end
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Objects.h"
#include "Threads.h"

namespace {

std::string Joined(int argc, char** argv, int from) {
  std::string text;
  for (int i = from; i < argc; ++i) {
    if (i > from) text += ' ';
    text += argv[i];
  }
  return text;
}

int WriteText(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 102;
  std::fwrite(text.data(), 1, text.size(), f);
  return std::fclose(f) == 0 ? 0 : 103;
}

DWORD WINAPI LoopThread(void*) {
  // One message to dispatch, then the end.
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
  PostQuitMessage(0);
  RunMessageLoop(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "echo") {
    _setmode(1, _O_BINARY);
    std::string text = Joined(argc, argv, 2) + "\n";
    return _write(1, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size()) ? 0 : 104;
  }
  if (mode == "write" && argc >= 3) return WriteText(argv[2], Joined(argc, argv, 3));
  if (mode == "env" && argc == 4) {
    const char* value = std::getenv(argv[2]);
    return WriteText(argv[3], value ? value : "<unset>");
  }
  if (mode == "cwd" && argc == 3) {
    char dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(MAX_PATH, dir);
    return WriteText(argv[2], std::string(dir, n));
  }
  if (mode == "choose" && argc >= 3) {
    for (int i = 3; i < argc; ++i) OverrideExitCode(std::atoi(argv[i]));
    return ChooseExitCode(std::atoi(argv[2]));
  }
  if (mode == "loops" && argc == 3) {
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      HANDLE thread = CreateThread(nullptr, 0, LoopThread, nullptr, 0, nullptr);
      if (!thread) return 105;
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    return 0;
  }
  return 101;
}
