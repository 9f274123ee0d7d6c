/*
 * Checks the two QuickLZ codec versions, 1.20 and 1.31, against stored vectors, generated round
 * trips and broken blocks. Each version is described once in kCodecs: its function pointers, its
 * compress overhead, and a pointer to member that picks that version's expected block out of each
 * vector. The Compress and Decompress helpers size the buffers from that entry, so most tests just
 * loop over kCodecs. The decoder tests put 0xEE guard bytes after the destination and check that
 * those bytes are unchanged afterwards, whether the decoder refused or succeeded.
 */
#include "QuickLz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CompressionTestData.h"

namespace {

using qlz_vectors::Bytes;
using qlz_vectors::TVector;

// One codec version as the tests drive it; the fields are read only through the helpers and loops
// below.
struct TCodec {
  const char* Name;
  // Returns the block's length, or 0 when the destination is too small (see
  // CompressorRefusesShortRoom).
  size_t (*Compress)(const void*, size_t, void*, size_t);
  // Returns the decoded length, or a negative value when it refuses the block; the tests expect
  // exactly -1.
  int64_t (*Decompress)(const void*, size_t, void*, size_t);
  // Room the compressor needs beyond the input's size; one byte less makes it return 0.
  size_t Overhead;
  // Used as v.*codec.Vector to pick this version's expected block from a TVector.
  Bytes TVector::*Vector;
};
// Index 0 must stay 1.20 and index 1 must stay 1.31: the vectors[c] counts and the ok120/ok131
// choice by v == 0 depend on this order.
const TCodec kCodecs[] = {
    {"1.20", Qlz120Compress, Qlz120Decompress, kQlz120CompressOverhead, &TVector::Qlz120},
    {"1.31", Qlz131Compress, Qlz131Decompress, kQlz131CompressOverhead, &TVector::Qlz131},
};

Bytes Compress(const TCodec& codec, const Bytes& input) {
  // Allocate the largest block the codec may produce, then shrink to the returned length; a
  // refusal returns 0, which leaves the block empty.
  Bytes out(input.size() + codec.Overhead);
  out.resize(codec.Compress(input.data(), input.size(), out.data(), out.size()));
  return out;
}

// Decodes into a buffer of exactly the expected size; empty with ok false when refused.
Bytes Decompress(const TCodec& codec, const Bytes& block, size_t size, bool& ok) {
  Bytes out(size);
  const int64_t n = codec.Decompress(block.data(), block.size(), out.data(), out.size());
  ok = n >= 0;
  if (!ok) return {};
  // EXPECT rather than ASSERT, so a short decode is reported and the caller still compares the
  // contents.
  EXPECT_EQ(static_cast<size_t>(n), size);
  return out;
}

// Xorshift with shifts 13, 17 and 5 on a nonzero seed never yields zero; the fixed seeds make
// every failing case reproducible.
uint32_t XorShift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// ---------------------------------------------------------------------------
// The original libraries' data

TEST(QuickLzVectorsTest, OurCodecsReproduceAndDecodeEveryVector) {
  const auto all = qlz_vectors::All();
  // The count guards against a wrong vector folder silently giving an empty loop.
  ASSERT_EQ(all.size(), 19u) << "vectors not found in " << qlz_vectors::Folder();
  int vectors[2] = {0, 0};
  for (const TVector& v : all) {
    for (int c = 0; c < 2; ++c) {
      const TCodec& codec = kCodecs[c];
      SCOPED_TRACE(std::string(codec.Name) + " " + v.Name);
      const Bytes& expected = v.*codec.Vector;
      // An empty expected block stands for a vector the version does not encode.
      if (expected.empty()) {
        // 1.31 makes no block of nothing.
        EXPECT_TRUE(v.Input.empty());
        EXPECT_TRUE(Compress(codec, v.Input).empty());
        continue;
      }
      ++vectors[c];
      EXPECT_EQ(Compress(codec, v.Input), expected);
      bool ok;
      EXPECT_EQ(Decompress(codec, expected, v.Input.size(), ok), v.Input);
      EXPECT_TRUE(ok);
    }
  }
  // 1.20 encodes all 19 vectors and 1.31 encodes 16; the remaining three take the empty branch
  // above.
  EXPECT_EQ(vectors[0], 19);
  EXPECT_EQ(vectors[1], 16);
}

TEST(QuickLzVectorsTest, LibraryEntryPointsMakeAndTakeTheSameBlocks) {
  for (const TVector& v : qlz_vectors::All()) {
    SCOPED_TRACE(v.Name);
    Bytes out(v.Input.size() + kQlz120CompressOverhead);
    // This entry point takes no output size, so the buffer is sized with the codec's overhead
    // beforehand.
    out.resize(QlzLib120Compress(v.Input.data(), reinterpret_cast<char*>(out.data()), v.Input.size()));
    EXPECT_EQ(out, v.Qlz120);
    const auto* block = reinterpret_cast<const char*>(v.Qlz120.data());
    // Both sizes are read from the block's own header, with no length passed in.
    EXPECT_EQ(QlzLib120SizeSource(block), v.Qlz120.size());
    EXPECT_EQ(QlzLib120SizeDecompressed(block), v.Input.size());
    Bytes decoded(v.Input.size());
    EXPECT_EQ(QlzLib120Decompress(block, decoded.data()), v.Input.size());
    EXPECT_EQ(decoded, v.Input);

    // One scratch area on the stack serves the 1.31 compress and decompress calls alike.
    char scratch[kQlz131CompressScratch];
    out.assign(v.Input.size() + kQlz131CompressOverhead, 0);
    out.resize(QlzLib131Compress(v.Input.data(), reinterpret_cast<char*>(out.data()), v.Input.size(), scratch));
    EXPECT_EQ(out, v.Qlz131);
    // An empty 1.31 block has no header to read, so the size and decode checks are skipped for it.
    if (v.Qlz131.empty()) continue;
    block = reinterpret_cast<const char*>(v.Qlz131.data());
    EXPECT_EQ(QlzLib131SizeCompressed(block), v.Qlz131.size());
    EXPECT_EQ(QlzLib131SizeDecompressed(block), v.Input.size());
    decoded.assign(v.Input.size(), 0);
    EXPECT_EQ(QlzLib131Decompress(block, decoded.data(), scratch), v.Input.size());
    EXPECT_EQ(decoded, v.Input);
  }
}

TEST(QuickLzVectorsTest, SettingsOfVersion131) {
  const int expected[] = {1, 32784, 16, 0, 1, 1, 0, 1, 3, 1};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(QlzLib131GetSetting(k), expected[k]) << k;
  // Keys outside 0 to 9 return -1 on both sides.
  EXPECT_EQ(QlzLib131GetSetting(10), -1);
  EXPECT_EQ(QlzLib131GetSetting(-1), -1);
}

// ---------------------------------------------------------------------------
// Round trips beyond the vectors

Bytes Generate(int kind, size_t n) {
  Bytes b(n);
  // Fixed seed, so each kind and size always gives the same bytes.
  uint32_t x = 0x2545F491;
  const char* text = "the quick brown fox jumps over the lazy dog; ";
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: b[i] = 0x5A; break;                                        // one run
      // The phrase is 45 characters long, so i % 45 repeats it exactly.
      case 1: b[i] = static_cast<uint8_t>(text[i % 45]); break;         // near matches
      case 2: b[i] = static_cast<uint8_t>(XorShift(x)); break;          // incompressible
      // First half random, second half runs of the value i / 7000, which changes every 7000 bytes.
      case 3: b[i] = i < n / 2 ? static_cast<uint8_t>(XorShift(x)) : static_cast<uint8_t>(i / 7000); break;
      // About one byte in eight is nonzero, so most of the input is zeros with scattered values.
      case 4: b[i] = static_cast<uint8_t>((XorShift(x) & 7) == 0 ? x >> 8 : 0); break;  // sparse
      // Beyond 140000 random bytes, each byte repeats the one 131000 back; since 140000 > 131000,
      // the source byte is always already filled. Only the 300000 size reaches this copy.
      default: b[i] = static_cast<uint8_t>(i < 140000 ? XorShift(x) : b[i - 131000]); break;  // far matches
    }
  }
  return b;
}

