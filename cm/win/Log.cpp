#include "Log.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "DateUtils.h"
#include "EventLog.h"
#include "HandleStream.h"
#include "Objects.h"
#include "Paths.h"
#include "ProductInfo.h"
#include "Registry.h"
#include "Strings.h"
#include "Sync.h"
#include "SysUtils.h"
#include "TextUtils.h"
#include "Threads.h"
#include "WinServices.h"

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kLogKeyPath = "SOFTWARE\\Tovmar\\Velloran\\Log";
constexpr REGSAM kLevelKeyAccess = 0x20019;  // KEY_READ
// A writer waits this long for the mutex, then drops its line: another user's process can hold
// the mutex as long as it likes, and no program may stop at its log for that. The lines after it
// only try the mutex until one gets it again.
constexpr uint32_t kLogMutexWait = 5000;
constexpr uint8_t kLogWaitOptions = woWarnAbandoned | woTimeoutNoError;

// The file, its mutex and what the first write must report. Made by the
// start-up step and never freed, so a late writer never meets a dead object.
struct TLogState {
  TFastMutex lock;  // guards the members below; re-entrant for its owner
  bool opened = false;
  std::string path;        // for texts
  std::u16string widePath;  // the file's own: the program's folder may lie outside the code page
  std::string registryError;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::unique_ptr<THandleStream> stream;
  std::unique_ptr<TWinMutex> mutex;
  std::string mutexName;
  uint64_t dropped = 0;    // lines lost to a held mutex since the last line written
  bool mutexHeld = false;  // the last line found the mutex held: the next one only tries it
  uint64_t unwritten = 0;  // lines the file refused (a full disk) since the last line written
};

struct TThreadNames {
  TFastMutex lock;
  std::deque<std::pair<uint32_t, std::string>> names;  // oldest first
};

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_closed{false};
std::atomic<bool> g_levelOn{false};
std::atomic<bool> g_trimEnabled{false};
std::atomic<TLogState*> g_state{nullptr};
// The user's separators, read by the start-up step.
std::atomic<char> g_dateSeparator{'/'};
std::atomic<char> g_timeSeparator{':'};
std::atomic<TThreadNames*> g_threadNames{nullptr};
std::atomic<TLogFileWrite> g_fileWrite{nullptr};

// ---------------------------------------------------------------------------
// The file

class TMutexHold {
 public:
  TMutexHold(TWinMutex& mutex, uint32_t timeout) : mutex_(mutex) { held_ = mutex_.Acquire(timeout, kLogWaitOptions); }
  bool Held() const { return held_; }
  ~TMutexHold() {
    if (held_) mutex_.Release();
  }
  TMutexHold(const TMutexHold&) = delete;
  TMutexHold& operator=(const TMutexHold&) = delete;

 private:
  TWinMutex& mutex_;
  bool held_ = false;
};

struct TVirtualBlockRelease {
  void operator()(void* p) const noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
};
using TVirtualBlock = std::unique_ptr<void, TVirtualBlockRelease>;

bool ReadFull(HANDLE file, void* buffer, DWORD size) {
  DWORD done = 0;
  return ::ReadFile(file, buffer, size, &done, nullptr) && done == size;
}

bool WriteFull(HANDLE file, const void* buffer, DWORD size) {
  if (TLogFileWrite write = g_fileWrite.load()) {
    uint32_t done = 0;
    return write(file, buffer, size, done) && done == size;
  }
  DWORD done = 0;
  return ::WriteFile(file, buffer, size, &done, nullptr) && done == size;
}

// The mutex stayed taken: the line is lost. The first of a run says why where it still can (the
// event log sink, and the debugger's output: the log file itself is out of reach).
void DropLine(TLogState& s) {
  ++s.dropped;
  if (std::exchange(s.mutexHeld, true)) return;
  const std::string reason = "Log line dropped: its mutex \"" + s.mutexName + "\" was not released within " +
                             UIntToStr(kLogMutexWait / 1000) + " seconds; the lines that follow are dropped while " +
                             "it stays held";
  ::OutputDebugStringA(reason.c_str());
  DefaultEventLog().Write(reason, false, 0);
}

