#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

struct FormatCase {
  const char* format;
  std::vector<TVarRec> args;
  const char* expected;
};

TEST(FormatTest, ProducesTheLibraryTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<FormatCase> cases = {
      // strings and characters
      {"%s", {"abc"}, "abc"},
      {"%-8s|", {"abc"}, "abc     |"},
      {"%8s|", {"abc"}, "     abc|"},
      {"%.2s", {"abc"}, "ab"},
      {"%5.1s|", {"abc"}, "    a|"},
      {"%s", {'x'}, "x"},
      {"%3s", {'x'}, "  x"},
      {"%s%s", {"", std::string_view("b")}, "b"},
      {"100%%", {}, "100%"},
      {"no args", {}, "no args"},
      {"%2s", {"long"}, "long"},
      // integers
      {"%d", {0}, "0"},
      {"%.0d", {0}, "0"},
      {"%d", {-123}, "-123"},
      {"%.3d", {-5}, "-005"},
      {"%5.3d|", {7}, "  007|"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {42}, "   42"},
      {"%D", {5}, "5"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {4294967295u}, "4294967295"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%u", {-1}, "4294967295"},
      {"%u", {int64_t{-1}}, "18446744073709551615"},
      {"%u", {7u}, "7"},
      {"%x", {-1}, "FFFFFFFF"},
      {"%x", {int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
      {"%x", {0}, "0"},
      {"%.4x", {255}, "00FF"},
      {"%X", {0xabcu}, "ABC"},
      {"%6.3x|", {10}, "   00A|"},
      // width and precision from the arguments, argument index
      {"%*d", {5, 42}, "   42"},
      {"%-*d|", {4, 1}, "1   |"},
      {"%.*d", {3, 7}, "007"},
      {"%*.*d", {6, 3, 7}, "   007"},
      {"%*d", {-5, 42}, "42"},
      {"%*s|", {4u, "ab"}, "  ab|"},
      {"%2:s %0:s", {"a", "b", "c"}, "c a"},
      {"%1:s %s", {"a", "b", "c"}, "b c"},
      {"%0:s%0:s", {"x"}, "xx"},
      {"%1:-4s|", {"a", "b"}, "b   |"},
      // floating point
      {"%f", {1.0}, "1.00"},
      {"%5.1f", {3.14159}, "  3.1"},
      {"%f", {-1.5}, "-1.50"},
      {"%.0f", {0.5}, "1"},
      {"%.0f", {2.5}, "3"},
      {"%.0f", {0.4}, "0"},
      {"%.2f", {0.125}, "0.13"},
      {"%.2f", {2.675}, "2.67"},
      {"%.2f", {-0.001}, "0.00"},
      {"%.3f", {1e-10}, "0.000"},
      {"%.1f", {0.06}, "0.1"},
      {"%.2f", {999.999}, "1000.00"},
      {"%f", {12345678.9}, "12345678.90"},
      {"%e", {0.0}, "0.00000000000000E+000"},
      {"%e", {12345.678}, "1.23456780000000E+004"},
      {"%.3e", {-0.00012345}, "-1.23E-004"},
      {"%e", {1e300}, "1.00000000000000E+300"},
      {"%.1e", {9.96}, "1E+001"},
      {"%g", {0.0}, "0"},
      {"%g", {1e20}, "1E20"},
      {"%g", {0.0001}, "0.0001"},
      {"%g", {0.00001}, "1E-5"},
      {"%g", {1e-6}, "1E-6"},
      {"%g", {0.1}, "0.1"},
      {"%g", {-2.5}, "-2.5"},
      {"%g", {100.0}, "100"},
      {"%g", {1e14}, "100000000000000"},
      {"%g", {1e15}, "1E15"},
      {"%g", {1234567890.123456789}, "1234567890.12346"},
      {"%g", {123456789012345678.0}, "1.23456789012346E17"},
      {"%g", {4.42615029219009e-5}, "4.42615029219009E-5"},
      {"%.4g", {0.75}, "0.75"},
      {"%.4g", {12345.0}, "1.235E4"},
      {"%.4g", {9.99996e-5}, "0.0001"},
      {"%n", {1234567.891}, "1,234,567.89"},
      {"%n", {-1234.5}, "-1,234.50"},
      {"%n", {12.0}, "12.00"},
      {"%.0n", {999.5}, "1,000"},
      {"%m", {1234.5}, "$1,234.50"},
      {"%m", {-1.0}, "($1.00)"},
      {"%.0m", {5.0}, "$5"},
      {"%f", {inf}, "INF"},
      {"%8.2f|", {-inf}, "    -INF|"},
      {"%g", {std::nan("")}, "NAN"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.args), c.expected);
  }
}

TEST(FormatTest, PointerHasTwoDigitsPerByte) {
  int x = 0;
  std::string text = Format("%p", {static_cast<const void*>(&x)});
  EXPECT_EQ(text.size(), 2 * sizeof(void*));
  EXPECT_EQ(text, IntToHex(reinterpret_cast<uintptr_t>(&x), 2 * sizeof(void*)));
  EXPECT_EQ(Format("%p", {nullptr}), std::string(2 * sizeof(void*), '0'));
  EXPECT_EQ(Format("0x0%p", {reinterpret_cast<const void*>(0xAB)}).substr(3), IntToHex(0xAB, 2 * sizeof(void*)));
}

TEST(FormatTest, BadFormatOrArgumentRaisesConvertError) {
  const std::vector<FormatCase> invalid = {
      {"%d", {"abc"}, nullptr}, {"%s", {5}, nullptr},     {"%f", {1}, nullptr},     {"%d", {1.5}, nullptr},
      {"%p", {5}, nullptr},     {"%x", {'c'}, nullptr},   {"%d", {true}, nullptr},  {"%s", {true}, nullptr},
      {"%q", {1}, nullptr},     {"abc %", {1}, nullptr},  {"%5", {1}, nullptr},     {"%*d", {"x", 1}, nullptr},
      {"%.*f", {1.5, 1.0}, nullptr}, {"%-", {1}, nullptr}, {"%99999999999d", {1}, nullptr},
      // Widths and precisions that would pad gigabytes (found by fuzzing).
      {"%-1111111111u10K", {1}, nullptr}, {"%.1111111111d", {1}, nullptr}, {"%*s", {1 << 30, "x"}, nullptr},
  };
  for (const FormatCase& c : invalid) {
    SCOPED_TRACE(c.format);
    try {
      Format(c.format, c.args);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("Format '") + c.format + "' invalid or incompatible with argument");
    }
  }
}

TEST(FormatTest, MissingArgumentRaisesConvertError) {
  const std::vector<FormatCase> missing = {
      {"%d %d", {1}, nullptr}, {"%3:d", {1, 2}, nullptr}, {"%*d", {5}, nullptr}, {"%s", {}, nullptr},
  };
  for (const FormatCase& c : missing) {
    SCOPED_TRACE(c.format);
    try {
      Format(c.format, c.args);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("No argument for format '") + c.format + "'");
    }
  }
}