TEST(QuickLzRoundTripTest, EveryKindAndSizeComesBack) {
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 13, 31, 32, 35, 62, 100, 215, 216, 1001, 1024 + 31, 65536, 300000};
  for (const TCodec& codec : kCodecs) {
    for (int kind = 0; kind < 6; ++kind) {
      for (size_t n : sizes) {
        SCOPED_TRACE(std::string(codec.Name) + " kind " + std::to_string(kind) + " size " + std::to_string(n));
        const Bytes input = Generate(kind, n);
        const Bytes block = Compress(codec, input);
        // 1.31 makes no block for empty input, so there is no header to check.
        if (n == 0 && codec.Compress == Qlz131Compress) {
          EXPECT_TRUE(block.empty());
          continue;
        }
        ASSERT_FALSE(block.empty());
        TQlzHeader header;
        ASSERT_TRUE(QlzReadHeader(block.data(), block.size(), header));
        // The header is 3 bytes for inputs shorter than kQlzLongHeaderFrom and 9 bytes otherwise;
        // CompressedSize counts the whole block.
        EXPECT_EQ(header.HeaderSize, n < kQlzLongHeaderFrom ? 3u : 9u);
        EXPECT_EQ(header.CompressedSize, block.size());
        // Even incompressible data must fit the declared overhead.
        EXPECT_LE(block.size(), n + codec.Overhead);
        bool ok;
        EXPECT_EQ(Decompress(codec, block, n, ok), input);
        EXPECT_TRUE(ok);
      }
    }
  }
}

