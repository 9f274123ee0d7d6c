// Stands in for the decoder tool in end-to-end tests: "d <in> <out>" copies its input as the
// decoded package, after the test says go (so the wait window stays up while the test looks).
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "WinText.h"

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Touch(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 4 || std::wstring(argv[1]) != L"d") return 2;
  std::wstring started = Env(L"VL_DECODER_STARTED");
  if (!started.empty()) Touch(started);
  std::wstring go = Env(L"VL_DECODER_GO");
  // Bounded: a test that never says go still ends.
  for (DWORD start = GetTickCount(); !go.empty() && !Exists(go) && GetTickCount() - start < 30000;) Sleep(10);
  return CopyFileW(argv[2], argv[3], FALSE) ? 0 : 1;
}
