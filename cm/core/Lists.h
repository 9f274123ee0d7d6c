// Record lists and chained hash tables of fixed-size records.
//
// TCustomList and TCustomHashTable keep raw records and ask six virtual questions about them
// (finalize, copy, hash, order, equality, size). TRecordList<Traits> and THashTableOf<Traits>
// answer them from a traits class, so typed containers never expose raw memory and their lookups
// compare inline. Both bases carry a guard word that every operation checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "SysUtils.h"

class TStream;

enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// Creation flags of TCustomList.
inline constexpr uint16_t lfSorted = 0x0001;
inline constexpr uint16_t lfDupError = 0x0002;
inline constexpr uint16_t lfDupAccept = 0x0004;
inline constexpr uint16_t lfDupIgnore = 0x0008;
inline constexpr uint16_t lfOwnsObjects = 0x0010;
inline constexpr uint16_t lfUnmapViews = 0x0020;

// Flags of TCustomHashTable.
inline constexpr uint16_t htOwnsObjects = 0x0010;
inline constexpr uint16_t htIgnoreCase = 0x0100;

struct TListsTestAccess;  // tests reach the guard words through it

// ---------------------------------------------------------------------------
// TCustomList: records of one size in one block, in insertion order or sorted.

class TCustomList {
 public:
  static constexpr uint32_t kGuardWord = 0x56AB84FD;

  TCustomList(const TCustomList&) = delete;
  TCustomList& operator=(const TCustomList&) = delete;
  virtual ~TCustomList();

  const char* ClassName() const noexcept { return className_; }
  int Count() const { CheckGuard(); return count_; }
  int Capacity() const { CheckGuard(); return capacity_; }
  bool IsEmpty() const { CheckGuard(); return count_ == 0; }
  bool Sorted() const { CheckGuard(); return (flags_ & lfSorted) != 0; }
  TDuplicates Duplicates() const { CheckGuard(); return duplicates_; }
  // The creation flags without the duplicates bits.
  uint16_t Flags() const { CheckGuard(); return flags_; }
  bool OwnsObjects() const { CheckGuard(); return (flags_ & lfOwnsObjects) != 0; }
  void SetOwnsObjects(bool owns);

  void Clear();
  // Finalizes every record like Clear but keeps the storage for the next ones.
  void ClearKeepingCapacity();
  void Delete(int index);
  void DeleteFirst() { Delete(0); }
  void DeleteLast() { Delete(Count() - 1); }
  void Move(int curIndex, int newIndex);  // unsorted lists only
  // Exactly capacity records of storage; below the count or beyond memory raises EListError.
  void SetCapacity(int capacity);

  // Takes all of other's records (same class), leaving other empty; nothing is finalized.
  void MoveItemsFrom(TCustomList& other);
  // Exchanges records and storage with other (same class and flags, unsorted): a list that
  // hands its records on without copying them and gets an empty block back.
  void SwapItems(TCustomList& other);
  // Copies source's records (same class, not this list) in at index with CopyItem. A sorted
  // receiver needs a sorted source and puts each record at its place by the duplicates rule.
  void InsertItemsOf(const TCustomList& source, int index);
  void AssignItems(const TCustomList& source);
  bool IsEqual(const TCustomList& other) const;

 protected:
  TCustomList(const char* className, uint16_t flags, int itemSize);

  // The six questions, in slot order.
  virtual void FinalizeItem(void* item) = 0;
  virtual void CopyItem(const void* source, void* dest) = 0;
  virtual uint32_t HashItem(const void*) const { return 0; }  // lists do not hash
  virtual int CompareItems(const void* a, const void* b) const = 0;
  virtual bool SameItems(const void* a, const void* b) const = 0;
  virtual int ItemSize() const = 0;
  // Whole records equal (keys and what they carry): IsEqual's question.
  virtual bool SameRecords(const void* a, const void* b) const { return SameItems(a, b); }
  // Called after LoadFromStream took in raw records (to clear unused bytes).
  virtual void ItemsLoaded() {}
  // Whether FinalizeItem may do anything: clearing a list of plain values then costs no call a
  // record.
  virtual bool FinalizesItems() const { return true; }

  // The list-block wire form: compact count, then count x item size raw bytes. Only lists of
  // plain values make these public: raw pointers must never come from a stream.
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

