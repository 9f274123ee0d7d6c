// String lists: the class library's abstract TStrings and the library's TStringListEx.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Lists.h"
#include "SysUtils.h"

// Polymorphic root of objects that lists carry; an owning list deletes them through it.
class TObject {
 public:
  virtual ~TObject() = default;
};

// The most records a string list holds.
constexpr int kMaxStringListSize = 134217727;

// One record of a string list.
struct TStringItem {
  std::string String;
  TObject* Object = nullptr;
};

// The class library's abstract string list: text, delimited text, name=value pairs and
// whole-list operations, all built on the few primitives a descendant supplies.
class TStrings {
 public:
  TStrings() = default;
  virtual ~TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  // Primitives. The reference Get answers lives until the list changes.
  virtual const std::string& Get(int index) const = 0;
  virtual int GetCount() const = 0;
  virtual void Put(int index, std::string_view s) = 0;
  virtual TObject* GetObject(int /*index*/) const { return nullptr; }
  virtual void PutObject(int /*index*/, TObject* /*obj*/) {}
  virtual int GetCapacity() const { return GetCount(); }
  virtual void SetCapacity(int /*capacity*/) {}
  virtual void Clear() = 0;
  virtual void Delete(int index) = 0;
  virtual void Insert(int index, std::string_view s) = 0;

  int Count() const { return GetCount(); }
  const std::string& operator[](int index) const { return Get(index); }
  // The object at index as T, or null when it is absent or of another class.
  template <class T>
  T* ObjectAs(int index) const { return dynamic_cast<T*>(GetObject(index)); }

  virtual int Add(std::string_view s);
  virtual int AddObject(std::string_view s, TObject* obj);
  void Append(std::string_view s) { Add(s); }
  void InsertObject(int index, std::string_view s, TObject* obj);
  virtual void AddStrings(const TStrings& source);
  // Strings and objects of source (and its Delimiter and QuoteChar); nothing for itself.
  virtual void Assign(const TStrings& source);
  virtual void Exchange(int index1, int index2);
  virtual void Move(int curIndex, int newIndex);

  virtual int IndexOf(std::string_view s) const;
  int IndexOfName(std::string_view name) const;
  int IndexOfObject(const TObject* obj) const;
  // Same count and the same strings, compared exactly; objects are not compared.
  bool Equals(const TStrings& other) const;

  // Every string followed by CR LF.
  virtual std::string GetTextStr() const;
  // Replaces the strings by the lines of text: a line ends at CR LF, CR or LF; a break at
  // the very end adds no empty line.
  virtual void SetTextStr(std::string_view text);
  std::string GetText() const { return GetTextStr(); }
  void SetText(std::string_view text) { SetTextStr(text); }

  // Strings joined by Delimiter; a string holding a blank, a control character, QuoteChar or
  // Delimiter is quoted (QuoteChar doubled inside). One empty string is two quote chars.
  std::string GetDelimitedText() const;
  void SetDelimitedText(std::string_view text);
  // The same with "," and '"'.
  std::string GetCommaText() const;
  void SetCommaText(std::string_view text);
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }

  // name=value records. A name matches by the list's comparison.
  std::string GetName(int index) const;  // empty when the record has no "="
  std::string GetValue(std::string_view name) const;
  // An empty value deletes the record; a missing name is added.
  void SetValue(std::string_view name, std::string_view value);
  std::string GetValueFromIndex(int index) const;  // empty when the record has no "="
  void SetValueFromIndex(int index, std::string_view value);

  // Reads the rest of the stream as text; writes the text.
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

  // Negative, zero or positive; the class library's default ignores the case of ASCII letters.
  virtual int CompareStrings(std::string_view a, std::string_view b) const { return CompareText(a, b); }

 protected:
  virtual void SetUpdateState(bool /*updating*/) {}
  // Replaces all records at once (text, delimited text, Assign). The default clears and adds.
  virtual void ReplaceItems(std::vector<TStringItem> items);

 private:
  std::string DelimitedText(char delimiter, char quote) const;
  void SetDelimitedText(std::string_view text, char delimiter, char quote);

  int updateCount_ = 0;
  char delimiter_ = ',';
  char quoteChar_ = '"';
};

