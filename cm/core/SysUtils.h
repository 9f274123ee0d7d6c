// The class library's base services: exceptions, Format, number texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Base of every failure the library raises. Thrown by value, caught by reference.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

  virtual const char* ClassName() const noexcept { return "Exception"; }
  // A copy of the same dynamic class, to carry a failure across a boundary.
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }
  [[noreturn]] virtual void Throw() const { throw *this; }

 private:
  std::string message_;
};

#define CM_DECLARE_EXCEPTION(Name, Base)                                                   \
  class Name : public Base {                                                               \
   public:                                                                                 \
    using Base::Base;                                                                      \
    const char* ClassName() const noexcept override { return #Name; }                      \
    std::unique_ptr<Exception> Clone() const override { return std::make_unique<Name>(*this); } \
    [[noreturn]] void Throw() const override { throw *this; }                              \
  };

CM_DECLARE_EXCEPTION(EAbort, Exception)
CM_DECLARE_EXCEPTION(EStreamError, Exception)
CM_DECLARE_EXCEPTION(EReadError, EStreamError)
CM_DECLARE_EXCEPTION(EWriteError, EStreamError)
CM_DECLARE_EXCEPTION(EListError, Exception)
CM_DECLARE_EXCEPTION(EStringListError, Exception)
CM_DECLARE_EXCEPTION(ERegistryException, Exception)
CM_DECLARE_EXCEPTION(EConvertError, Exception)
CM_DECLARE_EXCEPTION(EInvalidCast, Exception)
CM_DECLARE_EXCEPTION(EAssertionFailed, Exception)
CM_DECLARE_EXCEPTION(EOutOfMemory, Exception)

// The library's words for an allocation failure, EOutOfMemory's message.
constexpr const char* kOutOfMemoryMessage = "Out of memory";
// The text of a caught failure: what(), except that the run time's allocation failure
// (std::bad_alloc) reads as the library's own out-of-memory message. Allocates nothing.
const char* ExceptionText(const std::exception& e) noexcept;

// A failed Windows call: the worded message and the Windows error code.
class EWin32Error : public Exception {
 public:
  EWin32Error(std::string message, uint32_t code) : Exception(std::move(message)), ErrorCode(code) {}
  const char* ClassName() const noexcept override { return "EWin32Error"; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<EWin32Error>(*this); }
  [[noreturn]] void Throw() const override { throw *this; }
  uint32_t ErrorCode;
};

// Raises EAssertionFailed "Assertion failure (<source>, line <n>)".
[[noreturn]] void RaiseAssertion(const char* source, int line);
// Internal consistency check, active in every build.
#define CM_ASSERT(cond) \
  do { if (!(cond)) ::RaiseAssertion(__FILE__, __LINE__); } while (0)

// One argument of Format, as the class library's "array of const" carries it.
struct TVarRec {
  enum Kind : uint8_t { Integer, Cardinal, Int64, UInt64, Extended, String, Pointer, Char, Boolean };
  Kind kind;
  union {
    int32_t i;
    uint32_t u;
    int64_t i64;
    uint64_t u64;
    double d;
    const void* p;
    char c;
    bool b;
  };
  std::string_view s;

  TVarRec(int v) : kind(Integer), i(v) {}
  TVarRec(unsigned v) : kind(Cardinal), u(v) {}
  TVarRec(long v) : kind(sizeof(long) == 8 ? Int64 : Integer), i64(v) { if (sizeof(long) != 8) i = static_cast<int32_t>(v); }
  TVarRec(unsigned long v) : kind(sizeof(long) == 8 ? UInt64 : Cardinal), u64(v) { if (sizeof(long) != 8) u = static_cast<uint32_t>(v); }
  TVarRec(long long v) : kind(Int64), i64(v) {}
  TVarRec(unsigned long long v) : kind(UInt64), u64(v) {}
  TVarRec(short v) : kind(Integer), i(v) {}
  TVarRec(unsigned short v) : kind(Integer), i(v) {}
  TVarRec(unsigned char v) : kind(Integer), i(v) {}
  TVarRec(signed char v) : kind(Integer), i(v) {}
  TVarRec(double v) : kind(Extended), d(v) {}
  TVarRec(float v) : kind(Extended), d(v) {}
  TVarRec(char v) : kind(Char), c(v) {}
  TVarRec(bool v) : kind(Boolean), b(v) {}
  TVarRec(const char* v) : kind(String), p(nullptr), s(v ? std::string_view(v) : std::string_view()) {}
  TVarRec(const std::string& v) : kind(String), p(nullptr), s(v) {}
  TVarRec(std::string_view v) : kind(String), p(nullptr), s(v) {}
  TVarRec(const void* v) : kind(Pointer), p(v) {}
  TVarRec(std::nullptr_t) : kind(Pointer), p(nullptr) {}
};
using TVarRecs = std::initializer_list<TVarRec>;

// The class library's Format: %[index:][-][width][.precision]type with the types
// d u e f g n m p s x, "*" for width or precision from the arguments, "%%" for "%".
// Raises EConvertError "Format '%s' invalid or incompatible with argument" or
// "No argument for format '%s'".
std::string Format(std::string_view format, TVarRecs args);
// The same over an argument array built at run time.
std::string Format(std::string_view format, std::span<const TVarRec> args);

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
// Upper-case hexadecimal with at least `digits` digits.
std::string IntToHex(uint64_t value, int digits);
// Decimal or "$"/"0x"-prefixed hexadecimal; EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
int32_t StrToIntDef(std::string_view text, int32_t defaultValue);
// EConvertError "'%s' is not a valid floating point value".
// Blanks around the number are allowed; the decimal separator is ".".
double StrToFloat(std::string_view text);
bool TryStrToFloat(std::string_view text, double& value);

// The run time's float texts: decimal separator ".", thousand separator ",", currency "$1"/"($1)".
enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };
// precision: significant digits (1..18); digits: decimals for the fixed forms, minimum exponent
// digits (0..4) for ffGeneral and ffExponent. "NAN", "INF", "-INF" for the special values.
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits);
// General form with 15 significant digits ("1E20", "0.0001", "1E-5").
std::string FloatToStr(double value);

std::string Trim(std::string_view s);       // drops leading and trailing chars <= ' '
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string UpperCase(std::string_view s);  // ASCII letters only
std::string LowerCase(std::string_view s);  // ASCII letters only
bool SameText(std::string_view a, std::string_view b);  // ASCII letters without case
int CompareText(std::string_view a, std::string_view b);
