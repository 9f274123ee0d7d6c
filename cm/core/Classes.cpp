#include "Classes.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr int64_t kMemoryDelta = 0x2000;     // TMemoryStream grows in these steps (a power of 2)
constexpr int64_t kMaxCopyBuffer = 0xF000;   // CopyFrom moves at most this much per piece
constexpr int32_t kMaxChunk = std::numeric_limits<int32_t>::max();

// Wrapping addition, as the run time's 64-bit arithmetic does.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

// ---------------------------------------------------------------- TStream

void TStream::SetSize(int64_t) {}

int64_t TStream::GetSize() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EReadError("Stream read error");
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    int32_t n = count > kMaxChunk ? kMaxChunk : static_cast<int32_t>(count);
    if (Read(p, n) != n) throw EReadError("Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError("Stream write error");
  auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    int32_t n = count > kMaxChunk ? kMaxChunk : static_cast<int32_t>(count);
    if (Write(p, n) != n) throw EWriteError("Stream write error");
    p += n;
    count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count < 0) throw EReadError("Stream read error");
  int64_t result = count;
  std::vector<char> buffer(static_cast<size_t>(count > kMaxCopyBuffer ? kMaxCopyBuffer : count));
  while (count != 0) {
    int64_t n = count > kMaxCopyBuffer ? kMaxCopyBuffer : count;
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return result;
}

// ---------------------------------------------------------------- TCustomMemoryStream

int32_t TCustomMemoryStream::Read(void* buffer, int32_t count) {
  if (position_ >= 0 && count >= 0) {
    int64_t left = size_ - position_;
    if (left > 0) {
      int32_t n = left > count ? count : static_cast<int32_t>(left);
      // Overlap-safe: the buffer may lie in the stream's own memory.
      if (n > 0) std::memmove(buffer, static_cast<const char*>(memory_) + position_, static_cast<size_t>(n));
      position_ += n;
      return n;
    }
  }
  return 0;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ = WrapAdd(position_, offset); break;
    case TSeekOrigin::soEnd: position_ = WrapAdd(size_, offset); break;
  }
  return position_;
}

void TCustomMemoryStream::SaveToStream(TStream& stream) {
  if (size_ != 0) stream.WriteBuffer(memory_, size_);
}

// ---------------------------------------------------------------- TMemoryStream

TMemoryStream::~TMemoryStream() {
  // A class that overrides Realloc frees its own block first; what is left is ours.
  std::free(memory_);
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  size_ = 0;
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  int64_t count = stream.GetSize();
  SetSize(count);
  if (count != 0) stream.ReadBuffer(memory_, count);
}

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  void* memory = Realloc(newCapacity);
  // A capacity below the size cuts the size too: the stream never reaches past its block.
  SetPointer(memory, std::min(size_, newCapacity));
  capacity_ = newCapacity;
}

void TMemoryStream::SetSizeForOverwrite(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const int64_t oldPosition = position_;
  SetCapacity(newSize);
  size_ = newSize;
  if (oldPosition > newSize) Seek(0, TSeekOrigin::soEnd);
}

char* TMemoryStream::DirectWriteRoom(int64_t count) {
  CM_ASSERT(count >= 0 && position_ >= 0 && position_ <= size_ && position_ <= std::numeric_limits<int64_t>::max() - count);
  // As Write: the capacity grows only when the bytes pass it, to exactly what they need.
  if (position_ + count > capacity_) SetCapacity(position_ + count);
  else BeforeDirectWrite();
  return static_cast<char*>(memory_) + position_;
}

void TMemoryStream::DirectWriteDone(int64_t newPosition) {
  CM_ASSERT(newPosition >= 0 && newPosition <= capacity_);
  position_ = newPosition;
  if (newPosition > size_) size_ = newPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  int64_t oldPosition = position_;
  int64_t oldSize = size_;
  SetCapacity(newSize);
  size_ = newSize;
  // New bytes hold zeros rather than whatever the heap had.
  if (newSize > oldSize) std::memset(static_cast<char*>(memory_) + oldSize, 0, static_cast<size_t>(newSize - oldSize));
  if (oldPosition > newSize) Seek(0, TSeekOrigin::soEnd);
}

void* TMemoryStream::Realloc(int64_t& newCapacity) {
  if (newCapacity < 0) newCapacity = 0;
  // The run time rounds every request except one for exactly the current size.
  if (newCapacity > 0 && newCapacity != size_) {
    if (newCapacity > std::numeric_limits<int64_t>::max() - (kMemoryDelta - 1)) throw EOutOfMemory("Out of memory");
    newCapacity = (newCapacity + (kMemoryDelta - 1)) & ~(kMemoryDelta - 1);
  }
  void* result = memory_;
  if (newCapacity != capacity_) {
    if (newCapacity == 0) {
      std::free(memory_);
      result = nullptr;
    } else {
      if (static_cast<uint64_t>(newCapacity) > std::numeric_limits<size_t>::max() / 2) throw EOutOfMemory("Out of memory");
      result = std::realloc(memory_, static_cast<size_t>(newCapacity));
      if (result == nullptr) throw EOutOfMemory("Out of memory");
    }
  }
  return result;
}

const void* TMemoryStream::OutsideBlock(const void* buffer, size_t count, std::unique_ptr<char[]>& copy) const {
  // Compared as addresses: the buffer may lie anywhere.
  const auto from = reinterpret_cast<uintptr_t>(buffer);
  const auto block = reinterpret_cast<uintptr_t>(memory_);
  if (memory_ == nullptr || count == 0 || from >= block + static_cast<uintptr_t>(capacity_) ||
      block >= from + static_cast<uintptr_t>(count))
    return buffer;
  copy = std::make_unique_for_overwrite<char[]>(count);
  std::memcpy(copy.get(), buffer, count);
  return copy.get();
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (position_ >= 0 && count >= 0 && position_ <= std::numeric_limits<int64_t>::max() - count) {
    int64_t pos = position_ + count;
    if (pos > 0) {
      // A growth frees the block, which may hold the bytes to write.
      std::unique_ptr<char[]> copy;
      if (pos > capacity_) buffer = OutsideBlock(buffer, count, copy);
      if (pos > size_) {
        if (pos > capacity_) SetCapacity(pos);
        // A write past the end leaves zeros in the gap.
        if (position_ > size_) std::memset(static_cast<char*>(memory_) + size_, 0, static_cast<size_t>(position_ - size_));
        size_ = pos;
      }
      if (count > 0) std::memmove(static_cast<char*>(memory_) + position_, buffer, static_cast<size_t>(count));
      position_ = pos;
      return count;
    }
  }
  return 0;
}
