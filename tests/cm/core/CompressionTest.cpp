/*
 * Tests the sdc2 compressed container and the single-block codecs behind it. Reference containers
 * built by Container() are walked field by field. Each has a 12-byte header (signature, method
 * byte, total size at offset 8) followed by a chain of parts; each part is a 4-byte length and
 * then a block whose first 4 bytes hold its uncompressed size. TDecompressStream is read with
 * seeks from every origin and small caches, and damaged containers must fail with exact texts. The
 * last group installs fake library functions through SetCompressionLibraries to see how library
 * answers and buffer-size settings become errors, and it maps LZO result codes to text.
 */
#include "Compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CompressionTestData.h"
#include "FailureText.h"

namespace {

using qlz_vectors::Bytes;
using qlz_vectors::Container;
using ::testing::HasSubstr;

// The number of content bytes each full part holds; content is cut into parts of this size, and
// the last part takes the remainder.
constexpr int32_t kPart = kCompressionPartSize;
// The three methods every round-trip test loops over.
const int kMethods[] = {kCompressionLzo, kCompressionQuickLz120, kCompressionQuickLz131};

// Advances the 32-bit state in place with three shift-xor steps and returns it, giving repeatable
// noise for a fixed seed; a zero state stays zero.
uint32_t XorShift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Text, runs and noise by turns, so every method meets literals, matches and runs.
Bytes Content(size_t n, uint32_t seed = 7) {
  Bytes b(n);
  uint32_t x = seed;
  const char* text = "sdc2 parts decode on their own; ";
  for (size_t i = 0; i < n; ++i) {
    // Each 5000-byte stretch takes one of three kinds in turn: the 32-character text repeated, a
    // value rising by one every 900 bytes so that it forms runs, or xorshift noise.
    switch ((i / 5000) % 3) {
      case 0: b[i] = static_cast<uint8_t>(text[i % 32]); break;
      case 1: b[i] = static_cast<uint8_t>(i / 900); break;
      default: b[i] = static_cast<uint8_t>(XorShift(x)); break;
    }
  }
  return b;
}

// The system's LZO is linked in the native build only; the Windows tests load "MiniLZO.dll".
bool LzoLinked() {
  // Asking for the LZO table throws when no LZO library is available, and that throw is what
  // decides the skip.
  try {
    CompressionLibraries().Lzo();
    return true;
  } catch (const Exception&) {
    return false;
  }
}
// Uses continue, so it only works inside the loop over methods, and it skips just that method.
#define SKIP_WITHOUT_LZO(method) \
  if ((method) == kCompressionLzo && !LzoLinked()) continue

// A stream that is no memory stream: every path through a heap buffer.
class TPlainStream : public TStream {
 public:
  // Every call is forwarded to the inner TMemoryStream, so the data lands there while the code
  // under test sees only a TStream.
  int32_t Read(void* buffer, int32_t count) override { return inner_.Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override { return inner_.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
  void SetSize(int64_t size) override { inner_.SetSize(size); }
  TMemoryStream& Inner() { return inner_; }

 private:
  TMemoryStream inner_;
};

// Writes the bytes and rewinds, so the stream is ready to be read or compressed from its start.
void Fill(TStream& s, const Bytes& b) {
  s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  s.SetPosition(0);
}

Bytes Contents(TCustomMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.GetSize());
}

Bytes ReadAll(TStream& s) {
  // Sizes the buffer from GetSize and reads it in one call from position 0; a short read is
  // reported as a test failure.
  Bytes out(static_cast<size_t>(s.GetSize()));
  s.SetPosition(0);
  EXPECT_EQ(s.Read(out.data(), static_cast<int32_t>(out.size())), static_cast<int32_t>(out.size()));
  return out;
}

// Reads or writes an int32 at a byte offset in host order through memcpy, which avoids unaligned
// access.
int32_t Get32(const Bytes& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

void Put32(Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

// (part size, block size) of each part.
std::vector<std::pair<int32_t, int32_t>> Parts(const Bytes& c) {
  std::vector<std::pair<int32_t, int32_t>> parts;
  // Starts after the 12-byte header. Each part is a 4-byte length and then that many bytes, the
  // first 4 of which give the block's uncompressed size, so the next part lies 4 + length further
  // on. The walk stops once fewer than 8 bytes remain.
  for (size_t pos = 12; pos + 8 <= c.size(); pos += 4 + static_cast<size_t>(Get32(c, pos)))
    parts.emplace_back(Get32(c, pos), Get32(c, pos + 4));
  return parts;
}


// Opening and reading are both inside the capture, so errors from the reader's constructor and
// from decoding each give their text; a read that goes all the way through gives "<no failure>".
std::string OpenAndReadAll(const Bytes& container) {
  return FailureText([&] {
    TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
    TDecompressStream reader(source);
    ReadAll(reader);
  });
}

// ---------------------------------------------------------------------------
// Layout

TEST(CompressionContainerTest, EmptyContentIsTheHeaderAlone) {
  for (int method : kMethods) {
    const Bytes c = Container({}, method);
    // Empty content is only the header: the signature, the method byte, three zero bytes and a
    // zero total size, with no parts.
    EXPECT_EQ(c, (Bytes{'s', 'd', 'c', '2', static_cast<uint8_t>(method), 0, 0, 0, 0, 0, 0, 0}));
    TPointerStream source(c.data(), static_cast<int64_t>(c.size()));
    TDecompressStream reader(source);
    uint8_t b;
    EXPECT_EQ(reader.GetSize(), 0);
    EXPECT_EQ(reader.Read(&b, 1), 0);
    EXPECT_EQ(reader.PartCount(), 0);
  }
}

TEST(CompressionContainerTest, PartsOfAtMostTheirSizeComeBackWhole) {
  // Each content size comes with the uncompressed sizes its parts must have; kPart + 1, for
  // example, splits into one full part and a part of one byte.
  struct Case {
    int32_t size;
    std::vector<int32_t> blocks;
  } cases[] = {
      {1, {1}}, {1000, {1000}}, {kPart - 1, {kPart - 1}}, {kPart, {kPart}}, {kPart + 1, {kPart, 1}},
      {2 * kPart + 5, {kPart, kPart, 5}},
  };
  for (int method : kMethods) {
    SKIP_WITHOUT_LZO(method);
    for (const Case& c : cases) {
      SCOPED_TRACE("method " + std::to_string(method) + " size " + std::to_string(c.size));
      const Bytes content = Content(static_cast<size_t>(c.size));
      const Bytes container = Container(content, method);
      // Bytes 0 to 4 are the signature and the method, and offset 8 holds the content size.
      EXPECT_EQ(Bytes(container.begin(), container.begin() + 5), (Bytes{'s', 'd', 'c', '2', uint8_t(method)}));
      EXPECT_EQ(Get32(container, 8), c.size);
      const auto parts = Parts(container);
      int64_t end = 12;
      ASSERT_EQ(parts.size(), c.blocks.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].second, c.blocks[i]);
        // A part's length is its compressed block, which must stay within the method's bound for
        // that block's size.
        EXPECT_LE(parts[i].first, CompressedBlockBound(c.blocks[i], method));
        end += 4 + parts[i].first;
      }
      // The parts fill the container exactly, with nothing behind the last one.
      EXPECT_EQ(end, static_cast<int64_t>(container.size()));

      TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
      TDecompressStream reader(source);
      EXPECT_EQ(reader.Method(), method);
      EXPECT_EQ(reader.GetSize(), c.size);
      EXPECT_EQ(ReadAll(reader), content);
    }
  }
}

// The QuickLZ blocks inside a container are the original libraries' blocks.
TEST(CompressionContainerTest, QuickLzPartsHoldTheOriginalBlocks) {
  const auto all = qlz_vectors::All();
  ASSERT_FALSE(all.empty()) << "vectors not found in " << qlz_vectors::Folder();
  for (const auto& c : qlz_vectors::BlockCases(all)) {
    SCOPED_TRACE(c.Name());
    const Bytes container = Container(c.Vector->Input, c.Method);
    // Each of these inputs fits one part: 12 header bytes, then the part length and the
    // uncompressed size (4 each), then the library's block unchanged.
    ASSERT_EQ(container.size(), 12 + 8 + c.Block->size());
    EXPECT_EQ(Get32(container, 12), static_cast<int32_t>(4 + c.Block->size()));
    EXPECT_EQ(Get32(container, 16), static_cast<int32_t>(c.Vector->Input.size()));
    EXPECT_EQ(Bytes(container.begin() + 20, container.end()), *c.Block);
  }
}

// Memory streams are compressed from and into in place; other streams go through heap buffers.
TEST(CompressionContainerTest, EveryKindOfStreamGivesTheSameBytes) {
  const Bytes content = Content(kPart + 70000);
  for (int method : kMethods) {
    SKIP_WITHOUT_LZO(method);
    const Bytes expected = Container(content, method);
    TPlainStream plainSource, plainDest;
    Fill(plainSource, content);
    // CompressToStream returns the number of bytes it wrote, here the whole container.
    EXPECT_EQ(CompressToStream(plainSource, static_cast<int32_t>(content.size()), plainDest, method),
              static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Contents(plainDest.Inner()), expected);

    // Behind existing bytes of the destination, from the middle of the source.
    TVirtualStream source, dest;
    Fill(source, Bytes(10, 0xAA));
    source.SetPosition(10);
    source.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    // source holds 10 filler bytes before the content and is positioned at 10, so only the content
    // is compressed; dest's position is after "prefix", so the container follows it.
    source.SetPosition(10);
    dest.WriteBuffer("prefix", 6);
    CompressToStream(source, static_cast<int32_t>(content.size()), dest, method);
    Bytes withPrefix = Contents(dest);
    EXPECT_EQ(std::string(withPrefix.begin(), withPrefix.begin() + 6), "prefix");
    EXPECT_EQ(Bytes(withPrefix.begin() + 6, withPrefix.end()), expected);

    // The reader over a stream that is no memory stream.
    TPlainStream plainContainer;
    Fill(plainContainer, expected);
    TDecompressStream reader(plainContainer);
    EXPECT_EQ(ReadAll(reader), content);
  }
}

TEST(CompressionContainerTest, CountBeyondTheSourceIsRefused) {
  // Asking for 101 bytes from a source that holds 100 fails with the input-size text.
  TMemoryStream source, dest;
  Fill(source, Bytes(100, 1));
  EXPECT_EQ(FailureText([&] { CompressToStream(source, 101, dest, kCompressionQuickLz131); }),
            "Compression error: Input buffer is smaller than expected.");
}

TEST(CompressionContainerTest, ContainerBoundAddsPartHeaders) {
  EXPECT_EQ(CompressedContainerBound(0, 3), 404 + 4);
  EXPECT_EQ(CompressedContainerBound(kPart, 1), (kPart + 36004) + 36004 + 8);
  EXPECT_EQ(CompressedContainerBound(2 * kPart + 1, 2), 2 * (kPart + 4) + 5 + 12);
}

// ---------------------------------------------------------------------------
// Reading

class TDecompressStreamTest : public ::testing::Test {
 protected:
  // Every test gets a four-part QuickLZ 1.31 container: three full parts and one of 1234 bytes.
  void SetUp() override {
    content_ = Content(3 * kPart + 1234);
    container_ = Container(content_, kCompressionQuickLz131);
  }
  // The source is kept in a member so it outlives the returned reader; -1 sets no size limit, and
  // cache is the number of decoded parts kept.
  TDecompressStream Reader(int cache) {
    source_ = std::make_unique<TPointerStream>(container_.data(), static_cast<int64_t>(container_.size()));
    return TDecompressStream(*source_, -1, cache);
  }
  // Seeks, then shrinks the buffer to what Read actually returned, so reads at or past the end
  // give shorter or empty results.
  Bytes ReadAt(TDecompressStream& r, int64_t pos, int32_t n) {
    Bytes b(static_cast<size_t>(n));
    r.SetPosition(pos);
    b.resize(static_cast<size_t>(r.Read(b.data(), n)));
    return b;
  }
  Bytes Slice(int64_t pos, int64_t n) { return Bytes(content_.begin() + pos, content_.begin() + pos + n); }

