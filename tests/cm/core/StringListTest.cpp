/*
 * Checks the string lists against the class library's rules: text splitting and joining, quoted
 * delimited text, name=value pairs, the flag-chosen sorting and duplicates rules, error texts,
 * capacity steps, in-place refilling, sorting, merging, object ownership and update nesting.
 * LinesOf and IdsOf turn a list into plain vectors, so that EXPECT_EQ compares its strings, or the
 * ids of its objects, position by position. Tracked raises and lowers a counter the test owns, so
 * any deletion a list makes, or fails to make, shows in that count. PlainStrings supplies only the
 * primitive overrides over a vector, so the base class's default operations run through those
 * primitives alone.
 */
#include "StringList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Reads each string by index, so an empty list gives an empty vector and the order is the list's
// order, sorted or not.
Lines LinesOf(const TStrings& list) {
  Lines lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

// Goes through Add, so a sorted list places each string and applies its duplicates rule; the list
// may end up in a different order, or hold fewer strings than lines.
void Fill(TStrings& list, const Lines& lines) {
  for (const auto& s : lines) list.Add(s);
}

// Counts the live instances, so that a test sees every deletion.
class Tracked : public TObject {
 public:
  // Keeps a reference to the counter, so the counter must outlive every instance that refers to
  // it.
  Tracked(int& alive, int id = 0) : alive_(alive), id(id) { ++alive_; }
  ~Tracked() override { --alive_; }
  int& alive_;
  int id;
};

// Gives -1 when the record holds no Tracked object; for example, a string added without an object
// reads as -1 in IdsOf.
int IdOf(const TStrings& list, int index) {
  auto* t = list.ObjectAs<Tracked>(index);
  return t ? t->id : -1;
}

std::vector<int> IdsOf(const TStrings& list) {
  std::vector<int> ids;
  for (int i = 0; i < list.Count(); ++i) ids.push_back(IdOf(list, i));
  return ids;
}

// Catches only EListError, so any other exception leaves the test; a call that throws nothing
// returns a fixed text, which then fails the comparison with the expected message.
template <class F>
std::string ListErrorText(F&& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.Message();
  }
  return "(no EListError)";
}

// The base class's own rules, without TStringListEx's overrides.
class PlainStrings : public TStrings {
 public:
  const std::string& Get(int index) const override { return items.at(static_cast<size_t>(index)).String; }
  int GetCount() const override { return static_cast<int>(items.size()); }
  void Put(int index, std::string_view s) override { items.at(static_cast<size_t>(index)).String = s; }
  TObject* GetObject(int index) const override { return items.at(static_cast<size_t>(index)).Object; }
  void PutObject(int index, TObject* obj) override { items.at(static_cast<size_t>(index)).Object = obj; }
  void Clear() override { items.clear(); }
  void Delete(int index) override { items.erase(items.begin() + index); }
  void Insert(int index, std::string_view s) override { items.insert(items.begin() + index, {std::string(s), nullptr}); }
  // Each item pairs a string with an object pointer that this class never deletes: Clear and
  // Delete only drop the pointer.
  std::vector<TStringItem> items;
};

// ---------------------------------------------------------------------------
// Text

struct SplitCase {
  std::string text;
  Lines lines;
};

// Each list starts with "old", so every case also checks that setting the text replaces the list
// instead of adding to it. A break at the very end adds no empty line, "\r\n" counts as one break
// while "\n\r" counts as two, and NUL bytes and blanks stay inside their line.
TEST(StringListTextTest, SettingTextSplitsAtCrLfCrAndLf) {
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"\r", {""}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {" a \t\r\n", {" a \t"}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    TStringListEx list;
    list.Add("old");
    list.SetTextStr(c.text);
    EXPECT_EQ(LinesOf(list), c.lines) << testing::PrintToString(c.text);
  }
}

// Every line gets CRLF, the last one included: "a", "", "b" gives 9 bytes, an empty list gives "",
// and a single empty line gives "\r\n".
TEST(StringListTextTest, ReadingTextEndsEveryLineWithCrLf) {
  TStringListEx list;
  EXPECT_EQ(list.GetTextStr(), "");
  Fill(list, {"a", "", "b"});
  EXPECT_EQ(list.GetText(), "a\r\n\r\nb\r\n");
  TStringListEx one;
  one.Add("");
  EXPECT_EQ(one.GetTextStr(), "\r\n");
}

TEST(StringListTextTest, StreamsCarryTheTextFromThePosition) {
  TStringListEx list;
  Fill(list, {"x", "y z"});
  TMemoryStream stream;
  stream.WriteBuffer("skip", 4);
  list.SaveToStream(stream);
  // 4 skipped bytes, then "x\r\n" (3) and "y z\r\n" (5): saving writes at the stream's position,
  // and loading reads from the position to the end.
  EXPECT_EQ(stream.GetSize(), 4 + 8);
  stream.SetPosition(4);
  TStringListEx back;
  back.Add("old");
  back.LoadFromStream(stream);
  EXPECT_EQ(LinesOf(back), (Lines{"x", "y z"}));
  // Loading at the end of a stream replaces the list with an empty one; it does not leave it as it
  // was.
  stream.SetPosition(stream.GetSize());
  back.LoadFromStream(stream);
  EXPECT_EQ(back.Count(), 0);
}

// ---------------------------------------------------------------------------
// Delimited text

TEST(StringListDelimitedTest, WritingQuotesWhatWouldNotReadBack) {
  // A string is quoted when it holds a blank, a tab, a delimiter, a quote or a NUL, and an
  // embedded quote is doubled. A lone empty string is quoted so that it reads back as one entry,
  // while "a", "" is written as "a," because that already reads back as two.
  struct Case {
    Lines lines;
    std::string comma;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", ""}, "a,"},
      {{"", "a"}, ",a"},
      {{"a", "b c", "d\"e", "f,g", "h"}, "a,\"b c\",\"d\"\"e\",\"f,g\",h"},
      {{"tab\there"}, "\"tab\there\""},
      {{std::string("n\0l", 3)}, std::string("\"n\0l\"", 5)},
  };
  for (const auto& c : cases) {
    TStringListEx list;
    Fill(list, c.lines);
    // With the default delimiter, the comma form and the delimited form are the same text.
    EXPECT_EQ(list.GetCommaText(), c.comma);
    EXPECT_EQ(list.GetDelimitedText(), c.comma);
  }
}

