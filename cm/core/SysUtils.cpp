/*
 * Number and text helpers in the manner of the class library's run time: float formatting, integer
 * and float parsing, Format, trimming and ASCII case handling. A float is first reduced by
 * FloatToDecimal to rounded digits and a decimal exponent. One of three writers (general,
 * exponent, fixed) then lays those digits out, and FloatToStrF picks the writer and adds the sign
 * or currency. Format runs a Formatter that walks the format string and takes arguments in order,
 * or from an index written before ':'. Separators and the currency string are fixed constants; no
 * locale setting is read.
 */
#include "SysUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

namespace {

constexpr char kDecimalSeparator = '.';
constexpr char kThousandSeparator = ',';
constexpr std::string_view kCurrencyString = "$";
// The run time carries 18 significant digits at most.
constexpr int kMaxFloatDigits = 18;

// Cuts after the last slash or backslash, so both path styles work; a path that ends in a
// separator gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// ---------------------------------------------------------------- float to decimal

// value = 0.d1d2d3... * 10^exponent, digits without trailing zeros; zero has no digits.
struct TFloatRec {
  bool negative = false;
  int exponent = 0;
  std::string digits;
  // For NaN and infinity digits and exponent are left empty and zero; negative still carries the
  // sign of an infinity.
  bool nan = false;
  bool inf = false;
};

// Rounds to at most `precision` significant digits and at most `decimals` digits after the point.
// The value is first held to 18 digits, then rounded half away from zero, as the run time does.
TFloatRec FloatToDecimal(double value, int precision, int decimals) {
  TFloatRec rec;
  if (std::isnan(value)) { rec.nan = true; return rec; }
  // The sign is read before the infinity test so that -INF keeps it; zero then clears it, so -0
  // prints as 0.
  rec.negative = std::signbit(value);
  if (std::isinf(value)) { rec.inf = true; return rec; }
  if (value == 0) { rec.negative = false; return rec; }

  char buf[64];
  // Seventeen digits after the point give the 18 significant digits kept; e.g. 123.456 prints as
  // 1.23456000000000003e+02.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific,
                           kMaxFloatDigits - 1);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));  // d.ddd...e[+-]xx
  size_t e = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  digits.append(text.substr(2, e - 2));
  int exp10 = 0;
  // from_chars accepts no leading '+', so it is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  // The scientific exponent counts from d.ddd and the record counts from 0.ddd, hence one more:
  // e+02 gives exponent 3.
  rec.exponent = exp10 + 1;

  int keep = precision;
  // decimals below 9999 also limits digits after the point: with exponent 3 and 2 decimals at most
  // 5 digits are kept, whatever the precision.
  if (decimals < 9999 && rec.exponent + decimals < keep) keep = rec.exponent + decimals;
  // A negative keep means the first digit lies beyond even the rounding position; e.g. 0.0004
  // (exponent -3) with 2 decimals gives keep -1 and the value becomes zero.
  if (keep < 0) {
    digits.clear();
  } else if (keep < static_cast<int>(digits.size())) {
    // Only the first dropped digit decides, and the magnitude is rounded, so halves go away from
    // zero for both signs. With keep 0, e.g. 0.006 to 2 decimals (exponent -2), the '6' rounds up
    // to digits "1" and exponent -1, which is 0.01.
    bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      int i = keep - 1;
      while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
      if (i >= 0) {
        ++digits[static_cast<size_t>(i)];
      } else {
        digits.insert(digits.begin(), '1');
        ++rec.exponent;
      }
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // A value rounded to nothing is a plain zero, so "-0" is never written.
  if (digits.empty()) {
    rec.negative = false;
    rec.exponent = 0;
  }
  rec.digits = std::move(digits);
  return rec;
}

// minDigits pads the exponent's magnitude with zeros and plusSign decides whether a positive one
// gets '+': exponent -5 with 3 gives "E-005".
void AppendExponent(std::string& out, int exponent, int minDigits, bool plusSign) {
  out.push_back('E');
  if (exponent < 0) out.push_back('-');
  else if (plusSign) out.push_back('+');
  std::string n = std::to_string(exponent < 0 ? -exponent : exponent);
  if (static_cast<int>(n.size()) < minDigits) out.append(static_cast<size_t>(minDigits) - n.size(), '0');
  out += n;
}