  // Generic operations through the virtual questions; the typed classes call the inline forms.
  int IndexOfItem(const void* item) const;
  bool FindItem(const void* item, int& index) const;
  int RemoveItem(const void* item);
  int RemoveAllItems(const void* item);

  void CheckGuard() const {
    if (guard_ != kGuardWord) [[unlikely]] RaiseOverwrite();
  }
  void CheckIndex(int index) const {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(count_)) [[unlikely]] RaiseIndex(index);
  }
  [[noreturn]] void RaiseIndex(int index) const;
  [[noreturn]] static void RaiseOverwrite();

  std::byte* ItemAt(int index) const { return items_ + static_cast<size_t>(index) * itemSize_; }
  // A new, uninitialised record slot at index (0..Count).
  void* InsertSlot(int index);
  // Removes the record at index into dest without finalizing it.
  void ExtractItem(int index, void* dest);
  // Puts a new record (raw bytes) into a sorted list at the place that Find gave, by the
  // duplicates rule, or appends it to an unsorted list; answers its index.
  int AddItemAt(bool found, int index, const void* record);
  // Finalizes every record; the destructors of typed lists call it (the guard check of a
  // destroyed list names the double destruction).
  void DestroyItems() noexcept;

  // Binary search in the manner of the class library: cmp(item) orders item against the probe.
  // Stops at the first equal record unless duplicates are accepted (then the leftmost).
  template <class Cmp>
  bool FindWith(Cmp cmp, int& index) const {
    return SearchWith(cmp, index, duplicates_ == dupAccept);
  }
  // The same; leftmost or at the first equal record met, whatever the mode (IndexOf's search).
  template <class Cmp>
  bool SearchWith(Cmp cmp, int& index, bool leftmost) const {
    int lo = 0, hi = count_ - 1;
    bool found = false;
    while (lo <= hi) {
      int mid = static_cast<int>((static_cast<unsigned>(lo) + static_cast<unsigned>(hi)) >> 1);
      int c = cmp(ItemAt(mid));
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) {
          found = true;
          if (!leftmost) lo = mid;
        }
      }
    }
    index = lo;
    return found;
  }
  template <class Same>
  int LinearIndexWith(Same same) const {
    for (int i = 0; i < count_; ++i)
      if (same(ItemAt(i))) return i;
    return -1;
  }
  template <class Cmp, class Same>
  int IndexWith(Cmp cmp, Same same) const {
    CheckGuard();
    if (flags_ & lfSorted) {
      int index;
      return SearchWith(cmp, index, false) ? index : -1;
    }
    return LinearIndexWith(same);
  }
  template <class Cmp, class Same>
  bool FindOrScanWith(Cmp cmp, Same same, int& index) const {
    CheckGuard();
    if (flags_ & lfSorted) return FindWith(cmp, index);
    index = LinearIndexWith(same);
    if (index >= 0) return true;
    index = count_;
    return false;
  }
  template <class Cmp, class Same>
  int RemoveAllWith(Cmp cmp, Same same) {
    CheckGuard();
    if (!(flags_ & lfSorted)) {
      int removed = 0;
      for (int i = count_ - 1; i >= 0; --i)
        if (same(ItemAt(i))) {
          Delete(i);
          ++removed;
        }
      return removed;
    }
    int index;
    if (!FindWith(cmp, index)) return 0;
    int first = index, last = index;
    while (first > 0 && cmp(ItemAt(first - 1)) == 0) --first;
    while (last + 1 < count_ && cmp(ItemAt(last + 1)) == 0) ++last;
    for (int i = last; i >= first; --i) Delete(i);
    return last - first + 1;
  }

 private:
  friend struct TListsTestAccess;
  void Reallocate(int capacity);
  void Grow();
  // Clear, and with keepBlock ClearKeepingCapacity.
  void ClearItems(bool keepBlock);
  void SameClassAsserted(const TCustomList& other) const;

  uint32_t guard_ = kGuardWord;
  int count_ = 0;
  int capacity_ = 0;
  int itemSize_;
  std::byte* items_ = nullptr;
  uint16_t flags_;
  TDuplicates duplicates_ = dupIgnore;
  const char* className_;
};

// ---------------------------------------------------------------------------
// TRecordList<Traits>: a typed record list.
//
// Traits gives: Record (trivially copyable), Key, Name, Probe(Key) -> Record,
// Compare(const Record&, const Record&) -> int, Same(const Record&, const Record&) -> bool (keys),
// Equal(const Record&, const Record&) -> bool (whole records, for IsEqual), Finalize(Record&, bool ownsObjects), and HoldsObjects (records refer to objects that an
// owning list frees, so an owning list never takes copies of them).

