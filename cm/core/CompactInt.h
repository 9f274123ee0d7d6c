// The compact integer and compact word encodings of the message format, the bounded readers of
// counts and lengths, and small byte and memory-stream routines.
//
// Compact integer (0 .. 2,147,483,647): below 128 one byte holding value * 2, else four
// little-endian bytes holding value * 2 + 1. Compact word (0 .. 32,767): below 128 one byte
// holding value * 2, else two little-endian bytes holding value * 2 + 1.
#pragma once

#include <algorithm>
#include <cstdint>

#include "Classes.h"

// ---------------------------------------------------------------------------
// Compact encodings. Failures of the stream's own read and write pass through; a short read of
// a stream raises EReadError "Stream read error".

// A negative value is an assertion failure.
void WriteCompactInt(TStream& stream, int32_t value);
int32_t ReadCompactInt(TStream& stream);
// From memory: p advances by 1 or 4 and never past end. EReadError "Stream read error", as
// from a stream, when too few bytes are left (p stays).
int32_t ReadCompactIntFromMemorySlow(const uint8_t*& p, const uint8_t* end);
inline int32_t ReadCompactIntFromMemory(const uint8_t*& p, const uint8_t* end) {
  // The one-byte form inline: most lengths and counts are short.
  if (p != nullptr && p < end && (p[0] & 1) == 0) return *p++ >> 1;
  return ReadCompactIntFromMemorySlow(p, end);
}
// Into memory: at most 4 bytes at p; answers how many (1 or 4). A negative value is an assertion failure.
int WriteCompactIntToMemory(uint8_t* p, int32_t value);
// Bytes that the value takes: 1 or 4.
int CompactIntSize(int32_t value);

// A value of 32,768 or more, or a negative one, is an assertion failure.
void WriteCompactWord(TStream& stream, int32_t value);
int32_t ReadCompactWord(TStream& stream);
// EReadError "Stream read error" when too few bytes are left (p stays).
int32_t ReadCompactWordFromMemory(const uint8_t*& p, const uint8_t* end);

// ---------------------------------------------------------------------------
// Counts and lengths from outside: checked against the bytes that are left before anything is
// allocated or copied. Each answers count * itemSize, which fits the stream, memory and size_t.

// Bytes between the stream's position and its end; 0 when the position is past it.
int64_t StreamBytesLeft(TStream& stream);
// EReadError "Stream read error", as a read past the end raises (also for a negative count, or
// a product too large for this build); a non-positive item size is an assertion failure.
int64_t CheckStreamCount(TStream& stream, int64_t count, int64_t itemSize);
// The same against [p, end).
int64_t CheckMemoryCount(const uint8_t* p, const uint8_t* end, int64_t count, int64_t itemSize);
// A compact count of items of itemSize bytes, checked by CheckStreamCount.
int32_t ReadCompactCount(TStream& stream, int64_t itemSize);
int32_t ReadCompactCountFromMemorySlow(const uint8_t*& p, const uint8_t* end, int64_t itemSize);
inline int32_t ReadCompactCountFromMemory(const uint8_t*& p, const uint8_t* end, int64_t itemSize) {
  // A one-byte count of items that fit: no division, no call.
  if (p != nullptr && p < end && (p[0] & 1) == 0 && itemSize > 0 && itemSize <= (int64_t{1} << 48)) {
    const int32_t count = p[0] >> 1;
    if (count * itemSize <= end - p - 1) {
      ++p;
      return count;
    }
  }
  return ReadCompactCountFromMemorySlow(p, end, itemSize);
}

// Reads count bytes (a length from outside, which the caller checked against the bytes left) into
// memory that grows as they arrive: a stream may hold fewer bytes than its size says (a
// decompressing stream's size is its header's claim), and a length that they do not bear out
// sizes no more than as much again as they do, or kGrowingReadStep. grow(n) makes room for n
// bytes, keeping those before, and answers where they start.
// arrived(bytes, size), where given, sees each piece of at most kGrowingReadStep bytes once it is
// read, while it is still in the cache.
constexpr int64_t kGrowingReadStep = int64_t{1} << 20;
template <class Grow, class Arrived>
void ReadGrowing(TStream& stream, int64_t count, Grow&& grow, Arrived&& arrived) {
  for (int64_t done = 0; done < count;) {
    const int64_t next = std::min(count, done + std::max(kGrowingReadStep, done));
    auto* at = static_cast<uint8_t*>(grow(next));
    for (; done < next;) {
      const int64_t piece = std::min(kGrowingReadStep, next - done);
      stream.ReadBuffer(at + done, piece);
      arrived(static_cast<const void*>(at + done), piece);
      done += piece;
    }
  }
}
template <class Grow>
void ReadGrowing(TStream& stream, int64_t count, Grow&& grow) {
  ReadGrowing(stream, count, grow, [](const void*, int64_t) {});
}

// ---------------------------------------------------------------------------
// Byte and memory-stream routines

void WriteByte(TStream& stream, uint8_t value);
// A short read is EReadError "Stream read error".
uint8_t ReadByte(TStream& stream);
// Seek(0, from the start).
void RewindStream(TStream& stream);
// A TCustomMemoryStream (TMemoryStream, TVirtualStream, TPointerStream).
bool IsMemoryStream(TStream& stream);
// The memory of a memory stream (plus its position when atPosition); null for other streams.
void* MemoryAt(TStream& stream, bool atPosition);
// Grows the stream to newSize when it is smaller, keeping the position; never shrinks.
void EnsureStreamSize(TStream& stream, int64_t newSize);
// Equal sizes and equal bytes.
bool SameMemoryStreams(TCustomMemoryStream& a, TCustomMemoryStream& b);
// dest rewound, sized to source and holding a copy of source's bytes, position 0.
void CopyMemoryStream(TMemoryStream& dest, TCustomMemoryStream& source);
