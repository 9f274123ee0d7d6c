// The typed lists and maps: ownership, their own operations, the hash functions and tables.
#include "CommonLists.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "ListsTestSupport.h"

namespace {

// Counts the live instances, so that ownership shows.
struct Tracked {
  static inline int alive = 0;
  explicit Tracked(int v = 0) : value(v) { ++alive; }
  ~Tracked() { --alive; }
  int value;
};

class TrackedTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::alive = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "leaked or freed too often"; }
};

TGUID Guid(uint32_t d1, uint8_t last = 0) { return TGUID{d1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, last}}; }

// ---------------------------------------------------------------------------
// Ownership

using ObjListOwnership = TrackedTest;

TEST_F(ObjListOwnership, OwningListFreesOnDeleteRemoveAndClearButNotOnExtract) {
  TObjList<Tracked> list(lfOwnsObjects);
  auto* a = new Tracked(1);
  auto* b = new Tracked(2);
  auto* c = new Tracked(3);
  list.Add(a);
  list.Add(b);
  list.Add(c);
  list.Add(std::make_unique<Tracked>(4));
  EXPECT_EQ(Tracked::alive, 4);
  list.Delete(0);
  EXPECT_EQ(Tracked::alive, 3);
  EXPECT_EQ(list.Remove(c), 1);
  EXPECT_EQ(Tracked::alive, 2);
  std::unique_ptr<Tracked> kept(list.Extract(0));
  EXPECT_EQ(kept.get(), b);
  EXPECT_EQ(Tracked::alive, 2);
  list.Clear();
  EXPECT_EQ(Tracked::alive, 1);
}

TEST_F(ObjListOwnership, ListWithoutTheFlagLeavesItsObjectsAlone) {
  Tracked a(1), b(2);
  {
    TObjList<Tracked> list;
    list.Add(&a);
    list.Add(&b);
    list.Delete(0);
    list.Clear();
    list.Add(&a);
  }
  EXPECT_EQ(Tracked::alive, 2);
}

TEST_F(ObjListOwnership, OwnershipCanBeSwitchedAndTheDestructorFrees) {
  auto* a = new Tracked;
  Tracked b;
  {
    TObjList<Tracked> list;
    list.Add(&b);
    list.Delete(0);
    list.SetOwnsObjects(true);
    list.Add(a);
    EXPECT_EQ(list.Items(0), a);
  }
  EXPECT_EQ(Tracked::alive, 1);
}

