#include "CompactInt.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "SysUtils.h"

// ---------------------------------------------------------------------------
// Compact encodings

int CompactIntSize(int32_t value) {
  CM_ASSERT(value >= 0);
  return value < 128 ? 1 : 4;
}

int WriteCompactIntToMemory(uint8_t* p, int32_t value) {
  CM_ASSERT(value >= 0);
  if (value < 128) {
    p[0] = static_cast<uint8_t>(value * 2);
    return 1;
  }
  const uint32_t word = static_cast<uint32_t>(value) * 2 + 1;
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
  return 4;
}

void WriteCompactInt(TStream& stream, int32_t value) {
  uint8_t bytes[4];
  const int n = WriteCompactIntToMemory(bytes, value);
  stream.WriteBuffer(bytes, n);
}

int32_t ReadCompactInt(TStream& stream) {
  uint8_t bytes[4];
  stream.ReadBuffer(bytes, 1);
  if ((bytes[0] & 1) == 0) return bytes[0] >> 1;
  stream.ReadBuffer(bytes + 1, 3);
  const uint32_t word = bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return static_cast<int32_t>(word >> 1);
}

int32_t ReadCompactIntFromMemorySlow(const uint8_t*& p, const uint8_t* end) {
  if (p == nullptr || p >= end || ((p[0] & 1) != 0 && end - p < 4))
    throw EReadError("Stream read error");  // as a stream's short read
  if ((p[0] & 1) == 0) return *p++ >> 1;
  const uint32_t word = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  p += 4;
  return static_cast<int32_t>(word >> 1);
}

void WriteCompactWord(TStream& stream, int32_t value) {
  CM_ASSERT(value >= 0 && value < 32768);
  if (value < 128) {
    WriteByte(stream, static_cast<uint8_t>(value * 2));
    return;
  }
  const uint32_t word = static_cast<uint32_t>(value) * 2 + 1;
  const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  stream.WriteBuffer(bytes, 2);
}

int32_t ReadCompactWord(TStream& stream) {
  uint8_t bytes[2];
  stream.ReadBuffer(bytes, 1);
  if ((bytes[0] & 1) == 0) return bytes[0] >> 1;
  stream.ReadBuffer(bytes + 1, 1);
  return (bytes[0] | (bytes[1] << 8)) >> 1;
}

int32_t ReadCompactWordFromMemory(const uint8_t*& p, const uint8_t* end) {
  if (p == nullptr || p >= end || ((p[0] & 1) != 0 && end - p < 2))
    throw EReadError("Stream read error");
  if ((p[0] & 1) == 0) return *p++ >> 1;
  const int32_t value = (p[0] | (p[1] << 8)) >> 1;
  p += 2;
  return value;
}

// ---------------------------------------------------------------------------
// Counts and lengths

namespace {

int64_t CheckCount(int64_t left, int64_t count, int64_t itemSize) {
  // Items are taken as at least one byte each: a count of empty items could still ask for a huge list.
  CM_ASSERT(itemSize > 0);
  constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
  if (left < 0) left = 0;
  if (count < 0 || count > left / itemSize || static_cast<uint64_t>(count * itemSize) > kMaxBytes)
    throw EReadError("Stream read error");  // the bytes end before the items do
  return count * itemSize;
}

}  // namespace

int64_t StreamBytesLeft(TStream& stream) {
  const int64_t position = stream.GetPosition();
  const int64_t size = stream.GetSize();
  return position >= 0 && position < size ? size - position : 0;
}

int64_t CheckStreamCount(TStream& stream, int64_t count, int64_t itemSize) {
  return CheckCount(StreamBytesLeft(stream), count, itemSize);
}

int64_t CheckMemoryCount(const uint8_t* p, const uint8_t* end, int64_t count, int64_t itemSize) {
  return CheckCount(p && p < end ? static_cast<int64_t>(end - p) : 0, count, itemSize);
}

int32_t ReadCompactCount(TStream& stream, int64_t itemSize) {
  const int32_t count = ReadCompactInt(stream);
  // Nothing to check for none (a stream's size may take seeks to find).
  if (count != 0) CheckStreamCount(stream, count, itemSize);
  return count;
}

int32_t ReadCompactCountFromMemorySlow(const uint8_t*& p, const uint8_t* end, int64_t itemSize) {
  const int32_t count = ReadCompactIntFromMemory(p, end);
  CheckMemoryCount(p, end, count, itemSize);
  return count;
}

// ---------------------------------------------------------------------------
// Byte and memory-stream routines

void WriteByte(TStream& stream, uint8_t value) { stream.WriteBuffer(&value, 1); }

uint8_t ReadByte(TStream& stream) {
  uint8_t value;
  stream.ReadBuffer(&value, 1);
  return value;
}

void RewindStream(TStream& stream) { stream.Seek(0, TSeekOrigin::soBeginning); }

bool IsMemoryStream(TStream& stream) { return dynamic_cast<TCustomMemoryStream*>(&stream) != nullptr; }

void* MemoryAt(TStream& stream, bool atPosition) {
  auto* memoryStream = dynamic_cast<TCustomMemoryStream*>(&stream);
  if (memoryStream == nullptr) return nullptr;
  char* memory = static_cast<char*>(memoryStream->Memory());
  if (!atPosition || memory == nullptr) return memory;
  // An address outside the block would be no address at all.
  const int64_t position = memoryStream->GetPosition();
  if (position < 0 || position > memoryStream->GetSize()) return nullptr;
  return memory + position;
}

void EnsureStreamSize(TStream& stream, int64_t newSize) {
  if (newSize <= stream.GetSize()) return;
  const int64_t position = stream.GetPosition();
  stream.SetSize(newSize);
  stream.SetPosition(position);
}

bool SameMemoryStreams(TCustomMemoryStream& a, TCustomMemoryStream& b) {
  const int64_t size = a.GetSize();
  if (b.GetSize() != size) return false;
  return size == 0 || a.Memory() == b.Memory() || std::memcmp(a.Memory(), b.Memory(), static_cast<size_t>(size)) == 0;
}

void CopyMemoryStream(TMemoryStream& dest, TCustomMemoryStream& source) {
  RewindStream(dest);
  if (static_cast<TCustomMemoryStream*>(&dest) == &source) return;
  const int64_t size = source.GetSize();
  dest.SetSize(size);
  // Through Write: a stream whose block others share gets one of its own first.
  if (size > 0) dest.WriteBuffer(source.Memory(), size);
  RewindStream(dest);
}
