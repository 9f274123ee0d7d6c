#include "Lists.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Classes.h"
#include "CompactInt.h"
#include "Platform.h"
#include "ReadBudget.h"
#include "VirtualStream.h"

namespace {

const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// An assertion failure with a message: "<message> (<source>, line <n>)".
[[noreturn]] void RaiseAssertionText(const std::string& message, const char* source, int line) {
  throw EAssertionFailed(message + " (" + BaseName(source) + ", line " + std::to_string(line) + ")");
}

#define CM_GUARD_FAILURE(owner, text) RaiseAssertionText(std::string(owner) + text, __FILE__, __LINE__)

constexpr char kOverwrite[] = " <- memory overwrite detected";
constexpr char kOverwriteOrDestroyed[] = " <- memory overwrite or redundant object destruction detected";

// The largest block a container asks for: addressable and measurable in this build.
constexpr uint64_t kMaxBlockBytes = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());

size_t RoundUp(size_t n, size_t align) { return (n + align - 1) / align * align; }

// The last store of a destructor is dead to the optimiser; this one must reach memory so that a
// second destruction or a late use finds it.
void ClearGuard(uint32_t& guard) { *static_cast<volatile uint32_t*>(&guard) = 0; }

}  // namespace

// ---------------------------------------------------------------------------
// TCustomList

TCustomList::TCustomList(const char* className, uint16_t flags, int itemSize)
    : itemSize_(itemSize), flags_(flags), className_(className) {
  CM_ASSERT(itemSize > 0);
  CM_ASSERT((flags & 0x0600) == 0);
  switch (flags & (lfDupError | lfDupAccept | lfDupIgnore)) {
    case 0:
    case lfDupIgnore:
      duplicates_ = dupIgnore;
      break;
    case lfDupAccept:
      duplicates_ = dupAccept;
      break;
    case lfDupError:
      duplicates_ = dupError;
      break;
    default:
      RaiseAssertion(__FILE__, __LINE__);  // more than one duplicates bit
  }
  flags_ = static_cast<uint16_t>(flags & ~(lfDupError | lfDupAccept | lfDupIgnore));
}

TCustomList::~TCustomList() {
  // A typed list finalized its records already (DestroyItems); only the storage is left.
  if (guard_ != kGuardWord) CM_GUARD_FAILURE("TCustomList", kOverwriteOrDestroyed);
  std::free(items_);
  items_ = nullptr;
  ClearGuard(guard_);
}

void TCustomList::RaiseOverwrite() { CM_GUARD_FAILURE("TCustomList", kOverwrite); }

void TCustomList::RaiseIndex(int index) const {
  throw EListError(Format("%s: List index out of bounds (%d)", {className_, index}));
}

void TCustomList::DestroyItems() noexcept {
  // In a destructor: a failed check ends the process with the assertion's text.
  if (guard_ != kGuardWord) CM_GUARD_FAILURE("TCustomList", kOverwriteOrDestroyed);
  std::byte* items = items_;
  int count = count_;
  items_ = nullptr;
  count_ = capacity_ = 0;
  if (FinalizesItems())
    for (int i = 0; i < count; ++i) FinalizeItem(items + static_cast<size_t>(i) * itemSize_);
  std::free(items);
}

void TCustomList::SetOwnsObjects(bool owns) {
  CheckGuard();
  flags_ = static_cast<uint16_t>(owns ? flags_ | lfOwnsObjects : flags_ & ~lfOwnsObjects);
}

void TCustomList::Reallocate(int capacity) {
  if (capacity == 0) {
    std::free(items_);
    items_ = nullptr;
    capacity_ = 0;
    return;
  }
  uint64_t bytes = static_cast<uint64_t>(capacity) * static_cast<uint64_t>(itemSize_);
  if (capacity < 0 || bytes > kMaxBlockBytes || bytes > std::numeric_limits<size_t>::max())
    throw EListError(Format("%s: List capacity out of bounds (%d)", {className_, capacity}));
  void* p = std::realloc(items_, static_cast<size_t>(bytes));
  if (!p) throw EOutOfMemory("Out of memory");
  items_ = static_cast<std::byte*>(p);
  capacity_ = capacity;
}

void TCustomList::SetCapacity(int capacity) {
  CheckGuard();
  if (capacity < count_) throw EListError(Format("%s: List capacity out of bounds (%d)", {className_, capacity}));
  if (capacity != capacity_) Reallocate(capacity);
}