template <class Traits>
class TRecordList : public TCustomList {
 public:
  using Record = typename Traits::Record;
  using Key = typename Traits::Key;
  static_assert(std::is_trivially_copyable_v<Record>, "list records move as raw bytes");

  explicit TRecordList(uint16_t flags = 0) : TCustomList(Traits::Name, flags, sizeof(Record)) {}
  ~TRecordList() override { DestroyItems(); }

  const Record& operator[](int index) const {
    CheckGuard();
    CheckIndex(index);
    return *reinterpret_cast<const Record*>(ItemAt(index));
  }
  const Record& Items(int index) const { return (*this)[index]; }
  const Record* begin() const { CheckGuard(); return reinterpret_cast<const Record*>(ItemAt(0)); }
  const Record* end() const { CheckGuard(); return reinterpret_cast<const Record*>(ItemAt(Count())); }

  int IndexOf(Key key) const {
    Record probe = Traits::Probe(key);
    return IndexWith(Cmp(probe), SameAs(probe));
  }
  bool Find(Key key, int& index) const {
    Record probe = Traits::Probe(key);
    return FindOrScanWith(Cmp(probe), SameAs(probe), index);
  }
  int Remove(Key key) {
    int index = IndexOf(key);
    if (index >= 0) Delete(index);
    return index;
  }
  int RemoveAll(Key key) {
    Record probe = Traits::Probe(key);
    return RemoveAllWith(Cmp(probe), SameAs(probe));
  }
  Record Extract(int index) {
    CheckGuard();
    Record r;
    ExtractItem(index, &r);
    return r;
  }

 protected:
  int AddRecord(const Record& r) {
    CheckGuard();
    int index = Count();
    bool found = (Flags() & lfSorted) && FindWith(Cmp(r), index);
    return AddItemAt(found, index, &r);
  }
  void InsertRecord(int index, const Record& r) {
    CM_ASSERT(!Sorted());
    std::memcpy(InsertSlot(index), &r, sizeof(Record));
  }
  Record& RecordAt(int index) {
    CheckGuard();
    CheckIndex(index);
    return *reinterpret_cast<Record*>(ItemAt(index));
  }

  void FinalizeItem(void* item) override { Traits::Finalize(*static_cast<Record*>(item), OwnsObjects()); }
  // A record's Finalize frees only an object that the list owns.
  bool FinalizesItems() const override { return Traits::HoldsObjects && OwnsObjects(); }
  void CopyItem(const void* source, void* dest) override {
    // Two owners of one object would free it twice.
    if constexpr (Traits::HoldsObjects) CM_ASSERT(!OwnsObjects());
    std::memcpy(dest, source, sizeof(Record));
  }
  int CompareItems(const void* a, const void* b) const override {
    return Traits::Compare(*static_cast<const Record*>(a), *static_cast<const Record*>(b));
  }
  bool SameItems(const void* a, const void* b) const override {
    return Traits::Same(*static_cast<const Record*>(a), *static_cast<const Record*>(b));
  }
  int ItemSize() const override { return static_cast<int>(sizeof(Record)); }
  bool SameRecords(const void* a, const void* b) const override {
    return Traits::Equal(*static_cast<const Record*>(a), *static_cast<const Record*>(b));
  }

 private:
  static auto Cmp(const Record& probe) {
    return [&probe](const void* item) { return Traits::Compare(*static_cast<const Record*>(item), probe); };
  }
  static auto SameAs(const Record& probe) {
    return [&probe](const void* item) { return Traits::Same(*static_cast<const Record*>(item), probe); };
  }
};

// ---------------------------------------------------------------------------
// TCustomHashTable: a chained hash table of records in pooled nodes. The bucket count is fixed
// at creation (2^bits); the buckets are allocated on the first insertion.

class TCustomHashTable {
 public:
  static constexpr uint32_t kGuardWord = 0x427FDC1F;
  static constexpr int kMaxBits = 24;

  TCustomHashTable(const TCustomHashTable&) = delete;
  TCustomHashTable& operator=(const TCustomHashTable&) = delete;
  virtual ~TCustomHashTable();