TEST_F(ObjListOwnership, ClearKeepingCapacityFreesLikeClearAndSwapHandsTheBlocksOn) {
  TObjList<Tracked> owner(lfOwnsObjects);
  for (int i = 0; i < 5; ++i) owner.Add(new Tracked(i));
  const int capacity = owner.Capacity();
  owner.ClearKeepingCapacity();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_EQ(owner.Count(), 0);
  EXPECT_EQ(owner.Capacity(), capacity);

  // The same block takes the next records; a swap exchanges blocks, copying nothing.
  TIntegerList a, b;
  for (int v : {1, 2, 3, 4, 5}) a.Add(v);
  const int32_t* block = &*a.begin();
  const int blockCapacity = a.Capacity();
  a.ClearKeepingCapacity();
  a.Add(7);
  EXPECT_EQ(&*a.begin(), block);
  b.Add(8);
  b.Add(9);
  a.SwapItems(b);
  EXPECT_EQ(std::vector<int32_t>(a.begin(), a.end()), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(std::vector<int32_t>(b.begin(), b.end()), std::vector<int32_t>{7});
  EXPECT_EQ(&*b.begin(), block);
  EXPECT_EQ(b.Capacity(), blockCapacity);

  // Only lists of one class and the same flags, unsorted.
  TIntegerMap map;
  TIntegerList sorted(lfSorted), sortedToo(lfSorted);
  EXPECT_THROW(a.SwapItems(map), EAssertionFailed);
  EXPECT_THROW(a.SwapItems(sorted), EAssertionFailed);
  EXPECT_THROW(sorted.SwapItems(sortedToo), EAssertionFailed);
  EXPECT_EQ(a.Count(), 2);
}

TEST_F(ObjListOwnership, AnOwningListNeverTakesCopiesOfAnotherListsObjects) {
  TObjList<Tracked> source, owner(lfOwnsObjects);
  Tracked a;
  source.Add(&a);
  EXPECT_THROW(owner.AssignItems(source), EAssertionFailed);
  EXPECT_EQ(owner.Count(), 0);
  TObjList<Tracked> plain;
  plain.AssignItems(source);
  EXPECT_EQ(plain.Items(0), &a);
}

TEST_F(ObjListOwnership, KeyedListsFreeTheirObjects) {
  {
    TIntegerListEx<Tracked> list(lfSorted | lfOwnsObjects);
    list.Add(5, new Tracked(5));
    list.Add(1, new Tracked(1));
    TIntegerPairListEx<Tracked> pairs(lfOwnsObjects);
    pairs.Add(1, 2, new Tracked);
    TStringInt64ObjectMap_HashTable<Tracked> map(dupError, htOwnsObjects, 2);
    map.Add("a", 1, new Tracked);
    map.Add("b", 2, new Tracked);
    map.Remove("a");
    TGuidListEx_HashTable<Tracked> guids(dupError, htOwnsObjects, 2);
    guids.Add(Guid(1), new Tracked);
    TNotifyQueueList<Tracked> queue(lfOwnsObjects);
    queue.Add(new Tracked, {}, 0);
    EXPECT_EQ(Tracked::alive, 6);
  }
}

// ---------------------------------------------------------------------------
// Keyed lists

TEST(IntegerListEx, SortedByKeyWithObjectOfAndUnsortedInsert) {
  int x = 0, y = 0, z = 0;
  TIntegerListEx<int> sorted(lfSorted | lfDupError);
  sorted.Add(30, &z);
  sorted.Add(10, &x);
  sorted.Add(20, &y);
  EXPECT_EQ(sorted.Keys(0), 10);
  EXPECT_EQ(sorted.Objects(2), &z);
  EXPECT_EQ(sorted.ObjectOf(20), &y);
  EXPECT_EQ(sorted.ObjectOf(25), nullptr);
  EXPECT_EQ(MessageOf([&] { sorted.Add(20, &x); }), "Exception: TIntegerListEx: List does not allow duplicates.");
  EXPECT_THROW(sorted.Insert(0, 1, &x), EAssertionFailed);

  TIntegerListEx<int> newestFirst;
  newestFirst.Insert(0, 1, &x);
  newestFirst.Insert(0, 2, &y);
  EXPECT_EQ(newestFirst.Keys(0), 2);
  EXPECT_EQ(newestFirst.ObjectOf(1), &x);
}

TEST(IntegerPairListEx, OrderedByTheFirstKeyThenTheSecondSigned) {
  TIntegerPairListEx<void> list(lfSorted | lfDupError);  // the flags 3 of the name tables
  list.Add(2, -1, nullptr);
  list.Add(1, 5, nullptr);
  list.Add(2, -3, nullptr);
  list.Add(-4, 9, nullptr);
  std::vector<std::pair<int, int>> keys;
  for (const auto& r : list) keys.emplace_back(r.Key1, r.Key2);
  EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{-4, 9}, {1, 5}, {2, -3}, {2, -1}}));
  EXPECT_EQ(list.IndexOf({2, -3}), 2);
  EXPECT_EQ(list.IndexOf({2, 0}), -1);
  EXPECT_THROW(list.Add(1, 5, nullptr), Exception);
}