void TCustomList::Grow() {
  int64_t delta = capacity_ > 64 ? capacity_ : capacity_ > 8 ? 16 : 4;
  int64_t capacity = capacity_ + delta;
  if (capacity > std::numeric_limits<int32_t>::max()) capacity = std::numeric_limits<int32_t>::max();
  if (capacity <= count_) throw EListError(Format("%s: List capacity out of bounds (%d)", {className_, count_}));
  Reallocate(static_cast<int>(capacity));
}

void TCustomList::Clear() { ClearItems(false); }

void TCustomList::ClearKeepingCapacity() { ClearItems(true); }

void TCustomList::ClearItems(bool keepBlock) {
  CheckGuard();
  // Detached first: a finalizer that looks at the list finds it empty. A kept block comes back
  // afterwards, unless a finalizer gave the list another.
  struct Detached {
    TCustomList& list;
    std::byte* items;
    int capacity;
    bool keep;
    ~Detached() {
      if (!keep || list.items_) {
        std::free(items);
        return;
      }
      list.items_ = items;
      list.capacity_ = capacity;
    }
  } block{*this, items_, capacity_, keepBlock};
  const int count = count_;
  items_ = nullptr;
  count_ = capacity_ = 0;
  if (FinalizesItems())
    for (int i = 0; i < count; ++i) FinalizeItem(block.items + static_cast<size_t>(i) * itemSize_);
}

void TCustomList::Delete(int index) {
  CheckGuard();
  CheckIndex(index);
  FinalizeItem(ItemAt(index));
  --count_;
  if (index < count_)
    std::memmove(ItemAt(index), ItemAt(index + 1), static_cast<size_t>(count_ - index) * itemSize_);
  if (count_ == 0) Reallocate(0);
}

void TCustomList::ExtractItem(int index, void* dest) {
  CheckGuard();
  CheckIndex(index);
  std::memcpy(dest, ItemAt(index), itemSize_);
  --count_;
  if (index < count_)
    std::memmove(ItemAt(index), ItemAt(index + 1), static_cast<size_t>(count_ - index) * itemSize_);
  if (count_ == 0) Reallocate(0);
}

void* TCustomList::InsertSlot(int index) {
  CheckGuard();
  if (index < 0 || index > count_) RaiseIndex(index);
  if (count_ == capacity_) Grow();
  if (index < count_)
    std::memmove(ItemAt(index + 1), ItemAt(index), static_cast<size_t>(count_ - index) * itemSize_);
  ++count_;
  return ItemAt(index);
}

int TCustomList::AddItemAt(bool found, int index, const void* record) {
  if (found) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw Exception(std::string(className_) + ": List does not allow duplicates.");
  }
  std::memcpy(InsertSlot(index), record, itemSize_);
  return index;
}

void TCustomList::Move(int curIndex, int newIndex) {
  CheckGuard();
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  // Moving a record of a sorted list would break every later search.
  CM_ASSERT(!(flags_ & lfSorted));
  if (curIndex == newIndex) return;
  // Records of at most a few dozen bytes: a small buffer on the stack, else on the heap.
  std::byte local[64];
  std::unique_ptr<std::byte[]> heap;
  std::byte* temp = local;
  if (itemSize_ > static_cast<int>(sizeof local)) {
    heap.reset(new std::byte[itemSize_]);
    temp = heap.get();
  }
  std::memcpy(temp, ItemAt(curIndex), itemSize_);
  if (curIndex < newIndex)
    std::memmove(ItemAt(curIndex), ItemAt(curIndex + 1), static_cast<size_t>(newIndex - curIndex) * itemSize_);
  else
    std::memmove(ItemAt(newIndex + 1), ItemAt(newIndex), static_cast<size_t>(curIndex - newIndex) * itemSize_);
  std::memcpy(ItemAt(newIndex), temp, itemSize_);
}

void TCustomList::SameClassAsserted(const TCustomList& other) const {
  other.CheckGuard();
  CM_ASSERT(typeid(*this) == typeid(other));
}