TEST(FormatTest, LongTextsAndInitializerLists) {
  std::string big(10000, 'q');
  EXPECT_EQ(Format("<%s>", {big}), "<" + big + ">");
  EXPECT_EQ(Format("%s=%d", {"n", 3}), "n=3");
  EXPECT_EQ(Format("%s", {std::string("temp")}), "temp");
}

TEST(FloatToStrTest, GeneralAndFixedForms) {
  EXPECT_EQ(FloatToStr(1e100), "1E100");
  EXPECT_EQ(FloatToStr(1234567890123456.123), "1.23456789012346E15");
  EXPECT_EQ(FloatToStr(-0.0), "0");
  EXPECT_EQ(FloatToStrF(0.75, ffGeneral, 4, 0), "0.75");
  EXPECT_EQ(FloatToStrF(1e20, ffGeneral, 4, 2), "1E20");
  EXPECT_EQ(FloatToStrF(1e-7, ffGeneral, 4, 2), "1E-07");
  EXPECT_EQ(FloatToStrF(12345.678, ffFixed, 4, 2), "1.235E4");  // too many whole digits
  EXPECT_EQ(FloatToStrF(1e20, ffFixed, 18, 2), "1E20");
  EXPECT_EQ(FloatToStrF(-1234.5, ffCurrency, 18, 2), "($1,234.50)");
}

TEST(AssertionTest, NamesTheSourceFileAndLine) {
  int line = __LINE__ + 2;
  try {
    CM_ASSERT(1 + 1 == 3);
    ADD_FAILURE() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "Assertion failure (SysUtilsTest.cpp, line " + std::to_string(line) + ")");
    EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
  }
  EXPECT_NO_THROW(CM_ASSERT(true));
  try {
    RaiseAssertion("C:\\src\\StreamUtils", 12);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Assertion failure (StreamUtils, line 12)");
  }
}

TEST(IntToStrTest, DecimalAndHex) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(std::numeric_limits<uint64_t>::max(), 1), "FFFFFFFFFFFFFFFF");
}

