// The typed lists and maps of the library over TRecordList and THashTableOf.
//
// Object references are T* of the caller's class; a list or table that owns its objects
// (lfOwnsObjects / htOwnsObjects) deletes them when a record is finalized. Lists of plain values
// (TIntegerList, TPointer64IntegerList, TIntegerMap) travel in the list-block form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "Lists.h"
#include "Paths.h"

// ---------------------------------------------------------------------------
// Hash functions handed to hash tables at creation.

// The first 32-bit word of the GUID.
uint32_t GuidHash(const TGUID& guid);
// The library's string hash (0 .. 1023); ASCII letters hash alike in either case.
uint32_t StringHash(std::string_view s);
uint32_t IntegerHash(int32_t value);
uint32_t Int64Hash(int64_t value);

namespace lists_detail {

template <class T>
inline constexpr bool kDeletable = !std::is_void_v<T> && !std::is_function_v<T> && std::is_destructible_v<T>;

// An owning container frees the object of a record; a class it cannot delete cannot be owned.
template <class T>
void FreeOwned(T* object, bool owns) {
  if (!owns || !object) return;
  if constexpr (kDeletable<T>)
    delete object;
  else
    RaiseAssertion(__FILE__, __LINE__);
}

inline int ComparePointers(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int CompareStrings(std::string_view a, std::string_view b, bool ignoreCase);
bool SameStrings(std::string_view a, std::string_view b, bool ignoreCase);

// Lists and tables whose records compare by their Key member, signed.
template <class R>
struct ByIntegerKey {
  static int Compare(const R& a, const R& b) { return a.Key < b.Key ? -1 : a.Key > b.Key ? 1 : 0; }
  static bool Same(const R& a, const R& b) { return a.Key == b.Key; }
};

}  // namespace lists_detail

// ---------------------------------------------------------------------------
// TObjList<T>: object references, ordered by address.

template <class T>
struct TObjListTraits {
  using Record = T*;
  using Key = T*;
  static constexpr const char* Name = "TObjList";
  static constexpr bool HoldsObjects = true;
  static Record Probe(Key key) { return key; }
  static int Compare(Record a, Record b) { return lists_detail::ComparePointers(a, b); }
  static bool Same(Record a, Record b) { return a == b; }
  static bool Equal(Record a, Record b) { return a == b; }
  static void Finalize(Record& r, bool owns) { lists_detail::FreeOwned(r, owns); }
};

template <class T>
class TObjList : public TRecordList<TObjListTraits<T>> {
 public:
  explicit TObjList(uint16_t flags = 0) : TRecordList<TObjListTraits<T>>(flags) {}

