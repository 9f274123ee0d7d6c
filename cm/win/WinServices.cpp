/*
 * Wraps Windows system queries (memory regions, file information, window station, computer and
 * user names, locale characters, environment variables, path search, long file names) and returns
 * their text as ANSI strings. Where the system can report a needed size, a query retries once with
 * a larger buffer, but never beyond kMaxAnswerChars. Callers choose with raiseOnError between an
 * exception and a false or fallback answer. The computer name is computed once and then shared by
 * every thread.
 */
#include "WinServices.h"

#include <atomic>
#include <vector>

#include "Objects.h"
#include "Paths.h"
#include "Strings.h"

namespace {

// Converts only the first length units, so the zero padding after an answer is not carried into
// the result; substr clamps a length past the end.
std::string Ansi(const std::u16string& s, size_t length) { return WideToAnsi(std::u16string_view(s).substr(0, length)); }

// Names and values the system gives are far below this; a larger answer is not trusted.
constexpr DWORD kMaxAnswerChars = 32768;

// Published once by compare-exchange and never freed, so a pointer read here stays valid for the
// life of the process.
std::atomic<const std::string*> g_computerName{nullptr};

}  // namespace

bool VirtualQueryChecked(const void* address, MEMORY_BASIC_INFORMATION& info, bool raiseOnError) {
  if (VirtualQuery(address, &info, sizeof info) == sizeof info) return true;
  if (raiseOnError) RaiseWin32Error("Failed to query virtual memory at 0x%p", {address}, GetLastError());
  return false;
}

bool GetFileInfoByName(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, bool raiseOnError) {
  HANDLE file = CreateFileW(W(AnsiToWide(path)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (raiseOnError) RaiseWin32Error("Cannot open file for getting file information: %s", {path}, GetLastError());
    return false;
  }
  const bool ok = GetFileInformationByHandle(file, &info) != FALSE;
  // Read before CloseHandle, which could otherwise overwrite the error code of the failed query.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok && raiseOnError) RaiseWin32Error("Cannot get file information: %s", {path}, error);
  return ok;
}

std::string GetWindowStationName() {
  HWINSTA station = GetProcessWindowStation();
  if (!station) RaiseWin32ErrorCode("Failed to get window station of process", GetLastError());
  std::u16string name(261, u'\0');
  DWORD needed = 0;
  // The buffer size is in bytes and needed comes back in bytes: a needed of 600 gives 300
  // characters, more than 261, so the retry uses 301.
  BOOL ok = GetUserObjectInformationW(station, UOI_NAME, WMutable(name), static_cast<DWORD>(name.size() * 2), &needed);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed / 2 > name.size() && needed / 2 <= kMaxAnswerChars) {
    name.assign(needed / 2 + 1, u'\0');
    ok = GetUserObjectInformationW(station, UOI_NAME, WMutable(name), static_cast<DWORD>(name.size() * 2), &needed);
  }
  if (!ok)
    RaiseWin32Error("Failed to get name of window station 0x0%x", {reinterpret_cast<uintptr_t>(station)},
                    GetLastError());
  // Forces a terminator inside the buffer even when the system filled it to the last unit.
  name.back() = u'\0';
  return Ansi(W(name));
}

