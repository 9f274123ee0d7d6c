// The library's lowest layer without the Windows API: worded Windows errors,
// context added to a passing failure, GUID and number comparisons, path
// arithmetic and command-line tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Errors

// The caller's text (format applied to it alone), ": ", the system's text for
// the code (trailing blanks, control characters and full stops removed) and
// " (code)" with the code in signed decimal. The system's text is never
// formatted, so its inserts ("%1") come out as they are.
std::string FormatWin32ErrorText(std::string_view format, TVarRecs args, uint32_t code);
// The same with a plain text: nothing in it is taken as a format.
std::string Win32ErrorText(std::string_view text, uint32_t code);
// The system's text for a code, trimmed as in FormatWin32ErrorText.
std::string TrimmedSystemErrorText(uint32_t code);
[[noreturn]] void RaiseWin32Error(std::string_view format, TVarRecs args, uint32_t code);
// A plain text: nothing in it is taken as a format.
[[noreturn]] void RaiseWin32ErrorCode(std::string_view text, uint32_t code);

// Inside a failure handler: raises text, "\r\n" and the current failure's
// message (text alone without one). EAbort stays EAbort, EWin32Error stays
// EWin32Error with its code, anything else becomes a plain Exception.
[[noreturn]] void ReraiseWithContext(std::string_view text);
[[noreturn]] void ReraiseWithContextFmt(std::string_view format, TVarRecs args);

// The object's class name, or "(unavailable)" for null.
template <class T>
std::string ClassNameOrUnavailable(const T* obj) {
  return obj ? std::string(obj->ClassName()) : std::string("(unavailable)");
}

// Each owner is emptied before its object goes, in argument order.
template <class... T>
void FreeObjectAndNil(std::unique_ptr<T>&... owners) {
  (owners.reset(), ...);
}

// ---------------------------------------------------------------------------
// GUIDs and comparisons

// Windows GUID layout: a 32-bit and two 16-bit values, then eight bytes.
struct TGUID {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
};
static_assert(sizeof(TGUID) == 16);

// Equal as four 32-bit words.
bool SameGUID(const TGUID& a, const TGUID& b);
// -1, 0 or 1: the four 32-bit words (as the GUID lies in memory, little-endian)
// compared in order as signed integers.
int CompareGUIDs(const TGUID& a, const TGUID& b);

int CompareIntegers(int32_t a, int32_t b);
int CompareCardinals(uint32_t a, uint32_t b);
int CompareInt64s(int64_t a, int64_t b);
// The pair (a1, a2) against (b1, b2): first values first.
int CompareIntegerPairs(int32_t a1, int32_t a2, int32_t b1, int32_t b2);
int CompareCardinalPairs(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2);
bool SameCardinalPairs(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2);

// ---------------------------------------------------------------------------
// Text

// count bytes equal, ASCII letters without regard to case, all other bytes exactly.
bool SameTextBuf(const char* p1, const char* p2, size_t count);
bool SameTextAscii(std::string_view s1, std::string_view s2);
bool ContainsAnyChar(std::string_view s, std::string_view set);
// Nothing inside is escaped.
std::string EncloseInQuotes(std::string_view s);
std::string EncloseInSingleQuotes(std::string_view s);
// Null for an empty string, else its characters.
inline const char* PCharOrNil(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// ---------------------------------------------------------------------------
// Paths (bytes in the system code page). Separators are "\", "/" and ":".

// "\" appended unless s is empty or ends with "\" (a final "/" does not count).
std::string AddTrailingBackslash(std::string_view s);
// Without one final "\".
std::string RemoveTrailingBackslash(std::string_view s);
// Up to and including the last separator; empty when there is none.
std::string ExtractPathPart(std::string_view s);
// What follows the last separator, trailing blanks left off.
std::string ExtractFileNamePart(std::string_view s);
// Replaces the extension (from the last "." behind the last separator), or appends ext.
std::string ReplaceExtension(std::string_view s, std::string_view ext);
std::string ExtractFileBaseName(std::string_view s);
// From the last "." on, when it stands behind the last separator; else empty.
std::string ExtractExtension(std::string_view s);
// 1-based position of the last character of s that is in set; 0 when none.
int LastDelimiterPos(std::string_view s, std::string_view set);
// A second character ":" or a first "\" or "/".
bool IsRootedPath(std::string_view s);
// "/" to "\", "\.\" and a final "\." dropped, doubled separators collapsed
// (a leading "\\" stays), ".." segments applied where they have a name to
// cancel, ".." above a drive's root dropped.
void NormalizePath(std::string& s);
// relative on top of base, normalised; a rooted relative stays (one rooted on
// the current drive takes base's drive). namePos, when given, receives the
// 1-based position where the name part of the result begins. Exception
// "Base path cannot be an empty string (relative path is "%s")".
std::string CombinePath(std::string_view base, std::string_view relative, int* namePos = nullptr);

// ---------------------------------------------------------------------------
// Command lines

// The first token of s: a quoted one (without its quotes; endPos is the
// 1-based position of the closing quote, Exception "Closing quotation mark
// not found." without it) or up to the first blank (endPos its length).
void ParseFirstParam(std::string_view s, int& endPos, std::string& param);
// ParseFirstParam, then the token is cut off cmdLine; trimRest trims what is left.
void ExtractFirstParam(std::string& cmdLine, bool trimRest, std::string& param);
