/*
 * Table tests for the helpers in Paths.h: combining, normalising and splitting paths, parsing
 * command lines, comparing text, GUIDs and numbers, building Win32 error text, re-raising with
 * context, and freeing owned objects. Most tests loop over an array of input and expected output,
 * and each failure message carries the input. Error cases call the helper inside try and put
 * ADD_FAILURE after the call, so a helper that doesn't throw fails the test. The caught
 * Exception's ClassName() and Message() are then checked. Context tests nest handlers to show the
 * order in which context lines join the message.
 */
#include "Paths.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Paths

struct CombineCase {
  const char* base;
  const char* relative;
  const char* expected;
  int namePos;  // -7: left untouched
};

TEST(CombinePath, Table) {
  const CombineCase cases[] = {
      {"C:\\Temp\\", "Tovmar_Setup_12", "C:\\Temp\\Tovmar_Setup_12", 9},
      {"C:\\Temp", "Tovmar_Setup_12", "C:\\Temp\\Tovmar_Setup_12", 9},
      {"C:\\Temp/", "a", "C:\\Temp\\a", 9},
      {"C:\\Temp", "\\x", "C:\\x", 4},
      {"C:\\Temp", "/x", "C:\\x", 4},
      {"C:\\Temp", "\\", "C:\\", 4},
      {"C:\\Temp", "\\\\srv\\s", "\\\\srv\\s", 7},
      {"C:\\Temp", "D:\\y", "D:\\y", 4},
      {"C:\\Temp", "D:y", "D:y", 1},
      {"C:\\Temp", "\"a b\"", "C:\\Temp\\a b", 9},
      {"C:\\Temp", "..\\x", "C:\\x", 4},
      {"C:\\Temp", ".\\x\\.\\y", "C:\\Temp\\x\\y", 11},
      {"C:\\a", "b\\..\\..\\..\\c", "C:\\c", 4},
      {"", "\\x", "\\x", 2},
      // Empty or emptied by its quotes: base with a backslash, nothing normalised.
      {"C:\\Temp", "", "C:\\Temp\\", -7},
      {"C:\\Temp", "\"\"", "C:\\Temp\\", -7},
      {"C:/a/./b", "", "C:/a/./b\\", -7},
      {"", "", "", -7},
  };
  for (const CombineCase& c : cases) {
    // Preset to the table's -7 so the rows that expect -7 prove CombinePath never wrote namePos.
    int namePos = -7;
    EXPECT_EQ(CombinePath(c.base, c.relative, &namePos), c.expected) << c.base << " + " << c.relative;
    EXPECT_EQ(namePos, c.namePos) << c.base << " + " << c.relative;
  }
  // The two-argument overload gives the same path without asking for namePos.
  EXPECT_EQ(CombinePath("C:\\Temp", "x"), "C:\\Temp\\x");
}

// An empty base with a relative path that is not rooted throws, and the message quotes the
// relative path as passed, its own quotes included.
TEST(CombinePath, EmptyBaseWithRelativePathRaises) {
  for (const char* relative : {"a", "\"a\""}) {
    try {
      CombinePath("", relative);
      ADD_FAILURE() << relative;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_EQ(e.Message(), std::string("Base path cannot be an empty string (relative path is \"") + relative + "\")");
    }
  }
}

// NormalizePath works in place. Slashes become backslashes and runs of separators collapse, except
// the leading pair of a UNC name. "." segments and trailing dots drop out, and ".." never climbs
// past the drive root. A relative path with ".." that would climb above its start is left whole.
TEST(NormalizePath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\a\\\\b", "C:\\a\\b"},
      {"C:\\a\\\\\\b", "C:\\a\\b"},
      {"C:\\..\\x", "C:\\x"},
      {"C:\\a\\..\\..\\..\\x", "C:\\x"},
      {"C:\\a\\b\\..\\..\\c", "C:\\c"},
      {"C:\\a\\b\\..", "C:\\a"},
      {"a/b", "a\\b"},
      {"C:/a/./b", "C:\\a\\b"},
      {"C:\\a\\.", "C:\\a"},
      {"C:\\a.\\b", "C:\\a\\b"},
      {"C:\\a\\.b", "C:\\a\\.b"},
      {"C:\\a..\\b", "C:\\a..\\b"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\\\srv", "\\\\srv"},
      {"a\\..\\..\\b", "a\\..\\..\\b"},
      {"C:::x", "C:x"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"", ""},
      {".", "."},
      {"\\", "\\"},
  };
  for (const auto& [in, expected] : cases) {
    std::string s = in;
    NormalizePath(s);
    EXPECT_EQ(s, expected) << in;
  }
}