// Blanks split items the way delimiters do, and they are trimmed. Text that follows a closing
// quote starts a new item, so "\"ab\"cd,e" gives three. A NUL byte also separates.
TEST(StringListDelimitedTest, ReadingSplitsAtDelimitersAndBlanks) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"a,b", {"a", "b"}},
      {" a , b ", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a, ", {"a"}},  // the class library adds the empty string only for a delimiter at the very end
      {",a", {"", "a"}},
      {"\"\"", {""}},
      {"\"b c\",d", {"b c", "d"}},
      {"\"d\"\"e\"", {"d\"e"}},
      {"\"ab\"cd,e", {"ab", "cd", "e"}},
      {"\"abc", {"abc"}},           // an unclosed quote keeps every character
      {"\"ab\"\"", {"ab\""}},
      {std::string("a\0b", 3), {"a", "b"}},
  };
  for (const auto& c : cases) {
    TStringListEx list;
    list.Add("old");
    list.SetCommaText(c.text);
    EXPECT_EQ(LinesOf(list), c.lines) << testing::PrintToString(c.text);
  }
}

TEST(StringListDelimitedTest, OwnDelimiterAndQuoteCharRoundTrip) {
  TStringListEx list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  list.SetDelimitedText("a;'b;c' 'it''s';d,e");
  EXPECT_EQ(LinesOf(list), (Lines{"a", "b;c", "it's", "d,e"}));
  // The list's own delimiter and quote char drive the delimited form only. The comma form keeps
  // ',' and '"', which is why "d,e" gets double quotes there.
  EXPECT_EQ(list.GetDelimitedText(), "a;'b;c';'it''s';d,e");
  EXPECT_EQ(list.GetCommaText(), "a,b;c,it's,\"d,e\"");

  // The fixed seed makes every failure repeat. Each round builds 0 to 4 strings of 0 to 5 bytes
  // taken from an alphabet of delimiters, both quotes, blanks, line breaks, '=' and NUL.
  std::mt19937 rng(7);
  // The 11 bytes of the literal are given with their length, and the NUL is appended on its own,
  // which makes 12 bytes to choose from.
  const std::string alphabet = std::string("ab ,;'\"\t\r\n=", 11) + std::string(1, '\0');
  for (int round = 0; round < 200; ++round) {
    Lines lines;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
      std::string s;
      for (int k = static_cast<int>(rng() % 6); k > 0; --k) s += alphabet[rng() % alphabet.size()];
      lines.push_back(s);
    }
    TStringListEx a;
    Fill(a, lines);
    TStringListEx b;
    // Both round trips must give back the exact lines, empty lists and empty strings included.
    b.SetCommaText(a.GetCommaText());
    EXPECT_EQ(LinesOf(b), lines) << a.GetCommaText();
    b.SetDelimiter(';');
    b.SetQuoteChar('\'');
    a.SetDelimiter(';');
    a.SetQuoteChar('\'');
    b.SetDelimitedText(a.GetDelimitedText());
    EXPECT_EQ(LinesOf(b), lines) << a.GetDelimitedText();
  }
}

// ---------------------------------------------------------------------------
// Names and values

TEST(StringListValuesTest, NamesAndValuesUseTheListsComparison) {
  // A name is the text before the first '='; with no '=' it is empty. GetValue finds the name
  // using the list's case rule, so "b" matches "B=2=3" and gets everything after the first '=',
  // that is "2=3". "=4" has the empty name, so GetValue("") finds it.
  TStringListEx list;
  Fill(list, {"a=1", "B=2=3", "c", "=4"});
  EXPECT_EQ(list.GetName(0), "a");
  EXPECT_EQ(list.GetName(2), "");
  EXPECT_EQ(list.GetName(3), "");
  EXPECT_EQ(list.GetValue("b"), "2=3");
  EXPECT_EQ(list.GetValue(""), "4");
  EXPECT_EQ(list.GetValue("c"), "");
  EXPECT_EQ(list.IndexOfName("A"), 0);
  EXPECT_EQ(list.GetValueFromIndex(1), "2=3");
  EXPECT_EQ(list.GetValueFromIndex(2), "");  // no "=": nothing, not the string less its first byte
  EXPECT_EQ(list.GetValueFromIndex(-1), "");

  // A case-sensitive list matches names exactly, so "b" finds nothing while "B" finds index 1.
  TStringListEx exact(slCaseSensitive);
  Fill(exact, {"a=1", "B=2"});
  EXPECT_EQ(exact.GetValue("b"), "");
  EXPECT_EQ(exact.IndexOfName("B"), 1);
}

TEST(StringListValuesTest, SettingValuesAddsReplacesAndDeletes) {
  TStringListEx list;
  Fill(list, {"a=1", "b=2"});
  // The matched line is rewritten with the name as given, so "b=2" becomes "B=x".
  list.SetValue("B", "x");
  list.SetValue("c", "3");
  EXPECT_EQ(LinesOf(list), (Lines{"a=1", "B=x", "c=3"}));
  // An empty value deletes the matching line; for a name that is absent it does nothing.
  list.SetValue("a", "");
  list.SetValue("none", "");
  EXPECT_EQ(LinesOf(list), (Lines{"B=x", "c=3"}));
  list.SetValueFromIndex(1, "4");
  // Index -1 appends a pair with an empty name, "=5", while an empty value at an index deletes
  // that record.
  list.SetValueFromIndex(-1, "5");
  EXPECT_EQ(LinesOf(list), (Lines{"B=x", "c=4", "=5"}));
  list.SetValueFromIndex(0, "");
  EXPECT_EQ(LinesOf(list), (Lines{"c=4", "=5"}));

  // A sorted list takes a new pair at its place and refuses to rewrite one.
  TStringListEx sorted(slSorted);
  Fill(sorted, {"m=1"});
  sorted.SetValue("z", "2");
  sorted.SetValue("a", "3");
  EXPECT_EQ(LinesOf(sorted), (Lines{"a=3", "m=1", "z=2"}));
  EXPECT_EQ(ListErrorText([&] { sorted.SetValue("m", "9"); }), "Operation not allowed on sorted string list");
  EXPECT_EQ(LinesOf(sorted), (Lines{"a=3", "m=1", "z=2"}));
}

// ---------------------------------------------------------------------------
// Flags, adding and finding

TEST(StringListExTest, FlagsFixTheRules) {
  // The table fixes the mixed values: 0x0C, with both duplicates bits set, gives dupError, and
  // 0x14 or 0x18 give dupIgnore; 0x2B combines sorted, case-sensitive, owning and accepting.
  struct Case {
    uint8_t flags;
    bool sorted, caseSensitive, owns;
    TDuplicates duplicates;
  };
  const Case cases[] = {
      {0x00, false, false, false, dupIgnore}, {0x01, false, true, false, dupIgnore},
      {0x02, true, false, false, dupIgnore},  {0x04, false, false, false, dupError},
      {0x08, false, false, false, dupAccept}, {0x0C, false, false, false, dupError},
      {0x14, false, false, false, dupIgnore}, {0x18, false, false, false, dupIgnore},
      {0x20, false, false, true, dupIgnore},  {0x2B, true, true, true, dupAccept},
  };
  for (const auto& c : cases) {
    TStringListEx list(c.flags);
    EXPECT_EQ(list.Sorted(), c.sorted) << int(c.flags);
    EXPECT_EQ(list.CaseSensitive(), c.caseSensitive) << int(c.flags);
    EXPECT_EQ(list.OwnsObjects(), c.owns) << int(c.flags);
    EXPECT_EQ(list.Duplicates(), c.duplicates) << int(c.flags);
  }
}

