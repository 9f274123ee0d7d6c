#include "NativeObjects.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "Log.h"
#include "Objects.h"
#include "Paths.h"
#include "StreamUtils.h"
#include "Strings.h"
#include "Sync.h"
#include "TextUtils.h"

namespace {

const TNtStatusName kNtStatusNames[] = {
#include "NtStatusTable.inc"
};

// ntdll is in every process from its start: looked up there, never imported.
struct TNtApi {
  using TNtCreateSection = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, LARGE_INTEGER*, ULONG, ULONG, HANDLE);
  using TNtClose = LONG(NTAPI*)(HANDLE);
  using TNtQueryObject = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  using TNtQueryVirtualMemory = LONG(NTAPI*)(HANDLE, const void*, ULONG, void*, SIZE_T, SIZE_T*);
  using TNtQuerySection = LONG(NTAPI*)(HANDLE, ULONG, void*, SIZE_T, SIZE_T*);
  using TRtlGetLastNtStatus = LONG(NTAPI*)();
  using TRtlAnsiStringToUnicodeString = LONG(NTAPI*)(UNICODE_STRING*, const ANSI_STRING*, BOOLEAN);

  TNtCreateSection NtCreateSection = nullptr;
  TNtClose NtClose = nullptr;
  TNtQueryObject NtQueryObject = nullptr;
  TNtQueryVirtualMemory NtQueryVirtualMemory = nullptr;
  TNtQuerySection NtQuerySection = nullptr;
  TRtlGetLastNtStatus RtlGetLastNtStatus = nullptr;
  TRtlAnsiStringToUnicodeString RtlAnsiStringToUnicodeString = nullptr;

  TNtApi() {
    HMODULE ntdll = GetModuleHandleChecked("ntdll.dll");
    Resolve(ntdll, "NtCreateSection", NtCreateSection);
    Resolve(ntdll, "NtClose", NtClose);
    Resolve(ntdll, "NtQueryObject", NtQueryObject);
    Resolve(ntdll, "NtQueryVirtualMemory", NtQueryVirtualMemory);
    Resolve(ntdll, "NtQuerySection", NtQuerySection);
    Resolve(ntdll, "RtlGetLastNtStatus", RtlGetLastNtStatus);
    Resolve(ntdll, "RtlAnsiStringToUnicodeString", RtlAnsiStringToUnicodeString);
  }

  template <class T>
  static void Resolve(HMODULE module, const char* name, T& routine) {
    routine = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddressChecked(module, name)));
  }
};

const TNtApi& NtApi() {
  static const TNtApi api;
  return api;
}

// Only what the block is used with: the shared security grants every user these and no more.
constexpr ACCESS_MASK kSessionSectionAccess = SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ;
constexpr ULONG kObjectNameInformation = 1;
constexpr size_t kObjectNameBufferSize = 2056;
constexpr ULONG kMemoryBasicInformation = 0;
constexpr ULONG kSectionBasicInformation = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidViewSize = 0xC000001F;
constexpr uintptr_t kPageSize = 4096;

struct TSectionBasicInformation {
  void* BaseAddress;
  ULONG Attributes;
  LARGE_INTEGER Size;
};

std::atomic<void*> g_sessionData{nullptr};
std::atomic<bool> g_sessionShared{false};
std::atomic<bool> g_sessionReady{false};
std::atomic<uint32_t> g_sessionStatus{0xFFFFFFFF};
std::atomic<uint32_t> g_sessionRefusal{kStatusSuccess};
std::string g_sessionDataName;  // set by tests before start-up
TNtObjectAttributes g_sessionThreadAttributes{};
std::unique_ptr<TFastMutex> g_sessionLock;
TSessionViewMapper g_sessionViewMapper = MapViewOfFileChecked;  // set by tests before start-up