  const char* ClassName() const noexcept { return className_; }
  int Count() const { CheckGuard(); return count_; }
  bool IsEmpty() const { CheckGuard(); return count_ == 0; }
  int BucketCount() const { CheckGuard(); return static_cast<int>(mask_ + 1); }
  bool HasBuckets() const { CheckGuard(); return buckets_ != nullptr; }
  TDuplicates Duplicates() const { CheckGuard(); return duplicates_; }
  uint16_t Flags() const { CheckGuard(); return flags_; }
  bool OwnsObjects() const { CheckGuard(); return (flags_ & htOwnsObjects) != 0; }
  void SetOwnsObjects(bool owns);
  bool IgnoreCase() const { CheckGuard(); return (flags_ & htIgnoreCase) != 0; }

  // Finalizes every record, frees the nodes and the buckets.
  void Clear();

 protected:
  TCustomHashTable(const char* className, TDuplicates duplicates, uint16_t flags, int bits, size_t itemSize,
                   size_t itemAlign);

  // The six questions, in slot order.
  virtual void FinalizeItem(void* item) = 0;
  virtual void CopyItem(const void* source, void* dest) = 0;  // constructs dest
  virtual uint32_t HashItem(const void* item) const = 0;
  virtual int CompareItems(const void* a, const void* b) const = 0;
  virtual bool SameItems(const void* a, const void* b) const = 0;
  virtual int ItemSize() const = 0;

  struct TNode {
    TNode* next;
  };

  // A record slot from the free list (a new block when it is empty), not yet constructed.
  void* NewNode();
  // Gives an unconstructed slot back (its record failed to construct).
  void ReleaseNode(void* item) noexcept;
  // Links a constructed record in as the head of its bucket.
  void InsertNode(void* item, uint32_t hash);
  // Finds an equal record through the virtual questions.
  void* FindNode(const void* probe) const;
  // Unlinks, finalizes and frees a record; within ForEach only the record handed out.
  void RemoveNode(void* item, uint32_t hash);
  [[noreturn]] void RaiseDuplicate() const;
  // Builds this (empty) table's chains from source's, bucket by bucket, with CopyItem.
  void CopyNodesFrom(const TCustomHashTable& source);
  void DestroyNodes() noexcept;

  void CheckGuard() const {
    if (guard_ != kGuardWord) [[unlikely]] RaiseOverwrite();
  }
  [[noreturn]] static void RaiseOverwrite();

  void* RecordOf(TNode* node) const { return reinterpret_cast<std::byte*>(node) + recordOffset_; }
  TNode* NodeOf(const void* item) const {
    return reinterpret_cast<TNode*>(const_cast<std::byte*>(static_cast<const std::byte*>(item)) - recordOffset_);
  }
  // The record in hash's bucket for which same(record) holds, or null.
  template <class Same>
  void* FindWith(uint32_t hash, Same same) const {
    CheckGuard();
    if (count_ == 0 || buckets_ == nullptr) return nullptr;
    for (TNode* n = buckets_[hash & mask_]; n; n = n->next) {
      void* item = RecordOf(n);
      if (same(item)) return item;
    }
    return nullptr;
  }
  // Buckets from the last to the first, each chain from its head; f(item) answers false to stop.
  template <class F>
  void ForEachWith(F f) {
    CheckGuard();
    if (buckets_ == nullptr) return;
    TWalk walk(*this);
    for (uint32_t b = mask_ + 1; b-- > 0;) {
      for (TNode* n = buckets_[b]; n;) {
        TNode* next = n->next;
        walk.current = n;
        if (!f(RecordOf(n))) return;
        CheckGuard();
        n = next;
      }
    }
  }

 private:
  friend struct TListsTestAccess;
  struct TBlock {
    TBlock* next;
  };
  // The innermost running walk, so that a removal can be checked against it.
  struct TWalk {
    explicit TWalk(TCustomHashTable& t) : table(t), outer(t.walk_) { t.walk_ = this; }
    ~TWalk() { table.walk_ = outer; }
    TCustomHashTable& table;
    TWalk* outer;
    TNode* current = nullptr;
  };
  void AddBlock(int nodes);
  TNode** AllocateBuckets() const;  // zeroed; null when memory is short
  void FreeStorage() noexcept;