  int Add(T* object) { return this->AddRecord(object); }
  // An owning list takes the object only once it holds it.
  int Add(std::unique_ptr<T> object) {
    CM_ASSERT(this->OwnsObjects());
    int index = this->AddRecord(object.get());
    if ((*this)[index] == object.get()) object.release();
    return index;
  }
  void Insert(int index, T* object) { this->InsertRecord(index, object); }
  T* Items(int index) const { return (*this)[index]; }
};

// ---------------------------------------------------------------------------
// TIntegerList: signed 32-bit values; travels as a list block of 4-byte items.

struct TIntegerListTraits {
  using Record = int32_t;
  using Key = int32_t;
  static constexpr const char* Name = "TIntegerList";
  static constexpr bool HoldsObjects = false;
  static Record Probe(Key key) { return key; }
  static int Compare(Record a, Record b) { return a < b ? -1 : a > b ? 1 : 0; }
  static bool Same(Record a, Record b) { return a == b; }
  static bool Equal(Record a, Record b) { return a == b; }
  static void Finalize(Record&, bool) {}
};

class TIntegerList : public TRecordList<TIntegerListTraits> {
 public:
  explicit TIntegerList(uint16_t flags = 0) : TRecordList(flags) {}
  int Add(int32_t value) { return AddRecord(value); }
  void Insert(int index, int32_t value) { InsertRecord(index, value); }
  void SetItems(int index, int32_t value);  // unsorted lists only
  using TCustomList::LoadFromStream;
  using TCustomList::SaveToStream;
};

// ---------------------------------------------------------------------------
// TIntegerListEx<T>: an integer key with an object.

template <class T>
struct TIntegerObjectRecord {
  int32_t Key = 0;
  T* Object = nullptr;
};

template <class T>
struct TIntegerListExTraits : lists_detail::ByIntegerKey<TIntegerObjectRecord<T>> {
  using Record = TIntegerObjectRecord<T>;
  using Key = int32_t;
  static constexpr const char* Name = "TIntegerListEx";
  static constexpr bool HoldsObjects = true;
  static Record Probe(Key key) { return {key, nullptr}; }
  static bool Equal(const Record& a, const Record& b) { return a.Key == b.Key && a.Object == b.Object; }
  static void Finalize(Record& r, bool owns) { lists_detail::FreeOwned(r.Object, owns); }
};

template <class T>
class TIntegerListEx : public TRecordList<TIntegerListExTraits<T>> {
 public:
  explicit TIntegerListEx(uint16_t flags = 0) : TRecordList<TIntegerListExTraits<T>>(flags) {}

  int Add(int32_t key, T* object) { return this->AddRecord({key, object}); }
  void Insert(int index, int32_t key, T* object) { this->InsertRecord(index, {key, object}); }
  int32_t Keys(int index) const { return (*this)[index].Key; }
  T* Objects(int index) const { return (*this)[index].Object; }
  // The object of the record that IndexOf finds for key; null when none.
  T* ObjectOf(int32_t key) const {
    int index = this->IndexOf(key);
    return index < 0 ? nullptr : (*this)[index].Object;
  }
};

// ---------------------------------------------------------------------------
// TIntegerPairListEx<T>: two integer keys with an object, ordered by Key1, then Key2.

struct TIntegerPair {
  int32_t Key1 = 0;
  int32_t Key2 = 0;
};

template <class T>
struct TIntegerPairObjectRecord {
  int32_t Key1 = 0;
  int32_t Key2 = 0;
  T* Object = nullptr;
};

template <class T>
struct TIntegerPairListExTraits {
  using Record = TIntegerPairObjectRecord<T>;
  using Key = TIntegerPair;
  static constexpr const char* Name = "TIntegerPairListEx";
  static constexpr bool HoldsObjects = true;
  static Record Probe(Key key) { return {key.Key1, key.Key2, nullptr}; }
  static int Compare(const Record& a, const Record& b) { return CompareIntegerPairs(a.Key1, a.Key2, b.Key1, b.Key2); }
  static bool Same(const Record& a, const Record& b) { return a.Key1 == b.Key1 && a.Key2 == b.Key2; }
  static bool Equal(const Record& a, const Record& b) { return Same(a, b) && a.Object == b.Object; }
  static void Finalize(Record& r, bool owns) { lists_detail::FreeOwned(r.Object, owns); }
};

template <class T>
class TIntegerPairListEx : public TRecordList<TIntegerPairListExTraits<T>> {
 public:
  explicit TIntegerPairListEx(uint16_t flags = 0) : TRecordList<TIntegerPairListExTraits<T>>(flags) {}