void TCustomList::MoveItemsFrom(TCustomList& other) {
  CheckGuard();
  SameClassAsserted(other);
  CM_ASSERT(&other != this);
  if (flags_ & lfSorted) throw Exception(std::string(className_) + ": Cannot add multiple items to a sorted list.");
  if (other.count_ == 0) return;
  if (count_ == 0 && capacity_ == 0) {
    std::swap(items_, other.items_);
    std::swap(count_, other.count_);
    std::swap(capacity_, other.capacity_);
    return;
  }
  int64_t total = static_cast<int64_t>(count_) + other.count_;
  if (total > std::numeric_limits<int32_t>::max())
    throw EListError(Format("%s: List capacity out of bounds (%d)", {className_, count_}));
  if (total > capacity_) Reallocate(static_cast<int>(total));
  std::memcpy(ItemAt(count_), other.items_, static_cast<size_t>(other.count_) * itemSize_);
  count_ = static_cast<int>(total);
  std::free(other.items_);
  other.items_ = nullptr;
  other.count_ = other.capacity_ = 0;
}

void TCustomList::SwapItems(TCustomList& other) {
  CheckGuard();
  SameClassAsserted(other);
  CM_ASSERT(flags_ == other.flags_ && !(flags_ & lfSorted));
  std::swap(items_, other.items_);
  std::swap(count_, other.count_);
  std::swap(capacity_, other.capacity_);
}

void TCustomList::InsertItemsOf(const TCustomList& source, int index) {
  CheckGuard();
  CM_ASSERT(&source != this);
  SameClassAsserted(source);
  if (index < 0 || index > count_) RaiseIndex(index);
  if (source.count_ == 0) return;
  int64_t total = static_cast<int64_t>(count_) + source.count_;
  if (total > std::numeric_limits<int32_t>::max())
    throw EListError(Format("%s: List capacity out of bounds (%d)", {className_, count_}));
  if (flags_ & lfSorted) {
    CM_ASSERT(source.flags_ & lfSorted);
    // A plain copy keeps the order when the receiver is empty, unless the source holds
    // duplicates that the receiver does not accept.
    if (count_ != 0 || (source.duplicates_ == dupAccept && duplicates_ != dupAccept)) {
      // Each record goes to its place, by the receiver's duplicates rule.
      std::unique_ptr<std::byte[]> temp(new std::byte[itemSize_]);
      for (int i = 0; i < source.count_; ++i) {
        const std::byte* item = source.ItemAt(i);
        int at;
        bool found = FindWith([&](const void* p) { return CompareItems(p, item); }, at);
        if (found && duplicates_ == dupIgnore) continue;
        if (found && duplicates_ == dupError)
          throw Exception(std::string(className_) + ": List does not allow duplicates.");
        CopyItem(item, temp.get());
        std::memcpy(InsertSlot(at), temp.get(), itemSize_);
      }
      return;
    }
    index = 0;
  }
  if (total > capacity_) Reallocate(static_cast<int>(total));
  if (index < count_)
    std::memmove(ItemAt(index + source.count_), ItemAt(index), static_cast<size_t>(count_ - index) * itemSize_);
  // The gap counts as records only once each is copied: a failing copy closes it again.
  int copied = 0;
  try {
    for (; copied < source.count_; ++copied) CopyItem(source.ItemAt(copied), ItemAt(index + copied));
  } catch (...) {
    for (int i = 0; i < copied; ++i) FinalizeItem(ItemAt(index + i));
    if (index < count_)
      std::memmove(ItemAt(index), ItemAt(index + source.count_), static_cast<size_t>(count_ - index) * itemSize_);
    throw;
  }
  count_ = static_cast<int>(total);
}

void TCustomList::AssignItems(const TCustomList& source) {
  CheckGuard();
  if (&source == this) return;
  SameClassAsserted(source);
  Clear();
  InsertItemsOf(source, 0);
}

bool TCustomList::IsEqual(const TCustomList& other) const {
  CheckGuard();
  SameClassAsserted(other);
  if (count_ != other.count_) return false;
  for (int i = 0; i < count_; ++i)
    if (!SameRecords(ItemAt(i), other.ItemAt(i))) return false;
  return true;
}

int TCustomList::IndexOfItem(const void* item) const {
  return IndexWith([&](const void* p) { return CompareItems(p, item); }, [&](const void* p) { return SameItems(p, item); });
}

bool TCustomList::FindItem(const void* item, int& index) const {
  return FindOrScanWith([&](const void* p) { return CompareItems(p, item); },
                        [&](const void* p) { return SameItems(p, item); }, index);
}

int TCustomList::RemoveItem(const void* item) {
  int index = IndexOfItem(item);
  if (index >= 0) Delete(index);
  return index;
}