TEST(StrToIntTest, AcceptsWhatValAccepts) {
  const std::vector<std::pair<std::string, int32_t>> valid = {
      {"0", 0},           {"123", 123},     {"-123", -123},        {"+7", 7},
      {"  42", 42},       {"007", 7},       {"$FF", 255},          {"0x1f", 31},
      {"0X1F", 31},       {"X10", 16},      {"x10", 16},           {"-$10", -16},
      {"$FFFFFFFF", -1},  {"$80000000", std::numeric_limits<int32_t>::min()},
      {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"$000000000001", 1},
  };
  for (const auto& [text, value] : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToInt(text), value);
    int32_t v = 0;
    EXPECT_TRUE(TryStrToInt(text, v));
    EXPECT_EQ(v, value);
  }
}

TEST(StrToIntTest, RejectsEverythingElse) {
  const std::vector<std::string> invalid = {
      "",     " ",      "12 ",  "1 2",     "abc",          "2147483648",   "-2147483649", "$",
      "0x",   "-",      "+",    "--1",     "$100000000",   "1e3",          "\t1",         "0x-1",
      "- 1",  "1.0",    "$G",   std::string("12\0", 3),    "99999999999999999999",
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    int32_t v = 77;
    EXPECT_FALSE(TryStrToInt(text, v));
    EXPECT_EQ(v, 77);
    EXPECT_EQ(StrToIntDef(text, -9), -9);
    try {
      StrToInt(text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + text + "' is not a valid integer value");
    }
  }
}

TEST(StrToIntTest, SixtyFourBits) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_THROW(StrToInt64("$10000000000000000"), EConvertError);
  int64_t v = 0;
  EXPECT_TRUE(TryStrToInt64(" -0x10", v));
  EXPECT_EQ(v, -16);
}

TEST(StrToFloatTest, AcceptsNumbersWithBlanksAround) {
  const std::vector<std::pair<std::string, double>> valid = {
      {"1.5", 1.5},   {" 2 ", 2.0},  {"-3.25e2", -325.0}, {".5", 0.5},      {"5.", 5.0},
      {"+1", 1.0},    {"1E-400", 0}, {"1e+3", 1000.0},    {"0.1", 0.1},     {"  -0.000", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
  };
  for (const auto& [text, value] : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrToFloat(text), value);
  }
}

TEST(StrToFloatTest, RejectsOtherTexts) {
  const std::vector<std::string> invalid = {"",    " ",   "1,5",  "1e",   "e5",  ".",    "1.2.3", "inf",
                                            "nan", "1e400", "0x10", "- 1", "1 2", "\t1", "1e+",  "--1"};
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    double v = 7;
    EXPECT_FALSE(TryStrToFloat(text, v));
    EXPECT_EQ(v, 7);
    try {
      StrToFloat(text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + text + "' is not a valid floating point value");
    }
  }
}

TEST(TextTest, TrimDropsControlCharactersAndBlanksOnly) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft(" \x01x "), "x ");
  EXPECT_EQ(TrimRight(" x\x1f"), " x");
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 127 stay
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(TextTest, CaseRoutinesTouchAsciiOnly) {
  EXPECT_EQ(UpperCase("abc\xE9z1"), "ABC\xE9Z1");
  EXPECT_EQ(LowerCase("ABC\xC9Z1"), "abc\xC9z1");
  EXPECT_TRUE(SameText("Hello", "hELLO"));
  EXPECT_FALSE(SameText("\xE9", "\xC9"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_LT(CompareText("a", "B"), 0);
  EXPECT_GT(CompareText("abc", "AB"), 0);
  EXPECT_EQ(CompareText("MiXeD", "mixed"), 0);
  EXPECT_GT(CompareText("_", "a"), 0);  // compared in upper case: 'A' < '_'
  EXPECT_GT(CompareText("\xE9", "z"), 0);  // bytes compare unsigned
}

TEST(ExceptionTest, TextOfAnAllocationFailureIsTheLibrarysOutOfMemoryMessage) {
  EXPECT_STREQ(ExceptionText(std::bad_alloc()), "Out of memory");
  EXPECT_STREQ(ExceptionText(std::bad_array_new_length()), "Out of memory");
  EXPECT_STREQ(ExceptionText(EOutOfMemory(kOutOfMemoryMessage)), "Out of memory");
  EXPECT_STREQ(ExceptionText(std::runtime_error("boom")), "boom");
  EXPECT_STREQ(ExceptionText(EConvertError("Bad number")), "Bad number");
}

TEST(ExceptionTest, CloneKeepsClassAndMessage) {
  EWin32Error original("Failed", 5);
  std::unique_ptr<Exception> copy = original.Clone();
  EXPECT_STREQ(copy->ClassName(), "EWin32Error");
  try {
    copy->Throw();
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.Message(), "Failed");
    EXPECT_EQ(e.ErrorCode, 5u);
  }
}

}  // namespace
