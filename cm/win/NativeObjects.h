// Named kernel objects through the native API: object attributes and names,
// native status codes and their names, memory tests, and the machine-wide
// session block that every process of the product maps at start-up.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "SysUtils.h"

constexpr uint32_t kStatusSuccess = 0x00000000;
constexpr uint32_t kStatusObjectNameExists = 0x40000000;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusNotClientSession = 0xC0000217;

// ---------------------------------------------------------------------------
// Status codes

struct TNtStatusName {
  uint32_t Code;
  const char* Name;
};
// The names of the system's status header, in its order (made at build time).
const TNtStatusName* NtStatusNames(size_t& count);

// The first name of the code; else prefix + "0x" + 8 upper-case digits.
std::string NtStatusText(uint32_t status, std::string_view prefix);
// text + ": " + the status name + " (0x" + 8 digits + ")".
std::string NtStatusMessage(uint32_t status, std::string_view text);
// Nothing for 0; else Exception with NtStatusMessage(status, format) formatted with args.
void CheckNtStatus(uint32_t status, std::string_view format, TVarRecs args);

// ---------------------------------------------------------------------------
// Object attributes and names

constexpr size_t kObjectNameChars = 524;

// The system's record, the name's counted string and the name itself: no
// further allocation.
struct TNtObjectAttributes {
  OBJECT_ATTRIBUTES Attributes;
  UNICODE_STRING Name;
  wchar_t NameBuffer[kObjectNameChars];
};

constexpr ULONG kObjInherit = 0x00000002;
constexpr ULONG kObjCaseInsensitive = 0x00000040;
constexpr ULONG kObjOpenIf = 0x00000080;

// Case-insensitive, no root, the descriptor of securityAttributes (and
// inheritance when they ask for it); name (system code page) may be null.
void InitObjectAttributes(TNtObjectAttributes& attributes, const char* name, const SECURITY_ATTRIBUTES* securityAttributes);
// s converted into the buffer; Exception "Failed to convert ansi string to
// unicode buffer: %s" with the status name when it does not fit.
void AnsiToUnicodeString(std::string_view s, wchar_t* buffer, size_t bufferBytes, UNICODE_STRING& unicodeString);
// The string's code units; empty for null.
std::u16string UnicodeStringToWide(const UNICODE_STRING* unicodeString);
// The native status; the object's name in the system code page on success.
uint32_t QueryObjectName(HANDLE handle, std::string& name);
// Exception "Failed to query object name: 0x0%x" with the status name.
std::string GetObjectName(HANDLE handle);
// When not 0: set to 0, then closed.
void CloseNtHandle(HANDLE& handle);

// True when a page of the range is not committed, not accessible or a guard
// page (or the system cannot tell).
bool IsBadMemory(const void* address, size_t size);

// ---------------------------------------------------------------------------
// The session block

constexpr size_t kSessionDataSize = 72;
constexpr uint32_t kSessionThreadId = 0x0BADF00D;

// "Tovmar_SessionThread_" + 8 upper-case digits, as a global name.
std::string SessionThreadName(uint32_t id);
// "\BaseNamedObjects\" + the global name of "Tovmar_SessionData_0".
std::string SessionDataObjectName();
// The block's object name (tests take one of their own); empty restores the product's.
void SetSessionDataObjectName(const std::string& name);
// Tests only: maps the machine-wide block's view in place of MapViewOfFileChecked (null restores
// it); answers the old one. A failure leaves its status as the thread's last native status.
using TSessionViewMapper = void* (*)(HANDLE section, DWORD access, uint64_t offset, size_t size, bool raiseOnError);
TSessionViewMapper SetSessionViewMapper(TSessionViewMapper mapper);

// Maps the block, once per process; the view's address. A program may ask for
// privateFallback: whenever the named block cannot be created, opened, checked
// for its size or mapped writable (no right to make machine-wide objects, an
// object of another type or a dangling link under the name, a section too
// small), it then maps a block of its own instead of failing.
void* OpenSessionData(bool privateFallback = false);
// The mapped view; null before OpenSessionData.
void* SessionData();
// False while no block is mapped or when the private fallback stands in.
bool SessionDataShared();
// The creation's status: 0 made here, 0x40000000 found; 0xFFFFFFFF before.
uint32_t SessionDataStatus();
// The warning that a private block stands in, naming the status that refused
// the machine-wide one; nothing when none does. The session step runs before
// the log, so it is written later.
void LogSessionFallback() noexcept;
// Prepared by the start-up step.
const TNtObjectAttributes& SessionThreadObjectAttributes();
bool SessionReady();

// The start-up step: the product's programs end with 0xC0000217 when the block
// cannot be had; install passes privateFallback (above).
void SessionInitialize(bool privateFallback = false);
inline void SessionInitializeWithPrivateFallback() { SessionInitialize(true); }
void SessionFinalize();
