#include "QuickLz.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// What sets the two versions apart.
struct TQlzVersion {
  size_t FirstLiterals;   // bytes written as literals before anything enters the table
  size_t LoopMargin;      // the matcher stops at size - this
  uint32_t MaxDistance;
  int RawGroups;          // raw groups per incompressible skip
  bool AcceptsEmpty;
  bool StrictFlags;       // bits 2 to 7 of the flags refuse the block
};
constexpr TQlzVersion kQlz120{1, 8, 131071, 20, true, true};
constexpr TQlzVersion kQlz131{4, 9, 131070, 30, false, false};

constexpr int kHashSlots = 4096;
constexpr uint32_t kWordEnd = 0x80000000u;
constexpr unsigned kItemsPerWord = 31;
constexpr size_t kMinPayload = 9;
// The most the items of one control word can add to the output: 31 tokens of 12 bytes.
constexpr size_t kMaxItemBytes = kItemsPerWord * 12;

inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void Put32(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

inline unsigned Hash(const uint8_t* p) {
  const uint32_t x = p[0] | (p[1] << 8) | (p[2] << 16);
  return ((x >> 12) ^ x) & (kHashSlots - 1);
}

size_t WriteHeader(uint8_t* dst, bool compressed, size_t headerSize, size_t total, size_t size) {
  const uint8_t flags = (compressed ? 1 : 0) | (headerSize == 9 ? 2 : 0);
  dst[0] = flags;
  if (headerSize == 3) {
    dst[1] = static_cast<uint8_t>(total);
    dst[2] = static_cast<uint8_t>(size);
  } else {
    Put32(dst + 1, static_cast<uint32_t>(total));
    Put32(dst + 5, static_cast<uint32_t>(size));
  }
  return total;
}

// The output of the compressor: control words with their items behind them.
class TQlzWriter {
 public:
  TQlzWriter(uint8_t* payload, uint8_t* end) : base_(payload), out_(payload + 4), end_(end), word_(payload) {}

  bool WordFull() const { return items_ == kItemsPerWord; }
  size_t Written() const { return static_cast<size_t>(out_ - base_); }
  size_t Room() const { return static_cast<size_t>(end_ - out_); }

  // Writes the full word and reserves the next.
  void NextWord() {
    Put32(word_, bits_ | kWordEnd);
    word_ = out_;
    out_ += 4;
    bits_ = 0;
    items_ = 0;
  }
  // A raw group in the reserved word: 31 literals, then the next word reserved.
  void RawGroup(const uint8_t* src) {
    Put32(word_, kWordEnd);
    std::memcpy(out_, src, kItemsPerWord);
    out_ += kItemsPerWord;
    word_ = out_;
    out_ += 4;
  }
  void Literal(uint8_t b) {
    ++items_;
    *out_++ = b;
  }
  // A token of n bytes (the low n bytes of v, little-endian).
  void Token(uint32_t v, int n) {
    bits_ |= 1u << items_;
    ++items_;
    for (int i = 0; i < n; ++i) out_[i] = static_cast<uint8_t>(v >> (8 * i));
    out_ += n;
  }
  void Value32(uint32_t v) {
    Put32(out_, v);
    out_ += 4;
  }
  // The last word, then the padding up to the smallest payload. Answers the payload's size.
  size_t Finish() {
    Put32(word_, bits_ | kWordEnd);
    while (Written() < kMinPayload) *out_++ = 0;
    return Written();
  }

 private:
  uint8_t* base_;
  uint8_t* out_;
  uint8_t* end_;
  uint8_t* word_;
  uint32_t bits_ = 0;
  unsigned items_ = 0;
};

size_t Compress(const TQlzVersion& ver, const uint8_t* src, size_t n, uint8_t* dst, size_t dstSize, size_t overhead) {
  if (n > std::numeric_limits<uint32_t>::max() - overhead) return 0;
  if (n == 0 && !ver.AcceptsEmpty) return 0;
  if (dstSize < n + overhead) return 0;
  const size_t headerSize = n < kQlzLongHeaderFrom ? 3 : 9;
  TQlzWriter w(dst + headerSize, dst + dstSize);

  // Positions in the table; 0 is empty (position 0 never enters).
  uint32_t table[kHashSlots] = {};
  const size_t limit = n > ver.LoopMargin ? n - ver.LoopMargin : 0;
  size_t p = 0;
  for (; p < ver.FirstLiterals && p < n; ++p) w.Literal(src[p]);

  size_t markIn = 0, markOut = 0;
  while (p < limit) {
    if (w.WordFull()) {
      if (w.Written() > n) {
        // Incompressible: the input goes raw.
        std::memcpy(dst + headerSize, src, n);
        return WriteHeader(dst, false, headerSize, headerSize + n, n);
      }
      w.NextWord();
      if (w.Written() - markOut > p - markIn && p > 1000) {
        for (int g = 0; g < ver.RawGroups && p + kItemsPerWord < limit && w.Written() + 35 < n; ++g) {
          w.RawGroup(src + p);
          p += kItemsPerWord;
          markIn = p;
          markOut = w.Written();
        }
      }
      // The room the overhead promises always holds a word of items; never write past it.
      if (w.Room() < kMaxItemBytes) return 0;
    }

    const uint8_t c = src[p];
    if (src[p + 1] == c && src[p + 2] == c && src[p + 3] == c && src[p + 4] == c) {
      size_t q = p + 4;
      while (q + 4 <= limit && src[q] == c && src[q + 1] == c && src[q + 2] == c && src[q + 3] == c) q += 4;
      const uint32_t count = static_cast<uint32_t>(q - p);
      if (count <= 2047) {
        w.Token(0x0F | (count << 4) | (uint32_t{c} << 16), 3);
      } else {
        w.Token(0x0F | (uint32_t{c} << 16), 3);
        w.Value32(count);
      }
      p = q;
      continue;
    }

    const unsigned h = Hash(src + p);
    const size_t cand = table[h];
    table[h] = static_cast<uint32_t>(p);
    const size_t d = p - cand;
    if (cand != 0 && d >= 4 && d <= ver.MaxDistance && src[cand] == src[p] && src[cand + 1] == src[p + 1] &&
        src[cand + 2] == src[p + 2]) {
      const uint32_t dist = static_cast<uint32_t>(d);
      if (src[cand + 3] != src[p + 3]) {
        if (dist <= 63) {
          w.Token(dist << 2, 1);
          p += 3;
          continue;
        }
        if (dist <= 16383) {
          w.Token((dist << 2) | 1, 2);
          p += 3;
          continue;
        }
      } else {
        size_t len = 3;
        while (p + len < limit && src[cand + len] == src[p + len]) ++len;
        const uint32_t l = static_cast<uint32_t>(len);
        if (l <= 18 && dist <= 1023) {
          w.Token(2 | ((l - 3) << 2) | (dist << 6), 2);
        } else if (l <= 34 && dist <= 65535) {
          w.Token(3 | ((l - 3) << 3) | (dist << 8), 3);
        } else if (l <= 2050) {
          w.Token(7 | ((l - 3) << 4) | (dist << 15), 4);
        } else {
          w.Token(7, 4);
          w.Value32(l);
          w.Value32(dist);
        }
        p += len;
        continue;
      }
    }
    w.Literal(c);
    ++p;
  }

  // The tail: literals, a word for each 31 of them.
  const size_t tail = n - p;
  if (w.Room() < tail + 4 * (tail / kItemsPerWord + 1) + kMinPayload) return 0;
  for (; p < n; ++p) {
    if (w.WordFull()) w.NextWord();
    w.Literal(src[p]);
  }
  const size_t total = headerSize + w.Finish();
  if (headerSize == 3 && total > 255) return 0;  // cannot happen below 216 bytes; never wrap
  return WriteHeader(dst, true, headerSize, total, n);
}

// Reads the compressed data of a block; every read is checked against its end.
class TQlzReader {
 public:
  TQlzReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  bool Has(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
  uint8_t Peek() const { return *p_; }
  // n bytes (1 to 4) as a little-endian value.
  uint32_t Take(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t{p_[i]} << (8 * i);
    p_ += n;
    return v;
  }
  const uint8_t* Here() const { return p_; }
  void Skip(size_t n) { p_ += n; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

int64_t Decompress(const TQlzVersion& ver, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstSize) {
  TQlzHeader header;
  if (!QlzReadHeader(src, srcLen, header)) return -1;
  if (ver.StrictFlags && (header.Flags & 0xFC) != 0) return -1;
  const size_t n = header.DecompressedSize;
  if (header.CompressedSize > srcLen || n > dstSize) return -1;
  if (n > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return -1;

  TQlzReader in(src + header.HeaderSize, src + header.CompressedSize);
  if (!header.Compressed()) {
    if (!in.Has(n)) return -1;
    // An empty block may come with no destination at all.
    if (n > 0) std::memcpy(dst, in.Here(), n);
    return static_cast<int64_t>(n);
  }

  size_t o = 0;
  uint32_t word = 1;  // the end mark alone: a new word is due
  while (o < n) {
    if (word == 1) {
      if (!in.Has(4)) return -1;
      word = in.Take(4);
      if ((word & kWordEnd) == 0) return -1;
    }
    const bool token = (word & 1) != 0;
    word >>= 1;
    if (!in.Has(1)) return -1;
    if (!token) {
      dst[o++] = static_cast<uint8_t>(in.Take(1));
      continue;
    }

    const uint8_t b = in.Peek();
    size_t len, dist;
    if ((b & 3) == 0) {
      len = 3;
      dist = in.Take(1) >> 2;
    } else if ((b & 3) == 1) {
      if (!in.Has(2)) return -1;
      len = 3;
      dist = in.Take(2) >> 2;
    } else if ((b & 3) == 2) {
      if (!in.Has(2)) return -1;
      const uint32_t v = in.Take(2);
      len = 3 + ((v >> 2) & 15);
      dist = v >> 6;
    } else if ((b & 7) == 3) {
      if (!in.Has(3)) return -1;
      const uint32_t v = in.Take(3);
      len = 3 + ((v >> 3) & 31);
      dist = v >> 8;
    } else if ((b & 15) == 7) {
      if (!in.Has(4)) return -1;
      const uint32_t v = in.Take(4);
      len = 3 + ((v >> 4) & 2047);
      dist = v >> 15;
      if (dist == 0) {
        if (!in.Has(8)) return -1;
        len = in.Take(4);
        dist = in.Take(4);
      }
    } else {
      if (!in.Has(3)) return -1;
      const uint32_t v = in.Take(3);
      size_t count = (v >> 4) & 0xFFF;
      if (count == 0) {
        if (!in.Has(4)) return -1;
        count = in.Take(4);
      }
      if (count == 0 || count > n - o) return -1;
      std::memset(dst + o, static_cast<int>(v >> 16), count);
      o += count;
      continue;
    }
    // The originals copy four bytes at a time: a nearer source is not their data.
    if (dist < 4 || dist > o || len > n - o) return -1;
    uint8_t* to = dst + o;
    const uint8_t* from = to - dist;
    if (dist >= len) {
      std::memcpy(to, from, len);
    } else {
      // The bytes repeat every dist: copy what is there, doubling, so that a long match costs
      // what its copies do rather than a step a byte.
      std::memcpy(to, from, dist);
      for (size_t done = dist; done < len;) {
        const size_t step = std::min(done, len - done);
        std::memcpy(to + done, to, step);
        done += step;
      }
    }
    o += len;
  }
  return static_cast<int64_t>(n);
}

// The header's sizes are the bounds of an entry point's decoder.
size_t LibDecompress(const TQlzVersion& ver, const char* source, void* destination) {
  const auto* src = reinterpret_cast<const uint8_t*>(source);
  const size_t headerSize = (src[0] & 2) ? 9 : 3;
  TQlzHeader header;
  if (!QlzReadHeader(src, headerSize, header)) return 0;
  const int64_t size = Decompress(ver, src, header.CompressedSize, static_cast<uint8_t*>(destination),
                                  header.DecompressedSize);
  return size < 0 ? 0 : static_cast<size_t>(size);
}

size_t LibSize(const char* source, bool compressed) {
  const auto* src = reinterpret_cast<const uint8_t*>(source);
  TQlzHeader header;
  if (!QlzReadHeader(src, (src[0] & 2) ? 9 : 3, header)) return 0;
  return compressed ? header.CompressedSize : header.DecompressedSize;
}

}  // namespace

bool QlzReadHeader(const void* source, size_t sourceLength, TQlzHeader& header) {
  const auto* src = static_cast<const uint8_t*>(source);
  if (sourceLength < 3) return false;
  header.Flags = src[0];
  if (src[0] & 2) {
    if (sourceLength < 9) return false;
    header.HeaderSize = 9;
    header.CompressedSize = Get32(src + 1);
    header.DecompressedSize = Get32(src + 5);
  } else {
    header.HeaderSize = 3;
    header.CompressedSize = src[1];
    header.DecompressedSize = src[2];
  }
  return header.CompressedSize >= header.HeaderSize;
}

size_t Qlz120Compress(const void* source, size_t size, void* destination, size_t destinationSize) {
  return Compress(kQlz120, static_cast<const uint8_t*>(source), size, static_cast<uint8_t*>(destination),
                  destinationSize, kQlz120CompressOverhead);
}

size_t Qlz131Compress(const void* source, size_t size, void* destination, size_t destinationSize) {
  return Compress(kQlz131, static_cast<const uint8_t*>(source), size, static_cast<uint8_t*>(destination),
                  destinationSize, kQlz131CompressOverhead);
}

int64_t Qlz120Decompress(const void* source, size_t sourceLength, void* destination, size_t destinationSize) {
  return Decompress(kQlz120, static_cast<const uint8_t*>(source), sourceLength, static_cast<uint8_t*>(destination),
                    destinationSize);
}

int64_t Qlz131Decompress(const void* source, size_t sourceLength, void* destination, size_t destinationSize) {
  return Decompress(kQlz131, static_cast<const uint8_t*>(source), sourceLength, static_cast<uint8_t*>(destination),
                    destinationSize);
}

extern "C" {

size_t CM_CODEC_CALL QlzLib120SizeDecompressed(const char* source) { return LibSize(source, false); }
size_t CM_CODEC_CALL QlzLib120SizeSource(const char* source) { return LibSize(source, true); }

size_t CM_CODEC_CALL QlzLib120Compress(const void* source, char* destination, size_t size) {
  return Qlz120Compress(source, size, destination, size + kQlz120CompressOverhead);
}

size_t CM_CODEC_CALL QlzLib120Decompress(const char* source, void* destination) {
  return LibDecompress(kQlz120, source, destination);
}

size_t CM_CODEC_CALL QlzLib131SizeDecompressed(const char* source) { return LibSize(source, false); }
size_t CM_CODEC_CALL QlzLib131SizeCompressed(const char* source) { return LibSize(source, true); }

size_t CM_CODEC_CALL QlzLib131Compress(const void* source, char* destination, size_t size, char*) {
  return Qlz131Compress(source, size, destination, size + kQlz131CompressOverhead);
}

size_t CM_CODEC_CALL QlzLib131Decompress(const char* source, void* destination, char*) {
  return LibDecompress(kQlz131, source, destination);
}

int CM_CODEC_CALL QlzLib131GetSetting(int setting) {
  switch (setting) {
    case 0: return 1;
    case 1: return static_cast<int>(kQlz131CompressScratch);
    case 2: return static_cast<int>(kQlz131DecompressScratch);
    case 3: return 0;
    case 4: return 1;
    case 5: return 1;
    case 6: return 0;
    case 7: return 1;
    case 8: return 3;
    case 9: return 1;
    default: return -1;
  }
}

}  // extern "C"