TEST(QuickLzRoundTripTest, CompressorRefusesShortRoom) {
  const Bytes input = Generate(1, 500);
  for (const TCodec& codec : kCodecs) {
    // One byte short of what Compress would allocate.
    Bytes out(input.size() + codec.Overhead - 1);
    EXPECT_EQ(codec.Compress(input.data(), input.size(), out.data(), out.size()), 0u) << codec.Name;
  }
}

// ---------------------------------------------------------------------------
// Bad data: refused, and nothing written outside the destination

// A compressed block with a 3-byte header over the payload.
Bytes Block(size_t size, const Bytes& payload, uint8_t flags = 1) {
  // Layout: a flags byte, the block's total length, then the decoded size, each one byte wide, so
  // both sizes must be under 256. Flags 0 mark a stored block in the cases below.
  Bytes b(3 + payload.size());
  b[0] = flags;
  b[1] = static_cast<uint8_t>(b.size());
  b[2] = static_cast<uint8_t>(size);
  std::copy(payload.begin(), payload.end(), b.begin() + 3);
  return b;
}

// The 32 bits in little-endian order.
Bytes Word(uint32_t bits) { return {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(QuickLzDecoderTest, HandMadeBlocks) {
  const Bytes abcd = {'a', 'b', 'c', 'd'};
  const Bytes pad(5, 0);
  // Expected outcome per version; expected is compared only when that version accepts the block.
  struct Case {
    const char* name;
    Bytes block;
    size_t size;
    bool ok120, ok131;
    std::string expected;
  } cases[] = {
      {"a 1-byte match at distance 4", Block(7, Cat({Word(0x80000010), abcd, {4 << 2}, pad})), 7, true, true, "abcdabc"},
      {"an overlapping run of a match", Block(10, Cat({Word(0x80000010), abcd, {0x0E, 0x01}, pad})), 10,
       true, true, "abcdabcdab"},
      // Copied in doubling steps: the period must hold across each.
      {"a long overlapping match at distance 5", Block(23, Cat({Word(0x80000020), abcd, {'e', 0x7E, 0x01}, pad})), 23,
       true, true, "abcdeabcdeabcdeabcdeabc"},
      {"a short run", Block(8, Cat({Word(0x80000010), abcd, {0x4F, 0, 'z'}, pad})), 8, true, true, "abcdzzzz"},
      {"stored", Block(4, abcd, 0), 4, true, true, "abcd"},
      // Decoded into an empty buffer, which has no memory behind it.
      {"stored, empty", Block(0, {}, 0), 0, true, true, ""},
      {"flags bit 2: 1.20 refuses, 1.31 ignores", Block(4, abcd, 4), 4, false, true, "abcd"},
      {"a distance below 4", Block(7, Cat({Word(0x80000010), abcd, {2 << 2}, pad})), 7, false, false, ""},
      {"a distance before the output", Block(7, Cat({Word(0x80000010), abcd, {5 << 2}, pad})), 7, false, false, ""},
      {"a match past the output's end", Block(6, Cat({Word(0x80000010), abcd, {4 << 2}, pad})), 6, false, false, ""},
      {"a run past the output's end", Block(7, Cat({Word(0x80000010), abcd, {0x4F, 0, 'z'}, pad})), 7, false, false, ""},
      {"a long run of 0", Block(8, Cat({Word(0x80000010), abcd, {0x0F, 0, 'z', 0, 0, 0, 0}, pad})), 8, false, false, ""},
      {"a control word without its end mark", Block(4, Cat({Word(0x00000000), abcd, pad})), 4, false, false, ""},
      {"the data ends inside a token", Block(8, Cat({Word(0x80000010), abcd, {0x4F, 0}})), 8, false, false, ""},
      {"the data ends before a control word", Block(40, Cat({Word(0x80000000), Bytes(31, 'x'), Bytes(3, 0)})), 40,
       false, false, ""},
      {"stored, shorter than its size", Block(5, abcd, 0), 5, false, false, ""},
      {"a header bigger than the data", Bytes{1, 200, 4, 'a'}, 4, false, false, ""},
      {"a total below the header", Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(std::string(c.name) + " " + kCodecs[v].Name);
      bool ok;
      const Bytes out = Decompress(kCodecs[v], c.block, c.size, ok);
      // v == 0 is the 1.20 entry of kCodecs.
      EXPECT_EQ(ok, v == 0 ? c.ok120 : c.ok131);
      if (ok) {
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
      }
    }
  }
}

TEST(QuickLzDecoderTest, ShortDestinationIsRefusedAndUntouchedBeyond) {
  const auto all = qlz_vectors::All();
  for (const TVector& v : all) {
    // An empty input would make Input.size() - 1 wrap around.
    if (v.Input.empty()) continue;
    for (const TCodec& codec : kCodecs) {
      const Bytes& block = v.*codec.Vector;
      if (block.empty()) continue;
      SCOPED_TRACE(std::string(codec.Name) + " " + v.Name);
      Bytes out(v.Input.size() + 64, 0xEE);
      // The capacity passed is one byte less than the decoded size; the buffer itself is 64 bytes
      // larger, and the guard bytes check for writes past that capacity.
      EXPECT_EQ(codec.Decompress(block.data(), block.size(), out.data(), v.Input.size() - 1), -1);
      EXPECT_TRUE(std::all_of(out.begin() + v.Input.size() - 1, out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
  }
}

// The header's total shortened: every length the decoder needs is refused, and the original
// compressors' padding behind the data is all it may do without.
TEST(QuickLzDecoderTest, EveryTruncationIsRefused) {
  for (const TVector& v : qlz_vectors::All()) {
    if (v.Name != "mixed" && v.Name != "text_1000" && v.Name != "zeros_70000" && v.Name != "random_100") continue;
    for (const TCodec& codec : kCodecs) {
      const Bytes& full = v.*codec.Vector;
      SCOPED_TRACE(std::string(codec.Name) + " " + v.Name);
      TQlzHeader header;
      ASSERT_TRUE(QlzReadHeader(full.data(), full.size(), header));
      // One past the full length means no cut length has decoded yet.
      size_t shortestGood = full.size() + 1;
      bool refused = false;
      // Lengths go down from the full block, so after the first refusal every shorter cut must be
      // refused too.
      for (size_t length = full.size(); length >= header.HeaderSize; --length) {
        // The ends and a sample between (decoding all of them is slow with the sanitizers).
        if (length > header.HeaderSize + 64 && length + 64 < full.size() && length % 97 != 0) continue;
        Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(length));
        // Rewrite the header's total-length field (1 byte in a 3-byte header, 4 bytes
        // little-endian in a 9-byte one) so it agrees with the cut length.
        for (size_t i = 0; i < (header.HeaderSize == 3 ? 1u : 4u); ++i) cut[1 + i] = static_cast<uint8_t>(length >> (8 * i));
        Bytes out(v.Input.size());
        if (codec.Decompress(cut.data(), cut.size(), out.data(), out.size()) < 0) {
          refused = true;
          continue;
        }
        EXPECT_FALSE(refused) << length << ": decoded after a longer block was refused";
        EXPECT_EQ(out, v.Input) << length;
        shortestGood = length;
      }
      EXPECT_TRUE(refused);
      EXPECT_LE(shortestGood, full.size());
      // The decoder may do without at most the block's last 9 bytes.
      EXPECT_GE(shortestGood + 9, full.size());
    }
  }
}

TEST(QuickLzDecoderTest, CorruptedBlocksNeverRunOutside) {
  const auto all = qlz_vectors::All();
  uint32_t x = 12345;
  for (const TVector& v : all) {
    if (v.Name != "mixed" && v.Name != "text_70000" && v.Name != "zeros_1000") continue;
    for (const TCodec& codec : kCodecs) {
      const Bytes& good = v.*codec.Vector;
      for (int round = 0; round < 400; ++round) {
        Bytes bad = good;
        // One to four corrupted bytes per round.
        const int flips = 1 + static_cast<int>(XorShift(x) % 4);
        for (int f = 0; f < flips; ++f) {
          // Mostly the payload; now and then the header's sizes.
          const size_t at = XorShift(x) % 8 == 0 ? 1 + XorShift(x) % 8 : XorShift(x) % bad.size();
          // XOR with a value from 1 to 255, so the chosen byte always changes.
          bad[at] ^= static_cast<uint8_t>(1 + XorShift(x) % 255);
        }
        // 32 guard bytes past the capacity the decoder is given.
        Bytes out(v.Input.size() + 32, 0xEE);
        const int64_t n = codec.Decompress(bad.data(), bad.size(), out.data(), v.Input.size());
        // A corrupted block may still decode, but never to more than the capacity it was given.
        EXPECT_TRUE(n == -1 || n <= static_cast<int64_t>(v.Input.size()));
        EXPECT_TRUE(std::all_of(out.begin() + v.Input.size(), out.end(), [](uint8_t b) { return b == 0xEE; }));
      }
    }
  }
}

}  // namespace