  int Add(int32_t key1, int32_t key2, T* object) { return this->AddRecord({key1, key2, object}); }
  T* Objects(int index) const { return (*this)[index].Object; }
};

// ---------------------------------------------------------------------------
// TIntegerViewList: an integer key with the address of a mapped view. With lfUnmapViews a
// finalized record's view is handed to the unmap routine that the creator gives (the Windows
// side passes its UnmapViewOfFile wrapper).

using TUnmapViewProc = void (*)(void* view);

struct TIntegerViewRecord {
  int32_t Key = 0;
  void* View = nullptr;
};

struct TIntegerViewListTraits : lists_detail::ByIntegerKey<TIntegerViewRecord> {
  using Record = TIntegerViewRecord;
  using Key = int32_t;
  static constexpr const char* Name = "TIntegerViewList";
  static constexpr bool HoldsObjects = false;
  static Record Probe(Key key) { return {key, nullptr}; }
  static bool Equal(const Record& a, const Record& b) { return a.Key == b.Key && a.View == b.View; }
  static void Finalize(Record&, bool) {}
};

class TIntegerViewList : public TRecordList<TIntegerViewListTraits> {
 public:
  // lfUnmapViews needs an unmap routine.
  explicit TIntegerViewList(uint16_t flags = 0, TUnmapViewProc unmap = nullptr);
  ~TIntegerViewList() override;

  int Add(int32_t key, void* view) { return AddRecord({key, view}); }
  void Insert(int index, int32_t key, void* view) { InsertRecord(index, {key, view}); }
  int32_t Keys(int index) const { return (*this)[index].Key; }
  void* Views(int index) const { return (*this)[index].View; }
  void Get(int index, int32_t& key, void*& view) const;

 protected:
  void FinalizeItem(void* item) override;
  bool FinalizesItems() const override { return true; }
  void CopyItem(const void* source, void* dest) override;

 private:
  TUnmapViewProc unmap_;
};

// ---------------------------------------------------------------------------
// TPointer64IntegerList: a signed 64-bit key (an address) with a 32-bit value; 16-byte records
// that travel as a list block (the unused bytes written as 0 and ignored when read).

struct TPointer64IntegerRecord {
  int64_t Key = 0;
  int32_t Value = 0;
  uint32_t Unused = 0;
};
// The block's layout on every target: 32-bit Linux aligns a 64-bit member to 4 bytes, Windows to 8,
// so a record with padding would differ between them.
static_assert(sizeof(TPointer64IntegerRecord) == 16 && offsetof(TPointer64IntegerRecord, Value) == 8 &&
              offsetof(TPointer64IntegerRecord, Unused) == 12 &&
              std::has_unique_object_representations_v<TPointer64IntegerRecord>);

struct TPointer64IntegerListTraits : lists_detail::ByIntegerKey<TPointer64IntegerRecord> {
  using Record = TPointer64IntegerRecord;
  using Key = int64_t;
  static constexpr const char* Name = "TPointer64IntegerList";
  static constexpr bool HoldsObjects = false;
  static Record Probe(Key key) { return {key, 0, 0}; }
  static bool Equal(const Record& a, const Record& b) { return a.Key == b.Key && a.Value == b.Value; }
  static void Finalize(Record&, bool) {}
};

class TPointer64IntegerList : public TRecordList<TPointer64IntegerListTraits> {
 public:
  explicit TPointer64IntegerList(uint16_t flags = 0) : TRecordList(flags) {}
  int Add(int64_t key, int32_t value) { return AddRecord({key, value, 0}); }
  int64_t Keys(int index) const { return (*this)[index].Key; }
  int32_t Values(int index) const { return (*this)[index].Value; }
  void SetValues(int index, int32_t value) { RecordAt(index).Value = value; }
  using TCustomList::LoadFromStream;
  using TCustomList::SaveToStream;