int TCustomList::RemoveAllItems(const void* item) {
  return RemoveAllWith([&](const void* p) { return CompareItems(p, item); },
                       [&](const void* p) { return SameItems(p, item); });
}

void TCustomList::LoadFromStream(TStream& stream) {
  CheckGuard();
  // The count is checked against the bytes left before anything is allocated; the records
  // arrive in a block of their own, so a failed read leaves the list as it was.
  int32_t count = ReadCompactCount(stream, itemSize_);
  const int64_t bytes = static_cast<int64_t>(count) * itemSize_;
  std::byte* items = nullptr;
  // Within a message read its budget counts the block as it grows.
  TReadBudget& budget = ThreadReadBudget();
  if (count == 0) budget.ChargeItem();
  auto allocate = [](int64_t size) {
    void* block = std::malloc(static_cast<size_t>(size));
    if (!block) throw EOutOfMemory("Out of memory");
    // A fresh block's pages: on large pages they cost a fraction of the faults.
    platform::AskLargePages(block, static_cast<size_t>(size));
    return static_cast<std::byte*>(block);
  };
  try {
    if (bytes <= kGrowingReadStep) {
      budget.ChargeGrowth(0, bytes);
      if (bytes > 0) {
        items = allocate(bytes);
        stream.ReadBuffer(items, bytes);
      }
    } else {
      // The records grow as they arrive in a block that grows in place, then move into one of
      // their size, the first giving its pages back as they go.
      TVirtualStream arriving;
      int64_t had = 0;
      ReadGrowing(stream, bytes, [&](int64_t upTo) {
        budget.ChargeGrowth(had, upTo);
        had = upTo;
        arriving.SetSizeForOverwrite(upTo);
        return arriving.Memory();
      });
      items = allocate(bytes);
      int64_t at = 0;
      arriving.HandOverContent([&](const void* piece, int64_t size) {
        std::memcpy(items + at, piece, static_cast<size_t>(size));
        at += size;
      });
    }
  } catch (...) {
    std::free(items);
    throw;
  }
  Clear();
  items_ = items;
  count_ = capacity_ = count;
  ItemsLoaded();
}

void TCustomList::SaveToStream(TStream& stream) const {
  CheckGuard();
  WriteCompactInt(stream, count_);
  if (count_ > 0) stream.WriteBuffer(items_, static_cast<int64_t>(count_) * itemSize_);
}

// ---------------------------------------------------------------------------
// TCustomHashTable

TCustomHashTable::TCustomHashTable(const char* className, TDuplicates duplicates, uint16_t flags, int bits,
                                   size_t itemSize, size_t itemAlign)
    : flags_(flags), duplicates_(duplicates), itemSize_(itemSize), className_(className) {
  CM_ASSERT(duplicates <= dupError);
  CM_ASSERT(bits >= 0 && bits <= kMaxBits);
  CM_ASSERT(itemSize > 0);
  CM_ASSERT(itemAlign > 0 && itemAlign <= alignof(std::max_align_t));
  size_t align = itemAlign > alignof(TNode) ? itemAlign : alignof(TNode);
  recordOffset_ = RoundUp(sizeof(TNode), align);
  nodeSize_ = RoundUp(recordOffset_ + itemSize, align);
  blockHeader_ = RoundUp(sizeof(TBlock), align);
  mask_ = (uint32_t{1} << bits) - 1;
}

TCustomHashTable::~TCustomHashTable() {
  if (guard_ != kGuardWord) CM_GUARD_FAILURE("TCustomHashTable", kOverwriteOrDestroyed);
  FreeStorage();
  ClearGuard(guard_);
}

void TCustomHashTable::RaiseOverwrite() { CM_GUARD_FAILURE("TCustomHashTable", kOverwrite); }

void TCustomHashTable::RaiseDuplicate() const {
  throw Exception(std::string(className_) + ": Hashtable does not allow duplicates.");
}

void TCustomHashTable::SetOwnsObjects(bool owns) {
  CheckGuard();
  flags_ = static_cast<uint16_t>(owns ? flags_ | htOwnsObjects : flags_ & ~htOwnsObjects);
}

void TCustomHashTable::FreeStorage() noexcept {
  for (TBlock* b = blocks_; b;) {
    TBlock* next = b->next;
    std::free(b);
    b = next;
  }
  blocks_ = nullptr;
  freeList_ = nullptr;
  std::free(buckets_);
  buckets_ = nullptr;
  count_ = 0;
}