// An unsorted list appends, keeps duplicates and returns the new index. IndexOf ignores case by
// default and returns the first match.
TEST(StringListExTest, UnsortedListKeepsOrderAndFindsIgnoringCase) {
  TStringListEx list(0);
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("b"), 2);
  EXPECT_EQ(LinesOf(list), (Lines{"b", "a", "b"}));
  EXPECT_EQ(list.IndexOf("B"), 0);
  EXPECT_EQ(list.IndexOf("c"), -1);
  TStringListEx exact(slCaseSensitive);
  Fill(exact, {"b", "B"});
  EXPECT_EQ(exact.IndexOf("B"), 1);
  EXPECT_EQ(exact.IndexOf("A"), -1);
}

TEST(StringListExTest, SortedListAppliesItsDuplicatesRule) {
  TStringListEx ignore(slSorted);
  EXPECT_EQ(ignore.Add("b"), 0);
  EXPECT_EQ(ignore.Add("A"), 0);
  // The ignored duplicate changes nothing and returns the index of the string already there.
  EXPECT_EQ(ignore.Add("a"), 0);  // the existing index
  EXPECT_EQ(LinesOf(ignore), (Lines{"A", "b"}));

  TStringListEx error(slSorted | slDupError);
  error.Add("b");
  error.Add("A");
  EXPECT_EQ(ListErrorText([&] { error.Add("a"); }), "String list does not allow duplicates");
  EXPECT_EQ(LinesOf(error), (Lines{"A", "b"}));

  // Find answers the first of equal strings, so each new one goes in front of them.
  TStringListEx accept(slSorted | slDupAccept);
  Fill(accept, {"c", "b", "C", "B", "c"});
  // Trace: c; b gives b,c; C goes in front of c, giving b,C,c; B goes in front of b, giving
  // B,b,C,c; then c goes in front of the first equal at 2, giving B,b,c,C,c.
  EXPECT_EQ(LinesOf(accept), (Lines{"B", "b", "c", "C", "c"}));
  int index = -1;
  EXPECT_TRUE(accept.Find("C", index));
  EXPECT_EQ(index, 2);
  // On a miss, Find sets the index to the insertion point: "bb" falls between b and c at 2, and
  // "z" falls at the end, 5.
  EXPECT_FALSE(accept.Find("bb", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(accept.Find("z", index));
  EXPECT_EQ(index, 5);
  EXPECT_EQ(accept.IndexOf("c"), 2);
  EXPECT_EQ(accept.IndexOf("a"), -1);
}

TEST(StringListExTest, ComparisonIsBytesOrAsciiWithoutCase) {
  // '_' lies between the upper-case and the lower-case letters; bytes above 127 keep their case.
  TStringListEx exact(slSorted | slCaseSensitive);
  Fill(exact, {"b", "_", "B", "a", "\xE9", "\xC9"});
  EXPECT_EQ(LinesOf(exact), (Lines{"B", "_", "a", "b", "\xC9", "\xE9"}));
  // Without case, "_" sorts after "b", so ASCII letters compare as upper case ('Z' comes before
  // '_'). "B" is dropped as a duplicate of "b", while É and é, which are bytes above 127, stay two
  // different strings.
  TStringListEx folded(slSorted);
  Fill(folded, {"b", "_", "B", "a", "\xE9", "\xC9", "ab", ""});
  EXPECT_EQ(LinesOf(folded), (Lines{"", "a", "ab", "b", "_", "\xC9", "\xE9"}));
  EXPECT_EQ(folded.IndexOf("AB"), 2);
  EXPECT_EQ(folded.IndexOf("\xC9"), 5);
}

TEST(StringListExTest, ListErrorsCarryTheirTexts) {
  TStringListEx list;
  Fill(list, {"a", "b"});
  // The bounds text carries the bad index, negative indexes included.
  const char* bounds5 = "List index out of bounds (5)";
  EXPECT_EQ(ListErrorText([&] { list.Get(5); }), bounds5);
  EXPECT_EQ(ListErrorText([&] { list.Get(-1); }), "List index out of bounds (-1)");
  EXPECT_EQ(ListErrorText([&] { list.Get(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ListErrorText([&] { list.GetObject(5); }), bounds5);
  EXPECT_EQ(ListErrorText([&] { list.PutObject(5, nullptr); }), bounds5);
  EXPECT_EQ(ListErrorText([&] { list.Put(5, "x"); }), bounds5);
  EXPECT_EQ(ListErrorText([&] { list.Delete(5); }), bounds5);
  EXPECT_EQ(ListErrorText([&] { list.Exchange(0, 5); }), bounds5);
  // Insert accepts the count as an index, which appends; one past the count fails.
  EXPECT_EQ(ListErrorText([&] { list.Insert(3, "x"); }), "List index out of bounds (3)");
  list.Insert(2, "end");
  // A capacity below the count is refused, and the strings stay.
  EXPECT_EQ(ListErrorText([&] { list.SetCapacity(1); }), "List capacity out of bounds (1)");
  EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "end"}));

  TStringListEx sorted(slSorted);
  Fill(sorted, {"a", "b"});
  const char* sortedText = "Operation not allowed on sorted string list";
  EXPECT_EQ(ListErrorText([&] { sorted.Insert(0, "x"); }), sortedText);
  // A sorted list refuses Insert before it checks the index, so even 9 gives the sorted-list text.
  EXPECT_EQ(ListErrorText([&] { sorted.Insert(9, "x"); }), sortedText);
  EXPECT_EQ(ListErrorText([&] { sorted.Put(0, "z"); }), sortedText);
  EXPECT_EQ(ListErrorText([&] { sorted.Exchange(0, 1); }), sortedText);
  EXPECT_EQ(ListErrorText([&] { sorted.Move(0, 1); }), sortedText);
  EXPECT_EQ(ListErrorText([&] { AffixLines(sorted, "<", ">"); }), sortedText);
  EXPECT_EQ(LinesOf(sorted), (Lines{"a", "b"}));
}

TEST(StringListExTest, CapacityGrowsByTheLibrarysSteps) {
  TStringListEx list;
  std::vector<int> capacities;
  for (int i = 0; i < 100; ++i) {
    // Records the capacity each time the list is full. The steps go 0, 4, 8, 12 in fours, then +16
    // up to 76, then 76 to 95.
    if (list.Count() == list.GetCapacity()) capacities.push_back(list.GetCapacity());
    list.Add("x");
  }
  EXPECT_EQ(capacities, (std::vector<int>{0, 4, 8, 12, 28, 44, 60, 76, 95}));

  struct Case {
    int existing, added, capacity;
  };
  // For AddStrings and MergeStrings alike: 3 added into nothing reserves 16, 17 reserves 32,
  // 10+30=40 reserves 64, and 129 reserves 256. 3+1 fits the 4 already held, so the capacity stays
  // 4.
  const Case cases[] = {{0, 3, 16}, {0, 16, 16}, {0, 17, 32}, {10, 30, 64}, {0, 129, 256}, {3, 1, 4}};
  for (const auto& c : cases) {
    TStringListEx target, source;
    for (int i = 0; i < c.existing; ++i) target.Add("t");
    for (int i = 0; i < c.added; ++i) source.Add("s");
    target.AddStrings(source);
    EXPECT_EQ(target.GetCapacity(), c.capacity) << c.existing << "+" << c.added;
    TStringListEx merged;
    for (int i = 0; i < c.existing; ++i) merged.Add("t");
    merged.MergeStrings(source);
    EXPECT_EQ(merged.GetCapacity(), c.capacity) << c.existing << "+" << c.added;
  }
  // SetCapacity both grows and shrinks, down to the count, and keeps the strings.
  list.SetCapacity(200);
  EXPECT_EQ(list.GetCapacity(), 200);
  list.SetCapacity(100);
  EXPECT_EQ(list.GetCapacity(), 100);
  EXPECT_EQ(list.Count(), 100);
}

TEST(StringListExTest, ExchangeAndMoveCarryObjects) {
  int alive = 0;
  TStringListEx list(slOwnsObjects);
  for (int i = 0; i < 4; ++i) list.AddObject(std::string(1, char('a' + i)), new Tracked(alive, i));
  // Trace from a b c d: Exchange gives d b c a; Move(1,3) takes b out and puts it at 3, giving d c
  // a b; Move(3,0) gives b d c a; Move(2,2) changes nothing. Objects travel with their strings,
  // and none are freed.
  list.Exchange(0, 3);
  list.Move(1, 3);
  list.Move(3, 0);
  list.Move(2, 2);
  EXPECT_EQ(LinesOf(list), (Lines{"b", "d", "c", "a"}));
  EXPECT_EQ(IdsOf(list), (std::vector<int>{1, 3, 2, 0}));
  EXPECT_EQ(alive, 4);
  EXPECT_EQ(list.IndexOfObject(list.GetObject(2)), 2);
  EXPECT_EQ(list.IndexOfObject(nullptr), -1);
}

TEST(StringListExTest, AddStringsFollowsTheDuplicatesRuleOneByOne) {
  TStringListEx source;
  Fill(source, {"d", "B", "a", "b"});

  TStringListEx unsorted;
  unsorted.Add("x");
  unsorted.AddStrings(source);
  // Adding a list to itself reads the source whole first, so the five strings appear twice rather
  // than without end.
  unsorted.AddStrings(unsorted);
  EXPECT_EQ(LinesOf(unsorted), (Lines{"x", "d", "B", "a", "b", "x", "d", "B", "a", "b"}));

  TStringListEx ignore(slSorted);
  ignore.Add("c");
  // "b" is ignored as a duplicate of "B", which came in first.
  ignore.AddStrings(source);
  EXPECT_EQ(LinesOf(ignore), (Lines{"a", "B", "c", "d"}));

  TStringListEx error(slSorted | slDupError);
  error.Add("c");
  // Each string through AddObject: the ones before the duplicate stay.
  EXPECT_EQ(ListErrorText([&] { error.AddStrings(source); }), "String list does not allow duplicates");
  // d, B and a went in before "b" threw, and they stay.
  EXPECT_EQ(LinesOf(error), (Lines{"a", "B", "c", "d"}));
  TStringListEx clash;
  Fill(clash, {"A", "e"});
  // "A" clashes at once, so nothing is added and "e" is never reached.
  EXPECT_EQ(ListErrorText([&] { error.AddStrings(clash); }), "String list does not allow duplicates");
  EXPECT_EQ(LinesOf(error), (Lines{"a", "B", "c", "d"}));

  TStringListEx accept(slSorted | slDupAccept);
  Fill(accept, {"b", "c"});
  accept.AddStrings(source);
  // Trace: b c, then d; B goes in front of b; a goes first; then the last b goes in front of the
  // first equal, B, giving a b B b c d.
  EXPECT_EQ(LinesOf(accept), (Lines{"a", "b", "B", "b", "c", "d"}));
}

TEST(StringListExTest, AddStringsMatchesAddingOneByOne) {
  std::mt19937 rng(11);
  // Only the ignore and accept rules are compared here; the error rule throws part-way through and
  // is checked on its own above.
  for (uint8_t flags : {uint8_t(slSorted), uint8_t(slSorted | slDupAccept), uint8_t(slSorted | slCaseSensitive | slDupAccept)}) {
    for (int round = 0; round < 50; ++round) {
      TStringListEx batch(flags), single(flags), source;
      for (int i = static_cast<int>(rng() % 8); i > 0; --i) {
        std::string s(1, "aAbBc"[rng() % 5]);
        batch.Add(s);
        single.Add(s);
      }
      for (int i = static_cast<int>(rng() % 8); i > 0; --i) source.Add(std::string(1, "aAbBc"[rng() % 5]));
      batch.AddStrings(source);
      for (int i = 0; i < source.Count(); ++i) single.Add(source[i]);
      EXPECT_EQ(LinesOf(batch), LinesOf(single));
    }
  }
}

TEST(StringListExTest, AssignAndTextLeaveAnErrorListAsItWasOnDuplicates) {
  TStringListEx error(slSorted | slDupError);
  Fill(error, {"k"});
  TStringListEx source;
  Fill(source, {"x", "X"});
  // Unlike AddStrings, Assign and the two text setters leave a refusing list as it was when a
  // duplicate fails them.
  EXPECT_EQ(ListErrorText([&] { error.Assign(source); }), "String list does not allow duplicates");
  EXPECT_EQ(ListErrorText([&] { error.SetTextStr("y\r\nY"); }), "String list does not allow duplicates");
  EXPECT_EQ(ListErrorText([&] { error.SetCommaText("z,z"); }), "String list does not allow duplicates");
  EXPECT_EQ(LinesOf(error), (Lines{"k"}));
  // A successful text replaces the list, and the sorted list orders the new lines.
  error.SetTextStr("b\na");
  EXPECT_EQ(LinesOf(error), (Lines{"a", "b"}));

  TStringListEx copy;
  copy.SetDelimiter(';');
  source.SetQuoteChar('\'');
  // Assign copies both the delimiter and the quote char, so copy ends with ',' and '\''; assigning
  // a list to itself keeps its strings.
  copy.Assign(source);
  copy.Assign(copy);
  EXPECT_EQ(LinesOf(copy), (Lines{"x", "X"}));
  EXPECT_EQ(copy.Delimiter(), ',');
  EXPECT_EQ(copy.QuoteChar(), '\'');
  EXPECT_TRUE(copy.Equals(source));
  copy.Put(1, "x");
  EXPECT_FALSE(copy.Equals(source));
}

// ---------------------------------------------------------------------------
// Refilling a used list: the same list as clearing it and adding each string

// Refills through the in-place entry points against the class library's clear-and-add.
enum class RefillWay { Strings, Text };

// In the text way, every line ends with CRLF, so the split gives exactly the lines with no empty
// line at the end. In the strings way, Refill asks for the count and then fills each record's
// string in order.
void RefillNew(TStringListEx& list, RefillWay way, const Lines& lines) {
  if (way == RefillWay::Text) {
    std::string text;
    for (const auto& s : lines) text += s + "\r\n";
    list.SetTextStr(text);
  } else {
    size_t next = 0;
    list.Refill(static_cast<int>(lines.size()), [&](std::string& s) { s = lines[next++]; });
  }
}

// The qualified call bypasses TStringListEx's override, so the base class's split and replace
// serves as the reference.
void RefillOld(TStringListEx& list, RefillWay way, const Lines& lines) {
  if (way == RefillWay::Text) {
    // The base class's split and replace, as any list did before.
    std::string text;
    for (const auto& s : lines) text += s + "\r\n";
    list.TStrings::SetTextStr(text);
  } else {
    list.Clear();
    list.SetCapacity(static_cast<int>(lines.size()));
    for (const auto& s : lines) list.Add(s);
  }
}

struct RefillCase {
  const char* name;
  uint8_t flags;
  Lines before;
  bool objects;
  Lines after;
};

// Each case fills two lists the same way, then refills one the reference way and the other the
// in-place way. The errors, strings, object ids, capacities and live counts must all agree. The
// long line in "many" is meant to sit on the heap, so reused and dropped heap strings are
// exercised too.
TEST(StringListRefillTest, GivesWhatClearAndAddGive) {
  const Lines many = {"a", "a long line that does not fit in a short string", "c", "d", "e", "f", "g"};
  const RefillCase cases[] = {
      {"more lines before", 0, many, false, {"x", "y"}},
      {"fewer lines before", 0, {"a"}, false, many},
      {"as many", 0, {"1", "2", "3"}, false, {"three", "", "one"}},
      {"to none", 0, many, false, {}},
      {"from none", 0, {}, false, {"only"}},
      {"empty lines", 0, {"", ""}, false, {"", "", ""}},
      {"twenty lines", 0, {"a"}, false, Lines(20, "twenty")},
      {"objects", 0, many, true, {"x"}},
      {"owned objects", slOwnsObjects, many, true, {"x", "y", "z"}},
      {"owning, no objects", slOwnsObjects, many, false, {"x", "y", "z"}},
      {"duplicates of an unsorted list", slDupError, {"k"}, false, {"k", "k"}},
      {"sorted", slSorted, {"m", "n"}, false, {"c", "b", "B", "a"}},
      {"sorted, case", slSorted | slCaseSensitive, {"m"}, false, {"c", "b", "B", "a"}},
      {"sorted, accepting", slSorted | slDupAccept, many, false, {"b", "a", "b"}},
      {"sorted, owning objects", slSorted | slOwnsObjects, {"q", "p"}, true, {"b", "a"}},
      {"sorted, refusing", slSorted | slDupError, {"k"}, false, {"y", "Y"}},
  };
  for (RefillWay way : {RefillWay::Strings, RefillWay::Text}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (way == RefillWay::Text ? ", text" : ", strings"));
      int aliveNew = 0, aliveOld = 0;
      // Objects that a non-owning list holds are deleted by these pointers at the end of each
      // case, so the live counts stay comparable.
      std::vector<std::unique_ptr<Tracked>> held;  // what a list that does not own leaves to us
      TStringListEx fresh(c.flags), reused(c.flags);
      Fill(fresh, c.before);
      Fill(reused, c.before);
      if (c.objects) {
        for (int i = 0; i < fresh.Count(); ++i) {
          auto* forOld = new Tracked(aliveOld, i);
          auto* forNew = new Tracked(aliveNew, i);
          fresh.PutObject(i, forOld);
          reused.PutObject(i, forNew);
          // The comma operator keeps both pushes inside the if.
          if (!(c.flags & slOwnsObjects)) held.emplace_back(forOld), held.emplace_back(forNew);
        }
      }
      std::string oldError = ListErrorText([&] { RefillOld(fresh, way, c.after); });
      std::string newError = ListErrorText([&] { RefillNew(reused, way, c.after); });
      EXPECT_EQ(newError, oldError);
      EXPECT_EQ(LinesOf(reused), LinesOf(fresh));
      EXPECT_EQ(IdsOf(reused), IdsOf(fresh));
      EXPECT_EQ(reused.GetCapacity(), fresh.GetCapacity());
      EXPECT_EQ(aliveNew, aliveOld);
      // A sorted list reorders its strings, so only unsorted lists are compared with the case's
      // lines directly.
      if (!(c.flags & slSorted)) {
        EXPECT_EQ(LinesOf(reused), c.after);
      }
    }
  }
}