  Bytes content_, container_;
  std::unique_ptr<TPointerStream> source_;
};

TEST_F(TDecompressStreamTest, ReadsAcrossPartsAndSeeksFromEachOrigin) {
  TDecompressStream r = Reader(1);
  // 3*kPart + 1234 bytes make four parts.
  EXPECT_EQ(r.PartCount(), 4);
  EXPECT_EQ(ReadAt(r, kPart - 10, 20), Slice(kPart - 10, 20));
  // This read starts 5 bytes before the end of part 0 and crosses parts 1 and 2, ending 5 bytes
  // into part 3 at 3*kPart + 5.
  EXPECT_EQ(ReadAt(r, kPart - 5, 2 * kPart + 10), Slice(kPart - 5, 2 * kPart + 10));
  // Seek returns the new position, here 4 bytes before the end.
  EXPECT_EQ(r.Seek(-4, TSeekOrigin::soEnd), r.GetSize() - 4);
  Bytes tail(10);
  EXPECT_EQ(r.Read(tail.data(), 10), 4);  // cut to what is left
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 4), Slice(r.GetSize() - 4, 4));
  r.SetPosition(100);
  EXPECT_EQ(r.Seek(50, TSeekOrigin::soCurrent), 150);
  EXPECT_EQ(ReadAt(r, 150, 7), Slice(150, 7));