TEST(IntegerViewList, UnmapsViewsOnlyWithTheFlag) {
  static std::vector<void*> unmapped;
  unmapped.clear();
  auto unmap = [](void* view) { unmapped.push_back(view); };
  char a, b, c;
  {
    TIntegerViewList list(lfUnmapViews, unmap);
    list.Add(1, &a);
    list.Add(2, &b);
    list.Insert(0, 3, &c);
    int32_t key = 0;
    void* view = nullptr;
    list.Get(0, key, view);
    EXPECT_EQ(key, 3);
    EXPECT_EQ(view, &c);
    EXPECT_EQ(list.IndexOf(2), 2);
    EXPECT_EQ(list.Views(1), &a);
    list.Delete(1);
    EXPECT_EQ(unmapped, (std::vector<void*>{&a}));
    TIntegerViewList other(lfUnmapViews, unmap);
    EXPECT_THROW(other.AssignItems(list), EAssertionFailed);  // would unmap a borrowed view
    EXPECT_EQ(other.Count(), 0);
  }
  EXPECT_EQ(unmapped, (std::vector<void*>{&a, &c, &b}));
  {
    TIntegerViewList plain;
    plain.Add(1, &a);
  }
  EXPECT_EQ(unmapped.size(), 3u);
  EXPECT_THROW(TIntegerViewList{lfUnmapViews}, EAssertionFailed);
}