std::string DroppedLinesText(uint64_t count, const char* reason) {
  return UIntToStr(count) + (count == 1 ? " log line was" : " log lines were") + " dropped while " + reason + ".";
}

// Keeps the file's last kLogKeepSize bytes. The kept part is written over the
// start before the file is shortened, so a failure on the way loses nothing
// that was not to be cut anyway; a failed read leaves the file as it is.
void CutLog(TLogState& s, int64_t size) {
  TMutexHold hold(*s.mutex, kLogMutexWait);
  if (!hold.Held()) return;
  TVirtualBlock block(::VirtualAlloc(nullptr, kLogKeepSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!block) return;
  if (s.stream->Seek(size - kLogKeepSize, TSeekOrigin::soBeginning) < 0) return;
  if (!ReadFull(s.file, block.get(), static_cast<DWORD>(kLogKeepSize))) return;
  if (s.stream->Seek(0, TSeekOrigin::soBeginning) != 0) return;
  if (!WriteFull(s.file, block.get(), static_cast<DWORD>(kLogKeepSize))) return;
  ::SetEndOfFile(s.file);
}

// One line under the named mutex, behind everything the other writers wrote. A line the file
// does not take whole (a full disk) is cut off again, so that no later line joins its part, and
// counted: the counts go out with the first line that is written.
void AppendLine(TLogState& s, const std::string& text, uint8_t flags) {
  if (text.size() > 0x7FFFFFF0u) return;  // beyond one write
  TMutexHold hold(*s.mutex, s.mutexHeld ? 0 : kLogMutexWait);
  if (!hold.Held()) return DropLine(s);
  s.mutexHeld = false;
  std::string line;
  if (s.dropped) line = DroppedLinesText(s.dropped, "the log's mutex was held") + kCrLf;
  if (s.unwritten) line += DroppedLinesText(s.unwritten, "the log file could not be written") + kCrLf;
  line.reserve(line.size() + text.size() + 2);
  line += text;
  line += kCrLf;
  int64_t size = s.stream->Seek(0, TSeekOrigin::soEnd);
  if (size < 0) return;
  if (size > kMaxLogSize && g_trimEnabled.load()) {
    CutLog(s, size);
    size = s.stream->Seek(0, TSeekOrigin::soEnd);
    if (size < 0) return;
  }
  if (!WriteFull(s.file, line.data(), static_cast<DWORD>(line.size()))) {
    if (s.stream->Seek(size, TSeekOrigin::soBeginning) == size) ::SetEndOfFile(s.file);
    ++s.unwritten;
    return;
  }
  s.dropped = 0;
  s.unwritten = 0;
  if (flags & lfFlush) ::FlushFileBuffers(s.file);
}

std::string RegistryFailureBlock(const std::string& message) {
  return std::string("An error occurred while initializing log.") + kCrLf + "Failed to access registry information." +
         kCrLf + message;
}

// Once per process: a failure leaves the log silent.
void OpenLog(TLogState& s) {
  s.opened = true;
  try {
    std::string base = ExtractFileBaseName(s.path);
    LowerCaseAsciiInPlace(base);
    s.mutexName = "Tovmar_LogMutex_" + base;
    s.mutex = std::make_unique<TWinMutex>(GetSharedSecurityAttributes(), s.mutexName);
    HANDLE file = ::CreateFileW(W(s.widePath), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    s.file = file;
    s.stream = std::make_unique<THandleStream>(file);
  } catch (...) {
    s.mutex.reset();
    return;
  }
  if (!s.registryError.empty()) AppendLine(s, RegistryFailureBlock(s.registryError), lfAlways);
}

// ---------------------------------------------------------------------------
// Texts

std::string HeaderLine(const std::string& title, char fill, const std::string& stamp) {
  std::string line(10, fill);
  line += title;
  if (title.size() < 30) line.append(30 - title.size(), fill);
  line += stamp;
  if (line.size() < static_cast<size_t>(kLogHeaderWidth)) line.append(kLogHeaderWidth - line.size(), fill);
  return line;
}

std::string StartBlock() {
  return FormatHeaderLine("Started", '-') + kCrLf + "Build=" + UIntToStr(kLogBuildNumber) +
         "   PID=" + UIntToStr(::GetCurrentProcessId()) + "   TID=" + UIntToStr(::GetCurrentThreadId()) +
         "   Computer=" + GetComputerNameSafe();
}

std::string StopLine() { return FormatHeaderLine("Stopped (PID=" + UIntToStr(::GetCurrentProcessId()) + ")", '-'); }

// The instance suffix names a file inside "Logs": nothing in it may name a
// folder, a drive or a parent.
std::string SafeInstanceSuffix(const std::string& value) {
  std::string s = value;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool dotRun = c == '.' && ((i + 1 < s.size() && s[i + 1] == '.') || (i > 0 && value[i - 1] == '.'));
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos || dotRun)
      s[i] = '_';
  }
  return s;
}