  uint32_t x = 99;
  for (int i = 0; i < 50; ++i) {
    // Random positions and lengths up to 99999; the expected slice is cut at the content's end.
    const int64_t pos = XorShift(x) % content_.size();
    const int32_t n = static_cast<int32_t>(XorShift(x) % 100000);
    const int64_t expected = std::min<int64_t>(n, static_cast<int64_t>(content_.size()) - pos);
    EXPECT_EQ(ReadAt(r, pos, n), Slice(pos, expected)) << pos << " " << n;
  }
}

// Reads of a few bytes, as a message's fields take them, inside a part and across its ends,
// after seeks back into a part that the cache gave up.
TEST_F(TDecompressStreamTest, SmallReadsGiveTheBytesWhereverTheyFall) {
  TDecompressStream r = Reader(1);
  Bytes got;
  uint8_t b[3];
  // 466 reads of 3 bytes run from 699 bytes before part 1 to 699 bytes into it; since 699 is a
  // multiple of 3, the 234th read starts exactly at the first byte of part 1.
  for (int64_t pos = kPart - 699; pos < kPart + 699; pos += 3) {
    r.SetPosition(pos);
    ASSERT_EQ(r.Read(b, 3), 3);
    got.insert(got.end(), b, b + 3);
  }
  EXPECT_EQ(got, Slice(kPart - 699, 1398));
  // With a cache of one part these positions alternate between parts 0 and 2, so each jump back
  // needs the other part decoded again.
  for (int64_t pos : {int64_t{5}, 2 * int64_t{kPart} + 1, int64_t{6}, 3 * int64_t{kPart} - 1, int64_t{0}}) {
    EXPECT_EQ(ReadAt(r, pos, 2), Slice(pos, 2)) << pos;
  }
  r.SetPosition(r.GetSize() - 1);
  // From the last byte a 3-byte read returns 1, and the next read, at the end, returns 0.
  EXPECT_EQ(r.Read(b, 3), 1);
  EXPECT_EQ(r.Read(b, 1), 0);
}