TEST(StringListRefillTest, AFailingStringKeepsThoseBeforeIt) {
  for (int before : {0, 2, 6}) {
    TStringListEx list;
    Fill(list, Lines(static_cast<size_t>(before), "old line that is long enough for the heap"));
    int next = 0;
    // Refill is asked for 4 strings and the third fill throws. The two finished strings stay,
    // every older line is gone, and the capacity is the requested 4 whatever the list held before
    // (0, 2 or 6 lines).
    EXPECT_THROW(list.Refill(4, [&](std::string& s) {
      if (next == 2) throw EReadError("Stream read error");
      s.assign(2, static_cast<char>('a' + next++));
      s += "?";  // a fill may build its string in steps
    }),
                 EReadError);
    EXPECT_EQ(LinesOf(list), (Lines{"aa?", "bb?"})) << before;
    EXPECT_EQ(list.GetCapacity(), 4) << before;
  }
}

TEST(StringListRefillTest, LinesSharedElsewhereStayAsTheyWere) {
  TStringListEx list;
  Fill(list, {"first line, long enough to live on the heap", "a\r\nb", "third"});
  const std::string copy = list[0];
  TStringListEx other;
  other.Assign(list);
  // Text taken from the list's own strings is read whole before they change.
  list.SetTextStr(list[1]);
  EXPECT_EQ(LinesOf(list), (Lines{"a", "b"}));
  list.SetTextStr(std::string_view(list[0]).substr(0, 0));
  EXPECT_EQ(LinesOf(list), Lines{});
  Fill(list, {"x\ry long line that lives on the heap too", "z"});
  list.SetTextStr(std::string_view(list[0]).substr(1));
  EXPECT_EQ(LinesOf(list), (Lines{"", "y long line that lives on the heap too"}));
  list.SetTextStr(list.GetText());
  EXPECT_EQ(LinesOf(list), (Lines{"", "y long line that lives on the heap too"}));
  Fill(list, {"c", "last line, on the heap as well\r\nand its second line"});
  list.SetTextStr(list[3]);  // fewer lines than the list has: the text's own string goes
  EXPECT_EQ(LinesOf(list), (Lines{"last line, on the heap as well", "and its second line"}));
  Fill(list, {"x", "y\nz"});
  list.SetTextStr(list[3]);  // a short string moves with its record
  EXPECT_EQ(LinesOf(list), (Lines{"y", "z"}));
  Fill(list, {"one", "two"});
  // GetText is "y\r\nz\r\none\r\ntwo\r\n", and its first 10 bytes end at the '\r' after "one".
  // That '\r' ends the line, so the result is y, z, one.
  list.SetTextStr(std::string_view(list.GetText()).substr(0, 10));
  EXPECT_EQ(LinesOf(list), (Lines{"y", "z", "one"}));
  list.SetTextStr(list[0]);
  EXPECT_EQ(LinesOf(list), (Lines{"y"}));
  // The copy and the assigned list keep the first contents, so in-place reuse never reaches
  // strings that were handed out.
  EXPECT_EQ(copy, "first line, long enough to live on the heap");
  EXPECT_EQ(LinesOf(other), (Lines{"first line, long enough to live on the heap", "a\r\nb", "third"}));
}