// Closes the section unless released.
class TNtHandle {
 public:
  TNtHandle() = default;
  ~TNtHandle() { CloseNtHandle(handle_); }
  TNtHandle(const TNtHandle&) = delete;
  TNtHandle& operator=(const TNtHandle&) = delete;
  HANDLE* Out() { return &handle_; }
  HANDLE Get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

// The section of the name (null: unnamed) with its status.
uint32_t CreateSessionSection(const std::string* name, TNtHandle& section) {
  TNtObjectAttributes attributes;
  try {
    InitObjectAttributes(attributes, name ? name->c_str() : nullptr, GetSharedSecurityAttributes());
    attributes.Attributes.Attributes = kObjOpenIf | kObjInherit;
    attributes.Attributes.SecurityDescriptor = GetSharedSecurityDescriptor();
  } catch (...) {
    ReraiseWithContext("Failed to initialize object attributes");
  }
  LARGE_INTEGER size;
  size.QuadPart = kSessionDataSize;
  return static_cast<uint32_t>(NtApi().NtCreateSection(section.Out(), kSessionSectionAccess, &attributes.Attributes,
                                                       &size, PAGE_READWRITE, SEC_COMMIT, nullptr));
}

bool SessionSectionOpened(uint32_t status) { return status == kStatusSuccess || status == kStatusObjectNameExists; }

// Why the opened section cannot hold a writable view of the whole block; 0 when it can. Windows
// refuses a view larger than its section, which a squatter may have made as small as it likes.
uint32_t SessionSectionRefusal(HANDLE section) {
  TSectionBasicInformation info{};
  uint32_t status = static_cast<uint32_t>(
      NtApi().NtQuerySection(section, kSectionBasicInformation, &info, sizeof(info), nullptr));
  if (status == kStatusSuccess && info.Size.QuadPart < static_cast<LONGLONG>(kSessionDataSize))
    status = kStatusInvalidViewSize;
  return status;
}

[[noreturn]] void RaiseSessionStatus(uint32_t status) {
  throw Exception("Failed to open/create session data: " + NtStatusText(status, "STATUS "));
}

void* MapSessionData(bool privateFallback) {
  TNtHandle section;
  const std::string name = SessionDataObjectName();
  uint32_t status = CreateSessionSection(&name, section);
  uint32_t refusal = kStatusSuccess;
  void* mapped = nullptr;
  if (SessionSectionOpened(status)) {
    // One made here has the block's size: only an existing one may be too small.
    if (status == kStatusObjectNameExists) refusal = SessionSectionRefusal(section.Get());
    if (refusal != kStatusSuccess && !privateFallback) RaiseSessionStatus(refusal);
    if (refusal == kStatusSuccess) {
      // Windows also refuses a writable view of a read-only section.
      mapped = g_sessionViewMapper(section.Get(), FILE_MAP_WRITE, 0, kSessionDataSize, !privateFallback);
      if (!mapped) refusal = NtApi().RtlGetLastNtStatus();
      if (!mapped && refusal == kStatusSuccess) refusal = kStatusUnsuccessful;
    }
  } else if (privateFallback) {
    // Whatever stands under the name (any user may put an object or a link there).
    refusal = status;
  }
  if (refusal != kStatusSuccess) {
    // Nothing reads the block yet: a block of the process's own keeps the program going.
    CloseNtHandle(*section.Out());
    status = CreateSessionSection(nullptr, section);
  }
  if (!SessionSectionOpened(status)) RaiseSessionStatus(status);
  TMappedView view(mapped ? mapped : MapViewOfFileChecked(section.Get(), FILE_MAP_WRITE, 0, kSessionDataSize));
  void* expected = nullptr;
  if (!g_sessionData.compare_exchange_strong(expected, view.Get())) return expected;  // the first one stays
  g_sessionShared.store(refusal == kStatusSuccess);
  g_sessionRefusal.store(refusal);
  g_sessionStatus.store(status);
  section.Release();  // open for the life of the process
  return view.Release();
}

[[noreturn]] void EndForSession(const std::string& message) {
  // The log's own step comes later: it starts here so that the entry is not lost.
  try {
    LogsInitialize();
  } catch (...) {
  }
  LogWrite("FATAL ERROR: Failed to initialize session: " + message, lfAlways | lfFlush);
  ::TerminateProcess(::GetCurrentProcess(), kStatusNotClientSession);
  ::ExitProcess(kStatusNotClientSession);
}

}  // namespace

// ---------------------------------------------------------------------------
// Status codes

const TNtStatusName* NtStatusNames(size_t& count) {
  count = std::size(kNtStatusNames);
  return kNtStatusNames;
}

std::string NtStatusText(uint32_t status, std::string_view prefix) {
  for (const TNtStatusName& entry : kNtStatusNames)
    if (entry.Code == status) return entry.Name;
  return std::string(prefix) + "0x" + HexDigits(status, 8);
}

std::string NtStatusMessage(uint32_t status, std::string_view text) {
  return std::string(text) + ": " + NtStatusText(status, "STATUS ") + " (0x" + HexDigits(status, 8) + ")";
}

void CheckNtStatus(uint32_t status, std::string_view format, TVarRecs args) {
  if (status == kStatusSuccess) return;
  throw Exception(Format(NtStatusMessage(status, format), args));
}

// ---------------------------------------------------------------------------
// Object attributes and names

void InitObjectAttributes(TNtObjectAttributes& a, const char* name, const SECURITY_ATTRIBUTES* securityAttributes) {
  a.Attributes = {};
  a.Attributes.Length = sizeof(OBJECT_ATTRIBUTES);
  a.Attributes.Attributes = kObjCaseInsensitive;
  if (securityAttributes) {
    a.Attributes.SecurityDescriptor = securityAttributes->lpSecurityDescriptor;
    if (securityAttributes->bInheritHandle) a.Attributes.Attributes |= kObjInherit;
  }
  a.Name = {};
  if (name) {
    AnsiToUnicodeString(name, a.NameBuffer, sizeof(a.NameBuffer), a.Name);
    a.Attributes.ObjectName = &a.Name;
  }
}