TEST_F(TDecompressStreamTest, NothingToReadPastTheEndOrBeforeTheStart) {
  TDecompressStream r = Reader(1);
  EXPECT_TRUE(ReadAt(r, r.GetSize(), 10).empty());
  EXPECT_TRUE(ReadAt(r, r.GetSize() + 5000, 10).empty());
  EXPECT_TRUE(ReadAt(r, -1, 10).empty());
  EXPECT_TRUE(ReadAt(r, 0, 0).empty());
  // None of these reads decoded a part; reads out of range or of zero bytes return before any
  // decoding.
  EXPECT_EQ(r.PartsDecoded(), 0);
}

TEST_F(TDecompressStreamTest, CacheKeepsTheNewestPartsInTheOrderTheyCame) {
  struct Case {
    int cache;
    std::vector<int> parts;
    int decoded;
  } cases[] = {
      // The end of part 2, then the start of part 1: part 1 decoded again.
      {1, {1, 0, 1}, 3},
      {2, {1, 0, 1}, 2},
      // A hit does not make a part newer: 0 goes before 1 when 2 comes.
      {2, {0, 1, 0, 2, 1}, 3},
      {2, {0, 1, 0, 2, 0}, 4},
      {0, {0, 0}, 1},  // at least one part
  };
  // Part 1 is read at its last 3 bytes and the others at their first, so each read stays inside
  // one part. With cache 2 and parts 0,1,0,2,1: 0 and 1 are decoded (2), 0 is a hit, 2 evicts 0 as
  // the first to arrive (3), and 1 is still held (3). Ending on 0 instead decodes 0 again (4). A
  // cache of 0 behaves as 1.
  for (const Case& c : cases) {
    TDecompressStream r = Reader(c.cache);
    for (int part : c.parts) {
      const int64_t pos = int64_t{part} * kPart + (part == 1 ? kPart - 3 : 0);
      EXPECT_EQ(ReadAt(r, pos, 3), Slice(pos, 3));
    }
    EXPECT_EQ(r.PartsDecoded(), c.decoded) << c.cache;
  }
}

TEST_F(TDecompressStreamTest, WritingIsRefused) {
  TDecompressStream r = Reader(1);
  try {
    r.Write("x", 1);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Cannot write to decompressed stream.");
  }
}