// A slash does not count as a trailing backslash, so "C:\Temp/" still gets one; the empty string
// stays empty either way. Remove strips one backslash only.
TEST(PathParts, TrailingBackslash) {
  const std::pair<const char*, const char*> add[] = {
      {"C:\\Temp/", "C:\\Temp/\\"}, {"C:\\Temp", "C:\\Temp\\"}, {"C:\\", "C:\\"}, {"", ""}, {"a", "a\\"}};
  for (const auto& [in, expected] : add) EXPECT_EQ(AddTrailingBackslash(in), expected) << in;
  const std::pair<const char*, const char*> remove[] = {
      {"C:\\a\\", "C:\\a"}, {"C:\\a\\\\", "C:\\a\\"}, {"C:\\a/", "C:\\a/"}, {"", ""}, {"\\", ""}};
  for (const auto& [in, expected] : remove) EXPECT_EQ(RemoveTrailingBackslash(in), expected) << in;
}

// The split point is the last backslash, slash or colon, and the path part keeps it. The extension
// runs from the last dot after that point, trailing spaces included.
TEST(PathParts, Table) {
  struct Case {
    const char* in;
    const char* path;
    const char* name;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"C:\\a\\b.txt", "C:\\a\\", "b.txt", "b", ".txt"},
      {"C:\\a\\b.txt  ", "C:\\a\\", "b.txt", "b", ".txt  "},
      {"C:b", "C:", "b", "b", ""},
      {"a/b.c", "a/", "b.c", "b", ".c"},
      {"a.d\\b", "a.d\\", "b", "b", ""},
      {"x.tar.gz", "", "x.tar.gz", "x.tar", ".gz"},
      {"C:\\a\\", "C:\\a\\", "", "", ""},
      {"b.", "", "b.", "b", "."},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractPathPart(c.in), c.path) << c.in;
    EXPECT_EQ(ExtractFileNamePart(c.in), c.name) << c.in;
    EXPECT_EQ(ExtractFileBaseName(c.in), c.base) << c.in;
    EXPECT_EQ(ExtractExtension(c.in), c.ext) << c.in;
  }
}

// A dot before the last backslash or colon is no extension, so one is appended. An empty extension
// removes only the last one, as in "b.tar.gz" to "b.tar".
TEST(PathParts, ReplaceExtension) {
  EXPECT_EQ(ReplaceExtension("a\\b.txt", ".exe"), "a\\b.exe");
  EXPECT_EQ(ReplaceExtension("a.d\\b", ".exe"), "a.d\\b.exe");
  EXPECT_EQ(ReplaceExtension("a.d:b", ".exe"), "a.d:b.exe");
  EXPECT_EQ(ReplaceExtension("b", ".x"), "b.x");
  EXPECT_EQ(ReplaceExtension("b.tar.gz", ""), "b.tar");
}

TEST(PathParts, DelimitersAndRoots) {
  // Positions are 1-based and 0 means not found, including when the string or the delimiter set is
  // empty.
  EXPECT_EQ(LastDelimiterPos("a\\b\\c", "\\"), 4);
  EXPECT_EQ(LastDelimiterPos("a:b/c", "\\/:"), 4);
  EXPECT_EQ(LastDelimiterPos("abc", "\\"), 0);
  EXPECT_EQ(LastDelimiterPos("", "\\"), 0);
  EXPECT_EQ(LastDelimiterPos("abc", ""), 0);

  // Rooted means a drive letter with its colon, or a leading slash or backslash; a lone ":" is
  // not.
  const std::pair<const char*, bool> rooted[] = {{"", false},     {"C:", true},  {"C:x", true}, {"\\x", true},
                                                 {"/x", true},    {"x", false},  {"x\\y", false},
                                                 {":", false},    {"\\\\s", true}};
  for (const auto& [in, expected] : rooted) EXPECT_EQ(IsRootedPath(in), expected) << in;
}

// ---------------------------------------------------------------------------
// Command lines

TEST(ParseFirstParam, Table) {
  struct Case {
    const char* in;
    const char* param;
    int endPos;
  };
  // endPos counts the characters consumed: quotes count but the following space does not. "\"a b\"
  // c" gives 5. Only a space ends an unquoted parameter, so a tab or an inner quote stays in it. A
  // leading space gives an empty parameter at 0.
  const Case cases[] = {
      {"abc", "abc", 3},         {"abc def", "abc", 3},  {"\"a b\" c", "a b", 5}, {"\"a b\"", "a b", 5},
      {"\"\"", "", 2},           {" abc", "", 0},        {"a\tb c", "a\tb", 3},   {"", "", 0},
      {"a\"b c", "a\"b", 3},
  };
  for (const Case& c : cases) {
    // Both outputs are preset so the test sees ParseFirstParam write them.
    int endPos = -1;
    std::string param = "old";
    ParseFirstParam(c.in, endPos, param);
    EXPECT_EQ(param, c.param) << c.in;
    EXPECT_EQ(endPos, c.endPos) << c.in;
  }
}