void AnsiToUnicodeString(std::string_view s, wchar_t* buffer, size_t bufferBytes, UNICODE_STRING& u) {
  u.Length = 0;
  u.MaximumLength = static_cast<USHORT>(std::min<size_t>(bufferBytes, 0xFFFE));
  u.Buffer = buffer;
  // A counted string holds at most 65535 bytes: a longer one cannot fit any buffer.
  uint32_t status = kStatusBufferOverflow;
  if (s.size() <= 0xFFFF) {
    ANSI_STRING a;
    a.Length = static_cast<USHORT>(s.size());
    a.MaximumLength = a.Length;
    a.Buffer = const_cast<char*>(s.data());
    status = static_cast<uint32_t>(NtApi().RtlAnsiStringToUnicodeString(&u, &a, FALSE));
  }
  CheckNtStatus(status, "Failed to convert ansi string to unicode buffer: %s", {std::string(s)});
}

std::u16string UnicodeStringToWide(const UNICODE_STRING* u) {
  if (!u || !u->Buffer) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(u->Buffer), u->Length / sizeof(wchar_t));
}

uint32_t QueryObjectName(HANDLE handle, std::string& name) {
  alignas(8) uint8_t buffer[kObjectNameBufferSize];
  ULONG returned = 0;
  const uint32_t status = static_cast<uint32_t>(
      NtApi().NtQueryObject(handle, kObjectNameInformation, buffer, sizeof(buffer), &returned));
  if (status == kStatusSuccess) name = WideToAnsi(UnicodeStringToWide(reinterpret_cast<const UNICODE_STRING*>(buffer)));
  return status;
}

std::string GetObjectName(HANDLE handle) {
  std::string name;
  CheckNtStatus(QueryObjectName(handle, name), "Failed to query object name: 0x0%x",
                {reinterpret_cast<uintptr_t>(handle)});
  return name;
}

void CloseNtHandle(HANDLE& handle) {
  if (!handle) return;
  HANDLE h = std::exchange(handle, nullptr);
  NtApi().NtClose(h);
}

bool IsBadMemory(const void* address, size_t size) {
  if (size == 0) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(address);
  const uintptr_t last = first + (size - 1);
  if (last < first) return true;  // beyond the address space
  for (uintptr_t page = first & ~(kPageSize - 1);; page += kPageSize) {
    MEMORY_BASIC_INFORMATION info;
    SIZE_T returned = 0;
    const LONG status = NtApi().NtQueryVirtualMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(page),
                                                     kMemoryBasicInformation, &info, sizeof(info), &returned);
    if (status != 0 || info.State != MEM_COMMIT || info.Protect == 0 || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
      return true;
    if (page >= (last & ~(kPageSize - 1))) return false;
  }
}

// ---------------------------------------------------------------------------
// The session block

std::string SessionThreadName(uint32_t id) { return GlobalObjectName("Tovmar_SessionThread_" + HexDigits(id, 8)); }

std::string SessionDataObjectName() {
  return "\\BaseNamedObjects\\" + GlobalObjectName(g_sessionDataName.empty() ? "Tovmar_SessionData_0" : g_sessionDataName);
}

void SetSessionDataObjectName(const std::string& name) { g_sessionDataName = name; }

TSessionViewMapper SetSessionViewMapper(TSessionViewMapper mapper) {
  return std::exchange(g_sessionViewMapper, mapper ? mapper : MapViewOfFileChecked);
}

void* OpenSessionData(bool privateFallback) {
  if (void* data = g_sessionData.load()) return data;
  try {
    return MapSessionData(privateFallback);
  } catch (...) {
    ReraiseWithContext("Failed to open/create session data");
  }
}

void* SessionData() { return g_sessionData.load(); }

bool SessionDataShared() { return g_sessionData.load() && g_sessionShared.load(); }

uint32_t SessionDataStatus() { return g_sessionStatus.load(); }

void LogSessionFallback() noexcept {
  const uint32_t refusal = g_sessionRefusal.load();
  if (refusal == kStatusSuccess) return;
  try {
    LogWarning(NtStatusMessage(refusal, "The machine-wide session data cannot be used; a private block stands in"));
  } catch (...) {
  }
}

const TNtObjectAttributes& SessionThreadObjectAttributes() { return g_sessionThreadAttributes; }

bool SessionReady() { return g_sessionReady.load(); }

void SessionInitialize(bool privateFallback) {
  try {
    const std::string threadName = "\\BaseNamedObjects\\" + SessionThreadName(kSessionThreadId);
    InitObjectAttributes(g_sessionThreadAttributes, threadName.c_str(), nullptr);
    g_sessionThreadAttributes.Attributes.Attributes = kObjOpenIf;
    OpenSessionData(privateFallback);
    if (!g_sessionLock) g_sessionLock = std::make_unique<TFastMutex>();
    g_sessionReady.store(true);
  } catch (const std::exception& e) {
    EndForSession(ExceptionText(e));
  } catch (...) {
    EndForSession("");
  }
}

void SessionFinalize() { g_sessionReady.store(false); }