TEST_F(TDecompressStreamTest, SizeLimitsTheContainerAndOwnedSourcesGoWithTheReader) {
  Bytes padded = container_;
  padded.insert(padded.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  TPointerStream source(padded.data(), static_cast<int64_t>(padded.size()));
  // The size limits the reader to the container, so the 9 padding bytes behind it are never taken
  // as a part.
  TDecompressStream limited(source, static_cast<int64_t>(container_.size()));
  EXPECT_EQ(ReadAt(limited, 3 * kPart, 1234), Slice(3 * kPart, 1234));
  // Without the limit the bytes behind the container are a broken part.
  EXPECT_EQ(FailureText([&] { TDecompressStream whole(source); }), "Decompression error: Invalid source block size.");
  // A size beyond the source: its read fails.
  TPointerStream exact(container_.data(), static_cast<int64_t>(container_.size()));
  // The constructor already reads the parts' headers, so a size beyond the source fails during
  // construction.
  EXPECT_THROW(TDecompressStream(exact, static_cast<int64_t>(container_.size()) + 100), EReadError);

  // A memory stream that counts its own destruction, to see when the reader frees a source it
  // owns.
  struct TCounted : TMemoryStream {
    explicit TCounted(int& gone) : gone_(gone) {}
    ~TCounted() override { ++gone_; }
    int& gone_;
  };
  int gone = 0;
  {
    auto owned = std::make_unique<TCounted>(gone);
    Fill(*owned, container_);
    // The reader takes ownership of the source, which is destroyed with the reader at the end of
    // the block.
    TDecompressStream r(std::move(owned));
    EXPECT_EQ(ReadAt(r, 5, 5), Slice(5, 5));
  }
  EXPECT_EQ(gone, 1);
  // Freed too when the creation fails.
  {
    auto owned = std::make_unique<TCounted>(gone);
    Fill(*owned, Bytes{'n', 'o', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 0});
    // The signature check throws in the constructor, and the owned source is still destroyed.
    EXPECT_THROW(TDecompressStream(std::move(owned)), Exception);
  }
  EXPECT_EQ(gone, 2);
}

// ---------------------------------------------------------------------------
// Bad containers

TEST(CompressionBadInputTest, BrokenContainersAreRefusedWithTheirTexts) {
  const Bytes good = Container(Content(kPart + 100), kCompressionQuickLz120);
  // good holds two parts; the second begins after the header, the first part's length field and
  // that length.
  const size_t part2 = 12 + 4 + static_cast<size_t>(Get32(good, 12));
  const std::string badPart = "Decompression error: Invalid source block size.";
  const std::string badTotal = "Decompression error: Output buffer size does not match total size of source blocks.";
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string expected;
  } cases[] = {
      {"another signature", [](Bytes& c) { c[3] = '3'; }, "Decompression error: Header contains an invalid signature."},
      {"the older signature", [](Bytes& c) { c[3] = '1'; }, "<no failure>"},
      {"a negative part size", [](Bytes& c) { Put32(c, 12, -1); }, badPart},
      {"a part size below 4", [](Bytes& c) { Put32(c, 12, 3); }, badPart},
      {"a part past the end", [&](Bytes& c) { Put32(c, part2, Get32(c, part2) + 1); }, badPart},
      {"a block size above a part's", [](Bytes& c) { Put32(c, 16, kPart + 1); }, badPart},
      {"a negative block size", [](Bytes& c) { Put32(c, 16, -5); }, badPart},
      {"a total above the parts", [](Bytes& c) { Put32(c, 8, kPart + 101); }, badTotal},
      {"a total below the parts", [](Bytes& c) { Put32(c, 8, kPart + 99); }, badTotal},
      {"a negative total", [](Bytes& c) { Put32(c, 8, -1); }, badTotal},
      {"a part missing", [&](Bytes& c) { c.resize(part2); }, badTotal},
      {"bytes behind the last part", [](Bytes& c) { c.push_back(0); }, badPart},
      {"an empty part at an offset taken", [&](Bytes& c) {
         // An extra part of length 4 with block size 0 decodes to nothing, so it starts at the
         // same content offset as the part after it, and the offset map refuses the duplicate.
         const Bytes empty = {4, 0, 0, 0, 0, 0, 0, 0};
         c.insert(c.begin() + static_cast<ptrdiff_t>(part2), empty.begin(), empty.end());
       }, "TIntegerMap: List does not allow duplicates."},
      {"method 2", [](Bytes& c) { c[4] = 2; }, "Unknown compression format (2)"},
      {"method 200", [](Bytes& c) { c[4] = 200; }, "Unknown compression format (200)"},
      {"a block header past its part", [](Bytes& c) { Put32(c, 21, Get32(c, 21) + 1); },
       "Decompression error: Output buffer size mismatch."},
      {"a header cut short", [](Bytes& c) { c.resize(7); }, "Stream read error"},
  };
  // Each case damages a fresh copy of good; HasSubstr lets a text that carries more context still
  // match.
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    EXPECT_THAT(OpenAndReadAll(bad), HasSubstr(c.expected)) << c.name;
  }
}