// ---------------------------------------------------------------------------
// Sorting

TEST(StringListSortTest, CustomSortOrdersOnlyUnsortedListsOfTwoOrMore) {
  int calls = 0;
  // Compares a list's strings by index in reverse and counts the calls, so the test sees whether
  // sorting happened at all.
  auto reverse = [&](const TStringListEx& l, int a, int b) {
    ++calls;
    return CompareText(l[b], l[a]);
  };
  TStringListEx one;
  one.Add("x");
  one.CustomSort(reverse);
  EXPECT_EQ(calls, 0);
  TStringListEx sorted(slSorted);
  Fill(sorted, {"a", "b"});
  sorted.CustomSort(reverse);
  // A sorted list ignores CustomSort without an error and without calling the compare.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(LinesOf(sorted), (Lines{"a", "b"}));

  TStringListEx three;
  Fill(three, {"b", "c", "a"});
  three.CustomSort(reverse);
  EXPECT_EQ(LinesOf(three), (Lines{"c", "b", "a"}));
  three.Sort();
  EXPECT_EQ(LinesOf(three), (Lines{"a", "b", "c"}));
}

// Each string ends with its index, so no two are equal and exactly one order is right. The objects
// carry the same index as their id.
TEST(StringListSortTest, SortMatchesTheStandardOrderAndKeepsObjects) {
  std::mt19937 rng(3);
  for (uint8_t flags : {uint8_t(0), uint8_t(slCaseSensitive)}) {
    for (int n : {2, 3, 10, 1000}) {
      int alive = 0;
      TStringListEx list(flags | slOwnsObjects);
      std::vector<std::string> expected, byId;
      for (int i = 0; i < n; ++i) {
        std::string s;
        for (int k = static_cast<int>(rng() % 4); k >= 0; --k) s += "aAbB_z"[rng() % 6];
        s += std::to_string(i);  // no two equal, so the order is unique
        list.AddObject(s, new Tracked(alive, i));
        expected.push_back(s);
        byId.push_back(s);
      }
      list.Sort();
      if (flags & slCaseSensitive)
        std::sort(expected.begin(), expected.end());
      else
        std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return CompareText(a, b) < 0; });
      EXPECT_EQ(LinesOf(list), expected);
      // The id of the object at each position must point back to the string at that position,
      // which shows the records moved whole.
      for (int i = 0; i < n; ++i) EXPECT_EQ(list[i], byId[static_cast<size_t>(IdOf(list, i))]);
      EXPECT_EQ(alive, n);
    }
  }
}

