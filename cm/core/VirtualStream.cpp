#include "VirtualStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "Paths.h"

namespace {

// A copy out of a block of virtual memory goes in pieces of this size, each decommitted after.
constexpr int64_t kCopyPiece = int64_t{1} << 20;

// The largest block this build can address.
constexpr int64_t kMaxBlock =
    static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) < static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
        ? static_cast<int64_t>(std::numeric_limits<ptrdiff_t>::max())
        : std::numeric_limits<int64_t>::max();

// A virtual block reserves room to grow in place: as much again as it holds (at most
// kMaxExtraReserve), and on 64-bit systems, where address space is plenty, at least kMinReserve.
constexpr int64_t kMaxExtraReserve = sizeof(void*) == 4 ? int64_t{16} << 20 : int64_t{256} << 20;
constexpr int64_t kMinReserve = sizeof(void*) == 4 ? 0 : int64_t{16} << 20;
constexpr int64_t kReserveGranularity = 65536;

int64_t RoundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// How far a block at `block` with `reserved` bytes of address space commits when it needs
// `needed` (whole pages): a large block commits up to a commit step's boundary of the address
// space, as far as its reservation goes, so that each step is one whole large page where the
// system gives them (steps counted from the block's start would straddle them).
int64_t CommitEnd(const void* block, int64_t needed, int64_t reserved) {
  const int64_t step = platform::VirtualMemoryCommitStep();
  if (needed < step) return needed;
  // In 64 bits: a 32-bit address plus the size may pass 4 GiB.
  const auto start = static_cast<int64_t>(reinterpret_cast<uintptr_t>(block));
  return std::max(needed, std::min(RoundUp(start + needed, step) - start, reserved));
}

// Released virtual blocks kept committed for the next stream that needs one: a fresh block costs a
// page fault on the first touch of every page. Small, so that little memory stays held.
class TVirtualBlockCache {
 public:
  static constexpr int kEntries = 8;
  static constexpr int64_t kMaxBlock = int64_t{16} << 20;  // committed bytes of one kept block
  static constexpr int64_t kMaxTotal = int64_t{32} << 20;  // of all kept blocks
  // Address space that kept blocks hold: scarce in a 32-bit process.
  static constexpr int64_t kMaxReservedTotal = sizeof(void*) == 4 ? int64_t{64} << 20 : int64_t{1} << 30;

