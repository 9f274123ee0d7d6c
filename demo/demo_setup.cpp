// The demo's setup program: tells what it received from the installer.
#include <windows.h>

#include <string>

namespace {

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t buffer[MAX_PATH * 4];
  std::wstring text = L"Demo setup program started.\r\n";
  text += L"Command line: " + std::wstring(GetCommandLineW()) + L"\r\n";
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
  n = GetEnvironmentVariableW(L"DEMO_REPORT", buffer, MAX_PATH * 4);
  if (n > 0 && n < MAX_PATH * 4) {
    HANDLE file = CreateFileW(buffer, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
      std::string utf8(static_cast<size_t>(bytes), '\0');
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
      DWORD written = 0;
      WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size() - 1), &written, nullptr);
      CloseHandle(file);
    }
  } else {
    MessageBoxW(nullptr, text.c_str(), L"Velloran demo setup", MB_OK | MB_ICONINFORMATION);
  }
  return 0;
}