// 5000 equal strings test a sort on equal keys; the list must end the same size.
TEST(StringListSortTest, HardInputsEndWithinTheList) {
  TStringListEx equal;
  for (int i = 0; i < 5000; ++i) equal.Add("same");
  equal.Sort();
  EXPECT_EQ(equal.Count(), 5000);

  // A compare that contradicts itself must not walk off the records.
  TStringListEx list;
  for (int i = 0; i < 200; ++i) list.Add(std::to_string(i));
  // Compares that always answer -1, or always 1, contradict themselves; the sort must still end
  // with every record in place.
  list.CustomSort([](const TStringListEx&, int, int) { return -1; });
  list.CustomSort([](const TStringListEx&, int, int) { return 1; });
  EXPECT_EQ(list.Count(), 200);
}

// ---------------------------------------------------------------------------
// Merging

struct MergeCase {
  // Each receiver ids its objects 1, 2 and up, and each source 101, 102 and up, so the ids show
  // which list a record came from.
  const char* name;
  uint8_t receiverFlags;
  uint8_t sourceFlags;
  Lines receiver, source;
  Lines merged;             // what the receiver holds after the merge (or after its failure)
  std::vector<int> ids;     // receiver's objects 1.., source's 101..
  int mapped;               // the calls of MapObject
  bool raises = false;      // the duplicates error
};