int32_t ReadLogLevel() {
  std::string keyPath;
  ReplaceAll(kLogKeyPath, kProductName, TProductInfoLoader::Kept()->ProductCaption(), keyPath, false);
  TCrossRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.SetAccess(kLevelKeyAccess);
  if (!reg.OpenKey(keyPath, false)) return 0;
  return reg.ReadIntegerDef("Level", 0);
}

// ---------------------------------------------------------------------------
// Call trace

// Its address heads every trace, so that a reader can place the other addresses.
__attribute__((noinline)) void CallTraceMarker() { asm volatile(""); }

// Readability of small ranges, remembering the last region found either way.
class TReadableMemory {
 public:
  bool Readable(uintptr_t address, size_t count) {
    uintptr_t end = address + count;
    if (end < address) return false;
    while (address < end) {
      if (address >= goodLow_ && address < goodHigh_) {
        address = goodHigh_;
        continue;
      }
      if (address >= badLow_ && address < badHigh_) return false;
      MEMORY_BASIC_INFORMATION info;
      if (!VirtualQueryChecked(reinterpret_cast<const void*>(address), info, false)) return false;
      uintptr_t low = reinterpret_cast<uintptr_t>(info.BaseAddress);
      uintptr_t high = low + info.RegionSize;
      if (high <= address) return false;
      constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                  PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
      if (info.State == MEM_COMMIT && (info.Protect & kReadable) && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS))) {
        goodLow_ = low;
        goodHigh_ = high;
      } else {
        badLow_ = low;
        badHigh_ = high;
        return false;
      }
    }
    return true;
  }

  // The end of the readable region that holds address; address itself when it is not readable.
  uintptr_t ReadableEnd(uintptr_t address) { return Readable(address, 1) ? goodHigh_ : address; }

 private:
  uintptr_t goodLow_ = 0, goodHigh_ = 0;
  uintptr_t badLow_ = 0, badHigh_ = 0;
};

// The most a scan reads: more than any stack a thread here reserves (the images' default,
// 2 MiB with these tools; Windows' own is 1 MiB), so that a real stack is read whole while a
// scan that starts on a wrong one still ends in milliseconds.
constexpr uintptr_t kMaxScannedStack = uintptr_t{16} << 20;

// The stack that holds the scan's own frame, [own, end): up to the base the thread block
// names when own lies within the block's stack, else (the block is plainly wrong, as it can
// be under the 32-bit emulator, where it may be another thread's) up to the end of the
// readable region that holds own.
uintptr_t OwnStackEnd(TReadableMemory& memory, uintptr_t own) {
  const NT_TIB& tib = CurrentThreadBlock();
  const auto base = reinterpret_cast<uintptr_t>(tib.StackBase);
  const auto limit = reinterpret_cast<uintptr_t>(tib.StackLimit);
  return own >= limit && own < base ? base : memory.ReadableEnd(own);
}