void TCustomHashTable::AddBlock(int nodes) {
  auto* block = static_cast<TBlock*>(std::malloc(blockHeader_ + static_cast<size_t>(nodes) * nodeSize_));
  if (!block) throw EOutOfMemory("Out of memory");
  block->next = blocks_;
  blocks_ = block;
  std::byte* first = reinterpret_cast<std::byte*>(block) + blockHeader_;
  for (int i = nodes; i-- > 0;) {
    auto* n = reinterpret_cast<TNode*>(first + static_cast<size_t>(i) * nodeSize_);
    n->next = freeList_;
    freeList_ = n;
  }
}

TCustomHashTable::TNode** TCustomHashTable::AllocateBuckets() const {
  return static_cast<TNode**>(std::calloc(static_cast<size_t>(mask_) + 1, sizeof(TNode*)));
}

void* TCustomHashTable::NewNode() {
  CheckGuard();
  if (!freeList_) AddBlock(count_ == 0 ? 4 : count_ < 128 ? count_ : 128);
  TNode* n = freeList_;
  freeList_ = n->next;
  n->next = nullptr;
  return RecordOf(n);
}

void TCustomHashTable::ReleaseNode(void* item) noexcept {
  TNode* n = NodeOf(item);
  n->next = freeList_;
  freeList_ = n;
}

void TCustomHashTable::InsertNode(void* item, uint32_t hash) {
  CheckGuard();
  if (!buckets_) {
    buckets_ = AllocateBuckets();
    if (!buckets_) {
      FinalizeItem(item);
      ReleaseNode(item);
      throw EOutOfMemory("Out of memory");
    }
  }
  TNode* n = NodeOf(item);
  TNode*& head = buckets_[hash & mask_];
  n->next = head;
  head = n;
  ++count_;
}

void* TCustomHashTable::FindNode(const void* probe) const {
  return FindWith(HashItem(probe), [&](const void* item) { return SameItems(item, probe); });
}

void TCustomHashTable::RemoveNode(void* item, uint32_t hash) {
  CheckGuard();
  TNode* node = NodeOf(item);
  // Within a walk only the record handed out may go: the walk holds its successor.
  CM_ASSERT(walk_ == nullptr || walk_->current == node);
  CM_ASSERT(buckets_ != nullptr);
  TNode** link = &buckets_[hash & mask_];
  while (*link && *link != node) link = &(*link)->next;
  CM_ASSERT(*link == node);
  *link = node->next;
  --count_;
  if (walk_) walk_->current = nullptr;
  node->next = freeList_;
  freeList_ = node;
  FinalizeItem(item);
}

void TCustomHashTable::Clear() {
  CheckGuard();
  CM_ASSERT(walk_ == nullptr);
  DestroyNodes();
}

void TCustomHashTable::DestroyNodes() noexcept {
  if (guard_ != kGuardWord) CM_GUARD_FAILURE("TCustomHashTable", kOverwriteOrDestroyed);
  if (buckets_) {
    for (uint32_t b = mask_ + 1; b-- > 0;)
      for (TNode* n = buckets_[b]; n;) {
        TNode* next = n->next;
        FinalizeItem(RecordOf(n));
        n = next;
      }
  }
  FreeStorage();
}

void TCustomHashTable::CopyNodesFrom(const TCustomHashTable& source) {
  CheckGuard();
  source.CheckGuard();
  CM_ASSERT(&source != this);
  CM_ASSERT(typeid(*this) == typeid(source));
  CM_ASSERT(mask_ == source.mask_);
  CM_ASSERT(count_ == 0 && walk_ == nullptr);
  if (source.count_ == 0) return;
  FreeStorage();
  AddBlock(source.count_);
  buckets_ = AllocateBuckets();
  if (!buckets_) {
    FreeStorage();
    throw EOutOfMemory("Out of memory");
  }
  try {
    for (uint32_t b = 0; b <= mask_; ++b) {
      TNode** tail = &buckets_[b];
      for (TNode* s = source.buckets_[b]; s; s = s->next) {
        TNode* n = freeList_;
        CopyItem(source.RecordOf(s), RecordOf(n));
        freeList_ = n->next;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
        ++count_;
      }
    }
  } catch (...) {
    DestroyNodes();
    throw;
  }
}
