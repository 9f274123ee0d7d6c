/*
 * Helpers for error messages, comparisons, ASCII text, Windows-style path strings and command-line
 * tokens. Paths treat backslash, slash and colon as separators and use backslash in what they
 * build. The functions share no state: CombinePath joins two paths, then runs NormalizePath, then
 * finds the name's position with LastDelimiterPos. ReraiseWithContext must run inside a catch
 * handler, where it rethrows the current exception with extra text in front.
 */
#include "Paths.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "Platform.h"

namespace {

// The colon counts, so a drive prefix such as "C:" ends the path part.
constexpr std::string_view kSeparators = "\\/:";
// Searching for a dot and the separators together means a dot counts only when it comes after the
// last separator.
constexpr std::string_view kDotOrSeparators = ".\\/:";

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// Only A to Z are folded; every other byte is compared unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The 32-bit words of a GUID as it lies in memory (Windows byte order).
void GuidWords(const TGUID& g, int32_t (&w)[4]) {
  auto le = [](const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  // D2 fills the low half and D3 the high half, as they lie in memory; D4's two halves are read
  // little-endian.
  w[0] = static_cast<int32_t>(g.D1);
  w[1] = static_cast<int32_t>(static_cast<uint32_t>(g.D2) | static_cast<uint32_t>(g.D3) << 16);
  w[2] = le(g.D4);
  w[3] = le(g.D4 + 4);
}

// End of s without its trailing blanks.
size_t EndWithoutBlanks(std::string_view s) {
  // Only spaces are trimmed, not tabs or line breaks.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  return end;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string TrimmedSystemErrorText(uint32_t code) {
  std::string text = platform::SystemErrorText(code);
  // Drops trailing control characters, spaces and dots, so "Done.\r\n" becomes "Done".
  size_t end = text.size();
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) <= ' ' || text[end - 1] == '.')) --end;
  text.resize(end);
  return text;
}

std::string Win32ErrorText(std::string_view text, uint32_t code) {
  // The code prints as signed, so codes from 0x80000000 upward show as negative numbers.
  return std::string(text) + ": " + TrimmedSystemErrorText(code) + " (" + IntToStr(static_cast<int32_t>(code)) +
         ")";
}

std::string FormatWin32ErrorText(std::string_view format, TVarRecs args, uint32_t code) {
  return Win32ErrorText(Format(format, args), code);
}

void RaiseWin32Error(std::string_view format, TVarRecs args, uint32_t code) {
  throw EWin32Error(FormatWin32ErrorText(format, args, code), code);
}

void RaiseWin32ErrorCode(std::string_view text, uint32_t code) {
  throw EWin32Error(Win32ErrorText(text, code), code);
}

void ReraiseWithContext(std::string_view text) {
  // With no exception in flight, a plain Exception holding only the text is thrown.
  std::exception_ptr current = std::current_exception();
  std::string context(text);
  if (!current) throw Exception(context);
  try {
    // Handlers are tried in order, so EAbort and EWin32Error keep their class, and the Win32 error
    // keeps its ErrorCode. The new message is the context, CRLF, then the old message.
    std::rethrow_exception(current);
  } catch (const EAbort& e) {
    throw EAbort(context + "\r\n" + e.Message());
  } catch (const EWin32Error& e) {
    throw EWin32Error(context + "\r\n" + e.Message(), e.ErrorCode);
  } catch (const Exception& e) {
    throw Exception(context + "\r\n" + e.Message());
  } catch (const std::exception& e) {
    throw Exception(context + "\r\n" + ExceptionText(e));
  } catch (...) {
    throw Exception(context);  // a foreign object carries no message
  }
}

void ReraiseWithContextFmt(std::string_view format, TVarRecs args) {
  ReraiseWithContext(Format(format, args));
}

// ---------------------------------------------------------------------------
// GUIDs and comparisons

bool SameGUID(const TGUID& a, const TGUID& b) { return std::memcmp(&a, &b, sizeof(TGUID)) == 0; }

int CompareGUIDs(const TGUID& a, const TGUID& b) {
  int32_t wa[4], wb[4];
  GuidWords(a, wa);
  GuidWords(b, wb);
  // Words compare as signed 32-bit values, so a D1 of 0x80000000 sorts before 0x00000001.
  for (int i = 0; i < 4; ++i)
    if (wa[i] != wb[i]) return wa[i] < wb[i] ? -1 : 1;
  return 0;
}