TEST(Pointer64IntegerList, SixteenByteRecordsWithTheUnusedBytesZero) {
  TPointer64IntegerList list(lfSorted);
  list.Add(0x7FFF0000'00001000, 5);
  list.Add(-1, 6);
  EXPECT_EQ(list.Keys(0), -1);
  EXPECT_EQ(list.Values(1), 5);
  TMemoryStream stream;
  list.SaveToStream(stream);
  const std::vector<uint8_t> expected = {0x04,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 0, 0, 0, 0,
                                         0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 5, 0, 0, 0, 0, 0, 0, 0};
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  EXPECT_EQ(std::vector<uint8_t>(p, p + stream.GetSize()), expected);

  // Unused bytes that arrive set are ignored, and written back as 0.
  std::vector<uint8_t> dirty = expected;
  dirty[13] = dirty[14] = 0xAA;
  TMemoryStream in;
  in.WriteBuffer(dirty.data(), static_cast<int64_t>(dirty.size()));
  in.SetPosition(0);
  TPointer64IntegerList back;
  back.LoadFromStream(in);
  EXPECT_TRUE(back.IsEqual(list));
  EXPECT_EQ(back[0].Unused, 0u);
  TMemoryStream out;
  back.SaveToStream(out);
  EXPECT_EQ(std::memcmp(out.Memory(), expected.data(), expected.size()), 0);
}

TEST(IntegerMap, SortedMapWithValuesRoundTrips) {
  TIntegerMap map(lfSorted | lfDupError);
  map.Add(300, 3);
  map.Add(100, 1);
  map.Add(200, 2);
  EXPECT_EQ(map.Keys(0), 100);
  EXPECT_EQ(map.Values(2), 3);
  int index = -1;
  EXPECT_TRUE(map.Find(200, index));
  EXPECT_EQ(map.Values(index), 2);
  TMemoryStream stream;
  map.SaveToStream(stream);
  EXPECT_EQ(stream.GetSize(), 1 + 3 * 8);
  stream.SetPosition(0);
  TIntegerMap back(lfSorted);
  back.LoadFromStream(stream);
  EXPECT_TRUE(back.IsEqual(map));
}

// ---------------------------------------------------------------------------
// Notification records

struct Target {
  int calls = 0;
  void Fire() { ++calls; }
  void Other() {}
};

TEST(NotifyQueueList, RecordsOfTargetHandlerAndValue) {
  Target t1, t2;
  TNotifyEvent fire1 = TNotifyEvent::Of<&Target::Fire>(&t1);
  TNotifyEvent fire2 = TNotifyEvent::Of<&Target::Fire>(&t2);
  EXPECT_NE(fire1, fire2);
  EXPECT_NE(fire1, TNotifyEvent::Of<&Target::Other>(&t1));
  TNotifyQueueList<Target> primary, temporary;
  primary.Add(&t1, fire1, 11);
  primary.Add(&t2, fire2, 22);
  primary.Add(&t1, fire1, 33);
  EXPECT_EQ(primary.IndexOf(&t2), 1);
  temporary.Add(&t2, fire2, 0);
  temporary.MoveItemsFrom(primary);
  EXPECT_EQ(primary.Count(), 0);
  ASSERT_EQ(temporary.Count(), 4);
  for (int i = 0; i < temporary.Count(); ++i) temporary.Handlers(i)();
  EXPECT_EQ(t1.calls, 2);
  EXPECT_EQ(t2.calls, 2);
  EXPECT_EQ(temporary.Values(3), 33);
  temporary.Item(0).Object = nullptr;
  EXPECT_EQ(temporary.RemoveAll(&t1), 2);
  EXPECT_EQ(temporary.RemoveAll(nullptr), 1);
  EXPECT_EQ(temporary.Keys(0), &t2);
}

TEST(NotifyTimerList, KeyedByMethodWithTwoIntegers) {
  Target t;
  TNotifyEvent a = TNotifyEvent::Of<&Target::Fire>(&t), b = TNotifyEvent::Of<&Target::Other>(&t);
  TNotifyTimerList timers;
  timers.Add(a, 1000, 5);
  timers.Add(b, 50, 6);
  EXPECT_EQ(timers.IndexOf(b), 1);
  timers.SetA(1, 0);
  timers.SetKey(1, TNotifyEvent{});
  timers.SetB(0, 7);
  EXPECT_EQ(timers.A(1), 0);
  EXPECT_EQ(timers.B(0), 7);
  EXPECT_EQ(timers.IndexOf(b), -1);
  EXPECT_EQ(timers.IndexOf(TNotifyEvent{}), 1);
  EXPECT_FALSE(timers.Keys(1));

  TNotifyTimerList sorted(lfSorted | lfDupAccept);
  sorted.Add(b, 1, 0);
  sorted.Add(a, 2, 0);
  sorted.Add(TNotifyEvent{}, 3, 0);
  EXPECT_EQ(sorted.A(0), 3);  // null code first, unsigned order
  EXPECT_LT(CompareNotifyEvents(sorted.Keys(1), sorted.Keys(2)), 0);
}

// ---------------------------------------------------------------------------
// Hash functions

TEST(HashFunctions, StringHashOfTheLibrary) {
  struct Case {
    const char* text;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 467},
      {"ab", 0},
      {"Abc", 788},
      {"aBC", 788},
      {"abcde", 854},
      {"abcdX", 854},  // the last bytes past length - 2 are not read
      {"Version.dll", 56},
      {"0123456789abcdefghij", 1010},
      {"C:\\Program Files\\Tovmar\\Velloran\\BuildAgent.exe", 721},
  };
  for (const Case& c : cases) EXPECT_EQ(StringHash(c.text), c.hash) << c.text;
  // A word that reaches the end takes a zero, whatever lies behind the string.
  EXPECT_EQ(StringHash(std::string_view("abcXYZ", 3)), StringHash("abc"));
  EXPECT_EQ(StringHash(std::string_view("abcdefgXYZ", 7)), StringHash("abcdefg"));
  for (int n = 0; n < 300; ++n) EXPECT_LT(StringHash(std::string(n, 'x')), 1024u);
}

TEST(HashFunctions, GuidHashIsTheFirstWord) {
  EXPECT_EQ(GuidHash(Guid(0xA1B2C3D4)), 0xA1B2C3D4u);
  EXPECT_EQ(IntegerHash(-1), 0xFFFFFFFFu);
  EXPECT_EQ(Int64Hash(0x0000000100000002), 3u);
}

// ---------------------------------------------------------------------------
// Hash tables