// The return sites on the calling thread's stack, from here (or from a position further up
// the same stack) to its base. A position off that stack (a stack of a program's own making,
// a corrupted pointer) is not followed: the scan starts from here then.
__attribute__((noinline)) size_t ScanStack(TCallSite* sites, size_t capacity, const void* from = nullptr) {
  volatile uintptr_t here = 0;
  const auto own = reinterpret_cast<uintptr_t>(&here);
  TReadableMemory memory;
  const uintptr_t stackEnd = OwnStackEnd(memory, own);
  uintptr_t slot = own;
  const auto given = (reinterpret_cast<uintptr_t>(from) + sizeof(uintptr_t) - 1) & ~(uintptr_t{sizeof(uintptr_t)} - 1);
  if (given > own && given < stackEnd && memory.ReadableEnd(given) > given) slot = given;
  const uintptr_t end = std::min({stackEnd, memory.ReadableEnd(slot), slot + std::min(kMaxScannedStack, ~slot)});
  const uintptr_t lowest = reinterpret_cast<uintptr_t>(SystemValues().MinimumApplicationAddress);
  const uintptr_t highest = reinterpret_cast<uintptr_t>(SystemValues().MaximumApplicationAddress);
  size_t count = 0;
  for (; slot + sizeof(uintptr_t) <= end; slot += sizeof(uintptr_t)) {
    const uintptr_t value = *reinterpret_cast<const volatile uintptr_t*>(slot);
    if (value < lowest || value > highest || value < 6) continue;
    if (!memory.Readable(value - 6, 10)) continue;
    const int length = CallInstructionLength(reinterpret_cast<const uint8_t*>(value));
    if (length == 0) continue;
    const uintptr_t site = value - length;
    if (count > 0 && sites[count - 1].Address == site) {
      if (sites[count - 1].Count < kMaxCallSiteCount) ++sites[count - 1].Count;
      continue;
    }
    if (count == capacity) break;
    sites[count++] = TCallSite{site, 1};
  }
  return count;
}

// ---------------------------------------------------------------------------
// The seams of the synchronisation layer and the threads

void HeaderHook(const std::string& title, char fill, bool always) { LogHeader(title, fill, always ? lfAlways : 0); }
void WriteHook(const std::string& text, bool always) { LogWrite(text, always ? lfAlways : 0); }
void WarningHook(const std::string& text) { LogWarningWithTrace(text); }

}  // namespace

// ---------------------------------------------------------------------------

void LogWrite(const std::string& text, uint8_t flags) noexcept {
  if (!g_enabled.load()) return;
  if (!g_levelOn.load() && !(flags & lfAlways)) return;
  if (InLogWrite()) return;
  TLogState* s = g_state.load();
  if (!s) return;
  try {
    TLogWriteScope inWrite;
    std::lock_guard lock(s->lock);
    if (!s->opened && !g_closed.load()) OpenLog(*s);
    if (!s->stream || !s->mutex) return;
    AppendLine(*s, text, flags);
  } catch (...) {
    // The log never fails its caller: it writes from failure handlers and the warning hook.
  }
}

void LogHeader(const std::string& title, char fill, uint8_t flags) noexcept {
  try {
    LogWrite(FormatHeaderLine(title, fill), flags);
  } catch (...) {
  }
}

void LogWarning(const std::string& text) noexcept {
  try {
    LogWrite(FormatHeaderLine("Warning", '=') + kCrLf + text, lfAlways);
  } catch (...) {
  }
}

