#include "TextUtils.h"

#include <gtest/gtest.h>

#include <thread>

#include "SysUtils.h"

namespace {

TEST(TextSearch, PositionsWithAndWithoutCase) {
  struct Case {
    const char* sub;
    const char* s;
    int from;
    int text;  // PosText
    int str;   // PosStr
  };
  const Case cases[] = {
      {"velloran", "SOFTWARE\\Tovmar\\Velloran\\Log", 1, 17, 0},
      {"Velloran", "SOFTWARE\\Tovmar\\Velloran\\Log", 1, 17, 17},
      {"ab", "abXab", 1, 1, 1},
      {"ab", "abXab", 2, 4, 4},
      {"ab", "abXab", 5, 0, 0},   // only one character left
      {"ab", "abXab", 0, 1, 1},   // below 1 counts as 1
      {"ab", "abXab", 99, 0, 0},  // beyond the end
      {"", "abc", 1, 0, 0},       // nothing to find
      {"abcd", "abc", 1, 0, 0},
      {"\xC9", "caf\xE9\xC9", 1, 5, 5},  // letters outside ASCII keep their case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + c.s + " from " + std::to_string(c.from));
    EXPECT_EQ(PosText(c.sub, c.s, c.from), c.text);
    EXPECT_EQ(PosStr(c.sub, c.s, c.from), c.str);
  }
}

TEST(TextSearch, CharIndexAndSubstringAt) {
  const char data[] = "Hello";
  EXPECT_EQ(IndexOfCharText('l', data, 5), 2);
  EXPECT_EQ(IndexOfCharText('H', data, 5), 0);
  EXPECT_EQ(IndexOfCharText('h', data, 5), 0);
  EXPECT_EQ(IndexOfCharText('O', data, 5), 4);
  EXPECT_EQ(IndexOfCharText('O', data, 4), -1);  // only count bytes are looked at
  EXPECT_EQ(IndexOfCharText('x', data, 0), -1);

  EXPECT_TRUE(SubstringAt("abcdef", 3, "cd", true));
  EXPECT_TRUE(SubstringAt("abcdef", 3, "CD", false));
  EXPECT_FALSE(SubstringAt("abcdef", 3, "CD", true));
  EXPECT_TRUE(SubstringAt("abcdef", 5, "ef", true));
  EXPECT_FALSE(SubstringAt("abcdef", 6, "ef", true));  // would run past the end
  EXPECT_FALSE(SubstringAt("abcdef", 0, "ab", true));
  EXPECT_FALSE(SubstringAt("abc", 100, "", true));
  EXPECT_TRUE(SubstringAt("abc", 4, "", true));
}

TEST(TextReplace, SuffixOnlyAtTheEnd) {
  std::string s = "setup.EXE";
  EXPECT_FALSE(ReplaceSuffix(s, ".exe", ".tmp", true));
  EXPECT_EQ(s, "setup.EXE");
  EXPECT_TRUE(ReplaceSuffix(s, ".exe", ".tmp", false));
  EXPECT_EQ(s, "setup.tmp");
  EXPECT_FALSE(ReplaceSuffix(s, "a longer suffix than s", "", false));
  EXPECT_TRUE(ReplaceSuffix(s, "", "!", true));  // the empty suffix stands at every end
  EXPECT_EQ(s, "setup.tmp!");
}

TEST(TextReplace, AllOccurrencesTable) {
  struct Case {
    const char* s;
    const char* find;
    const char* replace;
    bool caseSensitive;
    const char* result;
    int count;
  };
  const Case cases[] = {
      // The log's registry key with a caption that holds a blank.
      {"SOFTWARE\\Tovmar\\Velloran\\Log", "velloran", "Velloran Pro", false, "SOFTWARE\\Tovmar\\Velloran Pro\\Log", 1},
      {"SOFTWARE\\Tovmar\\Velloran\\Log", "velloran", "X", true, "SOFTWARE\\Tovmar\\Velloran\\Log", 0},
      // The replacement holds the search text: the search goes on behind it.
      {"a-a-a", "a", "aa", true, "aa-aa-aa", 3},
      {"aaaa", "aa", "b", true, "bb", 2},
      {"abc", "", "x", true, "abc", 0},  // an empty search text replaces nothing
      {"", "a", "x", true, "", 0},
      {"xAxa", "a", "", false, "xx", 2},
      {"abc", "abc", "", true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.find);
    std::string result = "previous";
    EXPECT_EQ(ReplaceAll(c.s, c.find, c.replace, result, c.caseSensitive), c.count);
    EXPECT_EQ(result, c.result);
    std::string inPlace = c.s;
    EXPECT_EQ(ReplaceAllInPlace(inPlace, c.find, c.replace, c.caseSensitive), c.count);
    EXPECT_EQ(inPlace, c.result);
  }
}

TEST(TextReplace, RunawayReplacementStopsAtTheSearchLimit) {
  std::string result;
  EXPECT_EQ(ReplaceAll(std::string(9998, 'a'), "a", "b", result, true), 9998);
  EXPECT_EQ(result, std::string(9998, 'b'));

  // 9,999 replacements need a 10,000th search, which fails; the work so far is kept.
  EXPECT_THROW(ReplaceAll(std::string(9999, 'a'), "a", "b", result, true), EAssertionFailed);
  EXPECT_EQ(result, std::string(9999, 'b'));

  std::string s(10005, 'a');
  try {
    ReplaceAllInPlace(s, "a", "b", true);
    FAIL() << "no failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("Objects"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(s, std::string(9999, 'b') + std::string(6, 'a'));
}

TEST(TextReplace, CharsCaseAndCommonPrefix) {
  EXPECT_EQ(ReplaceCharsInSet("a<b>c|d", "<>|", '_'), "a_b_c_d");
  EXPECT_EQ(ReplaceCharsInSet("abc", "", '_'), "abc");

  std::string s = "MiXeD \xC9T\xC9 123";
  LowerCaseAsciiInPlace(s);
  EXPECT_EQ(s, "mixed \xC9t\xC9 123");  // letters outside ASCII stay

  EXPECT_EQ(CommonPrefixLength("C:\\Temp\\a", "c:\\temp\\b", false), 8);
  EXPECT_EQ(CommonPrefixLength("C:\\Temp\\a", "c:\\temp\\b", true), 0);
  EXPECT_EQ(CommonPrefixLength("abc", "abcdef", true), 3);
  EXPECT_EQ(CommonPrefixLength("", "abc", true), 0);
}

TEST(HexText, DigitsTable) {
  struct Case {
    uint64_t value;
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {0xABCDEF, 4, "CDEF"},           // the lowest nibbles
      {255, 8, "000000FF"},
      {0, 1, "0"},
      {0x1F, 0, ""},
      {0x1F, -3, ""},
      {0xFEDCBA9876543210ull, 16, "FEDCBA9876543210"},
      {0xFEDCBA9876543210ull, 18, "00FEDCBA9876543210"},  // nibbles above 64 bits are 0
  };
  for (const Case& c : cases) EXPECT_EQ(HexDigits(c.value, c.digits), c.text) << c.value << " " << c.digits;
  EXPECT_EQ(Hex8(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(HexWith0x(0x1234), "0x00001234");
  EXPECT_EQ(HandleToText(reinterpret_cast<const void*>(uintptr_t{255})), "0x000000FF");
  EXPECT_EQ(HandleToText(nullptr), "0x00000000");
}

TEST(HexText, IntegerParsing) {
  struct Case {
    const char* s;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"123", true, 123}, {"-45", true, -45}, {"$FF", true, 255}, {"0x10", true, 16},
      {"12a", false, 0},  {"", false, 0},     {"2147483648", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryParseInteger(c.s, v), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.s;
    }
  }
}

TEST(ThreadCounters, NestPerThreadAndStartAtZero) {
  EXPECT_FALSE(InLogWrite());
  EXPECT_FALSE(InExceptionReport());
  {
    TLogWriteScope outer;
    {
      TLogWriteScope inner;
      EXPECT_TRUE(InLogWrite());
    }
    EXPECT_TRUE(InLogWrite());  // the outer scope still holds it
    EXPECT_FALSE(InExceptionReport());

    bool otherLog = true, otherReport = true;
    std::thread other([&] {
      otherLog = InLogWrite();
      TExceptionReportScope report;
      otherReport = InExceptionReport();
    });
    other.join();
    EXPECT_FALSE(otherLog);
    EXPECT_TRUE(otherReport);
    EXPECT_FALSE(InExceptionReport());  // the other thread's count is its own
  }
  EXPECT_FALSE(InLogWrite());
  EXPECT_THROW(LeaveExceptionReport(), EAssertionFailed);  // more decreases than increases
}

}  // namespace