 protected:
  void ItemsLoaded() override;
};

// ---------------------------------------------------------------------------
// TIntegerMap: a signed integer key with an integer value; travels as a list block.

struct TIntegerMapRecord {
  int32_t Key = 0;
  int32_t Value = 0;
};

struct TIntegerMapTraits : lists_detail::ByIntegerKey<TIntegerMapRecord> {
  using Record = TIntegerMapRecord;
  using Key = int32_t;
  static constexpr const char* Name = "TIntegerMap";
  static constexpr bool HoldsObjects = false;
  static Record Probe(Key key) { return {key, 0}; }
  static bool Equal(const Record& a, const Record& b) { return a.Key == b.Key && a.Value == b.Value; }
  static void Finalize(Record&, bool) {}
};

class TIntegerMap : public TRecordList<TIntegerMapTraits> {
 public:
  explicit TIntegerMap(uint16_t flags = 0) : TRecordList(flags) {}
  int Add(int32_t key, int32_t value) { return AddRecord({key, value}); }
  int32_t Keys(int index) const { return (*this)[index].Key; }
  int32_t Values(int index) const { return (*this)[index].Value; }
  void SetValues(int index, int32_t value) { RecordAt(index).Value = value; }
  using TCustomList::LoadFromStream;
  using TCustomList::SaveToStream;
};

// ---------------------------------------------------------------------------
// The notification queue's records.

// A method without arguments: code and object.
struct TNotifyEvent {
  void (*Code)(void* data) = nullptr;
  void* Data = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  void operator()() const { Code(Data); }
  bool operator==(const TNotifyEvent&) const = default;

  // The event that calls (object->*Method)().
  template <auto Method, class C>
  static TNotifyEvent Of(C* object) {
    return {[](void* data) { (static_cast<C*>(data)->*Method)(); }, object};
  }
};

// Code, then data, as unsigned addresses.
int CompareNotifyEvents(const TNotifyEvent& a, const TNotifyEvent& b);

template <class T, class V>
struct TNotifyQueueRecord {
  T* Object = nullptr;
  TNotifyEvent Handler;
  V Value{};
};

template <class T, class V>
struct TNotifyQueueListTraits {
  using Record = TNotifyQueueRecord<T, V>;
  using Key = T*;
  static constexpr const char* Name = "TNotifyQueueList";
  static constexpr bool HoldsObjects = true;
  static Record Probe(Key key) { return {key, {}, {}}; }
  static int Compare(const Record& a, const Record& b) { return lists_detail::ComparePointers(a.Object, b.Object); }
  static bool Same(const Record& a, const Record& b) { return a.Object == b.Object; }
  static bool Equal(const Record& a, const Record& b) {
    return a.Object == b.Object && a.Handler == b.Handler && a.Value == b.Value;
  }
  static void Finalize(Record& r, bool owns) { lists_detail::FreeOwned(r.Object, owns); }
};

// Notifications: the target object, its handler and a value (the queue keeps the target's
// class there). V must be trivially copyable.
template <class T, class V = intptr_t>
class TNotifyQueueList : public TRecordList<TNotifyQueueListTraits<T, V>> {
 public:
  using Record = TNotifyQueueRecord<T, V>;
  explicit TNotifyQueueList(uint16_t flags = 0) : TRecordList<TNotifyQueueListTraits<T, V>>(flags) {}