void FormatGeneral(std::string& out, const TFloatRec& rec, int precision, int digits) {
  if (rec.digits.empty()) { out.push_back('0'); return; }
  const std::string& d = rec.digits;
  // Scientific form when the exponent passes the precision or the value is below 0.0001; e.g. 1e15
  // with precision 15 has exponent 16 and prints "1E15", while 0.0001 (exponent -3) stays
  // "0.0001".
  if (rec.exponent > precision || rec.exponent < -3) {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back(kDecimalSeparator);
      out.append(d, 1);
    }
    // Exponent padding never exceeds 4 digits; FloatToStr passes 0, so no padding at all.
    AppendExponent(out, rec.exponent - 1, digits > 4 ? 4 : digits, false);
    return;
  }
  if (rec.exponent <= 0) {
    out.push_back('0');
    out.push_back(kDecimalSeparator);
    // For 0.00123 the exponent is -2, so "0." is followed by two zeros and then "123".
    out.append(static_cast<size_t>(-rec.exponent), '0');
    out += d;
    return;
  }
  size_t whole = static_cast<size_t>(rec.exponent);
  // The digits run out before the point: "12" with exponent 4 is written as 1200.
  if (d.size() <= whole) {
    out += d;
    out.append(whole - d.size(), '0');
  } else {
    out.append(d, 0, whole);
    out.push_back(kDecimalSeparator);
    out.append(d, whole);
  }
}

// The mantissa always has precision digits, padded with zeros, and the exponent always has a sign:
// 1234.5 with precision 3 and digits 3 gives "1.23E+003", zero gives "0.00E+000".
void FormatExponentForm(std::string& out, const TFloatRec& rec, int precision, int digits) {
  const std::string& d = rec.digits;
  out.push_back(d.empty() ? '0' : d[0]);
  if (precision > 1) {
    out.push_back(kDecimalSeparator);
    for (int i = 1; i < precision; ++i)
      out.push_back(static_cast<size_t>(i) < d.size() ? d[static_cast<size_t>(i)] : '0');
  }
  AppendExponent(out, d.empty() ? 0 : rec.exponent - 1, digits > 4 ? 4 : digits, true);
}

// The whole part is the first exponent digits, padded with zeros, or "0" below one; the decimals
// are the digits after that position, padded.
void FormatFixedForm(std::string& out, const TFloatRec& rec, int decimals, bool thousands) {
  const std::string& d = rec.digits;
  std::string whole;
  if (rec.exponent <= 0) {
    whole = "0";
  } else {
    for (int i = 0; i < rec.exponent; ++i)
      whole.push_back(static_cast<size_t>(i) < d.size() ? d[static_cast<size_t>(i)] : '0');
  }
  if (thousands) {
    for (size_t i = 0; i < whole.size(); ++i) {
      out.push_back(whole[i]);
      size_t left = whole.size() - i - 1;
      // A separator goes in wherever a multiple of three digits remains to the right: 1234567
      // gives 1,234,567.
      if (left > 0 && left % 3 == 0) out.push_back(kThousandSeparator);
    }
  } else {
    out += whole;
  }
  if (decimals > 0) {
    out.push_back(kDecimalSeparator);
    for (int i = 0; i < decimals; ++i) {
      // k is below zero for the leading zeros of a small value: 0.05 (exponent -1) with 2 decimals
      // reads k -1 as '0' and k 0 as '5', giving 0.05.
      int k = rec.exponent + i;
      out.push_back(k >= 0 && static_cast<size_t>(k) < d.size() ? d[static_cast<size_t>(k)] : '0');
    }
  }
}

int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---------------------------------------------------------------- integers