int CompareIntegers(int32_t a, int32_t b) { return Sign(a, b); }
int CompareCardinals(uint32_t a, uint32_t b) { return Sign(a, b); }
int CompareInt64s(int64_t a, int64_t b) { return Sign(a, b); }

int CompareIntegerPairs(int32_t a1, int32_t a2, int32_t b1, int32_t b2) {
  // The first pair decides; the second only breaks ties.
  int r = Sign(a1, b1);
  return r != 0 ? r : Sign(a2, b2);
}

int CompareCardinalPairs(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2) {
  int r = Sign(a1, b1);
  return r != 0 ? r : Sign(a2, b2);
}

bool SameCardinalPairs(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2) { return a1 == b1 && a2 == b2; }

// ---------------------------------------------------------------------------
// Text

bool SameTextBuf(const char* p1, const char* p2, size_t count) {
  // The same pointer or a zero count returns true without reading any memory.
  if (count == 0 || p1 == p2) return true;
  for (size_t i = 0; i < count; ++i)
    if (p1[i] != p2[i] && AsciiLower(p1[i]) != AsciiLower(p2[i])) return false;
  return true;
}

bool SameTextAscii(std::string_view s1, std::string_view s2) {
  if (s1.size() != s2.size()) return false;
  return SameTextBuf(s1.data(), s2.data(), s1.size());
}

bool ContainsAnyChar(std::string_view s, std::string_view set) {
  return !set.empty() && s.find_first_of(set) != std::string_view::npos;
}

namespace {

std::string Enclosed(std::string_view s, char quote) {
  std::string r;
  r.reserve(s.size() + 2);
  r += quote;
  r += s;
  r += quote;
  return r;
}

}  // namespace

std::string EncloseInQuotes(std::string_view s) { return Enclosed(s, '"'); }

std::string EncloseInSingleQuotes(std::string_view s) { return Enclosed(s, '\''); }

// ---------------------------------------------------------------------------
// Paths

std::string AddTrailingBackslash(std::string_view s) {
  std::string r(s);
  // An empty string stays empty. Only a backslash is checked, so "a/" becomes "a/\".
  if (!r.empty() && r.back() != '\\') r.push_back('\\');
  return r;
}

std::string RemoveTrailingBackslash(std::string_view s) {
  // At most one backslash is removed.
  if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
}

std::string ExtractPathPart(std::string_view s) {
  // Trailing blanks are skipped only for the search. "C:\d\f.txt" gives "C:\d\", "C:f" gives "C:",
  // and a string with no separator gives an empty result.
  size_t sep = s.substr(0, EndWithoutBlanks(s)).find_last_of(kSeparators);
  return sep == std::string_view::npos ? std::string() : std::string(s.substr(0, sep + 1));
}

std::string ExtractFileNamePart(std::string_view s) {
  size_t end = EndWithoutBlanks(s);
  size_t sep = s.substr(0, end).find_last_of(kSeparators);
  // Unlike ExtractPathPart, the returned name also loses its trailing blanks.
  size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
  return std::string(s.substr(begin, end - begin));
}

std::string ReplaceExtension(std::string_view s, std::string_view ext) {
  // For "d.v\f" no dot follows the last separator, so ext is appended rather than replacing
  // anything.
  size_t p = s.find_last_of(kDotOrSeparators);
  if (p != std::string_view::npos && s[p] == '.') s = s.substr(0, p);
  return std::string(s) + std::string(ext);
}

std::string ExtractFileBaseName(std::string_view s) {
  std::string name = ExtractFileNamePart(s);
  // A name such as ".cfg" yields an empty base name.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string ExtractExtension(std::string_view s) {
  size_t p = s.find_last_of(kDotOrSeparators);
  return (p != std::string_view::npos && s[p] == '.') ? std::string(s.substr(p)) : std::string();
}

int LastDelimiterPos(std::string_view s, std::string_view set) {
  size_t p = s.find_last_of(set);
  // The position is 1-based; 0 means no character of set occurs.
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

bool IsRootedPath(std::string_view s) {
  return !s.empty() && ((s.size() >= 2 && s[1] == ':') || IsSlash(s[0]));
}

// One scan from the right: each position sees the string as it stands, the
// characters to its right already rewritten.
void NormalizePath(std::string& s) {
  size_t pending = 0;     // ".." segments still looking for a name to cancel
  size_t behindDots = 0;  // index just behind the rightmost of them
  auto at = [&s](size_t i) { return i < s.size() ? s[i] : '\0'; };

  // Trace of "C:\a\b\..\c": the backslash before ".." sets pending to 1 and behindDots to 9. The
  // backslash before "b" then erases "\b\..", which leaves "C:\a\c".
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '/') s[i] = '\\';
    char c = s[i], next = at(i + 1), after = at(i + 2);
    if (c == '\\') {
      if (next == '.' && after == '.') {
        // Only the rightmost ".." of a run sets behindDots, so the later erase covers the whole
        // run together with the names it cancels.
        if (pending == 0) behindDots = i + 3;
        ++pending;
        continue;
      }
      if (next == '.' && after == '\\') {
        // "\.\" shrinks to "\" only when no ".." is waiting; otherwise the erase after it would
        // use shifted indices.
        if (pending == 0) s.erase(i, 2);
        continue;
      }
      // A trailing "\." is cut off, so "a\." becomes "a".
      if (next == '.' && i + 2 >= s.size()) {
        s.resize(i);
        continue;
      }
      if (next == '\\') {
        // The pair at index 0 is kept, which preserves a leading "\\" network prefix.
        if (i > 0 && pending == 0) s.erase(i, 1);
        continue;
      }
      // An ordinary segment begins here.
      if (pending > 0 && behindDots > 0 && --pending == 0) s.erase(i, behindDots - i);
    } else if (c != '.' && next == '.' && after == '\\') {
      // A name ending in a single dot loses that dot: "a.\b" becomes "a\b".
      if (pending == 0) s.erase(i + 1, 1);
    }
  }
  // ".." segments that would climb above the drive's root go away.
  if (pending > 0 && s.size() > 2 && s[1] == ':' && behindDots > 2)
    s.erase(2, std::min(behindDots, s.size()) - 2);
  while (s.size() >= 3 && s[1] == ':' && s[2] == ':') s.erase(2, 1);
}

std::string CombinePath(std::string_view base, std::string_view relative, int* namePos) {
  std::string_view r = relative;
  // Only one pair of enclosing quotes is removed.
  if (r.size() >= 2 && r.front() == '"' && r.back() == '"') r = r.substr(1, r.size() - 2);
  // An empty relative path returns base with a trailing backslash; an empty base stays empty.
  if (r.empty()) return AddTrailingBackslash(base);

  std::string result;
  if (IsRootedPath(r)) {
    // Rooted on the current drive (not a network path): base's drive goes in front.
    if (IsSlash(r[0]) && (r.size() == 1 || r[1] != r[0]))
      result = std::string(base.substr(0, 2)) + std::string(r);
    else
      result = std::string(r);
  } else {
    // Only a relative path that is not rooted needs a base.
    if (base.empty())
      throw Exception(Format("Base path cannot be an empty string (relative path is \"%s\")", {relative}));
    result = std::string(base);
    if (!IsSlash(result.back())) result.push_back('\\');
    result += r;
  }
  NormalizePath(result);
  // namePos is 1-based: for "C:\a\c" the last backslash sits at position 4, so namePos is 5, the
  // 'c'.
  if (namePos) *namePos = LastDelimiterPos(result, "\\") + 1;
  return result;
}

// ---------------------------------------------------------------------------
// Command lines

void ParseFirstParam(std::string_view s, int& endPos, std::string& param) {
  // For "\"a b\" c" the param is "a b" and endPos is 5, just past the closing quote.
  if (!s.empty() && s[0] == '"') {
    size_t close = s.find('"', 1);
    if (close == std::string_view::npos) throw Exception("Closing quotation mark not found.");
    param = std::string(s.substr(1, close - 1));
    endPos = static_cast<int>(close) + 1;
    return;
  }
  // An unquoted param runs to the first space. A leading space gives an empty param with endPos 0.
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos) blank = s.size();
  param = std::string(s.substr(0, blank));
  endPos = static_cast<int>(blank);
}

void ExtractFirstParam(std::string& cmdLine, bool trimRest, std::string& param) {
  int endPos = 0;
  std::string token;
  ParseFirstParam(cmdLine, endPos, token);
  // If parsing throws, neither cmdLine nor param has been changed yet.
  cmdLine.erase(0, static_cast<size_t>(endPos));
  if (trimRest) cmdLine = Trim(cmdLine);
  param = std::move(token);
}