  uint32_t guard_ = kGuardWord;
  uint16_t flags_;
  TDuplicates duplicates_;
  int count_ = 0;
  size_t itemSize_;
  size_t recordOffset_;
  size_t nodeSize_;
  size_t blockHeader_;
  TBlock* blocks_ = nullptr;
  TNode* freeList_ = nullptr;
  TNode** buckets_ = nullptr;
  uint32_t mask_;
  TWalk* walk_ = nullptr;
  const char* className_;
};

// ---------------------------------------------------------------------------
// THashTableOf<Traits>: a typed hash table.
//
// Traits gives: Record, Key (the lookup form, e.g. std::string_view), Name, KeyOf(const Record&)
// -> Key, SameKey(Key, Key, bool ignoreCase), Compare(const Record&, const Record&) -> int,
// Finalize(Record&, bool ownsObjects) (destroys the record), and HoldsObjects.

template <class Traits>
class THashTableOf : public TCustomHashTable {
 public:
  using Record = typename Traits::Record;
  using Key = typename Traits::Key;
  using HashFunction = uint32_t (*)(Key);

  ~THashTableOf() override { DestroyNodes(); }

  HashFunction HashFn() const { return hash_; }
  const Record* Find(Key key) const { return static_cast<const Record*>(FindKey(key)); }
  Record* Find(Key key) { return static_cast<Record*>(FindKey(key)); }
  bool Contains(Key key) const { return FindKey(key) != nullptr; }
  // Removes the record of key (the first of equal ones); false when there is none.
  bool Remove(Key key) {
    CheckGuard();
    uint32_t hash = hash_(key);
    void* item = FindWith(hash, SameKeyAs(key));
    if (!item) return false;
    RemoveNode(item, hash);
    return true;
  }
  // f(const Record&) answers false to stop; it may Remove the record it was given, no other.
  template <class F>
  void ForEach(F&& f) {
    ForEachWith([&f](void* item) -> bool { return f(*static_cast<const Record*>(item)); });
  }
  // This table must be empty, with the same bucket count and hash function.
  void CopyFrom(const THashTableOf& source) {
    CheckGuard();
    CM_ASSERT(source.hash_ == hash_);
    CopyNodesFrom(source);
  }

 protected:
  THashTableOf(TDuplicates duplicates, uint16_t flags, int bits, HashFunction hash)
      : TCustomHashTable(Traits::Name, duplicates, flags, bits, sizeof(Record), alignof(Record)), hash_(hash) {
    CM_ASSERT(hash != nullptr);
  }

  // Adds a record built from args unless the duplicates rule says no: false when an equal key
  // was there and duplicates are ignored; an error mode raises.
  template <class... A>
  bool Emplace(Key key, A&&... args) {
    CheckGuard();
    uint32_t hash = hash_(key);
    if (Duplicates() != dupAccept && FindWith(hash, SameKeyAs(key))) {
      if (Duplicates() == dupError) RaiseDuplicate();
      return false;
    }
    void* slot = NewNode();
    try {
      new (slot) Record{std::forward<A>(args)...};
    } catch (...) {
      ReleaseNode(slot);
      throw;
    }
    InsertNode(slot, hash);
    return true;
  }

  void FinalizeItem(void* item) override { Traits::Finalize(*static_cast<Record*>(item), OwnsObjects()); }
  void CopyItem(const void* source, void* dest) override {
    if constexpr (Traits::HoldsObjects) CM_ASSERT(!OwnsObjects());
    new (dest) Record(*static_cast<const Record*>(source));
  }
  uint32_t HashItem(const void* item) const override { return hash_(Traits::KeyOf(*static_cast<const Record*>(item))); }
  int CompareItems(const void* a, const void* b) const override {
    return Traits::Compare(*static_cast<const Record*>(a), *static_cast<const Record*>(b));
  }
  bool SameItems(const void* a, const void* b) const override {
    return Traits::SameKey(Traits::KeyOf(*static_cast<const Record*>(a)), Traits::KeyOf(*static_cast<const Record*>(b)),
                           IgnoreCase());
  }
  int ItemSize() const override { return static_cast<int>(sizeof(Record)); }

 private:
  auto SameKeyAs(Key key) const {
    bool ignoreCase = IgnoreCase();
    return [key, ignoreCase](const void* item) {
      return Traits::SameKey(Traits::KeyOf(*static_cast<const Record*>(item)), key, ignoreCase);
    };
  }
  void* FindKey(Key key) const {
    CheckGuard();
    return FindWith(hash_(key), SameKeyAs(key));
  }

  HashFunction hash_;
};