std::string Digits(uint64_t v, int base) {
  // 24 bytes hold the 20 decimal digits of the largest uint64; to_chars writes lowercase hex, so
  // letters are raised to uppercase.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (base == 16)
    for (char& c : s)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The run time's Val for integers: leading blanks, then a sign, then "$", "x" or "0x" for hex.
// Hex accepts the full width of the type (wrapping to negative); decimal is range checked.
template <typename T>
bool ValInt(std::string_view text, T& value) {
  using U = std::make_unsigned_t<T>;
  constexpr int kBits = std::numeric_limits<U>::digits;
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  if (i == n) return false;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // The hex prefix comes after the sign, so "-$FF" gives -255.
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A sign or prefix with nothing after it is refused.
  if (i == n) return false;
  U acc = 0;
  if (hex) {
    for (; i < n; ++i) {
      char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else return false;
      // A digit is refused once the top four bits are in use, so hex fills exactly the type's
      // width: FFFFFFFF fits int32 and wraps to -1, while 100000000 fails.
      if (acc >> (kBits - 4)) return false;
      acc = static_cast<U>((acc << 4) | d);
    }
    // Negation in unsigned arithmetic, so a negative hex value wraps instead of overflowing.
    value = static_cast<T>(negative ? static_cast<U>(0U - acc) : acc);
    return true;
  }
  // A negative number may reach one past the maximum: -2147483648 fits int32, 2147483648 does not.
  const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1U)
                           : static_cast<U>(std::numeric_limits<T>::max());
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    U d = static_cast<U>(c - '0');
    // acc * 10 + d stays within limit exactly when acc <= (limit - d) / 10 in integer division, so
    // the test comes before the multiply and nothing overflows.
    if (acc > (limit - d) / 10) return false;
    acc = static_cast<U>(acc * 10 + d);
  }
  value = static_cast<T>(negative ? static_cast<U>(0U - acc) : acc);
  return true;
}

[[noreturn]] void RaiseInvalidInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// ---------------------------------------------------------------- Format

class Formatter {
 public:
  // Holds only a view of the format and the arguments; both must outlive Run.
  Formatter(std::string_view format, std::span<const TVarRec> args)
      : format_(format), args_(args.data()), count_(args.size()) {}