  int Add(T* object, TNotifyEvent handler, V value) { return this->AddRecord({object, handler, value}); }
  // The record itself, to change in place.
  Record& Item(int index) { return this->RecordAt(index); }
  T* Keys(int index) const { return (*this)[index].Object; }
  TNotifyEvent Handlers(int index) const { return (*this)[index].Handler; }
  V Values(int index) const { return (*this)[index].Value; }
};

struct TNotifyTimerRecord {
  TNotifyEvent Key;
  int32_t A = 0;
  int32_t B = 0;
};

struct TNotifyTimerListTraits {
  using Record = TNotifyTimerRecord;
  using Key = TNotifyEvent;
  static constexpr const char* Name = "TNotifyTimerList";
  static constexpr bool HoldsObjects = false;
  static Record Probe(Key key) { return {key, 0, 0}; }
  static int Compare(const Record& a, const Record& b) { return CompareNotifyEvents(a.Key, b.Key); }
  static bool Same(const Record& a, const Record& b) { return a.Key == b.Key; }
  static bool Equal(const Record& a, const Record& b) { return a.Key == b.Key && a.A == b.A && a.B == b.B; }
  static void Finalize(Record&, bool) {}
};

// Timers: a method as the key with two integers (the queue keeps interval and due tick).
class TNotifyTimerList : public TRecordList<TNotifyTimerListTraits> {
 public:
  explicit TNotifyTimerList(uint16_t flags = 0) : TRecordList(flags) {}
  int Add(TNotifyEvent key, int32_t a, int32_t b) { return AddRecord({key, a, b}); }
  TNotifyEvent Keys(int index) const { return (*this)[index].Key; }
  void SetKey(int index, TNotifyEvent key);  // unsorted lists only
  int32_t A(int index) const { return (*this)[index].A; }
  int32_t B(int index) const { return (*this)[index].B; }
  void SetA(int index, int32_t value) { RecordAt(index).A = value; }
  void SetB(int index, int32_t value) { RecordAt(index).B = value; }
};

// ---------------------------------------------------------------------------
// TGuidListEx_HashTable<T>: a GUID with an object or a class reference (T*).

template <class T>
struct TGuidRecord {
  TGUID Guid;
  T* Value = nullptr;
};

template <class T>
struct TGuidHashTraits {
  using Record = TGuidRecord<T>;
  using Key = const TGUID&;
  static constexpr const char* Name = "TGuidListEx_HashTable";
  static constexpr bool HoldsObjects = true;
  static const TGUID& KeyOf(const Record& r) { return r.Guid; }
  static bool SameKey(const TGUID& a, const TGUID& b, bool) { return SameGUID(a, b); }
  static int Compare(const Record& a, const Record& b) { return CompareGUIDs(a.Guid, b.Guid); }
  static void Finalize(Record& r, bool owns) { lists_detail::FreeOwned(r.Value, owns); }
};

template <class T>
class TGuidListEx_HashTable : public THashTableOf<TGuidHashTraits<T>> {
  using Base = THashTableOf<TGuidHashTraits<T>>;

 public:
  TGuidListEx_HashTable(TDuplicates duplicates, uint16_t flags, int bits,
                        typename Base::HashFunction hash = GuidHash)
      : Base(duplicates, flags, bits, hash) {}

  // False when the GUID was there and duplicates are ignored.
  bool Add(const TGUID& guid, T* value) { return this->Emplace(guid, guid, value); }
  T* ValueOf(const TGUID& guid) const {
    const auto* r = this->Find(guid);
    return r ? r->Value : nullptr;
  }
};

// ---------------------------------------------------------------------------
// String maps: the key compares with or (htIgnoreCase) without regard to ASCII case.

template <class R>
struct TStringKeyTraits {
  using Record = R;
  using Key = std::string_view;
  static std::string_view KeyOf(const R& r) { return r.Key; }
  static bool SameKey(std::string_view a, std::string_view b, bool ignoreCase) {
    return lists_detail::SameStrings(a, b, ignoreCase);
  }
  // Case-sensitive order; only the equality follows htIgnoreCase.
  static int Compare(const R& a, const R& b) { return lists_detail::CompareStrings(a.Key, b.Key, false); }
};

struct TStringIntegerIntegerRecord {
  std::string Key;
  int32_t Value1 = 0;
  int32_t Value2 = 0;
};

struct TStringIntegerIntegerTraits : TStringKeyTraits<TStringIntegerIntegerRecord> {
  static constexpr const char* Name = "TStringIntegerIntegerMap_HashTable";
  static constexpr bool HoldsObjects = false;
  static void Finalize(Record& r, bool) { std::destroy_at(&r); }
};

class TStringIntegerIntegerMap_HashTable : public THashTableOf<TStringIntegerIntegerTraits> {
 public:
  TStringIntegerIntegerMap_HashTable(TDuplicates duplicates, uint16_t flags, int bits, HashFunction hash = StringHash)
      : THashTableOf(duplicates, flags, bits, hash) {}
  bool Add(std::string_view key, int32_t value1, int32_t value2) {
    return Emplace(key, std::string(key), value1, value2);
  }
};

template <class T>
struct TStringInt64ObjectRecord {
  std::string Key;
  int64_t Value = 0;
  T* Object = nullptr;
};

template <class T>
struct TStringInt64ObjectTraits : TStringKeyTraits<TStringInt64ObjectRecord<T>> {
  using Record = TStringInt64ObjectRecord<T>;
  static constexpr const char* Name = "TStringInt64ObjectMap_HashTable";
  static constexpr bool HoldsObjects = true;
  static void Finalize(Record& r, bool owns) {
    T* object = r.Object;
    std::destroy_at(&r);
    lists_detail::FreeOwned(object, owns);
  }
};

template <class T>
class TStringInt64ObjectMap_HashTable : public THashTableOf<TStringInt64ObjectTraits<T>> {
  using Base = THashTableOf<TStringInt64ObjectTraits<T>>;