// A quote left open throws and leaves param as it was.
TEST(ParseFirstParam, MissingClosingQuoteRaises) {
  for (const char* in : {"\"abc", "\"", "\"a b c"}) {
    int endPos = -1;
    std::string param = "old";
    try {
      ParseFirstParam(in, endPos, param);
      ADD_FAILURE() << in;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Closing quotation mark not found.");
    }
    EXPECT_EQ(param, "old");
  }
}

TEST(ExtractFirstParam, Table) {
  struct Case {
    const char* in;
    bool trim;
    const char* param;
    const char* rest;
  };
  // The parameter is cut from cmdLine. With trim the rest loses its surrounding spaces; without it
  // the rest keeps them. Tab, CR and LF are not separators, so "s.exe\t/a\r\n" is taken whole.
  const Case cases[] = {
      {"\"C:\\x y\\s.exe\" /a /b", true, "C:\\x y\\s.exe", "/a /b"},
      {"\"C:\\x y\\s.exe\" /a /b", false, "C:\\x y\\s.exe", " /a /b"},
      {"s.exe  /a  ", true, "s.exe", "/a"},
      {"s.exe  /a  ", false, "s.exe", "  /a  "},
      {"s.exe\t/a\r\n", true, "s.exe\t/a\r\n", ""},
      {" a b", true, "", "a b"},
      {" a b", false, "", " a b"},
      {"s.exe", true, "s.exe", ""},
      {"", true, "", ""},
  };
  for (const Case& c : cases) {
    std::string cmdLine = c.in, param;
    ExtractFirstParam(cmdLine, c.trim, param);
    EXPECT_EQ(param, c.param) << c.in;
    EXPECT_EQ(cmdLine, c.rest) << c.in;
  }
}

// On failure neither cmdLine nor param changes.
TEST(ExtractFirstParam, FailureLeavesCommandLine) {
  std::string cmdLine = "\"abc def", param = "old";
  EXPECT_THROW(ExtractFirstParam(cmdLine, true, param), Exception);
  EXPECT_EQ(cmdLine, "\"abc def");
  EXPECT_EQ(param, "old");
}

TEST(Text, QuotesAndSets) {
  // Inner quotes are not escaped; the text is wrapped as it is.
  EXPECT_EQ(EncloseInQuotes("a \"b\""), "\"a \"b\"\"");
  EXPECT_EQ(EncloseInQuotes(""), "\"\"");
  EXPECT_EQ(EncloseInSingleQuotes("x"), "'x'");
  EXPECT_TRUE(ContainsAnyChar("a > b", "<>"));
  EXPECT_FALSE(ContainsAnyChar("a b", "<>"));
  EXPECT_FALSE(ContainsAnyChar("", "<>"));
  EXPECT_FALSE(ContainsAnyChar("abc", ""));
  // An empty string gives nullptr; any other gives the string's own buffer, not a copy.
  EXPECT_EQ(PCharOrNil(""), nullptr);
  std::string s = "x";
  EXPECT_EQ(PCharOrNil(s), s.c_str());
}

TEST(Text, SameTextBuf) {
  // Only the first n bytes are compared, so n = 0 is always a match, as is a pointer compared with
  // itself.
  EXPECT_TRUE(SameTextBuf("ABC", "abc", 3));
  EXPECT_TRUE(SameTextBuf("ABx", "aby", 2));
  EXPECT_FALSE(SameTextBuf("ABx", "aby", 3));
  EXPECT_TRUE(SameTextBuf("a", "b", 0));
  const char* p = "xyz";
  EXPECT_TRUE(SameTextBuf(p, p, 3));
  // Only ASCII letters fold: "[" and "{" differ by the case bit, and so do the
  // code page's letters.
  EXPECT_FALSE(SameTextBuf("[", "{", 1));
  EXPECT_FALSE(SameTextBuf("@", "`", 1));
  EXPECT_FALSE(SameTextBuf("\xC4", "\xE4", 1));

  // Strings of different length never match, even when one is a prefix of the other.
  EXPECT_TRUE(SameTextAscii("", ""));
  EXPECT_FALSE(SameTextAscii("", "a"));
  EXPECT_FALSE(SameTextAscii("a", ""));
  EXPECT_TRUE(SameTextAscii("Setup.EXE", "setup.exe"));
  EXPECT_FALSE(SameTextAscii("ab", "abc"));
}

