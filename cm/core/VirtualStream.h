// Memory streams of the stream library: the growable TVirtualStream with its step rule and its
// switch between heap and virtual memory, external and shared buffers, the read-only
// TPointerStream over foreign memory, and the checked virtual memory calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Classes.h"
#include "Platform.h"

// ---------------------------------------------------------------------------
// Virtual memory (types and protections: platform::kMem..., platform::kPage...)

// EWin32Error "Failed to allocate %d bytes of virtual memory at 0x%p" with the system's error.
void* VirtualAllocChecked(void* address, size_t size, uint32_t type, uint32_t protection);
// EWin32Error "Failed to free %d bytes of virtual memory at 0x%p". A release wants the
// reserved size: the portable seam needs it.
void VirtualFreeChecked(void* address, size_t size, uint32_t freeType);
// Committed read-write memory; null for 0.
void* AllocVirtual(size_t size);
// Releases a block of AllocVirtual(size); null does nothing.
void FreeVirtual(void* block, size_t size);
// Size 0 does nothing.
void DecommitVirtual(void* block, size_t size);

// Frees the released virtual blocks that streams keep for reuse: the next stream's block then
// comes fresh from the system.
void FreeKeptVirtualBlocks();

// ---------------------------------------------------------------------------
// Shared memory

// Read-only memory that byte buffers may point into instead of holding a copy (a mapped view of a
// file): it stays until the last holder lets go. The holders may live in different threads.
class TSharedMemory {
 public:
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  const uint8_t* Memory() const { return memory_; }
  int64_t Size() const { return size_; }
  bool Contains(const void* at, int64_t size) const {
    const auto* p = static_cast<const uint8_t*>(at);
    return size >= 0 && p >= memory_ && p <= memory_ + size_ && size <= memory_ + size_ - p;
  }
  int32_t RefCount() const { return refCount_.load(std::memory_order_acquire); }
  void AddRef() noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // The last release frees the memory.
  void Release() noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  // One reference, the creator's.
  TSharedMemory(const void* memory, int64_t size) : memory_(static_cast<const uint8_t*>(memory)), size_(size) {}
  // Frees the memory; must not raise.
  virtual ~TSharedMemory() = default;

 private:
  const uint8_t* memory_;
  int64_t size_;
  std::atomic<int32_t> refCount_{1};
};

struct TSharedMemoryRelease {
  void operator()(TSharedMemory* memory) const noexcept { memory->Release(); }
};
// The creator's reference.
using TSharedMemoryRef = std::unique_ptr<TSharedMemory, TSharedMemoryRelease>;

// ---------------------------------------------------------------------------
// TVirtualStream

// Flags of TVirtualStream.
constexpr uint16_t vsGranularity256K = 0x0001;  // steps up to 256 KiB
constexpr uint16_t vsGranularity1M = 0x0002;    // up to 1 MiB
constexpr uint16_t vsGranularity4M = 0x0004;    // up to 4 MiB; the highest wins, none: 64 KiB
constexpr uint16_t vsNeverShrink = 0x0008;      // a smaller capacity keeps the current block
constexpr uint16_t vsHeapOnly = 0x0010;         // always heap memory
constexpr uint16_t vsVirtualOnly = 0x0020;      // always virtual memory (unless vsHeapOnly)
constexpr uint16_t vsExactSize = 0x0040;        // the capacity is not raised to a step
constexpr uint16_t vsLocked = 0x0080;           // any resize to a non-zero capacity fails
constexpr uint16_t vsKeepBlock = 0x0100;        // size 0 keeps the block

// Blocks from this size on come from virtual memory (unless the flags say otherwise).
constexpr int64_t kVirtualStreamVirtualThreshold = 49152;
// Smallest growth step.
constexpr int64_t kVirtualStreamMinStep = 4096;

// The class library's TMemoryStream rules for Read, Seek, SetSize and Write, over a block that
// grows in steps from 4 KiB, doubling with its size up to the granularity.
//
// External buffer: the stream covers memory that its owner keeps; it grows inside that memory and
// moves into a block of its own when it outgrows it.
// Shared buffer: streams share one block with an interlocked reference count; the block is
// read-only while shared (writes and resizes first give the writer a copy of its own) and the
// last holder frees it. The holders may live in different threads; each stream itself may not.
// Shared memory: the stream covers bytes of a TSharedMemory and holds a reference to it; those
// bytes are never written (writes and resizes first give the stream a copy of its own).
class TVirtualStream : public TMemoryStream {
 public:
  enum class TMemKind : uint8_t { None = 0, Heap = 1, Virtual = 2, External = 3, Shared = 4 };

  explicit TVirtualStream(uint16_t flags = 0);
  ~TVirtualStream() override;

  // Gives this stream a block of its own first when other streams hold its block. (A resize of
  // a shared block always moves to a block of its own.)
  int32_t Write(const void* buffer, int32_t count) override;
  // Sets the size with vsExactSize for this call: the capacity then equals the size.
  void SetSizeExact(int64_t newSize);

