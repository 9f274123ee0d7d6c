// Stands in for the product's setup program in end-to-end tests: records what it was
// given and exits with the code the test asks for.
#include <windows.h>

#include <string>

#include "WinText.h"

namespace {

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\') + 1); }

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  FILETIME started;
  GetSystemTimePreciseAsFileTime(&started);
  std::wstring record = Env(L"VL_TEST_RECORD");
  if (!record.empty()) {
    wchar_t buffer[MAX_PATH * 4];
    std::string text = "cmdline=" + Utf8(GetCommandLineW()) + "\n";
    text += "start_time=" +
            std::to_string((static_cast<long long>(started.dwHighDateTime) << 32) | started.dwLowDateTime) + "\n";
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    text += "curdir=" + Utf8(std::wstring(buffer, n)) + "\n";
    n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    std::wstring self(buffer, n);
    text += "self=" + Utf8(self) + "\n";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((FolderOf(self) + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        ULARGE_INTEGER size{{found.nFileSizeLow, found.nFileSizeHigh}};
        ULARGE_INTEGER written{{found.ftLastWriteTime.dwLowDateTime, found.ftLastWriteTime.dwHighDateTime}};
        text += "file=" + Utf8(name) + " " + std::to_string(size.QuadPart) + "\n";
        text += "mtime=" + Utf8(name) + " " + std::to_string(written.QuadPart) + "\n";
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    WriteTextFile(record, text);
  }
  // A copy of its own file as it was started, and a line on its standard output.
  std::wstring copy = Env(L"VL_TEST_COPY_SELF");
  if (!copy.empty()) {
    wchar_t self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    CopyFileW(std::wstring(self, n).c_str(), copy.c_str(), FALSE);
  }
  // Copies of the files beside it, into a folder the test names.
  std::wstring folder = Env(L"VL_TEST_COPY_FOLDER");
  if (!folder.empty()) {
    wchar_t self[MAX_PATH * 4];
    const std::wstring from = FolderOf(std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH * 4)));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((from + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          CopyFileW((from + found.cFileName).c_str(), (folder + L"\\" + found.cFileName).c_str(), FALSE);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  std::wstring say = Env(L"VL_TEST_SAY");
  if (!say.empty()) {
    std::string line = Utf8(say) + "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  // What a setup program that changes the environment does: every top-level window of the
  // desktop must answer before SendMessage returns.
  if (!Env(L"VL_TEST_BROADCAST").empty())
    SendMessageW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"));
  std::wstring code = Env(L"VL_TEST_EXIT_CODE");
  return code.empty() ? 0 : _wtoi(code.c_str());
}