  // A kept block with at least `reserve` bytes of address space, the one whose committed size is
  // nearest to `capacity`; false when none fits.
  bool Take(int64_t reserve, int64_t capacity, void*& block, int64_t& reserved, int64_t& committed) noexcept {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      int best = -1;
      for (int i = 0; i < count_; ++i) {
        const TEntry& e = entries_[i];
        if (e.Reserved < reserve) continue;
        if (best < 0 || Distance(e.Committed, capacity) < Distance(entries_[best].Committed, capacity)) best = i;
      }
      if (best < 0) return false;
      block = entries_[best].Block;
      reserved = entries_[best].Reserved;
      committed = entries_[best].Committed;
      total_ -= committed;
      reservedTotal_ -= reserved;
      entries_[best] = entries_[--count_];
      return true;
    } catch (...) {
      return false;
    }
  }
  // Takes out every kept block (at most kEntries) for the caller to free; how many.
  int TakeAll(void* (&blocks)[kEntries], int64_t (&reserved)[kEntries]) noexcept {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      const int n = count_;
      for (int i = 0; i < n; ++i) {
        blocks[i] = entries_[i].Block;
        reserved[i] = entries_[i].Reserved;
      }
      count_ = 0;
      total_ = 0;
      reservedTotal_ = 0;
      return n;
    } catch (...) {
      return 0;
    }
  }
  // Keeps the block; false when it does not fit.
  bool Put(void* block, int64_t reserved, int64_t committed) noexcept {
    if (committed <= 0 || committed > kMaxBlock || reserved < committed) return false;
    try {
      std::lock_guard<std::mutex> hold(lock_);
      if (count_ == kEntries || total_ + committed > kMaxTotal || reservedTotal_ + reserved > kMaxReservedTotal)
        return false;
      entries_[count_++] = {block, reserved, committed};
      total_ += committed;
      reservedTotal_ += reserved;
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  struct TEntry {
    void* Block;
    int64_t Reserved;
    int64_t Committed;
  };
  static int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

  std::mutex lock_;
  TEntry entries_[kEntries] = {};
  int count_ = 0;
  int64_t total_ = 0;
  int64_t reservedTotal_ = 0;
};

// Never destroyed: streams may be released by destructors of other statics at exit.
TVirtualBlockCache& BlockCache() {
  static TVirtualBlockCache* cache = new TVirtualBlockCache;
  return *cache;
}

uint8_t GranularityBitsOf(uint16_t flags) {
  if (flags & vsGranularity4M) return 22;
  if (flags & vsGranularity1M) return 20;
  if (flags & vsGranularity256K) return 18;
  return 16;
}

// The next multiple of the step: the smallest power of two that holds the capacity, kept between
// 4 KiB and 2^bits.
int64_t StepCapacity(int64_t capacity, int bits) {
  const int64_t limit = int64_t{1} << bits;
  int64_t step = kVirtualStreamMinStep;
  while (step < capacity && step < limit) step <<= 1;
  if (capacity > kMaxBlock - (step - 1)) throw EOutOfMemory("Out of memory");
  return (capacity + step - 1) & ~(step - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Virtual memory

void* VirtualAllocChecked(void* address, size_t size, uint32_t type, uint32_t protection) {
  uint32_t error = 0;
  void* result = platform::VirtualMemoryAlloc(address, size, type, protection, error);
  if (!result)
    RaiseWin32Error("Failed to allocate %d bytes of virtual memory at 0x%p",
                    {static_cast<uint64_t>(size), static_cast<const void*>(address)}, error);
  return result;
}

void VirtualFreeChecked(void* address, size_t size, uint32_t freeType) {
  uint32_t error = 0;
  if (!platform::VirtualMemoryFree(address, size, freeType, error))
    RaiseWin32Error("Failed to free %d bytes of virtual memory at 0x%p",
                    {static_cast<uint64_t>(size), static_cast<const void*>(address)}, error);
}

void* AllocVirtual(size_t size) {
  if (size == 0) return nullptr;
  return VirtualAllocChecked(nullptr, size, platform::kMemCommit | platform::kMemReserve, platform::kPageReadWrite);
}

void FreeVirtual(void* block, size_t size) {
  if (block) VirtualFreeChecked(block, size, platform::kMemRelease);
}

void DecommitVirtual(void* block, size_t size) {
  // Windows takes size 0 as the whole reservation.
  if (size != 0) VirtualFreeChecked(block, size, platform::kMemDecommit);
}

// ---------------------------------------------------------------------------
// TVirtualStream

TVirtualStream::TVirtualStream(uint16_t flags) : flags_(flags), granularityBits_(GranularityBitsOf(flags)) {}

TVirtualStream::~TVirtualStream() {
  ReleaseBlock();
  // The base class frees what is left with free(): nothing.
  memory_ = nullptr;
  capacity_ = 0;
}

void TVirtualStream::SetFlags(uint16_t flags) {
  flags_ = flags;
  granularityBits_ = GranularityBitsOf(flags);
}

TVirtualStream::TMemKind TVirtualStream::MemKind() const { return memKind_; }

int32_t TVirtualStream::ShareCount() const {
  if (memory_ == nullptr) return 0;
  if (sharedMemory_) return sharedMemory_->RefCount();
  return shared_ ? shared_->RefCount.load(std::memory_order_acquire) : 1;
}

bool TVirtualStream::SharedWithOthers() const {
  return shared_ != nullptr && shared_->RefCount.load(std::memory_order_acquire) > 1;
}

void TVirtualStream::DropSoleShare() {
  // Only holders change the count: at 1 nobody else can raise it.
  if (shared_ && shared_->RefCount.load(std::memory_order_acquire) == 1) {
    delete shared_;
    shared_ = nullptr;
  }
}

void FreeKeptVirtualBlocks() {
  void* blocks[TVirtualBlockCache::kEntries];
  int64_t reserved[TVirtualBlockCache::kEntries];
  const int n = BlockCache().TakeAll(blocks, reserved);
  for (int i = 0; i < n; ++i) {
    uint32_t error = 0;
    platform::VirtualMemoryFree(blocks[i], static_cast<size_t>(reserved[i]), platform::kMemRelease, error);
  }
}

void TVirtualStream::FreeBlock(void* block, TMemKind kind, int64_t reserved, int64_t committed) noexcept {
  if (block == nullptr) return;
  if (kind == TMemKind::Heap) {
    std::free(block);
  } else if (kind == TMemKind::Virtual) {
    if (committed > 0 && BlockCache().Put(block, reserved, RoundUp(committed, platform::VirtualMemoryPageSize())))
      return;
    uint32_t error = 0;
    platform::VirtualMemoryFree(block, static_cast<size_t>(reserved), platform::kMemRelease, error);
  }
  // External memory belongs to its owner.
}

void TVirtualStream::ReleaseBlock(bool wholeBlock) {
  // A block that gave back pages we do not count is not kept.
  const int64_t committed = wholeBlock ? committed_ : 0;
  if (sharedMemory_) {
    TSharedMemory* memory = sharedMemory_;
    sharedMemory_ = nullptr;
    memory->Release();
  } else if (shared_) {
    TSharedBlock* shared = shared_;
    shared_ = nullptr;
    if (shared->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete shared;
      FreeBlock(memory_, memKind_, reserved_, committed);
    }
  } else {
    FreeBlock(memory_, memKind_, reserved_, committed);
  }
  memory_ = nullptr;
  memKind_ = TMemKind::None;
  reserved_ = 0;
  committed_ = 0;
}

bool TVirtualStream::WantsVirtual(int64_t capacity) const {
  return !(flags_ & vsHeapOnly) && ((flags_ & vsVirtualOnly) || capacity >= kVirtualStreamVirtualThreshold);
}

void* TVirtualStream::TakeCachedBlock(int64_t capacity, int64_t reserve, int64_t& reserved, int64_t& committed) {
  void* block = nullptr;
  if (!BlockCache().Take(reserve, capacity, block, reserved, committed)) return nullptr;
  const int64_t needed = RoundUp(capacity, platform::VirtualMemoryPageSize());
  char* bytes = static_cast<char*>(block);
  if (needed > committed) {
    uint32_t error = 0;
    if (!platform::VirtualMemoryAlloc(bytes + committed, static_cast<size_t>(needed - committed), platform::kMemCommit,
                                      platform::kPageReadWrite, error)) {
      FreeBlock(block, TMemKind::Virtual, reserved, 0);
      return nullptr;
    }
    committed = needed;
  }
  // More pages than asked for stay: the stream grows into them without faults.
  return block;
}

void* TVirtualStream::NewVirtualBlock(int64_t capacity, int64_t& reserved, int64_t& committed) const {
  committed = RoundUp(capacity, platform::VirtualMemoryPageSize());
  const int64_t extra = std::min(capacity, kMaxExtraReserve);
  const bool growRoom = !(flags_ & vsExactSize) && capacity <= kMaxBlock - extra - kReserveGranularity;
  const int64_t room = growRoom ? RoundUp(std::max(capacity + extra, kMinReserve), kReserveGranularity) : capacity;
  if (growRoom) {
    // An exact size reserves no room, so it takes no kept block (they have room).
    if (void* block = TakeCachedBlock(capacity, room, reserved, committed)) return block;
    committed = RoundUp(capacity, platform::VirtualMemoryPageSize());
    uint32_t error = 0;
    if (void* block = platform::VirtualMemoryAlloc(nullptr, static_cast<size_t>(room), platform::kMemReserve,
                                                   platform::kPageNoAccess, error)) {
      committed = CommitEnd(block, committed, room);
      try {
        VirtualAllocChecked(block, static_cast<size_t>(committed), platform::kMemCommit, platform::kPageReadWrite);
      } catch (...) {
        FreeBlock(block, TMemKind::Virtual, room, 0);
        throw;
      }
      reserved = room;
      return block;
    }
    // No room in the address space for the extra: just what is asked.
  }
  reserved = capacity;
  return AllocVirtual(static_cast<size_t>(capacity));
}

void TVirtualStream::ResizeInPlace(int64_t newCapacity) {
  const int64_t page = platform::VirtualMemoryPageSize();
  const int64_t committed = committed_;
  char* block = static_cast<char*>(memory_);
  // Never below the size: SetCapacity may ask for less, and the bytes must stay readable. A shrink
  // keeps whole steps too: giving back part of one would split its large page.
  const int64_t needed = CommitEnd(block, RoundUp(std::max(newCapacity, size_), page), reserved_);
  if (needed > committed) {
    VirtualAllocChecked(block + committed, static_cast<size_t>(needed - committed), platform::kMemCommit,
                        platform::kPageReadWrite);
    committed_ = needed;
  } else if (needed < committed && newCapacity < capacity_) {
    // A shrink gives pages back early; it only saves memory: a failure keeps them until the release.
    uint32_t error = 0;
    if (platform::VirtualMemoryFree(block + needed, static_cast<size_t>(committed - needed), platform::kMemDecommit,
                                    error))
      committed_ = needed;
  }
}

void* TVirtualStream::MoveToNewBlock(int64_t newCapacity) {
  if (newCapacity > kMaxBlock) throw EOutOfMemory("Out of memory");
  const bool useVirtual = WantsVirtual(newCapacity);
  if (!useVirtual && memKind_ == TMemKind::Heap && !shared_) {
    // Heap to heap in one move; the run time may do it without a copy.
    void* block = std::realloc(memory_, static_cast<size_t>(newCapacity));
    if (block == nullptr) throw EOutOfMemory("Out of memory");
    memory_ = block;
    return block;
  }
  int64_t reserved = 0;
  int64_t committed = 0;
  char* block;
  if (useVirtual) {
    block = static_cast<char*>(NewVirtualBlock(newCapacity, reserved, committed));
  } else {
    block = static_cast<char*>(std::malloc(static_cast<size_t>(newCapacity)));
    if (block == nullptr) throw EOutOfMemory("Out of memory");
  }
  // Nothing below raises: the stream never points at a half-made block.
  const int64_t count = std::min({size_, capacity_, newCapacity});
  const char* old = static_cast<const char*>(memory_);
  bool gaveBack = false;
  if (count > 0) {
    if (memKind_ == TMemKind::Virtual && !shared_) {
      // The old block gives its pages back as it goes. A failed decommit only keeps them longer.
      for (int64_t done = 0; done < count; done += kCopyPiece) {
        const int64_t n = std::min(kCopyPiece, count - done);
        std::memcpy(block + done, old + done, static_cast<size_t>(n));
        uint32_t error = 0;
        if (n == kCopyPiece) {
          platform::VirtualMemoryFree(const_cast<char*>(old) + done, static_cast<size_t>(n), platform::kMemDecommit, error);
          gaveBack = true;
        }
      }
    } else {
      std::memcpy(block, old, static_cast<size_t>(count));
    }
  }
  ReleaseBlock(!gaveBack);
  memory_ = block;
  memKind_ = useVirtual ? TMemKind::Virtual : TMemKind::Heap;
  reserved_ = reserved;
  committed_ = committed;
  return block;
}

void* TVirtualStream::Realloc(int64_t& newCapacity) {
  const int64_t asked = newCapacity;
  try {
    if (newCapacity < 0) newCapacity = 0;
    if (newCapacity != 0 && (flags_ & vsLocked)) throw Exception("Cannot resize a locked stream");
    DropSoleShare();
    if (sharedMemory_) {
      // Shared memory is never written: any resize moves to a block of its own.
      if (newCapacity == 0) {
        ReleaseBlock();
        return nullptr;
      }
      if (!(flags_ & vsExactSize)) newCapacity = StepCapacity(newCapacity, granularityBits_);
      return MoveToNewBlock(newCapacity);
    }
    if (newCapacity == 0) {
      if (flags_ & vsKeepBlock) {
        newCapacity = capacity_;
        return memory_;
      }
      ReleaseBlock();
      return nullptr;
    }
    // External memory serves as long as it holds what is asked; a block shared with others is
    // never changed in place.
    if (!shared_ && memKind_ == TMemKind::External && newCapacity <= capacity_) {
      newCapacity = capacity_;
      return memory_;
    }
    if (!(flags_ & vsExactSize)) newCapacity = StepCapacity(newCapacity, granularityBits_);
    if ((flags_ & vsNeverShrink) && newCapacity < capacity_) newCapacity = capacity_;
    if (!shared_ && newCapacity == capacity_ && memory_) return memory_;
    // A virtual block grows and shrinks inside its reservation without a copy.
    if (!shared_ && memKind_ == TMemKind::Virtual && newCapacity <= reserved_ && WantsVirtual(newCapacity)) {
      ResizeInPlace(newCapacity);
    } else {
      MoveToNewBlock(newCapacity);
    }
    return memory_;
  } catch (...) {
    ReraiseWithContextFmt("Failed to reallocate virtual stream (to %d bytes)", {asked});
  }
}

void TVirtualStream::BeforeDirectWrite() {
  if (sharedMemory_ || (shared_ && SharedWithOthers())) Unshare();
}

int32_t TVirtualStream::Write(const void* buffer, int32_t count) {
  if (count > 0 && position_ >= 0 && position_ <= capacity_ - count) {
    std::unique_ptr<char[]> copy;
    if (sharedMemory_ || (shared_ && SharedWithOthers())) {
      // The move to a block of its own may free the memory that the bytes come from.
      buffer = OutsideBlock(buffer, count, copy);
      Unshare();
    }
    // Inside the capacity: the base class's rules without its resize path.
    char* memory = static_cast<char*>(memory_);
    if (position_ > size_) std::memset(memory + size_, 0, static_cast<size_t>(position_ - size_));
    std::memmove(memory + position_, buffer, static_cast<size_t>(count));  // buffer may be our own
    position_ += count;
    if (position_ > size_) size_ = position_;
    return count;
  }
  // A write that outgrows the capacity moves to a block of its own anyway.
  return TMemoryStream::Write(buffer, count);
}

void TVirtualStream::HandOverContent(const std::function<void(const void* piece, int64_t size)>& take) {
  const int64_t count = size_;
  const char* from = static_cast<const char*>(memory_);
  if (count > 0 && memKind_ == TMemKind::Virtual && !shared_) {
    // Pieces end on the commit step's boundaries of the address space: each one given back is a
    // whole large page where the block has them.
    const int64_t step = std::max<int64_t>(platform::VirtualMemoryCommitStep(), kCopyPiece);
    const auto start = static_cast<int64_t>(reinterpret_cast<uintptr_t>(from));
    // Pages were given back: the block is not kept for another stream, and a take that fails
    // leaves the stream empty, not holding pages that are gone.
    auto release = [this] {
      ReleaseBlock(false);
      capacity_ = 0;
      size_ = 0;
      position_ = 0;
    };
    try {
      for (int64_t done = 0; done < count;) {
        const int64_t end = std::min(count, RoundUp(start + done + 1, step) - start);
        take(from + done, end - done);
        // Whole pages only; a failed decommit only keeps them until the release.
        const int64_t page = platform::VirtualMemoryPageSize();
        const int64_t first = RoundUp(done, page), last = end == count ? end / page * page : end;
        uint32_t error = 0;
        if (last > first)
          platform::VirtualMemoryFree(const_cast<char*>(from) + first, static_cast<size_t>(last - first),
                                      platform::kMemDecommit, error);
        done = end;
      }
    } catch (...) {
      release();
      throw;
    }
    release();
    return;
  }
  if (count > 0) take(from, count);
  Clear();
}

void TVirtualStream::SetSizeExact(int64_t newSize) {
  const uint16_t saved = flags_;
  flags_ |= vsExactSize;
  try {
    SetSize(newSize);
  } catch (...) {
    flags_ = saved;
    throw;
  }
  flags_ = saved;
}

void TVirtualStream::SetExternalBuffer(void* memory, int64_t size, int64_t capacity) {
  CM_ASSERT(size >= 0 && capacity >= size && (memory != nullptr || capacity == 0));
  ReleaseBlock();
  memory_ = memory;
  memKind_ = memory ? TMemKind::External : TMemKind::None;
  capacity_ = memory ? capacity : 0;
  size_ = size;
  position_ = 0;
}

void TVirtualStream::ShareBuffer(TVirtualStream& source) {
  if (&source == this) return;
  if (source.sharedMemory_) {
    TSharedMemory& memory = *source.sharedMemory_;
    ShareMemory(memory, source.memory_, source.size_);
    return;
  }
  // The control block first: a failure here changes nothing.
  if (source.memory_ && !source.shared_) source.shared_ = new TSharedBlock{{1}};
  if (source.shared_ && source.shared_ == shared_) {
    size_ = source.size_;
    position_ = 0;
    return;
  }
  ReleaseBlock();
  if (source.memory_) {
    source.shared_->RefCount.fetch_add(1, std::memory_order_relaxed);
    shared_ = source.shared_;
    memory_ = source.memory_;
    memKind_ = source.memKind_;
    reserved_ = source.reserved_;
    committed_ = source.committed_;
    capacity_ = source.capacity_;
    size_ = source.size_;
  } else {
    capacity_ = 0;
    size_ = 0;
  }
  position_ = 0;
}

void TVirtualStream::Unshare() {
  DropSoleShare();
  if (!shared_ && !sharedMemory_) return;
  try {
    MoveToNewBlock(capacity_);
  } catch (...) {
    ReraiseWithContextFmt("Failed to reallocate virtual stream (to %d bytes)", {capacity_});
  }
}

void TVirtualStream::ShareMemory(TSharedMemory& memory, const void* at, int64_t size) {
  CM_ASSERT(memory.Contains(at, size));
  // The reference first: the memory may be this stream's own now.
  memory.AddRef();
  ReleaseBlock();
  if (size == 0) {
    // Nothing to point at: an empty stream holds nothing.
    memory.Release();
    capacity_ = 0;
    size_ = 0;
    position_ = 0;
    return;
  }
  sharedMemory_ = &memory;
  memory_ = const_cast<void*>(at);
  memKind_ = TMemKind::Shared;
  capacity_ = size;
  size_ = size;
  position_ = 0;
}

// ---------------------------------------------------------------------------
// TPointerStream

TPointerStream::TPointerStream(void* memory, int64_t size, bool readOnly) : readOnly_(readOnly) {
  CM_ASSERT(size >= 0 && (memory != nullptr || size == 0));
  SetPointer(memory, size);
}

TPointerStream::TPointerStream(const void* memory, int64_t size) : TPointerStream(const_cast<void*>(memory), size, true) {}

int32_t TPointerStream::Write(const void* buffer, int32_t count) {
  if (readOnly_) throw EStreamError("Cannot write to read-only pointer-stream");
  if (position_ < 0 || count <= 0 || position_ >= size_) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size_ - position_));
  std::memmove(static_cast<char*>(memory_) + position_, buffer, static_cast<size_t>(n));  // buffer may be our own
  position_ += n;
  return n;
}