// ---------------------------------------------------------------------------
// GUIDs and comparisons

TEST(GUIDs, SameAndCompare) {
  const TGUID a{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  TGUID b = a;
  EXPECT_TRUE(SameGUID(a, b));
  EXPECT_EQ(CompareGUIDs(a, b), 0);
  // Flipping the lowest bit of the last byte is enough to make the GUIDs differ.
  b.D4[7] ^= 1;
  EXPECT_FALSE(SameGUID(a, b));

  struct Case {
    TGUID lower, higher;
  };
  const Case cases[] = {
      // Signed words: 0x80000000 is the lowest.
      {{0x80000000, 0, 0, {}}, {0x00000001, 0, 0, {}}},
      {{0x00000001, 0, 0, {}}, {0x00000002, 0, 0, {}}},
      // D3 is the high half of the second word.
      {{0, 0xFFFF, 0, {}}, {0, 0, 1, {}}},
      // D4 bytes are little-endian words: byte 3 is the high byte, byte 0x80 the sign.
      {{0, 0, 0, {0xFF, 0, 0, 0}}, {0, 0, 0, {0, 0, 0, 1}}},
      {{0, 0, 0, {0, 0, 0, 0x80}}, {0, 0, 0, {0, 0, 0, 0}}},
      {{0, 0, 0, {0, 0, 0, 0, 0xFF, 0, 0, 0}}, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}},
  };
  // Each pair is checked both ways, and the result must be exactly -1 or 1, not just a sign.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareGUIDs(c.lower, c.higher), -1);
    EXPECT_EQ(CompareGUIDs(c.higher, c.lower), 1);
  }
}