  // Literal text between percent signs is copied, "%%" gives one '%', and every other '%' starts a
  // specifier that Spec reads and writes, returning the index after it.
  std::string Run() {
    std::string out;
    out.reserve(format_.size() + 16);
    size_t i = 0, n = format_.size();
    while (i < n) {
      size_t pct = format_.find('%', i);
      if (pct == std::string_view::npos) {
        out.append(format_, i);
        break;
      }
      out.append(format_, i, pct - i);
      i = pct + 1;
      if (i < n && format_[i] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      i = Spec(out, i);
    }
    return out;
  }

 private:
  [[noreturn]] void Invalid() const {
    throw EConvertError("Format '" + std::string(format_) + "' invalid or incompatible with argument");
  }

  // Arguments are taken from next_, which an index specifier may move anywhere; reading past the
  // last one raises.
  const TVarRec& NextArg() {
    if (next_ >= count_)
      throw EConvertError("No argument for format '" + std::string(format_) + "'");
    return args_[next_++];
  }

  // A decimal number or "*" (an integer argument); nothing when neither is there.
  std::optional<int64_t> Number(size_t& i) {
    size_t n = format_.size();
    // A '*' takes the next argument as the number; it must be an integer within int32.
    if (i < n && format_[i] == '*') {
      ++i;
      const TVarRec& a = NextArg();
      int64_t v;
      switch (a.kind) {
        case TVarRec::Integer: v = a.i; break;
        case TVarRec::Cardinal: v = a.u; break;
        case TVarRec::Int64: v = a.i64; break;
        case TVarRec::UInt64:
          if (a.u64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Invalid();
          v = static_cast<int64_t>(a.u64);
          break;
        default: Invalid();
      }
      if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) Invalid();
      return v;
    }
    if (i >= n || format_[i] < '0' || format_[i] > '9') return std::nullopt;
    int64_t v = 0;
    while (i < n && format_[i] >= '0' && format_[i] <= '9') {
      v = v * 10 + (format_[i] - '0');
      // Checked at each digit so v never overflows; an overlong number raises instead.
      if (v > std::numeric_limits<int32_t>::max()) Invalid();
      ++i;
    }
    return v;
  }

  size_t Spec(std::string& out, size_t i) {
    size_t n = format_.size();
    std::optional<int64_t> width = Number(i);
    // A number followed by ':' is an argument index, not a width: "%1:s" formats the second
    // argument, and later specifiers go on from the third.
    if (width && i < n && format_[i] == ':') {
      if (*width < 0) Invalid();
      next_ = static_cast<size_t>(*width);
      ++i;
      width.reset();
    }
    bool left = false;
    // A '-' is only read before the width; after an index a width may still follow.
    if (!width && i < n && format_[i] == '-') {
      left = true;
      ++i;
    }
    if (!width) width = Number(i);
    // A negative width from "*" pads nothing; a negative precision counts as none.
    int64_t prec = -1;
    if (i < n && format_[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      prec = Number(i).value_or(0);
      if (prec < 0) prec = -1;
    }
    // Formats can come from outside: a width or precision that would pad gigabytes is refused.
    constexpr int64_t kMaxField = 65535;
    if ((width && *width > kMaxField) || prec > kMaxField) Invalid();
    // A format that ends inside a specifier is refused.
    if (i >= n) Invalid();
    char type = format_[i++];
    // Type letters are case-insensitive.
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');
    const TVarRec& arg = NextArg();
    std::string text = Convert(type, arg, static_cast<int>(prec));
    // Blanks pad to the width, on the right after '-': 42 with "%5d" gives "   42", with "%-5d"
    // gives "42   "; longer text is never cut.
    size_t w = width && *width > 0 ? static_cast<size_t>(*width) : 0;
    if (text.size() < w) {
      if (left) {
        out += text;
        out.append(w - text.size(), ' ');
      } else {
        out.append(w - text.size(), ' ');
        out += text;
      }
    } else {
      out += text;
    }
    return i;
  }

  static bool IsInteger(const TVarRec& a) {
    return a.kind == TVarRec::Integer || a.kind == TVarRec::Cardinal || a.kind == TVarRec::Int64 ||
           a.kind == TVarRec::UInt64;
  }

  std::string Convert(char type, const TVarRec& a, int prec) {
    switch (type) {
      case 'D':
      case 'U':
      case 'X': {
        if (!IsInteger(a)) Invalid();
        bool negative = false;
        uint64_t magnitude = 0;
        switch (a.kind) {
          // An Integer is signed only for 'D'; for 'U' and 'X' its 32-bit pattern is used, so "%x"
          // of -1 gives FFFFFFFF.
          case TVarRec::Integer:
            if (type == 'D') {
              negative = a.i < 0;
              magnitude = negative ? 0ULL - static_cast<uint64_t>(static_cast<int64_t>(a.i)) : static_cast<uint64_t>(a.i);
            } else {
              magnitude = static_cast<uint32_t>(a.i);
            }
            break;
          case TVarRec::Cardinal: magnitude = a.u; break;
          case TVarRec::Int64:
            if (type == 'D') {
              negative = a.i64 < 0;
              // Negating in unsigned arithmetic keeps the most negative int64 representable.
              magnitude = negative ? 0ULL - static_cast<uint64_t>(a.i64) : static_cast<uint64_t>(a.i64);
            } else {
              magnitude = static_cast<uint64_t>(a.i64);
            }
            break;
          default: magnitude = a.u64; break;
        }
        std::string digits = Digits(magnitude, type == 'X' ? 16 : 10);
        // Precision is a minimum digit count, with the sign outside: "%.4d" of -7 gives -0007.
        if (prec > static_cast<int>(digits.size())) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
        return negative ? "-" + digits : digits;
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M': {
        if (a.kind != TVarRec::Extended) Invalid();
        switch (type) {
          // For 'E' and 'G' the precision counts significant digits (15 by default); for 'F', 'N'
          // and 'M' it counts decimals (2 by default).
          case 'E': return FloatToStrF(a.d, ffExponent, prec < 0 ? 15 : prec, 3);
          case 'F': return FloatToStrF(a.d, ffFixed, kMaxFloatDigits, prec < 0 ? 2 : prec);
          case 'G': return FloatToStrF(a.d, ffGeneral, prec < 0 ? 15 : prec, 0);
          case 'N': return FloatToStrF(a.d, ffNumber, kMaxFloatDigits, prec < 0 ? 2 : prec);
          default: return FloatToStrF(a.d, ffCurrency, kMaxFloatDigits, prec < 0 ? 2 : prec);
        }
      }
      case 'P': {
        if (a.kind != TVarRec::Pointer) Invalid();
        // Padded to two hex digits per pointer byte.
        return IntToHex(reinterpret_cast<uintptr_t>(a.p), static_cast<int>(2 * sizeof(void*)));
      }
      case 'S': {
        std::string_view s;
        char c;
        if (a.kind == TVarRec::String) {
          s = a.s;
        } else if (a.kind == TVarRec::Char) {
          // The character is copied into c so the view has storage for the rest of this call;
          // precision then truncates either kind of string.
          c = a.c;
          s = std::string_view(&c, 1);
        } else {
          Invalid();
        }
        if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s = s.substr(0, static_cast<size_t>(prec));
        return std::string(s);
      }
      default: Invalid();
    }
  }

  std::string_view format_;
  const TVarRec* args_;
  size_t count_;
  size_t next_ = 0;
};

}  // namespace

const char* ExceptionText(const std::exception& e) noexcept {
  // A bad_alloc reports the library's own out-of-memory text instead of its what().
  return dynamic_cast<const std::bad_alloc*>(&e) ? kOutOfMemoryMessage : e.what();
}

void RaiseAssertion(const char* source, int line) {
  throw EAssertionFailed("Assertion failure (" + std::string(BaseName(source ? source : "")) + ", line " +
                         std::to_string(line) + ")");
}

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  // Precision is held to 1..18 and digits to 0..18; only the fixed forms limit decimals in
  // rounding, 9999 meaning no limit.
  precision = ClampInt(precision, 1, kMaxFloatDigits);
  digits = ClampInt(digits, 0, kMaxFloatDigits);
  bool fixedForm = format == ffFixed || format == ffNumber || format == ffCurrency;
  TFloatRec rec = FloatToDecimal(value, precision, fixedForm ? digits : 9999);
  if (rec.nan) return "NAN";
  if (rec.inf) return rec.negative ? "-INF" : "INF";
  std::string body;
  if (format == ffCurrency) {
    // The currency format "$1" and the negative form "($1)".
    if (rec.negative) body.push_back('(');
    body += kCurrencyString;
  } else if (rec.negative) {
    body.push_back('-');
  }
  switch (format) {
    case ffGeneral: FormatGeneral(body, rec, precision, digits); break;
    case ffExponent: FormatExponentForm(body, rec, precision, digits); break;
    // E.g. 1e20 with "%f" has exponent 21, above precision 18, so it prints as 1E20 instead of 21
    // digits.
    default:
      // More whole digits than the precision can carry: the general form.
      if (rec.exponent > precision) FormatGeneral(body, rec, precision, 0);
      else FormatFixedForm(body, rec, digits, format != ffFixed);
      break;
  }
  // The closing parenthesis pairs with the one written before the currency sign.
  if (format == ffCurrency && rec.negative) body.push_back(')');
  return body;
}

