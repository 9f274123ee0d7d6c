#include "TextUtils.h"

#include "Paths.h"
#include "SysUtils.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameBytes(const char* a, const char* b, size_t count, bool caseSensitive) {
  return caseSensitive ? std::string_view(a, count) == std::string_view(b, count) : SameTextBuf(a, b, count);
}

// 0-based position of sub in s at or after start; npos when absent or sub is empty.
size_t Find(std::string_view sub, std::string_view s, size_t start, bool caseSensitive) {
  if (sub.empty() || start > s.size() || sub.size() > s.size() - start) return std::string_view::npos;
  if (caseSensitive) return s.find(sub, start);
  const size_t last = s.size() - sub.size();
  for (size_t i = start; i <= last; ++i)
    if (SameTextBuf(s.data() + i, sub.data(), sub.size())) return i;
  return std::string_view::npos;
}

int Pos(std::string_view sub, std::string_view s, int from, bool caseSensitive) {
  const size_t start = from > 1 ? static_cast<size_t>(from) - 1 : 0;
  const size_t i = Find(sub, s, start, caseSensitive);
  return i == std::string_view::npos ? 0 : static_cast<int>(i) + 1;
}

// More searches than this are taken for a runaway replacement.
constexpr int kMaxReplaceSearches = 9999;

thread_local int t_inLogWrite = 0;
thread_local int t_inExceptionReport = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Search

int PosText(std::string_view sub, std::string_view s, int from) { return Pos(sub, s, from, false); }

int PosStr(std::string_view sub, std::string_view s, int from) { return Pos(sub, s, from, true); }

int IndexOfCharText(char c, const char* p, int count) {
  const char lower = LowerAscii(c);
  for (int i = 0; i < count; ++i)
    if (LowerAscii(p[i]) == lower) return i;
  return -1;
}

bool SubstringAt(std::string_view s, int pos, std::string_view sub, bool caseSensitive) {
  if (pos < 1) return false;
  const size_t start = static_cast<size_t>(pos) - 1;
  if (start > s.size() || sub.size() > s.size() - start) return false;
  return SameBytes(s.data() + start, sub.data(), sub.size(), caseSensitive);
}

// ---------------------------------------------------------------------------
// Replace

bool ReplaceSuffix(std::string& s, std::string_view suffix, std::string_view replacement, bool caseSensitive) {
  if (suffix.size() > s.size()) return false;
  const size_t start = s.size() - suffix.size();
  if (!SameBytes(s.data() + start, suffix.data(), suffix.size(), caseSensitive)) return false;
  s.replace(start, suffix.size(), replacement);
  return true;
}

int ReplaceAll(std::string_view s, std::string_view find, std::string_view replace, std::string& result,
               bool caseSensitive) {
  std::string out;
  int replaced = 0;
  size_t done = 0;  // s before this offset is in out
  if (!find.empty()) {
    for (int searches = 1;; ++searches) {
      if (searches > kMaxReplaceSearches) {
        out.append(s.substr(done));
        result = std::move(out);
        RaiseAssertion("Objects", __LINE__);
      }
      const size_t at = Find(find, s, done, caseSensitive);
      if (at == std::string_view::npos) break;
      out.append(s.substr(done, at - done)).append(replace);
      done = at + find.size();
      ++replaced;
    }
  }
  out.append(s.substr(done));
  result = std::move(out);
  return replaced;
}

int ReplaceAllInPlace(std::string& s, std::string_view find, std::string_view replace, bool caseSensitive) {
  if (find.empty()) return 0;
  std::string result;
  try {
    const int replaced = ReplaceAll(s, find, replace, result, caseSensitive);
    s = std::move(result);
    return replaced;
  } catch (const EAssertionFailed&) {
    s = std::move(result);
    throw;
  }
}

std::string ReplaceCharsInSet(std::string_view s, std::string_view set, char c) {
  std::string out(s);
  for (char& ch : out)
    if (set.find(ch) != std::string_view::npos) ch = c;
  return out;
}

void LowerCaseAsciiInPlace(std::string& s) {
  for (char& c : s) c = LowerAscii(c);
}

int CommonPrefixLength(std::string_view a, std::string_view b, bool caseSensitive) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  if (caseSensitive)
    while (i < n && a[i] == b[i]) ++i;
  else
    while (i < n && LowerAscii(a[i]) == LowerAscii(b[i])) ++i;
  return static_cast<int>(i);
}

// ---------------------------------------------------------------------------
// Hexadecimal text and numbers

std::string HexDigits(uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (digits <= 0) return std::string();
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1, shift = 0; i >= 0 && shift < 64; --i, shift += 4) out[i] = kDigits[(value >> shift) & 0xF];
  return out;
}

std::string Hex8(uint32_t value) { return HexDigits(value, 8); }

std::string HexWith0x(uint32_t value) { return "0x" + Hex8(value); }

std::string HandleToText(const void* handle) {
  return HexWith0x(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
}

bool TryParseInteger(std::string_view s, int32_t& value) { return TryStrToInt(s, value); }

// ---------------------------------------------------------------------------
// Per-thread counters

void EnterLogWrite() { ++t_inLogWrite; }

void LeaveLogWrite() {
  CM_ASSERT(t_inLogWrite > 0);
  --t_inLogWrite;
}

bool InLogWrite() { return t_inLogWrite > 0; }

void EnterExceptionReport() { ++t_inExceptionReport; }

void LeaveExceptionReport() {
  CM_ASSERT(t_inExceptionReport > 0);
  --t_inExceptionReport;
}

bool InExceptionReport() { return t_inExceptionReport > 0; }