std::string FormatHeaderLine(const std::string& title, char fill) {
  if (!g_enabled.load()) return {};
  // "/" and ":" stand for the user's separators, as in the run time's date formatting.
  std::string stamp = FormatDateTime("dd/mm/yyyy hh:nn:ss.zzz", Now());
  for (char& c : stamp) {
    if (c == '/') c = g_dateSeparator.load();
    else if (c == ':') c = g_timeSeparator.load();
  }
  return HeaderLine(title, fill, stamp);
}

void LogWarningWithTrace(const std::string& text) noexcept {
  if (!g_enabled.load() || InLogWrite()) return;  // the trace would be thrown away
  try {
    LogWrite(FormatHeaderLine("Warning", '-') + kCrLf + ProcessInfoLine() + kCrLf + text + kCrLf + GetCallTrace(),
             lfAlways);
  } catch (...) {
  }
}

void SetThreadName(uint32_t threadId, const std::string& name) {
  TThreadNames* list = g_threadNames.load();
  if (!list) return;
  std::lock_guard lock(list->lock);
  while (list->names.size() > static_cast<size_t>(kMaxThreadNames)) list->names.pop_front();
  list->names.emplace_back(threadId, name);
}

std::string ThreadText(uint32_t threadId) {
  std::string text = UIntToStr(threadId);
  if (TThreadNames* list = g_threadNames.load()) {
    std::lock_guard lock(list->lock);
    for (auto it = list->names.rbegin(); it != list->names.rend(); ++it) {
      if (it->first == threadId) {
        text += " [" + it->second + "]";
        break;
      }
    }
  }
  return text;
}

std::string GetThreadText() { return ThreadText(::GetCurrentThreadId()); }

std::string ProcessInfoLine() {
  return "PID=" + UIntToStr(::GetCurrentProcessId()) + " TID=" + GetThreadText() + " Build=" + UIntToStr(kLogBuildNumber);
}

std::string GetCallTrace() {
  TCallSite sites[kMaxCallTraceSites];
  size_t count = ScanStack(sites, kMaxCallTraceSites);
  return FormatCallTrace(reinterpret_cast<uintptr_t>(&CallTraceMarker), std::span(sites, count));
}

std::string GetCallTraceFrom(const void* stackPosition, uintptr_t firstSite) {
  TCallSite sites[kMaxCallTraceSites];
  size_t count = 0;
  if (firstSite) sites[count++] = TCallSite{firstSite, 1};
  count += ScanStack(sites + count, kMaxCallTraceSites - count, stackPosition);
  return FormatCallTrace(reinterpret_cast<uintptr_t>(&CallTraceMarker), std::span(sites, count));
}

std::string FormatCallTrace(uintptr_t marker, std::span<const TCallSite> sites, int digits) {
  std::string text = "($CALLTRACE:" + HexDigits(marker, digits) + ":";
  std::string previous(static_cast<size_t>(digits > 0 ? digits : 0), '0');
  bool first = true;
  for (const TCallSite& site : sites) {
    std::string current = HexDigits(site.Address, digits);
    size_t shared = 0;
    while (shared < current.size() && shared < previous.size() && current[shared] == previous[shared]) ++shared;
    if (!first) text += ',';
    first = false;
    text.append(current, shared);
    if (site.Count > 1) {
      text += '*';
      text += UIntToStr(site.Count);
    }
    previous = std::move(current);
  }
  text += ")";
  return text;
}

int CallInstructionLength(const uint8_t* p) {
  const uint8_t m2 = p[-1];
  if (p[-2] == 0xFF && ((m2 >= 0x10 && m2 <= 0x14) || (m2 >= 0x16 && m2 <= 0x1C) || m2 == 0x1E || m2 == 0x1F ||
                        (m2 >= 0xD0 && m2 <= 0xDF)))
    return 2;
  if (p[-6] == 0xFF && (p[-5] == 0x15 || p[-5] == 0x1D)) return 6;
  if (p[-3] == 0xFF && p[-2] >= 0x50 && p[-2] <= 0x5F) return 3;
  if (p[-5] == 0xE8) return 5;
  if (p[-6] == 0xFF && p[-5] >= 0x90 && p[-5] <= 0x9F) return 6;
  return 0;
}

