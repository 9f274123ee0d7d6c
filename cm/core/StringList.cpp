#include "StringList.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "Platform.h"

namespace {

constexpr char kLineBreak[] = "\r\n";
// The class library's largest list; keeps counts and capacities far from int overflow.
constexpr int kMaxListSize = kMaxStringListSize;

[[noreturn]] void ListError(const char* text) { throw EListError(text); }
[[noreturn]] void ListError(const char* format, int value) { throw EListError(Format(format, {value})); }

// Room for needed records at once: 16 when that suffices, else the smallest of 32, 64, ...
int CapacityFor(int64_t needed) {
  if (needed > kMaxListSize) ListError("List capacity out of bounds (%d)", static_cast<int>(std::min<int64_t>(needed, INT_MAX)));
  if (needed <= 16) return 16;
  int64_t capacity = 32;
  while (capacity < needed) capacity *= 2;
  return static_cast<int>(std::min<int64_t>(capacity, kMaxListSize));
}

[[noreturn]] void DuplicateError() { ListError("String list does not allow duplicates"); }
[[noreturn]] void SortedError() { ListError("Operation not allowed on sorted string list"); }

// Blanks of delimited text; a zero byte counts as one so that parsing always moves on.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::vector<TStringItem> Snapshot(const TStrings& source) {
  std::vector<TStringItem> items;
  int n = source.GetCount();
  items.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) items.push_back({source.Get(i), source.GetObject(i)});
  return items;
}

// The lines of a text, each break (CR LF, CR or LF) found by memchr rather than byte by byte.
class TLineScanner {
 public:
  explicit TLineScanner(std::string_view text) : text_(text), cr_(Find('\r')), lf_(Find('\n')) {}
  bool More() const { return p_ < text_.size(); }
  std::string_view Next() {
    if (cr_ < p_) cr_ = Find('\r');
    if (lf_ < p_) lf_ = Find('\n');
    const size_t end = std::min(cr_, lf_);
    std::string_view line = text_.substr(p_, end - p_);
    p_ = end;
    if (p_ < text_.size() && text_[p_] == '\r') ++p_;
    if (p_ < text_.size() && text_[p_] == '\n') ++p_;
    return line;
  }

 private:
  size_t Find(char c) const {
    const void* at = p_ < text_.size() ? std::memchr(text_.data() + p_, c, text_.size() - p_) : nullptr;
    return at ? static_cast<size_t>(static_cast<const char*>(at) - text_.data()) : text_.size();
  }

  std::string_view text_;
  size_t p_ = 0;
  size_t cr_, lf_;  // the next break characters at or after p_, or the end
};

