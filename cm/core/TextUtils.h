// Text helpers of the library's Windows layer that need no system call:
// search and replace, hexadecimal text, and the per-thread re-entrance
// counters of the log and the exception watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Search

// 1-based position of sub in s at or after from (a from below 1 counts as 1);
// 0 when absent or when sub is empty. PosText ignores the case of ASCII
// letters, PosStr compares exactly.
int PosText(std::string_view sub, std::string_view s, int from = 1);
int PosStr(std::string_view sub, std::string_view s, int from = 1);
// 0-based position of c in the count bytes at p, ASCII case ignored; -1 when absent.
int IndexOfCharText(char c, const char* p, int count);
// sub stands in s at the 1-based position pos (false when it would not fit).
bool SubstringAt(std::string_view s, int pos, std::string_view sub, bool caseSensitive);

// ---------------------------------------------------------------------------
// Replace

// When s ends with suffix, that suffix becomes replacement; true when it did.
bool ReplaceSuffix(std::string& s, std::string_view suffix, std::string_view replacement, bool caseSensitive);
// Replaces every occurrence of find, searched from the left and continuing after the
// inserted text (ASCII letters without case unless caseSensitive); answers the number of
// replacements. An empty find replaces nothing. The search runs at most 9,999 times: the
// 10,000th raises EAssertionFailed of the source "Objects", with the replacements made so
// far in result (or s).
int ReplaceAll(std::string_view s, std::string_view find, std::string_view replace, std::string& result,
               bool caseSensitive);
int ReplaceAllInPlace(std::string& s, std::string_view find, std::string_view replace, bool caseSensitive);
// A copy of s with every character that is in set replaced by c.
std::string ReplaceCharsInSet(std::string_view s, std::string_view set, char c);
void LowerCaseAsciiInPlace(std::string& s);
// The number of leading characters a and b share (ASCII case ignored unless caseSensitive).
int CommonPrefixLength(std::string_view a, std::string_view b, bool caseSensitive);

// ---------------------------------------------------------------------------
// Hexadecimal text and numbers

// The lowest `digits` nibbles of value as upper-case hexadecimal digits
// (nibbles above 64 bits are 0; no digits for digits <= 0).
std::string HexDigits(uint64_t value, int digits);
std::string Hex8(uint32_t value);
// "0x" and 8 digits.
std::string HexWith0x(uint32_t value);
// "0x" and the handle's 8 significant digits (handle values are 32-bit on every system).
std::string HandleToText(const void* handle);
// The run time's integer conversion; true when all of s was used.
bool TryParseInteger(std::string_view s, int32_t& value);

// ---------------------------------------------------------------------------
// Per-thread re-entrance counters, 0 in a new thread

// Raised while the thread writes a log line.
void EnterLogWrite();
void LeaveLogWrite();
bool InLogWrite();
// Raised while the thread reports an exception.
void EnterExceptionReport();
void LeaveExceptionReport();
bool InExceptionReport();

// The counter raised for the scope's lifetime.
template <void (*Enter)(), void (*Leave)()>
class TThreadCounterScope {
 public:
  TThreadCounterScope() { Enter(); }
  ~TThreadCounterScope() { Leave(); }
  TThreadCounterScope(const TThreadCounterScope&) = delete;
  TThreadCounterScope& operator=(const TThreadCounterScope&) = delete;
};
using TLogWriteScope = TThreadCounterScope<EnterLogWrite, LeaveLogWrite>;
using TExceptionReportScope = TThreadCounterScope<EnterExceptionReport, LeaveExceptionReport>;