void CloseLog(bool closeHandles) noexcept {
  g_closed.store(true);
  TLogState* s = g_state.load();
  if (!s) return;
  try {
    std::lock_guard lock(s->lock);
    if (s->stream) {
      if (closeHandles) {
        ::CloseHandle(s->file);
      } else if (s->mutex) {
        // The handles stay open on purpose: the mutex object goes without closing its handle.
        static_cast<void>(s->mutex.release());
      }
    }
    s->file = INVALID_HANDLE_VALUE;
    s->stream.reset();
    s->mutex.reset();
  } catch (...) {
  }
}

std::string LogFileName() {
  TLogState* s = g_state.load();
  return s && g_enabled.load() ? s->path : std::string();
}

bool LogLevelOn() { return g_levelOn.load(); }

void SetLogFileWrite(TLogFileWrite write) { g_fileWrite.store(write); }

void LogsInitialize() {
  if (g_state.load() || g_closed.load()) return;  // once per process
  if (::GetModuleHandleW(L"__Tovmar_VE__")) {
    g_closed.store(true);
    return;
  }
  g_threadNames.store(new TThreadNames);
  SetThreadName(::GetCurrentThreadId(), "Main Thread");
  g_dateSeparator.store(GetUserLocaleChar(LOCALE_SDATE, '/'));
  g_timeSeparator.store(GetUserLocaleChar(LOCALE_STIME, ':'));

  std::string suffix;
  try {
    suffix = SafeInstanceSuffix(GetEnvironmentVariableStr("TovmarLogInstance"));
  } catch (const Exception&) {
    // A value that changes while it is read names no instance.
  }
  if (!suffix.empty()) suffix = "_" + suffix;

  std::u16string program = GetModuleFileNameCheckedW(nullptr);
  const size_t nameAt = program.find_last_of(u'\\') + 1;
  // Only the file name takes the form the disk stores: one listing, not one per folder.
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(W(program), &found);
  if (find != INVALID_HANDLE_VALUE) {
    ::FindClose(find);
    program = program.substr(0, nameAt) + reinterpret_cast<const char16_t*>(found.cFileName);
  }
  const std::u16string folder = program.substr(0, nameAt) + u"Logs";
  std::u16string base = program.substr(nameAt);
  if (size_t dot = base.find_last_of(u'.'); dot != std::u16string::npos) base.resize(dot);
  auto state = std::make_unique<TLogState>();
  state->widePath = folder + u"\\" + base + AnsiToWide(suffix) + u".log";
  state->path = WideToAnsi(state->widePath);
  ::CreateDirectoryW(W(folder), nullptr);

  try {
    g_levelOn.store(ReadLogLevel() > 0);
  } catch (const Exception& e) {
    state->registryError = e.Message();
  } catch (const std::exception& e) {
    state->registryError = ExceptionText(e);
  }

  g_state.store(state.release());
  g_enabled.store(true);
  SetWarningHook(WarningHook);
  SetThreadLogHooks(HeaderHook, WriteHook, LogWarning);
  if (g_levelOn.load()) LogWrite(StartBlock(), 0);
  g_trimEnabled.store(true);
}

void LogsFinalize() {
  if (g_levelOn.load()) LogWrite(StopLine(), 0);
  CloseLog(true);
  if (GetWarningHook() == WarningHook) SetWarningHook(nullptr);
  SetThreadLogHooks(nullptr, nullptr, nullptr);
  if (TThreadNames* list = g_threadNames.load()) {
    std::lock_guard lock(list->lock);
    list->names.clear();
  }
  if (TLogState* s = g_state.load()) {
    std::lock_guard lock(s->lock);
    s->registryError.clear();
  }
}