TEST(GuidHashTable, AddFindAndValueOf) {
  int a = 0, b = 0;
  TGuidListEx_HashTable<int> table(dupError, 0, 5);  // the class registry's settings
  EXPECT_EQ(table.ValueOf(Guid(1)), nullptr);
  EXPECT_TRUE(table.Add(Guid(1), &a));
  EXPECT_TRUE(table.Add(Guid(33), &b));  // the same bucket of 32
  EXPECT_TRUE(table.Add(Guid(1, 9), &b));  // the same first word
  EXPECT_EQ(table.ValueOf(Guid(1)), &a);
  EXPECT_EQ(table.ValueOf(Guid(33)), &b);
  EXPECT_EQ(table.ValueOf(Guid(1, 9)), &b);
  EXPECT_EQ(table.ValueOf(Guid(65)), nullptr);
  ASSERT_NE(table.Find(Guid(33)), nullptr);
  EXPECT_EQ(table.Find(Guid(33))->Value, &b);
  EXPECT_EQ(MessageOf([&] { table.Add(Guid(33), &a); }),
            "Exception: TGuidListEx_HashTable: Hashtable does not allow duplicates.");
  EXPECT_EQ(table.Count(), 3);
  EXPECT_EQ(table.BucketCount(), 32);
}

TEST(GuidHashTable, DuplicatesIgnoredOrAccepted) {
  int a = 0, b = 0;
  TGuidListEx_HashTable<int> ignore(dupIgnore, 0, 2), accept(dupAccept, 0, 2);
  EXPECT_TRUE(ignore.Add(Guid(7), &a));
  EXPECT_FALSE(ignore.Add(Guid(7), &b));
  EXPECT_EQ(ignore.ValueOf(Guid(7)), &a);
  EXPECT_EQ(ignore.Count(), 1);
  accept.Add(Guid(7), &a);
  accept.Add(Guid(7), &b);
  EXPECT_EQ(accept.Count(), 2);
  EXPECT_EQ(accept.ValueOf(Guid(7)), &b);  // the newest is its bucket's head
  EXPECT_TRUE(accept.Remove(Guid(7)));
  EXPECT_EQ(accept.ValueOf(Guid(7)), &a);
}

TEST(StringHashTable, KeysWithAndWithoutCase) {
  TStringIntegerIntegerMap_HashTable blind(dupIgnore, htIgnoreCase, 6);  // the socket layer's settings
  EXPECT_TRUE(blind.Add("Host", 1, 2));
  EXPECT_FALSE(blind.Add("HOST", 3, 4));
  ASSERT_NE(blind.Find("hOsT"), nullptr);
  EXPECT_EQ(blind.Find("host")->Value1, 1);
  EXPECT_EQ(blind.Find("host")->Key, "Host");
  EXPECT_EQ(blind.Find("hosts"), nullptr);

  TStringIntegerIntegerMap_HashTable exact(dupError, 0, 6);
  exact.Add("Host", 1, 2);
  exact.Add("host", 3, 4);  // hashes alike, differs
  EXPECT_EQ(exact.Find("host")->Value1, 3);
  EXPECT_EQ(exact.Find("HOST"), nullptr);
  EXPECT_EQ(MessageOf([&] { exact.Add("Host", 0, 0); }),
            "Exception: TStringIntegerIntegerMap_HashTable: Hashtable does not allow duplicates.");
  std::string longKey(5000, 'k');
  exact.Add(longKey, 9, 9);
  EXPECT_EQ(exact.Find(longKey)->Value2, 9);
}

TEST(StringHashTable, VersionCacheMap) {
  int version = 0;
  TStringInt64ObjectMap_HashTable<int> cache(dupError, 0x0100, 8);
  cache.Add("C:\\Windows\\System32\\KERNEL32.DLL", 0x0006000100020003, &version);
  EXPECT_EQ(cache.ObjectOf("c:\\windows\\system32\\kernel32.dll"), &version);
  EXPECT_EQ(cache.Find("C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL")->Value, 0x0006000100020003);
  EXPECT_EQ(cache.ObjectOf("kernel32.dll"), nullptr);
  EXPECT_THROW(cache.Add("c:\\windows\\system32\\Kernel32.dll", 0, nullptr), Exception);
}