TEST(CompressionBadInputTest, DamagedContainersOfEveryMethodFailCleanly) {
  for (int method : kMethods) {
    SKIP_WITHOUT_LZO(method);
    const Bytes content = Content(30000);
    const Bytes good = Container(content, method);
    uint32_t x = 4242;
    int failed = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes bad = good;
      // Three random bytes past the header are each XORed with a value from 1 to 255, so every
      // chosen byte really changes.
      for (int f = 0; f < 3; ++f) bad[12 + XorShift(x) % (bad.size() - 12)] ^= static_cast<uint8_t>(1 + XorShift(x) % 255);
      const std::string message = OpenAndReadAll(bad);
      // A damaged container that still reads through counts as no failure; any thrown error counts
      // as one.
      if (message != "<no failure>") ++failed;
    }
    // QuickLZ and LZO carry no checksum: a changed literal decodes; the rest must fail cleanly.
    EXPECT_GT(failed, 0) << method;
  }
}

// ---------------------------------------------------------------------------
// Blocks

TEST(CompressionBlockTest, BoundsPerMethod) {
  struct Case {
    int method;
    int64_t n, bound;
  } cases[] = {
      {0, 0, 4}, {0, 1, 21}, {0, 1024, 1044}, {0, 1025, 1061}, {1, 0, 36004}, {1, 10, 36014},
      {2, 10, 14}, {3, 0, 404}, {3, kPart, kPart + 404},
  };
  // Methods 1 and 3 add a fixed 36004 and 404 to the size, and method 2 adds 4.
  for (const Case& c : cases) EXPECT_EQ(CompressedBlockBound(c.n, c.method), c.bound) << c.method << " " << c.n;
  // Method 4 is outside the known methods and raises an assertion.
  EXPECT_THROW(CompressedBlockBound(10, 4), EAssertionFailed);
}

TEST(CompressionBlockTest, CompressBlockChecksRoomAndMethod) {
  const Bytes in = Content(100);
  Bytes out(600);
  // size is the room in out on entry and the bytes written on return; method 3's bound for 100
  // bytes is 100 + 404 = 504, one more than given.
  int32_t size = 503;
  EXPECT_EQ(FailureText([&] { CompressBlock(in.data(), 100, out.data(), kCompressionQuickLz131, size); }),
            "Compression error: Output buffer is too small. 503 provided, 504 required.");
  size = 600;
  // An empty input still gives a 4-byte block whose size prefix is 0.
  CompressBlock(in.data(), 0, out.data(), kCompressionQuickLz131, size);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(Get32(out, 0), 0);
  size = 600;
  // Method 2 is refused with a text, while 9 fails an assertion.
  EXPECT_EQ(FailureText([&] { CompressBlock(in.data(), 100, out.data(), 2, size); }), "Unknown compression format (2)");
  EXPECT_THROW(CompressBlock(in.data(), 100, out.data(), 9, size), EAssertionFailed);
}

TEST(CompressionBlockTest, DecompressBlockChecksSizes) {
  const Bytes in = Content(100);
  Bytes block(600);
  int32_t size = 600;
  CompressBlock(in.data(), 100, block.data(), kCompressionQuickLz131, size);
  // 101 bytes are prefilled so that the last one shows whether any call wrote past the 100
  // expected.
  Bytes out(101, 0xEE);
  // The output size must equal the block's recorded size: 99 is too small and 101 is a mismatch.
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), size, out.data(), 3, 99); }),
            "Decompression error: Output buffer is too small. 99 provided, 100 required.");
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), size, out.data(), 3, 101); }),
            "Decompression error: Output buffer size mismatch.");
  // A block one byte short is a mismatch, and fewer bytes than its 4-byte size prefix are too
  // little input.
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), size - 1, out.data(), 3, 100); }),
            "Decompression error: Output buffer size mismatch.");
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), 3, out.data(), 3, 100); }),
            "Decompression error: Input buffer is smaller than expected.");
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), size, out.data(), 7, 100); }), "Unknown compression format (7)");
  // None of the failed calls touched the byte past 100.
  EXPECT_EQ(out[100], 0xEE);
  DecompressBlock(block.data(), size, out.data(), 3, 100);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), in);
}

