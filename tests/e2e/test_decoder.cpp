// Stands in for the decoder tool in end-to-end tests: "d <in> <out>" copies its input as the
// decoded package, after the test says go (so the wait window stays up while the test looks).
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "WinText.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 4 || std::wstring(argv[1]) != L"d") return 2;
  std::wstring started = Env(L"VL_DECODER_STARTED");
  if (!started.empty()) WriteTextFile(started, "");
  std::wstring go = Env(L"VL_DECODER_GO");
  if (!go.empty()) WaitForFile(go);
  return CopyFileW(argv[2], argv[3], FALSE) ? 0 : 1;
}
