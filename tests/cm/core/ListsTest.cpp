// The generic record list and hash table, seen through small typed classes.
#include "Lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Classes.h"
#include "ListsTestSupport.h"
#include "CommonLists.h"
#include "CompactInt.h"

// Reaches the containers' insides (guard words, free nodes) for the tests.
struct TListsTestAccess {
  // Both Guard overloads return references, so a test can corrupt the word in place and later
  // write kGuardWord back before the destructor runs.
  static uint32_t& Guard(TCustomList& list) { return list.guard_; }
  static uint32_t& Guard(TCustomHashTable& table) { return table.guard_; }
  // Walks the table's chain of unused nodes. Removed nodes and the unused part of each new block
  // are counted here.
  static int FreeNodes(const TCustomHashTable& table) {
    int n = 0;
    for (auto* node = table.freeList_; node; node = node->next) ++n;
    return n;
  }
  // Counts the node blocks the table holds. Clear is expected to bring this to 0, and CopyFrom to
  // 1.
  static int Blocks(const TCustomHashTable& table) {
    int n = 0;
    for (auto* b = table.blocks_; b; b = b->next) ++n;
    return n;
  }
};

namespace {

std::vector<int32_t> Values(const TIntegerList& list) { return {list.begin(), list.end()}; }

// Copies everything written so far, from offset 0 to GetSize, whatever the current position is.
std::vector<uint8_t> Bytes(TMemoryStream& stream) {
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return {p, p + stream.GetSize()};
}

// Rewinds to 0 so that LoadFromStream reads from the first byte. An empty vector skips WriteBuffer
// and leaves an empty stream, which is the "empty stream" case of the hostile-block test.
void Fill(TMemoryStream& stream, const std::vector<uint8_t>& bytes) {
  stream.Clear();
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

// ---------------------------------------------------------------------------
// Creation flags and duplicates

TEST(CustomList, FlagsSelectTheDuplicatesModeAndAreClearedOfIt) {
  // Each case pairs creation flags with the duplicates mode they select. Flags of 0 select
  // dupIgnore. Unrelated bits such as lfOwnsObjects and 0x0100 stay in Flags(), while the three
  // duplicate bits are always stripped from it.
  struct Case {
    uint16_t flags;
    TDuplicates mode;
  } cases[] = {
      {0, dupIgnore},
      {lfSorted | lfDupIgnore, dupIgnore},
      {lfSorted | lfDupAccept, dupAccept},
      {lfSorted | lfDupError, dupError},
      {lfDupError | lfOwnsObjects | 0x0100, dupError},
  };
  for (const Case& c : cases) {
    TIntegerList list(c.flags);
    EXPECT_EQ(list.Duplicates(), c.mode) << c.flags;
    EXPECT_EQ(list.Flags(), c.flags & ~(lfDupError | lfDupAccept | lfDupIgnore)) << c.flags;
  }
  // Construction fails an assertion when two duplicate flags are combined, and also for the bits
  // 0x0200 and 0x0400, even together with lfSorted.
  for (uint16_t bad : {uint16_t(lfDupError | lfDupAccept), uint16_t(lfDupAccept | lfDupIgnore),
                       uint16_t(lfDupError | lfDupIgnore), uint16_t(0x0200), uint16_t(0x0400 | lfSorted)})
    EXPECT_THROW(TIntegerList{bad}, EAssertionFailed) << bad;
}

TEST(CustomList, SortedAddOfADuplicateFollowsTheMode) {
  struct Case {
    uint16_t flags;
    int answer;  // of adding the second 5; -1: raises
    std::vector<int32_t> after;
  } cases[] = {
      {lfSorted | lfDupError, -1, {1, 3, 5, 9}},
      {lfSorted | lfDupIgnore, 2, {1, 3, 5, 9}},
      {lfSorted, 2, {1, 3, 5, 9}},
      {lfSorted | lfDupAccept, 2, {1, 3, 5, 5, 9}},
  };
  for (const Case& c : cases) {
    TIntegerList list(c.flags);
    // Adding 9, 3, 5, 1 to a sorted list gives 1, 3, 5, 9. The second 5 then answers 2 in every
    // mode except error: in ignore mode that is the index of the 5 already there, and in accept
    // mode it is where the new 5 goes.
    for (int v : {9, 3, 5, 1}) list.Add(v);
    if (c.answer < 0)
      EXPECT_EQ(MessageOf([&] { list.Add(5); }), "Exception: TIntegerList: List does not allow duplicates.");
    else
      EXPECT_EQ(list.Add(5), c.answer);
    EXPECT_EQ(Values(list), c.after) << c.flags;
  }
}

TEST(CustomList, AcceptedDuplicateGoesBeforeTheFirstEqualRecord) {
  // In accept mode each new equal key goes before the first equal record. The 5s therefore come
  // out newest first (values 3, 2, 1), the 7 with value 0 comes last, and the last Add answers 0.
  TIntegerMap map(lfSorted | lfDupAccept);
  map.Add(7, 0);
  map.Add(5, 1);
  map.Add(5, 2);
  EXPECT_EQ(map.Add(5, 3), 0);
  std::vector<int32_t> values;
  for (const auto& r : map) values.push_back(r.Value);
  EXPECT_EQ(values, (std::vector<int32_t>{3, 2, 1, 0}));
}

TEST(CustomList, UnsortedListAppendsDuplicatesInEveryMode) {
  // Without lfSorted the duplicates mode is never consulted, so every Add appends and answers the
  // old Count.
  for (uint16_t flags : {uint16_t(0), lfDupError, lfDupIgnore, lfDupAccept}) {
    TIntegerList list(flags);
    EXPECT_EQ(list.Add(5), 0);
    EXPECT_EQ(list.Add(1), 1);
    EXPECT_EQ(list.Add(5), 2);
    EXPECT_EQ(Values(list), (std::vector<int32_t>{5, 1, 5})) << flags;
  }
}

// ---------------------------------------------------------------------------
// Searching

TEST(CustomList, SortedSearchAgreesWithAnOrderedSet) {
  // The fixed seed makes the run repeatable. Values fall in -200..199 and probes run from -210 to
  // 210, so probes also fall outside both ends.
  std::mt19937 random(7);
  for (uint16_t flags : {uint16_t(lfSorted), uint16_t(lfSorted | lfDupAccept)}) {
    TIntegerList list(flags);
    std::multiset<int32_t> model;
    for (int i = 0; i < 600; ++i) {
      int32_t v = static_cast<int32_t>(random() % 400) - 200;
      // Mirrors the list in the model. A sorted list without lfDupAccept drops a repeated value,
      // because by the first test its mode is dupIgnore.
      if ((flags & lfDupAccept) || !model.count(v)) model.insert(v);
      list.Add(v);
    }
    ASSERT_EQ(Values(list), std::vector<int32_t>(model.begin(), model.end()));
    for (int32_t probe = -210; probe <= 210; ++probe) {
      // The -7 sentinel shows that Find writes the index even when the key is absent.
      int index = -7;
      bool found = list.Find(probe, index);
      auto lower = static_cast<int>(std::distance(model.begin(), model.lower_bound(probe)));
      EXPECT_EQ(found, model.count(probe) > 0) << probe;
      // When the key is absent, the index Find reports is the insertion point, which equals the
      // multiset's lower_bound. In accept mode a found key also reports the leftmost equal record.
      if (!found || (flags & lfDupAccept)) {
        EXPECT_EQ(index, lower) << probe;
      }
      // In accept mode IndexOf may stop at any of several equal records, so only the value found
      // there is checked.
      int at = list.IndexOf(probe);
      if (found)
        EXPECT_EQ(list[at], probe);
      else
        EXPECT_EQ(at, -1);
    }
  }
}

TEST(CustomList, SortedIndexOfAnswersTheFirstEqualKeyItsSearchMeets) {
  // Find goes on to the leftmost equal key in mode "accept"; IndexOf stops at the first it meets.
  TIntegerMap map(lfSorted | lfDupAccept);
  // Each record's value is the Count before it was added, so the six records have distinct values.
  for (int32_t key : {1, 5, 5, 5, 5, 9}) map.Add(key, static_cast<int32_t>(map.Count()));
  int index = -1;
  EXPECT_TRUE(map.Find(5, index));
  EXPECT_EQ(index, 1);
  // The binary search over indexes 0..5 looks first at (0+5)/2 = 2. That slot already holds a 5,
  // so IndexOf answers 2 where Find answers 1.
  EXPECT_EQ(map.IndexOf(5), 2);  // the middle of six records
  EXPECT_EQ(map.IndexOf(9), 5);
  EXPECT_EQ(map.IndexOf(4), -1);
  // Remove finds its record with the same search as IndexOf, so it removes and answers index 2.
  EXPECT_EQ(map.Remove(5), 2);
}

TEST(CustomList, UnsortedSearchIsLinearFromTheFirstRecord) {
  TIntegerList list;
  for (int v : {4, 8, 4, 2}) list.Add(v);
  EXPECT_EQ(list.IndexOf(4), 0);
  EXPECT_EQ(list.IndexOf(2), 3);
  EXPECT_EQ(list.IndexOf(3), -1);
  int index = -7;
  EXPECT_TRUE(list.Find(8, index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find(3, index));
  // An unsuccessful linear Find leaves the index at Count, which is 4 here.
  EXPECT_EQ(index, 4);
}

TEST(CustomList, RemoveAndRemoveAll) {
  // RemoveAll answers how many records it removed: 0 when the value is absent, and at most 1 in
  // the default sorted mode, which holds no duplicates.
  struct Case {
    uint16_t flags;
    std::vector<int32_t> start;
    int32_t value;
    int removeAllAnswer;
    std::vector<int32_t> after;
  } cases[] = {
      {0, {5, 1, 5, 2, 5}, 5, 3, {1, 2}},
      {0, {5, 1}, 9, 0, {5, 1}},
      {lfSorted | lfDupAccept, {5, 1, 5, 2, 5, 9}, 5, 3, {1, 2, 9}},
      {lfSorted | lfDupAccept, {5, 5, 5}, 5, 3, {}},
      {lfSorted, {5, 1, 2}, 5, 1, {1, 2}},
      {lfSorted, {5, 1, 2}, 3, 0, {1, 2, 5}},
  };
  for (const Case& c : cases) {
    TIntegerList list(c.flags);
    for (int v : c.start) list.Add(v);
    EXPECT_EQ(list.RemoveAll(c.value), c.removeAllAnswer);
    EXPECT_EQ(Values(list), c.after);
  }
  TIntegerList list;
  for (int v : {3, 4, 3}) list.Add(v);
  // Remove takes only the first equal record and answers its index, or -1 when nothing matches.
  // From 3, 4, 3 it leaves 4, 3.
  EXPECT_EQ(list.Remove(3), 0);
  EXPECT_EQ(list.Remove(7), -1);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{4, 3}));
}

// ---------------------------------------------------------------------------
// Storage

TEST(CustomList, CapacityGrowsByFourSixteenOrItself) {
  struct Case {
    int capacity, grown;
  } cases[] = {{0, 4}, {4, 8}, {8, 12}, {12, 28}, {64, 80}, {65, 130}, {72, 144}};
  for (const Case& c : cases) {
    TIntegerList list;
    list.SetCapacity(c.capacity);
    // Filling exactly to capacity makes the next Add force a single growth step.
    for (int i = 0; i < c.capacity; ++i) list.Add(i);
    EXPECT_EQ(list.Capacity(), c.capacity);
    list.Add(-1);
    EXPECT_EQ(list.Capacity(), c.grown) << c.capacity;
  }
}

// Deleting one of two records keeps the capacity of 4. Removing the last record, whether by
// DeleteLast or by Clear, frees the storage and brings the capacity to 0.
TEST(CustomList, StorageIsFreedWhenTheLastRecordGoes) {
  TIntegerList list;
  list.Add(1);
  list.Add(2);
  list.Delete(0);
  EXPECT_EQ(list.Capacity(), 4);
  list.DeleteLast();
  EXPECT_EQ(list.Capacity(), 0);
  list.Add(3);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(CustomList, CapacityBelowTheCountOrBeyondMemoryRaises) {
  TPointer64IntegerList list;
  list.Add(1, 1);
  list.Add(2, 2);
  // A capacity below Count raises EListError, and the message carries the requested value.
  EXPECT_EQ(MessageOf([&] { list.SetCapacity(1); }), "EListError: TPointer64IntegerList: List capacity out of bounds (1)");
  // Only with 4-byte pointers does 0x7FFFFFFF times a 16-byte record exceed what can be allocated,
  // so this check runs only there. The failed calls leave both records in place.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(MessageOf([&] { list.SetCapacity(0x7FFFFFFF); }),
              "EListError: TPointer64IntegerList: List capacity out of bounds (2147483647)");
  }
  EXPECT_EQ(list.Count(), 2);
}