TEST(CompressionBlockTest, StreamVariantsKeepWhatTheyDoNotWrite) {
  const Bytes in = Content(5000);
  // Into the middle of a memory stream: the bytes behind the block stay.
  TMemoryStream source, dest;
  Fill(source, in);
  Fill(dest, Bytes(20000, 0x33));
  dest.SetPosition(10);
  // The stream form writes at dest's position and returns the block's size.
  const int32_t size = CompressBlock(source, 5000, dest, kCompressionQuickLz120);
  EXPECT_EQ(dest.GetPosition(), 10 + size);
  // The block overwrites bytes in place: the size stays 20000 and the byte right behind the block
  // keeps its 0x33.
  EXPECT_EQ(dest.GetSize(), 20000);
  EXPECT_EQ(static_cast<uint8_t*>(dest.Memory())[10 + size], 0x33);

  // A shared destination: the other holder keeps its bytes.
  TVirtualStream a, b;
  Fill(a, Bytes(10, 0x44));
  // b shares a's block and writes at its end.
  b.ShareBuffer(a);
  b.SetPosition(10);
  source.SetPosition(0);
  // Writing into b gives b its own copy: a keeps its 10 bytes, and b grows by a block of the same
  // size as before, because input and method are unchanged.
  CompressBlock(source, 5000, b, kCompressionQuickLz120);
  EXPECT_EQ(Contents(a), Bytes(10, 0x44));
  EXPECT_EQ(b.GetSize(), 10 + size);

  // Decoding into a memory stream that fails leaves it as it was.
  TMemoryStream block, out;
  Fill(block, Bytes(static_cast<uint8_t*>(dest.Memory()) + 10, static_cast<uint8_t*>(dest.Memory()) + 10 + size));
  Fill(out, Bytes(7, 0x55));
  out.SetPosition(7);
  // 4999 does not match the block's 5000, and out keeps its 7 bytes.
  EXPECT_THROW(DecompressBlock(block, size, out, kCompressionQuickLz120, 4999), Exception);
  EXPECT_EQ(out.GetSize(), 7);
  block.SetPosition(0);
  DecompressBlock(block, size, out, kCompressionQuickLz120, 5000);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(out.Memory()) + 7, static_cast<uint8_t*>(out.Memory()) + 5007), in);
  // Starting one byte into the block leaves only size - 1 bytes to read.
  block.SetPosition(1);
  EXPECT_EQ(FailureText([&] { DecompressBlock(block, size, out, kCompressionQuickLz120, 5000); }),
            "Decompression error: Input buffer is smaller than expected.");
}

// ---------------------------------------------------------------------------
// What the container asks of the libraries

// A table of libraries whose answers the test chooses.
struct TFakeLibraries {
  // These are static so the plain function pointers in the tables can reach them. compressSetting
  // and decompressSetting are what Setting reports for keys 1 and 2, compressAnswer is what the
  // compress functions return, calls counts entries into any fake, and lzoCode is every LZO
  // function's result.
  static inline int compressSetting = 32784, decompressSetting = 16;
  static inline size_t compressAnswer = 0;
  static inline int calls = 0;
  static inline int lzoCode = 0;

  static size_t CM_CODEC_CALL Compress120(const void*, char*, size_t) { return ++calls, compressAnswer; }
  static size_t CM_CODEC_CALL Compress131(const void*, char*, size_t, char*) { return ++calls, compressAnswer; }
  static size_t CM_CODEC_CALL Decompress131(const char*, void*, char*) { return ++calls, 0; }
  static int CM_CODEC_CALL Setting(int k) { return k == 1 ? compressSetting : k == 2 ? decompressSetting : 0; }
  static int CM_CODEC_CALL Lzo(const uint8_t*, size_t, uint8_t*, size_t*, void*) { return ++calls, lzoCode; }

  static const TLzoFunctions& LzoTable() {
    static const TLzoFunctions f{Lzo, Lzo, Lzo};
    return f;
  }
  static const TQuickLz120Functions& Table120() {
    static const TQuickLz120Functions f{nullptr, nullptr, Compress120, nullptr};
    return f;
  }
  static const TQuickLz131Functions& Table131() {
    static const TQuickLz131Functions f{{nullptr, nullptr, Compress131, Decompress131, Setting}, {}};
    return f;
  }
  // Stands in for a library that cannot be loaded: asking for its table throws with a loader's
  // text.
  static const TQuickLz120Functions& Missing120() {
    throw Exception("Failed to initialize QuickLZ compression library\r\nQuickLZ library not found: QuickLZ.dll");
  }
};

class CompressionLibraryTest : public ::testing::Test {
 protected:
  // Resets the settings before each test and installs the fake table; TearDown passes nullptr to
  // remove it.
  void SetUp() override {
    TFakeLibraries::compressSetting = 32784;
    TFakeLibraries::decompressSetting = 16;
    TFakeLibraries::compressAnswer = 0;
    TFakeLibraries::calls = 0;
    SetCompressionLibraries(&table_);
  }
  void TearDown() override { SetCompressionLibraries(nullptr); }
  std::string Compress(int method) {
    return FailureText([&] {
      // Compresses 10 bytes into a 40000-byte buffer and returns the failure text.
      int32_t size = static_cast<int32_t>(out_.size());
      CompressBlock(in_.data(), 10, out_.data(), method, size);
    });
  }