// 15 significant digits: 0.1 gives "0.1" and 1/3 gives "0.333333333333333".
std::string FloatToStr(double value) { return FloatToStrF(value, ffGeneral, 15, 0); }

std::string Format(std::string_view format, TVarRecs args) {
  return Formatter(format, std::span<const TVarRec>(args.begin(), args.size())).Run();
}

std::string Format(std::string_view format, std::span<const TVarRec> args) { return Formatter(format, args).Run(); }

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string UIntToStr(uint64_t value) { return std::to_string(value); }

// The digit count pads but never truncates: IntToHex(255, 4) gives 00FF and IntToHex(0x12345, 2)
// gives 12345.
std::string IntToHex(uint64_t value, int digits) {
  std::string s = Digits(value, 16);
  if (digits > static_cast<int>(s.size())) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  return s;
}

bool TryStrToInt(std::string_view text, int32_t& value) { return ValInt(text, value); }

bool TryStrToInt64(std::string_view text, int64_t& value) { return ValInt(text, value); }

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!ValInt(text, v)) RaiseInvalidInteger(text);
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!ValInt(text, v)) RaiseInvalidInteger(text);
  return v;
}

int32_t StrToIntDef(std::string_view text, int32_t defaultValue) {
  int32_t v = 0;
  // Any failure, including a value out of range, gives defaultValue.
  return ValInt(text, v) ? v : defaultValue;
}