  uint16_t Flags() const { return flags_; }
  // Also chooses the granularity anew.
  void SetFlags(uint16_t flags);
  int GranularityBits() const { return granularityBits_; }
  // The kind of the block (of the shared block when shared).
  TMemKind MemKind() const;
  void* Block() const { return memory_; }
  // Address space behind a virtual block, in which it grows without a move; 0 for other blocks.
  int64_t ReservedSize() const { return reserved_; }
  // Of that, the bytes committed (whole pages, at least the capacity); 0 for other blocks.
  int64_t CommittedSize() const { return memKind_ == TMemKind::Virtual ? committed_ : 0; }

  // Hands the content to take in pieces, in order, and empties the stream; a block of its own
  // gives each piece's pages back once take has it, so that a large content moving into another
  // block never takes both in memory at once, and the other's fresh pages can be the ones given
  // back. Pieces but the last hold whole pages. A take that throws leaves the stream empty too.
  void HandOverContent(const std::function<void(const void* piece, int64_t size)>& take);

  // The stream covers size bytes at memory, with room for capacity bytes (>= size), position 0;
  // its previous block goes. The memory must outlive its use by the stream.
  void SetExternalBuffer(void* memory, int64_t size, int64_t capacity);
  // This stream drops its block and shares source's (size and all), position 0.
  void ShareBuffer(TVirtualStream& source);
  // Other streams hold this stream's block too.
  bool IsShared() const { return ShareCount() > 1; }
  // Streams that hold this stream's block: 0 without a block, 1 when the block is its own alone.
  int32_t ShareCount() const;
  // Gives this stream a block of its own (a copy) when other streams hold its block, or when it
  // covers shared memory.
  void Unshare();
  // The stream covers size bytes at `at` inside memory (a reference taken), position 0; its
  // previous block goes.
  void ShareMemory(TSharedMemory& memory, const void* at, int64_t size);
  // The shared memory the stream covers; null for a block of its own.
  const TSharedMemory* SharedMemory() const { return sharedMemory_; }

 protected:
  void* Realloc(int64_t& newCapacity) override;
  void BeforeDirectWrite() override;

 private:
  // Every holder of a shared block has the same block, kind and capacity; only the count is shared.
  struct TSharedBlock {
    std::atomic<int32_t> RefCount;
  };

  bool WantsVirtual(int64_t capacity) const;
  // A new block of newCapacity bytes of the right kind holding min(size, newCapacity) bytes of the
  // current one; the current block is let go.
  void* MoveToNewBlock(int64_t newCapacity);
  // Reserves room to grow in place (not for exact sizes) and commits capacity bytes (see
  // CommitEnd); a released block with room enough is taken again first.
  void* NewVirtualBlock(int64_t capacity, int64_t& reserved, int64_t& committed) const;
  // A released block with at least `reserve` bytes of address space, committed to at least
  // capacity (committed: how far); null when none.
  static void* TakeCachedBlock(int64_t capacity, int64_t reserve, int64_t& reserved, int64_t& committed);
  // Commits or decommits the end of the current virtual block inside its reservation.
  void ResizeInPlace(int64_t newCapacity);
  // Lets go of the current block: frees it, or drops this stream's share of it. A whole block (committed
  // up to the capacity) may be kept for reuse.
  void ReleaseBlock(bool wholeBlock = true);
  // A failed release leaves the block behind rather than raise out of a destructor. A virtual block
  // with its first `committed` bytes committed (0: unknown) may be kept for the next stream instead.
  static void FreeBlock(void* block, TMemKind kind, int64_t reserved, int64_t committed) noexcept;
  bool SharedWithOthers() const;
  // The control block goes when this stream is the last holder.
  void DropSoleShare();

  uint16_t flags_;
  uint8_t granularityBits_;
  TMemKind memKind_ = TMemKind::None;
  int64_t reserved_ = 0;  // bytes of address space behind a virtual block
  int64_t committed_ = 0;  // of them committed (whole pages, at least the capacity)
  TSharedBlock* shared_ = nullptr;
  TSharedMemory* sharedMemory_ = nullptr;  // with TMemKind::Shared
};

// ---------------------------------------------------------------------------
// TPointerStream

// A stream of fixed size over memory that its creator provides and keeps.
class TPointerStream : public TCustomMemoryStream {
 public:
  TPointerStream(void* memory, int64_t size, bool readOnly);
  // Always read-only.
  TPointerStream(const void* memory, int64_t size);

  // Read-only: EStreamError "Cannot write to read-only pointer-stream". Otherwise writes what
  // fits between the position and the end; the stream never grows.
  int32_t Write(const void* buffer, int32_t count) override;
  bool ReadOnly() const { return readOnly_; }

 private:
  bool readOnly_;
};