// Balances BeginUpdate with EndUpdate.
class TStringsUpdate {
 public:
  explicit TStringsUpdate(TStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~TStringsUpdate() { list_.EndUpdate(); }
  TStringsUpdate(const TStringsUpdate&) = delete;
  TStringsUpdate& operator=(const TStringsUpdate&) = delete;

 private:
  TStrings& list_;
};

// TDuplicates (dupIgnore, dupAccept, dupError) is the record lists' own.

// Creation flags of TStringListEx.
constexpr uint8_t slCaseSensitive = 0x01;
constexpr uint8_t slSorted = 0x02;
constexpr uint8_t slDupError = 0x04;
constexpr uint8_t slDupAccept = 0x08;
constexpr uint8_t slDupIgnore = 0x10;  // wins over the other two
constexpr uint8_t slOwnsObjects = 0x20;

class TStringListEx;
// Compares the records at two indexes of the list.
using TStringListSortCompare = std::function<int(const TStringListEx& list, int index1, int index2)>;
// The object a merged record gets in the receiver for the source's object.
using TMapObject = std::function<TObject*(TObject* obj)>;

// The library's string list. Sorting, case sensitivity, the duplicates rule and object
// ownership are fixed at creation; it raises no change events.
//
// Ownership (slOwnsObjects): the list deletes the object of a record that is deleted, whose
// object is replaced by another one, or that goes with Clear or the destructor. An object
// handed to a call that does not store it (an ignored duplicate, a call that raises) stays
// the caller's. Storing one object in two records of an owning list is the caller's fault.
//
// List errors are EListError: "List index out of bounds (%d)", "Operation not allowed on
// sorted string list", "String list does not allow duplicates".
class TStringListEx : public TStrings {
 public:
  explicit TStringListEx(uint8_t flags = 0);
  ~TStringListEx() override;

  const std::string& Get(int index) const override;
  int GetCount() const override { return static_cast<int>(items_.size()); }
  // Get without the index check, for a loop over 0 .. count - 1 of this class's own records.
  const std::string& StringAt(int index) const { return items_[static_cast<size_t>(index)].String; }
  void Put(int index, std::string_view s) override;
  TObject* GetObject(int index) const override;
  // Deletes the old object first when objects are owned, unless it is obj itself.
  void PutObject(int index, TObject* obj) override;
  int GetCapacity() const override { return static_cast<int>(items_.capacity()); }
  // "List capacity out of bounds (%d)" below the count.
  void SetCapacity(int capacity) override;
  void Clear() override;
  void Delete(int index) override;
  void Insert(int index, std::string_view s) override;

  int Add(std::string_view s) override;
  // An ignored duplicate keeps the existing record and its object untouched.
  int AddObject(std::string_view s, TObject* obj) override;
  // A sorted list adds each string through AddObject: a duplicate in "error" mode raises with
  // the strings before it added.
  void AddStrings(const TStrings& source) override;
  // Sorted lists refuse both: the order would break.
  void Exchange(int index1, int index2) override;
  void Move(int curIndex, int newIndex) override;
  int IndexOf(std::string_view s) const override;
  int CompareStrings(std::string_view a, std::string_view b) const override;

  // Merges source's records, each object passed through mapObject (null passes it
  // unchanged): appended to an unsorted list, merged in step with a sorted list of the same
  // case rule (mapObject asked for each record appended), else added one by one through
  // AddObject (mapObject asked for each). A failure (a duplicate in "error" mode, or of
  // mapObject) keeps what came before it and loses none of the receiver's records.
  virtual void MergeStrings(const TStrings& source, const TMapObject& mapObject = nullptr);
  // Binary search: true when found; index is the first equal record in "accept" mode, the
  // place of insertion when absent.
  virtual bool Find(std::string_view s, int& index) const;
  virtual void Sort();
  // Quicksort of an unsorted list with compare; nothing for a sorted list.
  virtual void CustomSort(const TStringListSortCompare& compare);

  // Same count and, at each index, the same string (exactly) and the same object.
  bool IsEqual(const TStringListEx& other) const;