namespace {
// The power of ten just above the first significant digit of a checked number text.
int64_t DecimalMagnitude(std::string_view body) {
  // Counts digits before the point, or minus the zeros after it ahead of the first significant
  // one, then adds the exponent: "123.4e2" gives 3 + 2 = 5 and "0.001" gives -2. A text with no
  // nonzero digit gives the int32 minimum.
  int64_t mag = 0;
  bool seenPoint = false, seenDigit = false;
  size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    char c = body[i];
    if (c == kDecimalSeparator) { seenPoint = true; continue; }
    if (!seenDigit && c == '0') { if (seenPoint) --mag; continue; }
    if (!seenDigit) { seenDigit = true; if (seenPoint) { continue; } }
    if (!seenPoint) ++mag;
  }
  if (!seenDigit) return std::numeric_limits<int32_t>::min();
  if (i < body.size()) {
    ++i;
    bool neg = i < body.size() && body[i] == '-';
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    int64_t e = 0;
    // The exponent is capped at 1e9 so the sum cannot overflow.
    for (; i < body.size(); ++i) e = std::min<int64_t>(e * 10 + (body[i] - '0'), 1'000'000'000);
    mag += neg ? -e : e;
  }
  return mag;
}
}  // namespace

bool TryStrToFloat(std::string_view text, double& value) {
  // Blanks, sign, digits with at most one decimal separator, an optional exponent, blanks.
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  while (n > i && text[n - 1] == ' ') --n;
  bool negative = false;
  // The sign is kept apart and applied at the end, so from_chars sees only the unsigned body.
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  size_t mantissaDigits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++mantissaDigits;
  if (i < n && text[i] == kDecimalSeparator) {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++mantissaDigits;
  }
  // A point with no digits, or no digits at all, is refused.
  if (mantissaDigits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t expStart = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == expStart) return false;
  }
  // Anything else before the trailing blanks is refused, e.g. "1,5" or "1e".
  if (i != n) return false;

  std::string_view body = text.substr(start, n - start);
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) {
    // from_chars wants a digit before the point: retry with one put in front.
    std::string fixed(1, '0');
    fixed += body;
    res = std::from_chars(fixed.data(), fixed.data() + fixed.size(), v, std::chars_format::general);
    if (res.ptr != fixed.data() + fixed.size()) return false;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Too small becomes zero; too large has no value.
    if (DecimalMagnitude(body) > 0) return false;
    v = 0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

double StrToFloat(std::string_view text) {
  double v = 0;
  if (!TryStrToFloat(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
  return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  while (n > i && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
  return std::string(s.substr(i, n - i));
}

namespace {
// ASCII letters only; every other byte is left as it is in any code page.
char UpChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpChar(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowChar(c);
  return r;
}

// Returns the difference of the first differing uppercased bytes: "abc" against "ABD" gives 'C' -
// 'D' = -1. Since letters compare as uppercase, '_' sorts after every letter.
int CompareText(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<unsigned char>(UpChar(a[i])) - static_cast<unsigned char>(UpChar(b[i]));
    if (d != 0) return d;
  }
  // When one string is a prefix of the other the shorter one sorts first: "ab" against "ABC" gives
  // -1.
  return static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size());
}

// Strings of different length never match, so the comparison only runs when the sizes agree.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }
