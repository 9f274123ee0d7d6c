/*
 * Converts text between the system code page and UTF-16, and between UTF-8 and UTF-16. The
 * code-page conversions go straight to the platform layer. The checked conversion first tries the
 * whole string exactly; only on failure does it convert one character or surrogate pair at a time
 * to find the first one that fails, for the message. The UTF-8 decoder checks each sequence
 * against the well-formed byte ranges, and the encoder joins surrogate pairs before writing each
 * code point through AppendUtf8.
 */
#include "Strings.h"

#include "Platform.h"
#include "SysUtils.h"

namespace {
constexpr char16_t kReplacement = 0xFFFD;

// Picks one to four bytes by the size of cp; e.g. U+00E9 is below 0x800, so it becomes 0xC3 (0xC0
// | 0xE9 >> 6) and 0xA9 (0x80 | 0x29). Callers here pass nothing above U+10FFFF, so four bytes are
// enough.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

WideString AnsiToWide(std::string_view s) { return platform::AnsiToWide(s); }

std::string WideToAnsi(std::u16string_view s) { return platform::WideToAnsi(s); }

std::string WideToAnsiChecked(std::u16string_view s) {
  std::string out;
  if (platform::TryWideToAnsiExact(s, out)) return out;
  // The first character that has no equivalent of its own, for the message.
  uint32_t missing = 0;
  std::string one;
  for (size_t i = 0; i < s.size(); ++i) {
    // A high surrogate with a unit after it is tried together with that unit, so a pair converts
    // as one character.
    size_t n = (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size()) ? 2 : 1;
    if (!platform::TryWideToAnsiExact(s.substr(i, n), one)) {
      // A pair is rebuilt as its code point; e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600.
      missing = n == 2 ? 0x10000 + ((s[i] - 0xD800u) << 10) + (s[i + 1] - 0xDC00u) : s[i];
      break;
    }
    // Steps over the low half of a pair that converted.
    i += n - 1;
  }
  throw EConvertError(Format("Cannot convert \"%s\" to the code page: character U+%.4X has no equivalent",
                             {platform::WideToAnsi(s), missing}));
}

WideString Utf8ToWide(std::string_view s) {
  // A bad sequence becomes one U+FFFD per maximal invalid part (the Unicode recommendation).
  WideString out;
  // Each output unit comes from at least one input byte, and four-byte sequences give two units,
  // so the input size bounds the output.
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only begin overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3; cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;       // no overlong forms
      else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4; cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // A continuation byte, C0, C1 or a byte from F5 up cannot begin a sequence and becomes one
      // replacement of its own.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      // Reads 0 past the end, so a truncated sequence fails the range test below.
      unsigned char c = j < n ? static_cast<unsigned char>(s[j]) : 0;
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (j >= n || c < min || c > max) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // The break leaves j on the byte that did not fit, so it is read again as a possible start;
      // e.g. E2 82 41 gives U+FFFD and then 'A'.
      i = j;
      continue;
    }
    // Above the BMP the code point is split into a surrogate pair; e.g. U+1F600 less 0x10000 is
    // 0xF600, giving D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, kReplacement);  // a lone surrogate
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}