TEST(IntegerHashTables, ValueOfWithADefaultAndGet) {
  TIntegerIntegerMap_HashTable map(dupError, 0, 4);
  for (int i = 1; i <= 40; ++i) map.Add(i * 16, i);  // one bucket
  EXPECT_EQ(map.ValueOf(160, -1), 10);
  EXPECT_EQ(map.ValueOf(161, -1), -1);
  TInt64IntegerMap_HashTable ids(dupIgnore, 0, 6);
  ids.Add(0x100000001, 1);
  int32_t value = 0;
  EXPECT_TRUE(ids.Get(0x100000001, value));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(ids.Get(1, value));
}

TEST(HashTableWalk, LastBucketFirstEachChainFromItsHead) {
  TIntegerIntegerMap_HashTable table(dupAccept, 0, 2);
  for (int key : {0, 1, 4, 2, 5, 3}) table.Add(key, key);
  std::vector<int> order;
  table.ForEach([&](const auto& r) { order.push_back(r.Key); return true; });
  EXPECT_EQ(order, (std::vector<int>{3, 2, 5, 1, 4, 0}));
  order.clear();
  table.ForEach([&](const auto& r) { order.push_back(r.Key); return order.size() < 2; });
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
}

TEST(HashTableWalk, TheCallbackMayRemoveItsOwnRecordOnly) {
  TIntegerIntegerMap_HashTable table(dupError, 0, 2);
  for (int key = 0; key < 20; ++key) table.Add(key, key);
  table.ForEach([&](const auto& r) {
    if (r.Key % 2) {
      EXPECT_TRUE(table.Remove(r.Key));
    }
    return true;
  });
  EXPECT_EQ(table.Count(), 10);
  for (int key = 0; key < 20; ++key) EXPECT_EQ(table.Find(key) != nullptr, key % 2 == 0) << key;

  EXPECT_THROW(table.ForEach([&](const auto& r) { table.Remove(r.Key == 0 ? 2 : 0); return true; }),
               EAssertionFailed);
  EXPECT_THROW(table.ForEach([&](const auto&) { table.Clear(); return true; }), EAssertionFailed);
  EXPECT_EQ(table.Count(), 10);
  // After the walk, removals are free again.
  EXPECT_TRUE(table.Remove(0));
}

TEST(HashTableCopy, PreconditionsAreAssertions) {
  TIntegerIntegerMap_HashTable source(dupError, 0, 3), wrongSize(dupError, 0, 4), full(dupError, 0, 3);
  source.Add(1, 1);
  full.Add(2, 2);
  EXPECT_THROW(wrongSize.CopyFrom(source), EAssertionFailed);
  EXPECT_THROW(full.CopyFrom(source), EAssertionFailed);
  EXPECT_THROW(source.CopyFrom(source), EAssertionFailed);
  TIntegerIntegerMap_HashTable otherHash(dupError, 0, 3, [](int32_t k) { return static_cast<uint32_t>(k) * 7; });
  EXPECT_THROW(otherHash.CopyFrom(source), EAssertionFailed);
  TGuidListEx_HashTable<int> owner(dupError, htOwnsObjects, 2), guids(dupError, 0, 2);
  int value = 0;
  guids.Add(Guid(1), &value);
  EXPECT_THROW(owner.CopyFrom(guids), EAssertionFailed);  // two owners of one object
  EXPECT_EQ(owner.Count(), 0);
  EXPECT_THROW(TIntegerIntegerMap_HashTable(dupError, 0, 25), EAssertionFailed);
}

TEST(HashTableCopy, StringRecordsAreCopiedNotShared) {
  TStringIntegerIntegerMap_HashTable source(dupError, htIgnoreCase, 3), copy(dupError, htIgnoreCase, 3);
  for (int i = 0; i < 30; ++i) source.Add("key number " + std::to_string(i), i, -i);
  copy.CopyFrom(source);
  source.Clear();
  for (int i = 0; i < 30; ++i) {
    const auto* r = copy.Find("KEY NUMBER " + std::to_string(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Value2, -i);
  }
}

}  // namespace