// Integers compare signed and Cardinals unsigned, so 0xFFFFFFFF is above 1. Pairs compare their
// first halves, then their second halves.
TEST(Comparisons, Table) {
  EXPECT_EQ(CompareIntegers(-1, 1), -1);
  EXPECT_EQ(CompareIntegers(INT32_MAX, INT32_MIN), 1);
  EXPECT_EQ(CompareIntegers(4, 4), 0);
  EXPECT_EQ(CompareCardinals(0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(CompareCardinals(0, 1), -1);
  EXPECT_EQ(CompareInt64s(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(CompareInt64s(int64_t{1} << 40, 1), 1);
  EXPECT_EQ(CompareIntegerPairs(1, 9, 2, 0), -1);
  EXPECT_EQ(CompareIntegerPairs(2, -1, 2, 0), -1);
  EXPECT_EQ(CompareIntegerPairs(2, 0, 2, 0), 0);
  EXPECT_EQ(CompareCardinalPairs(2, 0xFFFFFFFFu, 2, 0), 1);
  EXPECT_EQ(CompareCardinalPairs(0xFFFFFFFFu, 0, 1, 5), 1);
  EXPECT_TRUE(SameCardinalPairs(1, 2, 1, 2));
  EXPECT_FALSE(SameCardinalPairs(1, 2, 1, 3));
  EXPECT_FALSE(SameCardinalPairs(1, 2, 2, 2));
}

// ---------------------------------------------------------------------------
// Errors and owned objects

TEST(Win32ErrorText, CallerFormatThenSystemText) {
  // The system text comes from the same helper, so the expected strings don't depend on the
  // system's language. The format is the caller's text with its arguments, then ": ", the system
  // text, and the code in parentheses.
  std::string sys = TrimmedSystemErrorText(5);
  EXPECT_EQ(FormatWin32ErrorText("Cannot open '%s' (%d%%)", {"x%1", 5}, 5),
            "Cannot open 'x%1' (5%): " + sys + " (5)");
  // A plain text is never a format.
  EXPECT_EQ(Win32ErrorText("100% done %s", 5), "100% done %s: " + sys + " (5)");
  // The code prints signed.
  EXPECT_NE(FormatWin32ErrorText("x", {}, 0x80070005u).find(" (-2147024891)"), std::string::npos);
  try {
    // The code is kept in ErrorCode, and the message is built the same way as FormatWin32ErrorText
    // builds it.
    RaiseWin32Error("Failed %s", {"here"}, 3);
    ADD_FAILURE();
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, 3u);
    EXPECT_EQ(e.Message(), "Failed here: " + TrimmedSystemErrorText(3) + " (3)");
  }
  try {
    RaiseWin32ErrorCode("50% %s", 2);
    ADD_FAILURE();
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, 2u);
    // An rfind at position 0 that returns 0 means the message starts with this prefix, so "%s"
    // stayed literal.
    EXPECT_EQ(e.Message().rfind("50% %s: ", 0), 0u);
  }
}

// The trimmed text ends with neither a period nor a space or control character.
TEST(Win32ErrorText, SystemTextTrimmed) {
  std::string sys = TrimmedSystemErrorText(5);
  ASSERT_FALSE(sys.empty());
  EXPECT_NE(sys.back(), '.');
  EXPECT_GT(static_cast<unsigned char>(sys.back()), ' ');
}

// Runs body inside a handler of thrown and answers what the context made of it.
template <class Thrown>
std::unique_ptr<Exception> Rewrapped(const Thrown& thrown, const char* context) {
  try {
    try {
      throw thrown;
    } catch (...) {
      ReraiseWithContext(context);
    }
  } catch (const Exception& e) {
    return e.Clone();
  }
  return nullptr;
}

// EWin32Error keeps its class and code and EAbort keeps its class. Other kinds, library exceptions
// included, become a plain Exception. Each message is the context, CR LF, then the original text.
TEST(ReraiseWithContext, KeepsKindAndCode) {
  auto w = Rewrapped(EWin32Error("Access failed", 5), "Saving");
  ASSERT_TRUE(w);
  ASSERT_STREQ(w->ClassName(), "EWin32Error");
  EXPECT_EQ(static_cast<EWin32Error&>(*w).ErrorCode, 5u);
  EXPECT_EQ(w->Message(), "Saving\r\nAccess failed");

  auto a = Rewrapped(EAbort("Stopped"), "Saving");
  ASSERT_TRUE(a);
  EXPECT_STREQ(a->ClassName(), "EAbort");
  EXPECT_EQ(a->Message(), "Saving\r\nStopped");

  auto c = Rewrapped(EConvertError("Bad number"), "Reading");
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->ClassName(), "Exception");
  EXPECT_EQ(c->Message(), "Reading\r\nBad number");

  auto s = Rewrapped(std::runtime_error("boom"), "Reading");
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->ClassName(), "Exception");
  EXPECT_EQ(s->Message(), "Reading\r\nboom");

  // The run time's allocation failure in the library's words.
  for (const std::unique_ptr<Exception>& m :
       {Rewrapped(std::bad_alloc(), "Reading"), Rewrapped(std::bad_array_new_length(), "Reading")}) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Message(), "Reading\r\nOut of memory");
  }

  // A thrown value that is not an exception adds no text, so the message is the context alone.
  auto n = Rewrapped(42, "Reading");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Message(), "Reading");
}

TEST(ReraiseWithContext, WithoutCurrentFailureAndNested) {
  // With no exception being handled, a plain Exception is raised holding only the context.
  try {
    ReraiseWithContext("Alone");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Alone");
  }
  // The outermost handler's context comes first, and the class and code of the innermost failure
  // survive both re-raises.
  try {
    try {
      try {
        throw EWin32Error("Inner", 183);
      } catch (...) {
        ReraiseWithContextFmt("Level %d: %s", {2, "b"});
      }
    } catch (...) {
      ReraiseWithContextFmt("Level %d: %s", {1, "a"});
    }
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, 183u);
    EXPECT_EQ(e.Message(), "Level 1: a\r\nLevel 2: b\r\nInner");
  }
}

TEST(Objects, ClassNameOrUnavailable) {
  EAbort abort("x");
  const Exception* none = nullptr;
  EXPECT_EQ(ClassNameOrUnavailable(static_cast<const Exception*>(&abort)), "EAbort");
  EXPECT_EQ(ClassNameOrUnavailable(none), "(unavailable)");
}

// Each object checks at its end that its owner already let go of it.
struct Watched {
  std::unique_ptr<Watched>* owner;
  std::vector<int>* log;
  int id;
  ~Watched() { log->push_back(owner->get() == nullptr ? id : -id); }
};

TEST(Objects, FreeObjectAndNilEmptiesOwnerFirst) {
  std::vector<int> log;
  std::unique_ptr<Watched> a, b, none;
  a.reset(new Watched{&a, &log, 1});
  b.reset(new Watched{&b, &log, 2});
  // Empty owners are skipped, and the log {1, 2} shows the objects were freed in argument order,
  // each after its owner was cleared.
  FreeObjectAndNil(a, none, b);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  // A second call on an owner that is already empty frees nothing, so the log keeps its two
  // entries.
  FreeObjectAndNil(a);
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