 public:
  TStringInt64ObjectMap_HashTable(TDuplicates duplicates, uint16_t flags, int bits,
                                  typename Base::HashFunction hash = StringHash)
      : Base(duplicates, flags, bits, hash) {}
  bool Add(std::string_view key, int64_t value, T* object) {
    return this->Emplace(key, std::string(key), value, object);
  }
  T* ObjectOf(std::string_view key) const {
    const auto* r = this->Find(key);
    return r ? r->Object : nullptr;
  }
};

// ---------------------------------------------------------------------------
// Integer-keyed hash maps: Integer to Integer (the streaming context's writer) and a 64-bit key
// to an Integer (the thread pool's finished identifiers).

// A K key with an Integer value; both maps share the record's shape.
template <class K>
struct TIntegerKeyRecord {
  K Key = 0;
  int32_t Value = 0;
};

template <class K>
struct TIntegerKeyHashTraits {
  using Record = TIntegerKeyRecord<K>;
  using Key = K;
  static constexpr bool HoldsObjects = false;
  static K KeyOf(const Record& r) { return r.Key; }
  static bool SameKey(K a, K b, bool) { return a == b; }
  static int Compare(const Record& a, const Record& b) { return a.Key < b.Key ? -1 : a.Key > b.Key ? 1 : 0; }
  static void Finalize(Record&, bool) {}
};

struct TIntegerIntegerHashTraits : TIntegerKeyHashTraits<int32_t> {
  static constexpr const char* Name = "TIntegerIntegerMap_HashTable";
};
struct TInt64IntegerHashTraits : TIntegerKeyHashTraits<int64_t> {
  static constexpr const char* Name = "TInt64IntegerMap_HashTable";
};
using TIntegerIntegerRecord = TIntegerKeyRecord<int32_t>;
using TInt64IntegerRecord = TIntegerKeyRecord<int64_t>;

class TIntegerIntegerMap_HashTable : public THashTableOf<TIntegerIntegerHashTraits> {
 public:
  TIntegerIntegerMap_HashTable(TDuplicates duplicates, uint16_t flags, int bits, HashFunction hash = IntegerHash)
      : THashTableOf(duplicates, flags, bits, hash) {}
  bool Add(int32_t key, int32_t value) { return Emplace(key, key, value); }
  int32_t ValueOf(int32_t key, int32_t defaultValue) const {
    const Record* r = Find(key);
    return r ? r->Value : defaultValue;
  }
};

class TInt64IntegerMap_HashTable : public THashTableOf<TInt64IntegerHashTraits> {
 public:
  TInt64IntegerMap_HashTable(TDuplicates duplicates, uint16_t flags, int bits, HashFunction hash = Int64Hash)
      : THashTableOf(duplicates, flags, bits, hash) {}
  bool Add(int64_t key, int32_t value) { return Emplace(key, key, value); }
  bool Get(int64_t key, int32_t& value) const {
    const Record* r = Find(key);
    if (r) value = r->Value;
    return r != nullptr;
  }
};