TEST(StringListMergeTest, EveryModeAndPath) {
  // MapObject is asked for each record that the merge appends, and for each record added one by
  // one; a duplicates error keeps what came before it, and loses nothing of the receiver.
  const MergeCase cases[] = {
      {"sorted pair, accept", slSorted | slDupAccept, slSorted, {"a", "c"}, {"b", "c"}, {"a", "b", "c", "c"}, {1, 101, 2, 102}, 2},
      {"sorted pair, ignore", slSorted, slSorted, {"a", "c"}, {"b", "c"}, {"a", "b", "c"}, {1, 101, 2}, 1},
      {"sorted pair, error", slSorted | slDupError, slSorted, {"a", "c"}, {"b", "c"}, {"a", "b", "c"}, {1, 101, 2}, 1, true},
      {"sorted pair, source duplicates into ignore", slSorted, slSorted | slDupAccept, {"c"}, {"b", "c", "C"}, {"b", "c"}, {101, 1}, 1},
      {"sorted pair, source duplicates into error", slSorted | slDupError, slSorted | slDupAccept, {"a"}, {"b", "B"}, {"a", "B"}, {1, 102}, 1, true},
      {"unsorted receiver appends", 0, 0, {"z", "a"}, {"m", "a"}, {"z", "a", "m", "a"}, {1, 2, 101, 102}, 2},
      {"other case rule: one by one, accept", slSorted | slDupAccept, slSorted | slCaseSensitive, {"b"}, {"B", "b"}, {"b", "B", "b"}, {102, 101, 1}, 2},
      {"unsorted source, ignore", slSorted, 0, {"c"}, {"d", "a", "C", "A"}, {"a", "c", "d"}, {102, 1, 101}, 4},
      {"unsorted source, error", slSorted | slDupError, 0, {"c"}, {"d", "a", "C"}, {"a", "c", "d"}, {102, 1, 101}, 3, true},
      {"unsorted source, error within source", slSorted | slDupError, 0, {"c"}, {"d", "a", "A"}, {"a", "c", "d"}, {102, 1, 101}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    TStringListEx receiver(c.receiverFlags | slOwnsObjects);
    for (size_t i = 0; i < c.receiver.size(); ++i) receiver.AddObject(c.receiver[i], new Tracked(alive, int(i) + 1));
    TStringListEx source(c.sourceFlags | slOwnsObjects);
    for (size_t i = 0; i < c.source.size(); ++i) source.AddObject(c.source[i], new Tracked(alive, int(i) + 101));
    int mapped = 0;
    // Copies, so that each list owns its own objects.
    auto copy = [&](TObject* obj) -> TObject* {
      ++mapped;
      return new Tracked(alive, static_cast<Tracked*>(obj)->id);
    };
    if (c.raises)
      EXPECT_EQ(ListErrorText([&] { receiver.MergeStrings(source, copy); }), "String list does not allow duplicates");
    else
      receiver.MergeStrings(source, copy);
    EXPECT_EQ(LinesOf(receiver), c.merged);
    EXPECT_EQ(IdsOf(receiver), c.ids);
    EXPECT_EQ(mapped, c.mapped);
    // Copies that no record took are gone.
    EXPECT_EQ(alive, receiver.Count() + source.Count());
  }
}

TEST(StringListMergeTest, WithoutMapObjectsPassUnchanged) {
  int alive = 0;
  Tracked shared(alive, 7);
  TStringListEx source(slSorted);
  source.AddObject("b", &shared);
  TStringListEx receiver(slSorted | slDupAccept);
  receiver.Add("a");
  // Without a map, the receiver stores the source's object pointer as it is.
  receiver.MergeStrings(source);
  EXPECT_EQ(receiver.GetObject(1), &shared);
  receiver.MergeStrings(TStringListEx());
  EXPECT_EQ(receiver.Count(), 2);
  // Merging a list into itself reads it whole first.
  receiver.MergeStrings(receiver);
  EXPECT_EQ(LinesOf(receiver), (Lines{"a", "a", "b", "b"}));
}

TEST(StringListMergeTest, FailingMapObjectKeepsWhatCameBeforeIt) {
  const struct {
    uint8_t flags;
    Lines after;
  } cases[] = {{0, {"b", "a", "c"}}, {slSorted, {"a", "b", "c"}}, {slSorted | slDupAccept, {"a", "b", "c"}}};
  for (const auto& [flags, after] : cases) {
    int alive = 0;
    TStringListEx receiver(flags | slOwnsObjects);
    receiver.AddObject("b", new Tracked(alive, 1));
    TStringListEx source(slSorted);
    Fill(source, {"a", "c", "d"});
    int calls = 0;
    // The third call throws: a and c have been added with copies 101 and 102, and d is never
    // added.
    auto failing = [&](TObject*) -> TObject* {
      if (++calls == 3) throw Exception("copy failed");
      return new Tracked(alive, 100 + calls);
    };
    EXPECT_THROW(receiver.MergeStrings(source, failing), Exception);
    EXPECT_EQ(LinesOf(receiver), after);
    // 3 live objects: the receiver's own and the two copies it took; the failed call left nothing
    // behind.
    EXPECT_EQ(alive, 3);
  }
}

TEST(StringListMergeTest, LargeSortedMergeMatchesStandardMerge) {
  std::mt19937 rng(5);
  TStringListEx a(slSorted | slCaseSensitive | slDupAccept), b(slSorted | slCaseSensitive);
  std::vector<std::string> all;
  for (int i = 0; i < 3000; ++i) {
    // Numbers as strings, alternated between the lists. b ignores its duplicates while a accepts
    // them, so the expected list is built from what each list actually holds, in byte order, which
    // is the case-sensitive order.
    std::string s = std::to_string(rng() % 5000);
    (i % 2 ? a : b).Add(s);
  }
  all = LinesOf(a);
  Lines other = LinesOf(b);
  all.insert(all.end(), other.begin(), other.end());
  std::sort(all.begin(), all.end());
  a.MergeStrings(b);
  EXPECT_EQ(LinesOf(a), all);
}

// ---------------------------------------------------------------------------
// Objects

TEST(StringListObjectsTest, OwnedObjectsGoWithTheirRecords) {
  int alive = 0;
  {
    TStringListEx list(slOwnsObjects);
    for (int i = 0; i < 5; ++i) list.AddObject("s", new Tracked(alive, i));
    EXPECT_EQ(alive, 5);
    list.Delete(0);
    EXPECT_EQ(alive, 4);

    TObject* kept = list.GetObject(0);
    // Putting back the same object must not delete it, or the list would hold a freed pointer.
    list.PutObject(0, kept);  // the same object again: kept
    EXPECT_EQ(alive, 4);
    EXPECT_EQ(list.GetObject(0), kept);
    // The new object replaces one that is deleted, so the count stays 4.
    list.PutObject(0, new Tracked(alive, 9));
    EXPECT_EQ(alive, 4);
    list.PutObject(1, nullptr);
    EXPECT_EQ(alive, 3);

    list.SetTextStr("x");  // the new text replaces the records and their objects
    EXPECT_EQ(alive, 0);
    list.AddObject("y", new Tracked(alive, 1));
    list.AddObject("z", new Tracked(alive, 2));
    list.Clear();
    EXPECT_EQ(alive, 0);
    // Clear deletes the owned objects and also gives back the capacity.
    EXPECT_EQ(list.GetCapacity(), 0);
    list.AddObject("w", new Tracked(alive, 3));
    list.AddObject("v", new Tracked(alive, 4));
  }
  EXPECT_EQ(alive, 0);  // the destructor
}

TEST(StringListObjectsTest, ListsThatDoNotOwnLeaveObjectsAlone) {
  int alive = 0;
  // These objects live on the stack, so any deletion by the list would show as a crash, not as a
  // count.
  Tracked a(alive, 1), b(alive, 2);
  {
    TStringListEx list;
    list.AddObject("a", &a);
    list.PutObject(0, &b);
    list.AddObject("b", &a);
    list.Delete(0);
    list.Clear();
    list.AddObject("c", &b);
  }
  EXPECT_EQ(alive, 2);
}

TEST(StringListObjectsTest, AnIgnoredDuplicateNeitherStoresNorFreesItsObject) {
  int alive = 0;
  TStringListEx list(slSorted | slOwnsObjects);
  list.AddObject("a", new Tracked(alive, 1));
  Tracked offered(alive, 2);
  // The ignored duplicate returns the existing index, and the offered object is neither stored nor
  // deleted; it lives on the stack.
  EXPECT_EQ(list.AddObject("A", &offered), 0);
  EXPECT_EQ(IdOf(list, 0), 1);
  EXPECT_EQ(alive, 2);

  TStringListEx error(slSorted | slDupError | slOwnsObjects);
  error.AddObject("a", new Tracked(alive, 3));
  // The refused duplicate leaves the offered object alone too: a, offered and the error list's own
  // make 3 alive.
  EXPECT_THROW(error.AddObject("a", &offered), EListError);
  EXPECT_EQ(alive, 3);
}

TEST(StringListObjectsTest, AssignKeepsObjectsThatStay) {
  int alive = 0;
  TStringListEx owner(slOwnsObjects);
  auto* keep = new Tracked(alive, 1);
  owner.AddObject("keep", keep);
  owner.AddObject("drop", new Tracked(alive, 2));
  TStringListEx view;
  view.AddObject("keep", keep);
  // The owning list keeps the object that the assigned list also holds and deletes only "drop", so
  // 1 stays alive.
  owner.Assign(view);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(owner.GetObject(0), keep);
}

TEST(StringListObjectsTest, IsEqualComparesStringsExactlyAndObjects) {
  int alive = 0;
  Tracked x(alive), y(alive);
  TStringListEx a, b;
  a.AddObject("s", &x);
  b.AddObject("s", &x);
  // IsEqual compares the count, the exact strings and the object pointers; a list is equal to
  // itself.
  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_TRUE(a.IsEqual(a));
  b.PutObject(0, &y);
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_TRUE(a.Equals(b));  // the class library's Equals looks at strings only
  b.PutObject(0, &x);
  b.Put(0, "S");
  EXPECT_FALSE(a.IsEqual(b));
  b.Add("t");
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_EQ(a.ObjectAs<Tracked>(0), &x);
}

// ---------------------------------------------------------------------------
// The base class and updates

class UpdateCounting : public TStringListEx {
 public:
  // Each call to SetUpdateState is recorded, so the test sees how often the update state changes.
  std::vector<bool> states;

 protected:
  void SetUpdateState(bool updating) override { states.push_back(updating); }
};

TEST(StringsBaseTest, UpdatesNestAndTheirStateChangesOnlyAtTheOuterPair) {
  UpdateCounting list;
  list.BeginUpdate();
  list.BeginUpdate();
  list.SetTextStr("a\nb");
  EXPECT_EQ(list.UpdateCount(), 2);
  list.EndUpdate();
  list.EndUpdate();
  list.SetCommaText("c");
  // The outer pair gives true and false once, and SetTextStr inside it adds nothing. SetCommaText,
  // outside any pair, brackets itself and adds its own true and false.
  EXPECT_EQ(list.states, (std::vector<bool>{true, false, true, false}));
  // An EndUpdate without a matching BeginUpdate is an assertion failure.
  EXPECT_THROW(list.EndUpdate(), EAssertionFailed);
  {
    // The scope opens one update level and closes it when it ends.
    TStringsUpdate scope(list);
    EXPECT_EQ(list.UpdateCount(), 1);
  }
  EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(StringsBaseTest, DefaultOperationsWorkThroughThePrimitives) {
  int alive = 0;
  Tracked one(alive, 1), two(alive, 2);
  PlainStrings list;
  list.AddObject("a", &one);
  list.AddObject("b", &two);
  list.Add("c");
  // Trace from a b c: Exchange gives b a c, then Move(2,0) gives c b a. c has no object, so its id
  // is -1.
  list.Exchange(0, 1);
  list.Move(2, 0);
  EXPECT_EQ(LinesOf(list), (Lines{"c", "b", "a"}));
  EXPECT_EQ(IdsOf(list), (std::vector<int>{-1, 2, 1}));
  EXPECT_EQ(list.IndexOf("A"), 2);  // the base class ignores case
  list.AddStrings(list);
  EXPECT_EQ(list.Count(), 6);
  list.SetTextStr("x\ry");
  EXPECT_EQ(list.GetTextStr(), "x\r\ny\r\n");
  TStringListEx sorted(slSorted);
  // Assign into a sorted list goes through its Add, so the strings arrive sorted.
  sorted.Assign(list);
  EXPECT_EQ(LinesOf(sorted), (Lines{"x", "y"}));
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(StringListHelpersTest, IndentText) {
  struct Case {
    std::string s;
    int count;
    std::string prefix, suffix, result;
  };
  // Each line gets count blanks, the prefix, the line, the suffix and CRLF. Count 0 with no prefix
  // or suffix returns the text unchanged, line breaks included, while count -3 with none still
  // rebuilds "a" as "a\r\n". Empty text stays empty.
  const Case cases[] = {
      {"x\r\ny", 4, "", "", "    x\r\n    y\r\n"},
      {"x\ny\n", 4, "", "", "    x\r\n    y\r\n"},
      {"x\ny", 0, "", "", "x\ny"},  // unchanged, line breaks included
      {"a\r\n\r\nb", 1, "// ", ";", " // a;\r\n // ;\r\n // b;\r\n"},
      {"a", 0, "[", "]", "[a]\r\n"},
      {"a", -3, "", "", "a\r\n"},
      {"", 2, "-", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IndentText(c.s, c.count, c.prefix, c.suffix), c.result) << c.s;
}

TEST(StringListHelpersTest, AffixLines) {
  TStringListEx list;
  Fill(list, {"a", "", "b"});
  // Empty lines get their affixes too.
  AffixLines(list, "<", ">");
  EXPECT_EQ(LinesOf(list), (Lines{"<a>", "<>", "<b>"}));
  AffixLines(list, "", "!");
  EXPECT_EQ(LinesOf(list), (Lines{"<a>!", "<>!", "<b>!"}));
  TStringListEx sorted(slSorted);
  sorted.Add("a");
  // With empty affixes, a sorted list stays as it was and raises no error, unlike the "<", ">"
  // call on a sorted list above.
  AffixLines(sorted, "", "");
  EXPECT_EQ(LinesOf(sorted), (Lines{"a"}));
}

}  // namespace