std::string GetComputerNameStr() {
  // Fast path once any thread has stored the name.
  if (const std::string* kept = g_computerName.load(std::memory_order_acquire)) return *kept;
  std::u16string name(MAX_COMPUTERNAME_LENGTH + 1, u'\0');
  DWORD size = static_cast<DWORD>(name.size());
  BOOL ok = GetComputerNameW(WMutable(name), &size);
  // A name beyond the classic limit: the system says how much room it needs.
  if (!ok && GetLastError() == ERROR_BUFFER_OVERFLOW && size > name.size() && size <= kMaxAnswerChars) {
    name.assign(size, u'\0');
    ok = GetComputerNameW(WMutable(name), &size);
  }
  if (!ok) RaiseWin32ErrorCode("Failed to get computer name", GetLastError());
  auto* fresh = new std::string(Ansi(name, size));
  const std::string* expected = nullptr;
  // Concurrent first calls compute the same name; one of them is kept.
  if (!g_computerName.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

std::string GetComputerNameSafe() {
  try {
    return GetComputerNameStr();
  } catch (const Exception& e) {
    return "<Unknown:" + e.Message() + ">";
  } catch (...) {
    return "<Unknown:>";
  }
}

char GetUserLocaleChar(LCTYPE type, char fallback) {
  wchar_t text[8] = {};
  // A result of 0 is a failure and 1 is only the terminator; both give the fallback.
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, text, 8) <= 1) return fallback;
  // One character of the system code page, as the run time's separators are.
  try {
    // Only the first UTF-16 unit is converted; a multi-byte or zero result falls back.
    const std::string first = WideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text), 1));
    return first.size() == 1 && first[0] != 0 ? first[0] : fallback;
  } catch (const Exception&) {
    return fallback;
  }
}

std::string GetUserNameStr() {
  std::u16string name(1024, u'\0');
  DWORD size = static_cast<DWORD>(name.size());
  // A failed lookup answers an empty string instead of raising.
  if (!GetUserNameW(WMutable(name), &size)) return std::string();
  name.back() = u'\0';
  return Ansi(W(name));
}

std::string GetEnvironmentVariableStr(const std::string& name) {
  const std::u16string wideName = AnsiToWide(name);
  std::u16string value(129, u'\0');
  const DWORD first = GetEnvironmentVariableW(W(wideName), WMutable(value), static_cast<DWORD>(value.size()));
  // Below the buffer size, first is the value's length; otherwise it is the room needed including
  // the terminator, e.g. 201 for a 200-character value.
  if (first < value.size()) return Ansi(value, first);  // 0: absent or empty
  if (first > kMaxAnswerChars) throw Exception(Format("Failed to get value of environment variable \"%s\": Buffer size mismatch", {name}));
  value.assign(first, u'\0');
  const DWORD second = GetEnvironmentVariableW(W(wideName), WMutable(value), first);
  // A different length means the variable changed between the two calls.
  if (second != first - 1)
    throw Exception(Format("Failed to get value of environment variable \"%s\": Buffer size mismatch", {name}));
  if (value[first - 1] != u'\0')
    throw Exception(Format("Failed to get value of environment variable \"%s\": Null terminator missing", {name}));
  return Ansi(value, second);
}

std::string SearchPathStr(const std::string& path, const std::string& fileName) {
  const std::u16string widePath = AnsiToWide(path);
  const std::u16string wideName = AnsiToWide(fileName);
  std::u16string found(MAX_PATH, u'\0');
  // The second attempt uses the size the first one reported; if the answer grew again, the loop
  // ends with an empty string.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = SearchPathW(path.empty() ? nullptr : W(widePath), W(wideName), nullptr,
                                static_cast<DWORD>(found.size()), WMutable(found), nullptr);
    if (n == 0) return std::string();
    if (n < found.size()) return Ansi(found, n);
    if (n > kMaxAnswerChars) return std::string();
    found.assign(n, u'\0');  // a longer path than the first buffer holds
  }
  return std::string();
}

std::string GetLongFileName(const std::string& path, WIN32_FIND_DATAW* findData, bool raiseOnError) {
  // A mask would answer whichever file matches first: that is no long form of path.
  if (path.find_first_of("*?") == std::string::npos) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(W(AnsiToWide(path)), &data);
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
      if (findData) *findData = data;
      // Only the last component takes the long form; the directory part stays as the caller wrote
      // it.
      return ExtractPathPart(path) + Ansi(data.cFileName);
    }
  }
  // Also reached for a mask, which is never looked up.
  if (raiseOnError) throw Exception("File not found: " + path);
  return path;
}