std::vector<TStringItem> SplitLines(std::string_view text) {
  std::vector<TStringItem> lines;
  TLineScanner scanner(text);
  while (scanner.More()) lines.push_back({std::string(scanner.Next()), nullptr});
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------
// TStrings

int TStrings::Add(std::string_view s) {
  int index = GetCount();
  Insert(index, s);
  return index;
}

int TStrings::AddObject(std::string_view s, TObject* obj) {
  int index = Add(s);
  PutObject(index, obj);
  return index;
}

void TStrings::InsertObject(int index, std::string_view s, TObject* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

void TStrings::AddStrings(const TStrings& source) {
  TStringsUpdate update(*this);
  std::vector<TStringItem> items = Snapshot(source);  // source may be this list
  for (auto& item : items) AddObject(item.String, item.Object);
}

void TStrings::Assign(const TStrings& source) {
  if (&source == this) return;
  TStringsUpdate update(*this);
  ReplaceItems(Snapshot(source));
  delimiter_ = source.delimiter_;
  quoteChar_ = source.quoteChar_;
}

void TStrings::ReplaceItems(std::vector<TStringItem> items) {
  TStringsUpdate update(*this);
  Clear();
  for (auto& item : items) AddObject(item.String, item.Object);
}

void TStrings::Exchange(int index1, int index2) {
  TStringsUpdate update(*this);
  std::string s1 = Get(index1);
  TObject* o1 = GetObject(index1);
  Put(index1, Get(index2));
  PutObject(index1, GetObject(index2));
  Put(index2, s1);
  PutObject(index2, o1);
}

void TStrings::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  TStringsUpdate update(*this);
  std::string s = Get(curIndex);
  TObject* obj = GetObject(curIndex);
  Delete(curIndex);
  InsertObject(newIndex, s, obj);
}

int TStrings::IndexOf(std::string_view s) const {
  for (int i = 0, n = GetCount(); i < n; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int TStrings::IndexOfName(std::string_view name) const {
  for (int i = 0, n = GetCount(); i < n; ++i) {
    const std::string& s = Get(i);
    size_t p = s.find('=');
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const TObject* obj) const {
  for (int i = 0, n = GetCount(); i < n; ++i)
    if (GetObject(i) == obj) return i;
  return -1;
}

bool TStrings::Equals(const TStrings& other) const {
  int n = GetCount();
  if (n != other.GetCount()) return false;
  for (int i = 0; i < n; ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

std::string TStrings::GetTextStr() const {
  int n = GetCount();
  size_t size = 0;
  for (int i = 0; i < n; ++i) size += Get(i).size() + 2;
  std::string text;
  text.reserve(size);
  for (int i = 0; i < n; ++i) {
    text += Get(i);
    text += kLineBreak;
  }
  return text;
}

void TStrings::SetTextStr(std::string_view text) {
  TStringsUpdate update(*this);
  ReplaceItems(SplitLines(text));
}

std::string TStrings::DelimitedText(char delimiter, char quote) const {
  int n = GetCount();
  if (n == 1 && Get(0).empty()) return std::string(2, quote);
  std::string text;
  for (int i = 0; i < n; ++i) {
    const std::string& s = Get(i);
    bool needsQuotes = std::any_of(s.begin(), s.end(), [&](char c) { return IsBlank(c) || c == quote || c == delimiter; });
    if (needsQuotes) {
      text += quote;
      for (char c : s) {
        if (c == quote) text += quote;
        text += c;
      }
      text += quote;
    } else {
      text += s;
    }
    if (i + 1 < n) text += delimiter;
  }
  return text;
}

void TStrings::SetDelimitedText(std::string_view text, char delimiter, char quote) {
  std::vector<TStringItem> items;
  size_t p = 0, n = text.size();
  auto skipBlanks = [&] { while (p < n && IsBlank(text[p])) ++p; };
  skipBlanks();
  while (p < n) {
    std::string s;
    if (text[p] == quote) {
      // Doubled quote chars stand for one; an unclosed quote takes the rest of the text.
      ++p;
      while (p < n) {
        if (text[p] == quote) {
          if (p + 1 < n && text[p + 1] == quote) {
            s += quote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && !IsBlank(text[p]) && text[p] != delimiter) ++p;
      s.assign(text.substr(start, p - start));
    }
    items.push_back({std::move(s), nullptr});
    skipBlanks();
    if (p < n && text[p] == delimiter) {
      if (p + 1 == n) items.push_back({});
      ++p;
      skipBlanks();
    }
  }
  TStringsUpdate update(*this);
  ReplaceItems(std::move(items));
}

std::string TStrings::GetDelimitedText() const { return DelimitedText(delimiter_, quoteChar_); }
void TStrings::SetDelimitedText(std::string_view text) { SetDelimitedText(text, delimiter_, quoteChar_); }
std::string TStrings::GetCommaText() const { return DelimitedText(',', '"'); }
void TStrings::SetCommaText(std::string_view text) { SetDelimitedText(text, ',', '"'); }

std::string TStrings::GetName(int index) const {
  const std::string& s = Get(index);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::GetValue(std::string_view name) const {
  int index = IndexOfName(name);
  if (index < 0) return std::string();
  const std::string& s = Get(index);
  return s.substr(std::min(s.size(), name.size() + 1));
}

void TStrings::SetValue(std::string_view name, std::string_view value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string s;
  s.reserve(name.size() + 1 + value.size());
  s.append(name).append("=").append(value);
  // A new record goes in through Add, so that a sorted list takes it at its place.
  if (index < 0)
    Add(s);
  else
    Put(index, s);
}

std::string TStrings::GetValueFromIndex(int index) const {
  if (index < 0) return std::string();
  const std::string& s = Get(index);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int index, std::string_view value) {
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  std::string s = index >= 0 ? GetName(index) : std::string();
  s.append("=").append(value);
  if (index < 0)
    Add(s);
  else
    Put(index, s);
}

void TStrings::LoadFromStream(TStream& stream) {
  // The stream's size is only a hint: read what it gives.
  int64_t remaining = stream.GetSize() - stream.GetPosition();
  std::string text;
  text.reserve(static_cast<size_t>(std::clamp<int64_t>(remaining, 0, 1 << 24)));
  char buffer[65536];
  for (;;) {
    int32_t got = stream.Read(buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(std::min<int32_t>(got, sizeof buffer)));
  }
  SetTextStr(text);
}

void TStrings::SaveToStream(TStream& stream) const {
  std::string text = GetTextStr();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStrings::BeginUpdate() {
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TStrings::EndUpdate() {
  CM_ASSERT(updateCount_ > 0);
  if (--updateCount_ == 0) SetUpdateState(false);
}

// ---------------------------------------------------------------------------
// TStringListEx

TStringListEx::TStringListEx(uint8_t flags)
    : sorted_((flags & slSorted) != 0),
      caseSensitive_((flags & slCaseSensitive) != 0),
      ownsObjects_((flags & slOwnsObjects) != 0),
      duplicates_((flags & slDupIgnore) ? dupIgnore
                  : (flags & slDupError) ? dupError
                  : (flags & slDupAccept) ? dupAccept
                                          : dupIgnore) {}

TStringListEx::~TStringListEx() {
  if (ownsObjects_)
    for (auto& item : items_) delete item.Object;
}

int TStringListEx::Compare(std::string_view a, std::string_view b) const {
  return caseSensitive_ ? a.compare(b) : CompareText(a, b);
}

int TStringListEx::CompareStrings(std::string_view a, std::string_view b) const { return Compare(a, b); }

void TStringListEx::CheckIndex(int index) const {
  if (index < 0 || index >= GetCount()) ListError("List index out of bounds (%d)", index);
}

void TStringListEx::CheckUnsorted() const {
  if (sorted_) SortedError();
}

const std::string& TStringListEx::Get(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].String;
}

void TStringListEx::Put(int index, std::string_view s) {
  CheckUnsorted();
  CheckIndex(index);
  items_[static_cast<size_t>(index)].String.assign(s);
}

TObject* TStringListEx::GetObject(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TStringListEx::PutObject(int index, TObject* obj) {
  CheckIndex(index);
  TObject*& slot = items_[static_cast<size_t>(index)].Object;
  if (slot == obj) return;
  if (ownsObjects_) delete std::exchange(slot, nullptr);
  slot = obj;
}

void TStringListEx::SetCapacity(int capacity) {
  if (capacity < GetCount() || capacity > kMaxListSize) ListError("List capacity out of bounds (%d)", capacity);
  if (static_cast<size_t>(capacity) > items_.capacity()) {
    items_.reserve(static_cast<size_t>(capacity));
  } else if (static_cast<size_t>(capacity) < items_.capacity()) {
    std::vector<TStringItem> smaller;
    smaller.reserve(static_cast<size_t>(capacity));
    std::move(items_.begin(), items_.end(), std::back_inserter(smaller));
    items_.swap(smaller);
  }
}

void TStringListEx::Clear() {
  std::vector<TStringItem> old;
  old.swap(items_);
  if (ownsObjects_)
    for (auto& item : old) delete item.Object;
}

void TStringListEx::Delete(int index) {
  CheckIndex(index);
  TObject* obj = items_[static_cast<size_t>(index)].Object;
  items_.erase(items_.begin() + index);
  if (ownsObjects_) delete obj;
}

void TStringListEx::Grow() {
  int capacity = GetCapacity();
  int delta = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
  if (capacity >= kMaxListSize) ListError("List capacity out of bounds (%d)", capacity + delta);
  items_.reserve(static_cast<size_t>(std::min(capacity + delta, kMaxListSize)));
}

int TStringListEx::RoomFor(int extra) const {
  int64_t needed = static_cast<int64_t>(GetCount()) + extra;
  return needed <= GetCapacity() ? GetCapacity() : CapacityFor(needed);
}

void TStringListEx::InsertItem(int index, std::string s, TObject* obj) {
  if (items_.size() == items_.capacity()) Grow();
  items_.insert(items_.begin() + index, TStringItem{std::move(s), obj});
}

void TStringListEx::Insert(int index, std::string_view s) {
  CheckUnsorted();
  if (index < 0 || index > GetCount()) ListError("List index out of bounds (%d)", index);
  InsertItem(index, std::string(s), nullptr);
}

int TStringListEx::Add(std::string_view s) { return AddObject(s, nullptr); }

int TStringListEx::AddObject(std::string_view s, TObject* obj) {
  int index = GetCount();
  if (sorted_ && Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) DuplicateError();
  }
  InsertItem(index, std::string(s), obj);
  return index;
}

bool TStringListEx::Find(std::string_view s, int& index) const {
  bool found = false;
  int l = 0, h = GetCount() - 1;
  while (l <= h) {
    int i = static_cast<int>((static_cast<unsigned>(l) + static_cast<unsigned>(h)) >> 1);
    int c = Compare(items_[static_cast<size_t>(i)].String, s);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        if (duplicates_ != dupAccept) l = i;
      }
    }
  }
  index = l;
  return found;
}

int TStringListEx::IndexOf(std::string_view s) const {
  if (sorted_) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& item = items_[i].String;
    if (caseSensitive_ ? item == s : SameText(item, s)) return static_cast<int>(i);
  }
  return -1;
}

void TStringListEx::Exchange(int index1, int index2) {
  CheckUnsorted();
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

void TStringListEx::Move(int curIndex, int newIndex) {
  CheckUnsorted();
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  // The record moves whole: an owned object is never deleted on the way.
  auto first = items_.begin();
  if (curIndex < newIndex)
    std::rotate(first + curIndex, first + curIndex + 1, first + newIndex + 1);
  else if (curIndex > newIndex)
    std::rotate(first + newIndex, first + curIndex, first + curIndex + 1);
}

TStringListEx::Plan TStringListEx::PlanSortedAdd(const std::vector<TStringItem>& incoming, bool againstReceiver) const {
  // The same records, at the same places, as adding them one by one through AddObject.
  std::vector<int> order(incoming.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return Compare(incoming[static_cast<size_t>(a)].String, incoming[static_cast<size_t>(b)].String) < 0; });
  std::vector<int> kept;
  kept.reserve(order.size());
  for (int k : order) {
    const std::string& s = incoming[static_cast<size_t>(k)].String;
    if (duplicates_ != dupAccept) {
      int at;
      bool duplicate = (!kept.empty() && Compare(incoming[static_cast<size_t>(kept.back())].String, s) == 0) ||
                       (againstReceiver && Find(s, at));
      if (duplicate) {
        if (duplicates_ == dupError) DuplicateError();
        continue;
      }
    }
    kept.push_back(k);
  }
  if (duplicates_ == dupAccept) {
    // Find answers the first of equal strings, so a later one lands in front of the earlier.
    for (size_t b = 0; b < kept.size();) {
      size_t e = b + 1;
      while (e < kept.size() && Compare(incoming[static_cast<size_t>(kept[b])].String, incoming[static_cast<size_t>(kept[e])].String) == 0) ++e;
      std::reverse(kept.begin() + static_cast<ptrdiff_t>(b), kept.begin() + static_cast<ptrdiff_t>(e));
      b = e;
    }
  }
  int n = againstReceiver ? GetCount() : 0;
  Plan plan;
  plan.reserve(static_cast<size_t>(n) + kept.size());
  size_t j = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& r = items_[static_cast<size_t>(i)].String;
    while (j < kept.size() && Compare(incoming[static_cast<size_t>(kept[j])].String, r) <= 0) plan.push_back(~kept[j++]);
    plan.push_back(i);
  }
  while (j < kept.size()) plan.push_back(~kept[j++]);
  return plan;
}

void TStringListEx::AppendEach(std::vector<TStringItem>& incoming, const TMapObject& mapObject) {
  items_.reserve(static_cast<size_t>(RoomFor(static_cast<int>(incoming.size()))));
  for (auto& item : incoming) {
    if (mapObject) item.Object = mapObject(item.Object);
    items_.push_back(std::move(item));
  }
}

void TStringListEx::AddEach(std::vector<TStringItem>& incoming, const TMapObject& mapObject) {
  items_.reserve(static_cast<size_t>(RoomFor(static_cast<int>(incoming.size()))));
  for (auto& item : incoming) {
    TObject* obj = mapObject ? mapObject(item.Object) : item.Object;
    // A mapped object that no record takes (an ignored or refused duplicate) is not left behind.
    const bool fresh = ownsObjects_ && obj != item.Object;
    try {
      const int index = AddObject(item.String, obj);
      if (fresh && GetObject(index) != obj) delete obj;
    } catch (...) {
      if (fresh) delete obj;
      throw;
    }
  }
}

void TStringListEx::MergeSorted(std::vector<TStringItem>& incoming, const TMapObject& mapObject) {
  // Two sorted sequences in step, built aside; on equal strings the receiver's record comes first.
  const size_t n = items_.size(), m = incoming.size();
  std::vector<TStringItem> merged;
  merged.reserve(static_cast<size_t>(RoomFor(static_cast<int>(m))));
  size_t i = 0, j = 0;
  try {
    while (i < n || j < m) {
      if (j == m || (i < n && Compare(items_[i].String, incoming[j].String) <= 0)) {
        merged.push_back(std::move(items_[i++]));
        continue;
      }
      TStringItem& item = incoming[j++];
      if (duplicates_ != dupAccept && !merged.empty() && Compare(merged.back().String, item.String) == 0) {
        if (duplicates_ == dupError) DuplicateError();
        continue;
      }
      if (mapObject) item.Object = mapObject(item.Object);
      merged.push_back(std::move(item));
    }
  } catch (...) {
    // What was merged stays, and the receiver's records not reached yet follow (they sort after
    // it): a failure loses none of them.
    for (; i < n; ++i) merged.push_back(std::move(items_[i]));
    items_.swap(merged);
    throw;
  }
  items_.swap(merged);
}

void TStringListEx::AddStrings(const TStrings& source) {
  if (source.GetCount() == 0) return;
  std::vector<TStringItem> incoming = Snapshot(source);
  if (sorted_) AddEach(incoming, nullptr);
  else AppendEach(incoming, nullptr);
}

void TStringListEx::MergeStrings(const TStrings& source, const TMapObject& mapObject) {
  if (source.GetCount() == 0) return;
  std::vector<TStringItem> incoming = Snapshot(source);
  auto* list = dynamic_cast<const TStringListEx*>(&source);
  if (!sorted_) AppendEach(incoming, mapObject);
  else if (list && list->sorted_ && list->caseSensitive_ == caseSensitive_) MergeSorted(incoming, mapObject);
  else AddEach(incoming, mapObject);
}

void TStringListEx::DeleteOwned(std::vector<TStringItem>& old, const std::vector<TStringItem>& kept) {
  if (!ownsObjects_) return;
  std::unordered_set<const TObject*> still;
  for (auto& item : kept)
    if (item.Object) still.insert(item.Object);
  for (auto& item : old)
    if (item.Object && !still.count(item.Object)) delete item.Object;
}

bool TStringListEx::CanRefill() const {
  // Clear + Add would order and drop records of a sorted list, and release objects.
  return !sorted_ && std::none_of(items_.begin(), items_.end(), [](const TStringItem& item) { return item.Object; });
}

void TStringListEx::ReuseItems(int count, int capacity) {
  if (capacity < 0 || capacity > kMaxListSize) {
    Clear();
    ListError("List capacity out of bounds (%d)", capacity);
  }
  if (items_.size() > static_cast<size_t>(count)) items_.resize(static_cast<size_t>(count));
  if (items_.capacity() != static_cast<size_t>(capacity)) {
    std::vector<TStringItem> exact;
    exact.reserve(static_cast<size_t>(capacity));
    // A large block's pages are fresh: on large pages they cost a fraction of the faults.
    platform::AskLargePages(exact.data(), static_cast<size_t>(capacity) * sizeof(TStringItem));
    std::move(items_.begin(), items_.end(), std::back_inserter(exact));
    items_.swap(exact);
  }
  items_.resize(static_cast<size_t>(count));
}

void TStringListEx::SetTextStr(std::string_view text) {
  const std::less_equal<const char*> before;
  bool own = !text.empty() && std::any_of(items_.begin(), items_.end(), [&](const TStringItem& item) {
    return before(item.String.data(), text.data()) && before(text.data(), item.String.data() + item.String.size());
  });
  // Past kMaxListSize bytes the line count could overflow the list: the old way reports it.
  if (own || !CanRefill() || text.size() > static_cast<size_t>(kMaxListSize)) return TStrings::SetTextStr(text);
  TStringsUpdate update(*this);
  TLineScanner scanner(text);
  int lines = 0;
  for (; scanner.More(); ++lines) {
    if (static_cast<size_t>(lines) < items_.size()) {
      items_[static_cast<size_t>(lines)].String.assign(scanner.Next());
    } else {
      if (items_.size() == items_.capacity()) items_.reserve(static_cast<size_t>(CapacityFor(lines + 1)));
      items_.push_back({std::string(scanner.Next()), nullptr});
    }
  }
  ReuseItems(lines, lines ? CapacityFor(lines) : 0);
}

void TStringListEx::SetSingleLine(std::string&& line) {
  CM_ASSERT(!line.empty());
  if (!CanRefill()) return SetTextStr(line);
  TStringsUpdate update(*this);
  ReuseItems(1, CapacityFor(1));
  items_[0].String = std::move(line);
}

void TStringListEx::ReplaceItems(std::vector<TStringItem> items) {
  // Built aside and swapped in: a duplicate in "error" mode leaves the list as it was.
  std::vector<TStringItem> fresh;
  if (!items.empty()) fresh.reserve(static_cast<size_t>(CapacityFor(static_cast<int64_t>(items.size()))));
  if (sorted_) {
    for (int step : PlanSortedAdd(items, false)) fresh.push_back(std::move(items[static_cast<size_t>(~step)]));
  } else {
    std::move(items.begin(), items.end(), std::back_inserter(fresh));
  }
  items_.swap(fresh);
  DeleteOwned(fresh, items_);
}

template <class Cmp>
void TStringListEx::QuickSort(int l, int r, const Cmp& cmp) {
  // Middle pivot, records exchanged in place; the smaller part recurses, so the depth stays
  // logarithmic. The bounds on i and j only matter for a compare that contradicts itself.
  while (l < r) {
    int i = l, j = r, p = static_cast<int>((static_cast<unsigned>(l) + static_cast<unsigned>(r)) >> 1);
    do {
      while (i < r && cmp(i, p) < 0) ++i;
      while (j > l && cmp(j, p) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j, cmp);
      l = i;
    } else {
      if (i < r) QuickSort(i, r, cmp);
      r = j;
    }
  }
}

void TStringListEx::Sort() {
  if (sorted_ || GetCount() < 2) return;
  if (caseSensitive_) {
    QuickSort(0, GetCount() - 1, [this](int a, int b) {
      return std::string_view(items_[static_cast<size_t>(a)].String).compare(items_[static_cast<size_t>(b)].String);
    });
  } else {
    QuickSort(0, GetCount() - 1, [this](int a, int b) {
      return CompareText(items_[static_cast<size_t>(a)].String, items_[static_cast<size_t>(b)].String);
    });
  }
}

void TStringListEx::CustomSort(const TStringListSortCompare& compare) {
  if (sorted_ || GetCount() < 2 || !compare) return;
  QuickSort(0, GetCount() - 1, [&](int a, int b) { return compare(*this, a, b); });
}

bool TStringListEx::IsEqual(const TStringListEx& other) const {
  if (&other == this) return true;
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].Object != other.items_[i].Object || items_[i].String != other.items_[i].String) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string IndentText(std::string_view s, int count, std::string_view prefix, std::string_view suffix) {
  if (count == 0 && prefix.empty() && suffix.empty()) return std::string(s);
  std::string front(static_cast<size_t>(std::max(count, 0)), ' ');
  front.append(prefix);
  TStringListEx lines(0);
  lines.SetTextStr(s);
  std::string text;
  for (int i = 0; i < lines.Count(); ++i) text.append(front).append(lines[i]).append(suffix).append(kLineBreak);
  return text;
}

void AffixLines(TStrings& list, std::string_view prefix, std::string_view suffix) {
  if (prefix.empty() && suffix.empty()) return;
  for (int i = 0, n = list.Count(); i < n; ++i) {
    std::string s;
    s.reserve(prefix.size() + list[i].size() + suffix.size());
    s.append(prefix).append(list[i]).append(suffix);
    list.Put(i, s);
  }
}