TEST(CustomList, IndexErrorsNameTheClassAndTheIndex) {
  TIntegerList list;
  list.Add(10);
  list.Add(20);
  TIntegerList empty;
  // Each call raises EListError with the offending index. Insert accepts Count but not Count + 1,
  // and Move checks its source index before its target. DeleteFirst on an empty list reports 0,
  // and DeleteLast reports Count - 1, that is -1.
  struct Case {
    const char* what;
    std::function<void()> call;
    int index;
  } cases[] = {
      {"Delete(Count)", [&] { list.Delete(2); }, 2},
      {"Delete(-1)", [&] { list.Delete(-1); }, -1},
      {"Items(Count)", [&] { (void)list[2]; }, 2},
      {"Extract", [&] { list.Extract(5); }, 5},
      {"Move from", [&] { list.Move(2, 0); }, 2},
      {"Move to", [&] { list.Move(0, 3); }, 3},
      {"Insert past the end", [&] { list.Insert(3, 1); }, 3},
      {"Insert before the start", [&] { list.Insert(-1, 1); }, -1},
      {"SetItems", [&] { list.SetItems(2, 1); }, 2},
      {"DeleteFirst of empty", [&] { empty.DeleteFirst(); }, 0},
      {"DeleteLast of empty", [&] { empty.DeleteLast(); }, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf(c.call), "EListError: TIntegerList: List index out of bounds (" + std::to_string(c.index) + ")")
        << c.what;
  // None of the failing calls changed the list.
  EXPECT_EQ(Values(list), (std::vector<int32_t>{10, 20}));
}

TEST(CustomList, MoveAndInsertKeepTheOtherRecordsInOrder) {
  TIntegerList list;
  for (int v : {0, 1, 2, 3, 4}) list.Add(v);
  // Move takes the record out and reinserts it at the target index, so 0, 1, 2, 3, 4 becomes 1, 2,
  // 3, 0, 4.
  list.Move(0, 3);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{1, 2, 3, 0, 4}));
  list.Move(4, 1);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{1, 4, 2, 3, 0}));
  // Index 5 equals Count, so this Insert appends.
  list.Insert(5, 9);
  list.Insert(0, 8);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{8, 1, 4, 2, 3, 0, 9}));
  // Extract answers the value it removed.
  EXPECT_EQ(list.Extract(1), 1);
  EXPECT_EQ(Values(list), (std::vector<int32_t>{8, 4, 2, 3, 0, 9}));

  // Positions of a sorted list are its order's.
  TIntegerList sorted(lfSorted);
  sorted.Add(1);
  sorted.Add(2);
  // Move, Insert and SetItems all choose positions, so a sorted list fails an assertion on each
  // and stays unchanged.
  EXPECT_THROW(sorted.Move(0, 1), EAssertionFailed);
  EXPECT_THROW(sorted.Insert(0, 5), EAssertionFailed);
  EXPECT_THROW(sorted.SetItems(0, 5), EAssertionFailed);
  EXPECT_EQ(Values(sorted), (std::vector<int32_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// Between lists

TEST(CustomList, MoveItemsFromTakesAllRecordsOfTheSameClass) {
  TIntegerList a, b;
  a.Add(1);
  for (int v : {2, 3, 4, 5, 6}) b.Add(v);
  // The records of b are appended after a's own, and b ends empty with its storage freed.
  a.MoveItemsFrom(b);
  EXPECT_EQ(Values(a), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(b.Capacity(), 0);
  TIntegerList c;
  c.MoveItemsFrom(a);
  EXPECT_EQ(Values(c), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.Count(), 0);

  TIntegerMap other;
  other.Add(1, 1);
  // A source of another class fails an assertion. Moving into a sorted list raises an Exception
  // and leaves the source's six records where they were.
  EXPECT_THROW(c.MoveItemsFrom(other), EAssertionFailed);
  TIntegerList sorted(lfSorted);
  EXPECT_EQ(MessageOf([&] { sorted.MoveItemsFrom(c); }),
            "Exception: TIntegerList: Cannot add multiple items to a sorted list.");
  EXPECT_EQ(c.Count(), 6);
}

TEST(CustomList, InsertItemsOfCopiesAtAnIndexOrMergesIntoASortedList) {
  TIntegerList a, b;
  for (int v : {1, 2, 3}) a.Add(v);
  for (int v : {8, 9}) b.Add(v);
  // Copies b's records in at index 1 and leaves b itself unchanged. Index 5 equals Count and
  // appends, while 8 is past the Count of 7 and raises.
  a.InsertItemsOf(b, 1);
  EXPECT_EQ(Values(a), (std::vector<int32_t>{1, 8, 9, 2, 3}));
  a.InsertItemsOf(b, 5);
  EXPECT_EQ(Values(a), (std::vector<int32_t>{1, 8, 9, 2, 3, 8, 9}));
  EXPECT_EQ(Values(b), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(MessageOf([&] { a.InsertItemsOf(b, 8); }), "EListError: TIntegerList: List index out of bounds (8)");
  // Inserting a list into itself, or a list of another class, fails an assertion.
  EXPECT_THROW(a.InsertItemsOf(a, 0), EAssertionFailed);
  TIntegerMap other;
  EXPECT_THROW(a.InsertItemsOf(other, 0), EAssertionFailed);

  TIntegerList sorted(lfSorted), sortedSource(lfSorted | lfDupAccept);
  for (int v : {2, 6}) sorted.Add(v);
  for (int v : {1, 6, 6, 7}) sortedSource.Add(v);
  // A sorted target needs a sorted source. The merge places records by order, not by the index,
  // and it follows the target's mode: in the default ignore mode the existing 6 and the source's
  // second 6 are both dropped.
  EXPECT_THROW(sorted.InsertItemsOf(b, 0), EAssertionFailed);  // unsorted source
  sorted.InsertItemsOf(sortedSource, 0);
  EXPECT_EQ(Values(sorted), (std::vector<int32_t>{1, 2, 6, 7}));
  TIntegerList fresh(lfSorted);
  fresh.InsertItemsOf(sortedSource, 0);
  EXPECT_EQ(Values(fresh), (std::vector<int32_t>{1, 6, 7}));
}

TEST(CustomList, AssignItemsAndIsEqualCompareWholeRecords) {
  TIntegerMap a, b;
  a.Add(1, 10);
  a.Add(2, 20);
  b.Add(7, 70);
  EXPECT_FALSE(a.IsEqual(b));
  // AssignItems replaces all of b's records with copies of a's. IsEqual compares whole records, so
  // a changed value alone makes the lists differ.
  b.AssignItems(a);
  EXPECT_TRUE(a.IsEqual(b));
  b.SetValues(1, 21);
  EXPECT_FALSE(a.IsEqual(b));  // same keys, another value
  // Assigning b to itself keeps its two records.
  b.AssignItems(b);
  EXPECT_EQ(b.Count(), 2);
  TIntegerList other;
  EXPECT_THROW((void)a.IsEqual(other), EAssertionFailed);
  EXPECT_THROW(a.AssignItems(other), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// List block

TEST(ListBlock, IntegerListTravelsAsCompactCountAndRawItems) {
  TIntegerList list;
  // Each item is written as four little-endian bytes after the count.
  for (int v : {1, -2, 0x01020304}) list.Add(v);
  TMemoryStream stream;
  list.SaveToStream(stream);
  // The cases here show the compact count in use: the one-byte form holds twice the count (0x04
  // for two, 0x06 for three), while a first byte with its low bit set starts the four-byte form.
  EXPECT_EQ(Bytes(stream), (std::vector<uint8_t>{0x06, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}));

  // Loading replaces what was there, so the 99 disappears even though the target is sorted. The
  // block is read to its end, leaving no bytes behind.
  TIntegerList back(lfSorted);
  back.Add(99);
  stream.SetPosition(0);
  back.LoadFromStream(stream);
  EXPECT_EQ(Values(back), Values(list));
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

TEST(ListBlock, LargeCountUsesTheFourByteForm) {
  TIntegerList list;
  for (int i = 0; i < 200; ++i) list.Add(i);
  TMemoryStream stream;
  list.SaveToStream(stream);
  // The block is a four-byte count followed by 200 items of 4 bytes each.
  ASSERT_EQ(stream.GetSize(), 4 + 800);
  std::vector<uint8_t> bytes = Bytes(stream);
  // The four-byte form holds 2 × 200 + 1 = 401 = 0x191.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x91, 0x01, 0, 0}));
  stream.SetPosition(0);
  TIntegerList back;
  back.LoadFromStream(stream);
  EXPECT_TRUE(back.IsEqual(list));
}

TEST(ListBlock, HostileBlocksRaiseAndLeaveTheListAsItWas) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty stream", {}},
      {"largest count", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"count times size past 2^32", {0x01, 0x00, 0x00, 0x80, 1, 2, 3, 4}},
      {"count of 2, one item", {0x04, 1, 0, 0, 0}},
      {"one byte short", {0x06, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0}},
      {"truncated four-byte count", {0x01, 0x02}},
  };
  // Each block must raise EReadError before anything changes, so the list still holds only 42.
  for (const Case& c : cases) {
    TIntegerList list;
    list.Add(42);
    TMemoryStream stream;
    Fill(stream, c.bytes);
    EXPECT_THROW(list.LoadFromStream(stream), EReadError) << c.what;
    EXPECT_EQ(Values(list), (std::vector<int32_t>{42})) << c.what;
  }
  // The same against 16-byte records: the product is what is checked.
  TPointer64IntegerList wide;
  TMemoryStream stream;
  // 0x20000001 gives 2^28 records. At 16 bytes each that is exactly 2^32 bytes, so it is the
  // product of count and size that overflows, not the count alone.
  Fill(stream, {0x01, 0x00, 0x00, 0x20, 0, 0, 0, 0});  // 2^28 records
  EXPECT_THROW(wide.LoadFromStream(stream), EReadError);
  EXPECT_EQ(wide.Count(), 0);
}

// ---------------------------------------------------------------------------
// Guard words

TEST(Guard, AnOverwrittenListGuardFailsEveryOperation) {
  TIntegerList list;
  list.Add(1);
  TIntegerList other;
  TMemoryStream stream;
  // Every listed operation, including plain reads such as Count and operator[], checks the guard
  // before doing anything. An operation with a second list involved checks the source list's guard
  // too.
  std::vector<std::function<void()>> operations = {
      [&] { list.Add(2); },           [&] { (void)list.Count(); },      [&] { list.Clear(); },
      [&] { list.Delete(0); },        [&] { (void)list[0]; },           [&] { (void)list.IndexOf(1); },
      [&] { list.SetCapacity(8); },   [&] { list.SaveToStream(stream); }, [&] { other.AssignItems(list); },
      [&] { other.MoveItemsFrom(list); }, [&] { list.Remove(1); },
  };
  uint32_t& guard = TListsTestAccess::Guard(list);
  // Flipping a single bit is enough to be caught.
  guard ^= 0x100;
  for (auto& op : operations) {
    std::string message = MessageOf(op);
    // The message names the class and then the source file and line of the failed check.
    EXPECT_TRUE(message.starts_with("EAssertionFailed: TCustomList <- memory overwrite detected (Lists.")) << message;
    EXPECT_NE(message.find(", line "), std::string::npos) << message;
  }
  // Writing the guard back lets Count work again and lets the destructor pass.
  guard = TCustomList::kGuardWord;
  EXPECT_EQ(list.Count(), 1);
}

TEST(Guard, AnOverwrittenHashTableGuardFailsEveryOperation) {
  TIntegerIntegerMap_HashTable table(dupError, 0, 4);
  table.Add(1, 1);
  uint32_t& guard = TListsTestAccess::Guard(table);
  // Zeroing the guard breaks every operation below in the same way.
  guard = 0;
  std::vector<std::function<void()>> operations = {
      [&] { table.Add(2, 2); }, [&] { (void)table.Find(1); }, [&] { table.Clear(); },
      [&] { table.Remove(1); }, [&] { (void)table.Count(); }, [&] { table.ForEach([](auto&) { return true; }); },
  };
  for (auto& op : operations)
    EXPECT_TRUE(MessageOf(op).starts_with("EAssertionFailed: TCustomHashTable <- memory overwrite detected (Lists."));
  guard = TCustomHashTable::kGuardWord;
  // With the guard restored, the record added before the corruption is still found.
  EXPECT_EQ(table.ValueOf(1, 0), 1);
}

// A destroyed object has no valid type any more: in the sanitizer build the vptr check stops any
// call on it before the guard check can speak, so these run in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define CM_SKIP_IN_SANITIZER_BUILD() GTEST_SKIP() << "the sanitizer reports the dead object itself"
#else
// Outside the sanitizer build the macro does nothing and the test runs.
#define CM_SKIP_IN_SANITIZER_BUILD() (void)0
#endif

// Placement new into a stack buffer lets the destructor run twice without freeing any memory. The
// second run finds the guard the first one left behind.
void DestroyListTwice() {
  alignas(TIntegerList) unsigned char memory[sizeof(TIntegerList)];
  auto* list = new (memory) TIntegerList();
  list->Add(1);
  list->TIntegerList::~TIntegerList();
  list->TIntegerList::~TIntegerList();
}

void DestroyTableTwice() {
  alignas(TIntegerIntegerMap_HashTable) unsigned char memory[sizeof(TIntegerIntegerMap_HashTable)];
  auto* table = new (memory) TIntegerIntegerMap_HashTable(dupIgnore, 0, 2);
  table->Add(1, 1);
  table->TIntegerIntegerMap_HashTable::~TIntegerIntegerMap_HashTable();
  table->TIntegerIntegerMap_HashTable::~TIntegerIntegerMap_HashTable();
}

// Clear is called through the base pointer on the destroyed object. The helper answers the
// assertion's message, or "no exception" when Clear does not raise.
std::string ClearAfterDestruction() {
  alignas(TIntegerList) unsigned char memory[sizeof(TIntegerList)];
  auto* list = new (memory) TIntegerList();
  list->Add(1);
  list->TIntegerList::~TIntegerList();
  TCustomList* base = list;
  try {
    base->Clear();
  } catch (const EAssertionFailed& e) {
    return e.Message();
  }
  return "no exception";
}

TEST(GuardDeathTest, DestroyingTwiceEndsWithTheDestructionText) {
  CM_SKIP_IN_SANITIZER_BUILD();
  // The threadsafe style re-runs the test binary for each death check, which gtest recommends
  // where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DestroyListTwice(), "TCustomList <- memory overwrite or redundant object destruction detected");
  EXPECT_DEATH(DestroyTableTwice(), "TCustomHashTable <- memory overwrite or redundant object destruction detected");
}

TEST(Guard, UseAfterDestructionFailsTheCheck) {
  CM_SKIP_IN_SANITIZER_BUILD();
  EXPECT_TRUE(ClearAfterDestruction().starts_with("TCustomList <- memory overwrite detected"));
}

// ---------------------------------------------------------------------------
// Hash table nodes

TEST(HashTable, NodeBlocksGrowWithTheTableUpTo128) {
  TIntegerIntegerMap_HashTable table(dupError, 0, 6);
  // Before the first Add the table has no buckets, and Find answers null.
  EXPECT_FALSE(table.HasBuckets());
  EXPECT_EQ(table.Find(1), nullptr);
  // Free nodes after each insertion: blocks of 4, then the count, at most 128.
  std::vector<int> freeAfter;
  for (int i = 0; i < 400; ++i) {
    table.Add(i, i);
    freeAfter.push_back(TListsTestAccess::FreeNodes(table));
  }
  EXPECT_TRUE(table.HasBuckets());
  // Worked from these numbers: the first block has 4 nodes, and each later block has as many nodes
  // as the count at the time, capped at 128. A block taken at count 4 leaves 3 free after one use,
  // one taken at count 8 leaves 7.
  EXPECT_EQ(freeAfter[0], 3);
  EXPECT_EQ(freeAfter[3], 0);
  EXPECT_EQ(freeAfter[4], 3);   // block of 4 at count 4
  EXPECT_EQ(freeAfter[8], 7);   // block of 8 at count 8
  EXPECT_EQ(freeAfter[16], 15);
  EXPECT_EQ(freeAfter[128], 127);
  EXPECT_EQ(freeAfter[256], 127);  // at most 128
  // Blocks of 4, 4, 8, 16, 32, 64 and 128 give 256 nodes, and two more blocks of 128 bring that to
  // 512, which covers 400 records: 9 blocks.
  EXPECT_EQ(TListsTestAccess::Blocks(table), 9);
  // Removed nodes are reused before a new block is taken.
  table.Remove(5);
  table.Remove(6);
  int free = TListsTestAccess::FreeNodes(table);
  table.Add(5, 5);
  EXPECT_EQ(TListsTestAccess::FreeNodes(table), free - 1);
  // Clear frees every block and the buckets, and Find answers null again.
  table.Clear();
  EXPECT_EQ(TListsTestAccess::Blocks(table), 0);
  EXPECT_FALSE(table.HasBuckets());
  EXPECT_EQ(table.Find(5), nullptr);
}

TEST(HashTable, CopyFromRebuildsTheChainsInOneBlock) {
  // With i % 20, the source holds 50 records under 20 keys. CopyFrom still copies all of them into
  // a table made with dupError, placing them in a single block of exactly 50 nodes with none free.
  TIntegerIntegerMap_HashTable source(dupAccept, 0, 3), copy(dupError, 0, 3);
  for (int i = 0; i < 50; ++i) source.Add(i % 20, i);
  copy.CopyFrom(source);
  EXPECT_EQ(TListsTestAccess::Blocks(copy), 1);
  EXPECT_EQ(TListsTestAccess::FreeNodes(copy), 0);
  std::vector<std::pair<int, int>> a, b;
  // ForEach visits both tables in the same order, so the record sequences match one by one.
  source.ForEach([&](const auto& r) { a.emplace_back(r.Key, r.Value); return true; });
  copy.ForEach([&](const auto& r) { b.emplace_back(r.Key, r.Value); return true; });
  EXPECT_EQ(a, b);
  EXPECT_EQ(copy.Count(), 50);
}

}  // namespace