  // The same result as Clear, SetCapacity(count) and Add of each string fill(std::string&)
  // gives in turn, a failing fill keeping those before it; an unsorted list without objects
  // refills its strings in place, reusing their memory. Past the first ahead records, records
  // are made only as their fills come (a count from outside that no bytes bear out yet sizes
  // nothing), and the capacity is set to count at the end.
  template <class Fill>
  void Refill(int count, Fill&& fill, int ahead = INT_MAX);
  // In place as Refill when the text is not one of the list's own strings.
  void SetTextStr(std::string_view text) override;
  // SetText of a text that holds no line break and is not empty (the caller knows it): the one
  // line takes over its block instead of a copy.
  void SetSingleLine(std::string&& line);

  bool Sorted() const { return sorted_; }
  bool CaseSensitive() const { return caseSensitive_; }
  TDuplicates Duplicates() const { return duplicates_; }
  bool OwnsObjects() const { return ownsObjects_; }

 protected:
  void ReplaceItems(std::vector<TStringItem> items) override;

 private:
  // Where each record of the result comes from: the receiver (index >= 0) or the
  // incoming records (~index).
  using Plan = std::vector<int>;

  int Compare(std::string_view a, std::string_view b) const;
  bool CanRefill() const;
  // count records, the first strings kept and no objects, with capacity exactly capacity.
  void ReuseItems(int count, int capacity);
  void CheckIndex(int index) const;
  void CheckUnsorted() const;
  void Grow();
  int RoomFor(int extra) const;
  void InsertItem(int index, std::string s, TObject* obj);
  Plan PlanSortedAdd(const std::vector<TStringItem>& incoming, bool againstReceiver) const;
  // The three ways of AddStrings and MergeStrings, each record's object through mapObject.
  void AppendEach(std::vector<TStringItem>& incoming, const TMapObject& mapObject);
  void AddEach(std::vector<TStringItem>& incoming, const TMapObject& mapObject);
  void MergeSorted(std::vector<TStringItem>& incoming, const TMapObject& mapObject);
  void DeleteOwned(std::vector<TStringItem>& old, const std::vector<TStringItem>& kept);
  template <class Less>
  void QuickSort(int l, int r, const Less& less);

  std::vector<TStringItem> items_;
  bool sorted_;
  bool caseSensitive_;
  bool ownsObjects_;
  TDuplicates duplicates_;
};

template <class Fill>
void TStringListEx::Refill(int count, Fill&& fill, int ahead) {
  const bool inPlace = CanRefill();
  // A count out of bounds is refused at once, as SetCapacity refuses it.
  const int made = count > kMaxStringListSize ? count : std::min(count, std::max(ahead, 0));
  if (inPlace) {
    // The strings there are reused as far as they go.
    const int first = std::max(made, std::min(count, static_cast<int>(items_.size())));
    ReuseItems(first, made == count ? count : first);
  } else {
    Clear();
    SetCapacity(made);
  }
  std::string item;
  int i = 0;
  // Entries made so far in place: past them each is made as its string arrives.
  int ready = inPlace ? static_cast<int>(items_.size()) : 0;
  try {
    // One call of fill, so that a reader inlined here is inlined once.
    for (; i < count; ++i) {
      if (inPlace && i == ready) {
        // Doubling, but never past the count: the last step is the list's own size.
        if (items_.size() == items_.capacity()) ReuseItems(ready, std::min(RoomFor(1), count));
        items_.emplace_back();
        ++ready;
      }
      fill(inPlace ? items_[static_cast<size_t>(i)].String : item);
      if (!inPlace) Add(item);
    }
  } catch (...) {
    if (inPlace) items_.resize(static_cast<size_t>(i));
    throw;
  }
  if (made == count) return;
  if (inPlace) ReuseItems(count, count);
  else SetCapacity(count);
}

// Every line of s gets count blanks and prefix in front and suffix behind; the result is
// the lines, each followed by CR LF. s unchanged with count 0 and both affixes empty.
std::string IndentText(std::string_view s, int count, std::string_view prefix, std::string_view suffix);
// Every string of list becomes prefix + string + suffix.
void AffixLines(TStrings& list, std::string_view prefix, std::string_view suffix);

