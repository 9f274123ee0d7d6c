// Stands in for the decoder tool in end-to-end tests: "d <in> <out>" takes a stream that is a
// 13-byte LZMA-Alone header before the package stored plain, and writes the package, after the
// test says go (so the wait window stays up while the test looks). VL_DECODER_HALF writes half
// of it and still answers 0, as a decoder killed from outside looks under Wine.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "WinText.h"

namespace {

bool ReadAll(const wchar_t* path, std::string& bytes) {
  HANDLE in = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  GetFileSizeEx(in, &size);
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  bool ok = bytes.empty() || (ReadFile(in, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                              read == bytes.size());
  CloseHandle(in);
  return ok;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 4 || std::wstring(argv[1]) != L"d") return 2;
  std::wstring started = Env(L"VL_DECODER_STARTED");
  if (!started.empty()) WriteTextFile(started, std::to_string(GetCurrentProcessId()));
  std::wstring go = Env(L"VL_DECODER_GO");
  if (!go.empty()) WaitForFile(go, 120000);
  std::string stream;
  if (!ReadAll(argv[2], stream) || stream.size() < 13) return 1;
  std::string package = stream.substr(13);
  if (!Env(L"VL_DECODER_HALF").empty()) package.resize(package.size() / 2);
  HANDLE out = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  bool ok = WriteFile(out, package.data(), static_cast<DWORD>(package.size()), &written, nullptr) &&
            written == package.size();
  CloseHandle(out);
  std::wstring finished = Env(L"VL_DECODER_FINISHED");
  if (!finished.empty()) WriteTextFile(finished, "");
  return ok ? 0 : 1;
}
