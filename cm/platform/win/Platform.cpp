#include "Platform.h"

#include <windows.h>

#include <climits>

#include "DateUtils.h"
#include "Paths.h"
#include "SysUtils.h"

namespace platform {

namespace {
// The conversion calls count in int.
int CheckedLength(size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) throw EOutOfMemory("Out of memory");
  return static_cast<int>(size);
}
}  // namespace

std::u16string AnsiToWide(std::string_view s) {
  if (s.empty()) return {};
  int len = CheckedLength(s.size());
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<size_t>(n), u'\0');
  n = MultiByteToWideChar(CP_ACP, 0, s.data(), len, reinterpret_cast<wchar_t*>(out.data()), n);
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}

namespace {
// Best-fit mapping would turn look-alikes (a full-width quote, a full-width slash) into syntax.
// A UTF-8 code page has every character and takes neither the flag nor a default.
std::string ToCodePage(std::u16string_view s, bool* lossy) {
  if (s.empty()) return {};
  int len = CheckedLength(s.size());
  auto w = reinterpret_cast<const wchar_t*>(s.data());
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = utf8 ? nullptr : "?";
  BOOL used = FALSE;
  BOOL* usedArg = utf8 ? nullptr : &used;
  int n = WideCharToMultiByte(CP_ACP, flags, w, len, nullptr, 0, fallback, usedArg);
  if (n <= 0) {
    if (lossy) *lossy = true;
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(CP_ACP, flags, w, len, out.data(), n, fallback, usedArg);
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  if (lossy) *lossy = used != FALSE;
  return out;
}
}  // namespace

std::string WideToAnsi(std::u16string_view s) { return ToCodePage(s, nullptr); }

bool TryWideToAnsiExact(std::u16string_view s, std::string& out) {
  bool lossy = false;
  out = ToCodePage(s, &lossy);
  return !lossy;
}

std::string SystemErrorText(uint32_t code) {
  // The system sizes the buffer: some texts pass any fixed length. Language 0: the system falls
  // back through the languages it has, so a code never gets an empty text for want of the user's.
  char* buffer = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n != 0 && buffer != nullptr ? std::string(buffer, n) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

TDateTime LocalNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  TDateTime value = 0;
  TryEncodeDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, value);
  return value;
}

void* VirtualMemoryAlloc(void* address, size_t size, uint32_t type, uint32_t protection, uint32_t& error) {
  void* result = ::VirtualAlloc(address, size, type, protection);
  error = result ? 0 : ::GetLastError();
  return result;
}

bool VirtualMemoryFree(void* address, size_t size, uint32_t freeType, uint32_t& error) {
  // A release takes the whole reservation and wants size 0.
  const bool ok = ::VirtualFree(address, freeType == kMemRelease ? 0 : size, freeType) != 0;
  error = ok ? 0 : ::GetLastError();
  return ok;
}

uint32_t VirtualMemoryPageSize() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

// Large pages need a privilege that a user's program does not have: commits stay page by page.
uint32_t VirtualMemoryCommitStep() { return VirtualMemoryPageSize(); }

// Large pages need a privilege that a user's process does not hold.
void AskLargePages(void*, size_t) {}

std::string ProgramPath() {
  // The module that holds this code: the program, or a library that links the core.
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ProgramPath), &module);
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, reinterpret_cast<wchar_t*>(buffer.data()), static_cast<DWORD>(buffer.size()));
    if (n != 0 && n < buffer.size()) {
      buffer.resize(n);
      return WideToAnsi(buffer);
    }
    DWORD error = n == 0 ? GetLastError() : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
    if (n == 0 || buffer.size() >= 32768)
      RaiseWin32Error("Cannot get filename of module 0x0%x", {reinterpret_cast<uintptr_t>(module)}, error);
    buffer.resize(buffer.size() * 2);
  }
}

bool FileExistsNotDir(const std::string& path) {
  const std::u16string wide = AnsiToWide(path);
  DWORD attr = GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str()));
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

std::string JoinPath(std::string_view folder, std::string_view name) { return CombinePath(folder, name); }

}  // namespace platform
