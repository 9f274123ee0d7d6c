#include "CommonLists.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Hash functions

uint32_t GuidHash(const TGUID& guid) { return guid.D1; }

uint32_t StringHash(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const int64_t length = static_cast<int64_t>(s.size());
  // Words are taken while one starts before byte length - 2; a word that reaches the end takes
  // the terminating zero (and never reaches further).
  const int64_t limit = length - 2;
  auto word = [&](int64_t at) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i)
      if (at + i < length) w |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    return w;
  };
  uint32_t h = static_cast<uint32_t>(length) - 2;
  int64_t at = 0;
  for (; at + 16 <= limit; at += 16) {
    uint32_t w[4];
    std::memcpy(w, p + at, sizeof w);
    h ^= w[0] ^ w[1] ^ w[2] ^ w[3];
  }
  for (; at < limit; at += 4) h ^= word(at);
  h &= 0xDFDFDFDFu;
  return ((h >> 10) + h + (h >> 20)) & 0x3FFu;
}

uint32_t IntegerHash(int32_t value) { return static_cast<uint32_t>(value); }

uint32_t Int64Hash(int64_t value) {
  auto v = static_cast<uint64_t>(value);
  return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 32);
}

namespace lists_detail {

int CompareStrings(std::string_view a, std::string_view b, bool ignoreCase) {
  if (ignoreCase) return CompareText(a, b);
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool SameStrings(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? SameText(a, b) : a == b;
}

}  // namespace lists_detail

int CompareNotifyEvents(const TNotifyEvent& a, const TNotifyEvent& b) {
  int c = lists_detail::ComparePointers(reinterpret_cast<const void*>(a.Code), reinterpret_cast<const void*>(b.Code));
  return c != 0 ? c : lists_detail::ComparePointers(a.Data, b.Data);
}

// ---------------------------------------------------------------------------
// Typed lists

void TIntegerList::SetItems(int index, int32_t value) {
  CM_ASSERT(!Sorted());
  RecordAt(index) = value;
}

TIntegerViewList::TIntegerViewList(uint16_t flags, TUnmapViewProc unmap) : TRecordList(flags), unmap_(unmap) {
  CM_ASSERT(!(flags & lfUnmapViews) || unmap != nullptr);
}

TIntegerViewList::~TIntegerViewList() {
  // Its own FinalizeItem must run while this class is still alive.
  DestroyItems();
}

void TIntegerViewList::Get(int index, int32_t& key, void*& view) const {
  const Record& r = (*this)[index];
  key = r.Key;
  view = r.View;
}

void TIntegerViewList::FinalizeItem(void* item) {
  void* view = static_cast<Record*>(item)->View;
  if ((Flags() & lfUnmapViews) && view) unmap_(view);
}

void TIntegerViewList::CopyItem(const void* source, void* dest) {
  // Two lists that unmap one view would unmap it twice.
  CM_ASSERT(!(Flags() & lfUnmapViews));
  std::memcpy(dest, source, sizeof(Record));
}

void TPointer64IntegerList::ItemsLoaded() {
  for (int i = 0; i < Count(); ++i) RecordAt(i).Unused = 0;
}

void TNotifyTimerList::SetKey(int index, TNotifyEvent key) {
  CM_ASSERT(!Sorted());
  RecordAt(index).Key = key;
}