  TCompressionLibraries table_{TFakeLibraries::LzoTable, TFakeLibraries::Table120, TFakeLibraries::Table131};
  Bytes in_ = Bytes(10, 1), out_ = Bytes(40000);
};

TEST_F(CompressionLibraryTest, FailuresCarryTheStepsContext) {
  // A compress function returning 0 is a failure, and the method's context line comes before the
  // library's text.
  EXPECT_EQ(Compress(kCompressionQuickLz120),
            "QuickLZ 1.20 compression has failed\r\nQuickLZ 1.20 compression has returned an unspecified error");
  EXPECT_EQ(Compress(kCompressionQuickLz131),
            "QuickLZ 1.31 compression has failed\r\nQuickLZ 1.31 compression has returned an unspecified error");
  // 40000 - 4 + 1 = 39997 claims one byte more than the 39996 left after the 4-byte size prefix,
  // which is reported as an overrun.
  TFakeLibraries::compressAnswer = 40000 - 4 + 1;
  EXPECT_EQ(Compress(kCompressionQuickLz120), "Compression error: Output buffer overrun.");
  TFakeLibraries::lzoCode = -1;
  EXPECT_EQ(Compress(kCompressionLzo), "Compression error: Unspecified error.");
  TFakeLibraries::lzoCode = 0;
  // The library's own failure text follows the method's context line.
  table_.QuickLz120 = TFakeLibraries::Missing120;
  EXPECT_EQ(Compress(kCompressionQuickLz120),
            "QuickLZ 1.20 compression has failed\r\nFailed to initialize QuickLZ compression library\r\n"
            "QuickLZ library not found: QuickLZ.dll");
}

TEST_F(CompressionLibraryTest, QuickLz131WithLargerScratchIsNeverCalled) {
  // 32785 is one above the 32784 that passes in SetUp for the compress scratch, and 17 is one
  // above the 16 for decompression; each mismatch fails before the library is called.
  TFakeLibraries::compressSetting = 32785;
  EXPECT_EQ(Compress(kCompressionQuickLz131), "QuickLZ 1.31 compression has failed\r\nQuickLZ compression buffer size mismatch");
  TFakeLibraries::compressSetting = 32784;
  TFakeLibraries::decompressSetting = 17;
  EXPECT_EQ(Compress(kCompressionQuickLz131), "QuickLZ 1.31 compression has failed\r\nQuickLZ decompression buffer size mismatch");
  // A 10-byte QuickLZ 1.31 block whose decoding stops at the scratch-size check.
  const Bytes block = {10, 0, 0, 0, 1, 12, 10, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
  Bytes out(10);
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), 16, out.data(), kCompressionQuickLz131, 10); }),
            "QuickLZ 1.31 decompression has failed\r\nQuickLZ decompression buffer size mismatch");
  // No fake function was entered by any of these calls.
  EXPECT_EQ(TFakeLibraries::calls, 0);
  // A block whose header does not fit its buffers never reaches the library.
  TFakeLibraries::decompressSetting = 16;
  // Differs from block only in its sixth byte; the size check refuses it without a library call.
  const Bytes lying = {10, 0, 0, 0, 1, 200, 10, 0, 0, 0, 0x80, 0, 0, 0, 0, 0};
  EXPECT_EQ(FailureText([&] { DecompressBlock(lying.data(), 16, out.data(), kCompressionQuickLz131, 10); }),
            "Decompression error: Output buffer size mismatch.");
  EXPECT_EQ(TFakeLibraries::calls, 0);
}

TEST(CompressionLzoTest, ResultTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Unspecified error."},
      {-2, "Out of memory."},
      {-3, "An unknown error has occurred (-3)."},
      {-4, "Input overrun. Data is corrupted."},
      {-5, "Output overrun. Data is corrupted."},
      {-6, "Buffer overrun. Data is corrupted."},
      {-7, "EOF not found. Data is corrupted."},
      {-8, "Input underrun. Data is corrupted."},
      {1, "An unknown error has occurred (1)."},
  };
  // Known codes from -1 to -8 other than -3 get fixed texts, while -3 and 1 print their number;
  // the step name starts the text.
  for (const Case& c : cases) EXPECT_EQ(LzoErrorText(c.code, "Decompression"), std::string("Decompression error: ") + c.text);
}

}  // namespace
