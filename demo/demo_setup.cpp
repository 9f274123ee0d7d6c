// The demo's setup program: tells what it received from the installer (in the file DEMO_REPORT
// names, else on its standard output, else in a box), and ends with the code its argument
// /exitcode=N asks for (0 without one), which the installer passes on.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

constexpr wchar_t kExitCodeSwitch[] = L"/exitcode=";

bool WriteUtf8(HANDLE file, const std::wstring& text, bool close) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
  DWORD written = 0;
  const bool done = WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size() - 1), &written, nullptr);
  if (close) CloseHandle(file);
  return done;
}

// The console build's setup program is a console program (install makes it one), and under Wine
// every program has the caller's standard handles: the report goes there, where there is one.
bool WriteOut(const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) == FILE_TYPE_UNKNOWN) return false;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(out, &mode)) return WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
  return WriteUtf8(out, text, false);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t buffer[MAX_PATH * 4];
  int exitCode = 0;
  std::wstring text = L"Demo setup program started.\r\n";
  text += L"Command line: " + std::wstring(GetCommandLineW()) + L"\r\n";
  // Split as a C run time would: the form a setup program reads its switches in.
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    text += L"Arguments after its own name: " + std::to_wstring(argc > 0 ? argc - 1 : 0) + L"\r\n";
    for (int i = 1; i < argc; ++i) {
      std::wstring arg = argv[i];
      text += L"  [" + std::to_wstring(i) + L"] " + arg + L"\r\n";
      const size_t n = wcslen(kExitCodeSwitch);
      if (arg.size() > n && _wcsnicmp(arg.c_str(), kExitCodeSwitch, n) == 0) exitCode = _wtoi(arg.c_str() + n);
    }
    LocalFree(argv);
  }
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
  text += L"Current folder: " + std::wstring(buffer, n) + L"\r\n";
  n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::wstring self(buffer, n);
  text += L"Unpacked files beside it:\r\n";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((FolderOf(self) + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..")
        text += L"  " + name + L" (" + std::to_wstring(found.nFileSizeLow) + L" bytes)\r\n";
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  text += L"Exit code it returns: " + std::to_wstring(exitCode) + L"\r\n";
  n = GetEnvironmentVariableW(L"DEMO_REPORT", buffer, MAX_PATH * 4);
  if (n > 0 && n < MAX_PATH * 4) {
    WriteUtf8(CreateFileW(buffer, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr), text, true);
  } else if (!WriteOut(text)) {
    MessageBoxW(nullptr, text.c_str(), L"Velloran demo setup", MB_OK | MB_ICONINFORMATION);
  }
  return exitCode;
}
