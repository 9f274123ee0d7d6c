/*
 * Checks the compact integer codecs against exact byte sequences, along with the stream helpers
 * beside them. Each value is written to a TVirtualStream and to a raw buffer and compared with its
 * expected bytes. It is then read back through both the stream reader and the pointer reader, and
 * each must stop exactly after the encoding. Failure cases check three things: out-of-range values
 * raise assertions without writing, short input raises EReadError while the pointer form keeps its
 * pointer, and counts taken from input are checked against the bytes left. The last tests cover
 * byte I/O, memory-stream addresses, growth, comparison and copying.
 */
#include "CompactInt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FailureText.h"
#include "VirtualStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole block, from Memory() for GetSize() bytes, whatever the current position is, so
// tests compare everything written.
Bytes Contents(TCustomMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.GetSize());
}


// A stream that is no memory stream.
class CountingStream : public TStream {
 public:
  // Read reports no bytes and Write accepts and discards every byte; only the type matters here,
  // as a TStream that is not a memory stream.
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

// One value paired with the exact bytes its encoding must produce.
struct Encoding {
  int32_t value;
  Bytes bytes;
};

// ---------------------------------------------------------------------------
// Compact integer

TEST(CompactIntTest, ExactBytesAndTheWayBack) {
  // Values below 128 take one byte holding the value doubled; from 128 on, four little-endian
  // bytes hold the value doubled plus one, so the low bit of the first byte picks the form. For
  // 300: 300*2+1 = 601 = 0x259, written 59 02 00 00. The int32 maximum doubles plus one to
  // 0xFFFFFFFF, the largest that fits.
  const Encoding cases[] = {
      {0, {0x00}},
      {1, {0x02}},
      {127, {0xFE}},
      {128, {0x01, 0x01, 0x00, 0x00}},
      {300, {0x59, 0x02, 0x00, 0x00}},
      {65536, {0x01, 0x00, 0x02, 0x00}},
      {std::numeric_limits<int32_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Encoding& c : cases) {
    SCOPED_TRACE(c.value);
    TVirtualStream s;
    WriteCompactInt(s, c.value);
    EXPECT_EQ(Contents(s), c.bytes);
    // CompactIntSize must match the bytes actually written, and the memory writer must return the
    // same count; raw has room for the longest form.
    EXPECT_EQ(CompactIntSize(c.value), static_cast<int>(c.bytes.size()));
    uint8_t raw[4];
    EXPECT_EQ(WriteCompactIntToMemory(raw, c.value), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(Bytes(raw, raw + c.bytes.size()), c.bytes);

    // Reading from position 0 must stop right after the encoding, so the reader consumes no byte
    // beyond the form's length.
    RewindStream(s);
    EXPECT_EQ(ReadCompactInt(s), c.value);
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(c.bytes.size()));

    // The pointer overload advances p past what it decoded; landing exactly on the end shows the
    // length came from the first byte.
    const uint8_t* p = c.bytes.data();
    EXPECT_EQ(ReadCompactIntFromMemory(p, c.bytes.data() + c.bytes.size()), c.value);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

// A four-byte form is accepted even for a value that would fit in one byte: 03 00 00 00 has its
// low bit set and holds 3, which halves to 1, and the following FE is then read as a short 127.
TEST(CompactIntTest, LongFormOfASmallValueIsRead) {
  const Bytes bytes = {0x03, 0x00, 0x00, 0x00, 0xFE};
  TPointerStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(ReadCompactInt(s), 1);
  EXPECT_EQ(ReadCompactInt(s), 127);
}

TEST(CompactIntTest, NegativeValueIsAnAssertionAndWritesNothing) {
  TVirtualStream s;
  // Both -1 and the int32 minimum are refused; the loop shares one stream, so the final size check
  // covers both attempts.
  for (int32_t value : {-1, std::numeric_limits<int32_t>::min()}) {
    try {
      WriteCompactInt(s, value);
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
      // The assertion text names the source file that raised it.
      EXPECT_NE(e.Message().find("CompactInt.cpp"), std::string::npos) << e.Message();
    }
  }
  EXPECT_EQ(s.GetSize(), 0);
}

TEST(CompactIntTest, ShortInputRaisesAndMemoryFormStaysInside) {
  // An empty input, a first byte announcing the four-byte form with nothing behind it, and that
  // form one byte short must each fail.
  const Bytes cases[] = {{}, {0x01}, {0x01, 0x01, 0x00}};
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    TPointerStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    // A second read on the same stream after the failure raises EReadError as well.
    EXPECT_EQ(FailureText([&] { ReadCompactInt(s); }), "Stream read error");
    EXPECT_THROW(ReadCompactInt(s), EReadError);

    // Exactly the bytes there are: the sanitizer sees any read past them.
    auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
    // An empty vector may give a null data(), so the copy is skipped rather than passing that
    // pointer to memcpy.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    const uint8_t* p = copy.get();
    EXPECT_EQ(FailureText([&] { ReadCompactIntFromMemory(p, copy.get() + bytes.size()); }), "Stream read error");
    // On failure p is left where it started.
    EXPECT_EQ(p, copy.get());
  }
  // A null range, and a range whose end lies before p, are both refused instead of read.
  const uint8_t* null = nullptr;
  EXPECT_THROW(ReadCompactIntFromMemory(null, null), EReadError);
  const uint8_t two[2] = {0x02, 0x02};
  const uint8_t* p = two + 1;
  EXPECT_THROW(ReadCompactIntFromMemory(p, two), EReadError);  // end before p
}

// ---------------------------------------------------------------------------
// Compact word

TEST(CompactWordTest, ExactBytesAndTheWayBack) {
  // Compact words use the same low-bit flag with a two-byte little-endian long form: 200*2+1 = 401
  // = 0x191, written 91 01, and 32767 gives FF FF, the upper limit.
  const Encoding cases[] = {
      {0, {0x00}}, {127, {0xFE}}, {128, {0x01, 0x01}}, {200, {0x91, 0x01}}, {32767, {0xFF, 0xFF}},
  };
  for (const Encoding& c : cases) {
    SCOPED_TRACE(c.value);
    TVirtualStream s;
    WriteCompactWord(s, c.value);
    EXPECT_EQ(Contents(s), c.bytes);
    RewindStream(s);
    EXPECT_EQ(ReadCompactWord(s), c.value);
    const uint8_t* p = c.bytes.data();
    EXPECT_EQ(ReadCompactWordFromMemory(p, c.bytes.data() + c.bytes.size()), c.value);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

TEST(CompactWordTest, OutOfRangeAndShortInput) {
  TVirtualStream s;
  // 32768, -1 and 2^20 lie outside 0..32767; each raises an assertion and none writes a byte.
  for (int32_t value : {32768, -1, 1 << 20}) EXPECT_THROW(WriteCompactWord(s, value), EAssertionFailed);
  EXPECT_EQ(s.GetSize(), 0);

  // 0x91 has its low bit set, so a second byte is needed and is missing.
  const uint8_t bytes[] = {0x91};
  TPointerStream short1(bytes, 1);
  EXPECT_THROW(ReadCompactWord(short1), EReadError);
  const uint8_t* p = bytes;
  EXPECT_EQ(FailureText([&] { ReadCompactWordFromMemory(p, bytes + 1); }), "Stream read error");
  EXPECT_EQ(p, bytes);
}

// ---------------------------------------------------------------------------
// Counts and lengths from outside

TEST(CompactCountTest, CountsAreCheckedAgainstTheBytesLeft) {
  // Each case puts left bytes after a 3-byte prefix and asks whether count items of itemSize bytes
  // fit into them.
  struct Case {
    int64_t left, count, itemSize;
    bool ok;
  };
  const int64_t big = std::numeric_limits<int32_t>::max();
  // 2 x 5 = 10 fits exactly in 10 while 3 x 4 = 12 does not; zero items fit even into zero bytes;
  // a negative count fails.
  const Case cases[] = {
      {10, 10, 1, true},
      {10, 11, 1, false},
      {10, 2, 5, true},
      {10, 3, 4, false},
      {0, 0, 8, true},
      {10, -1, 1, false},
      {10, big, big, false},                                      // the product overflows 32 bits
      {10, std::numeric_limits<int64_t>::max() / 2 + 1, 2, false},  // and 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.itemSize << " in " << c.left);
    // The stream is placed at position 3 and the pointer at the same offset, so both forms measure
    // the same bytes left.
    std::vector<uint8_t> data(static_cast<size_t>(c.left) + 3);
    TPointerStream s(data.data(), static_cast<int64_t>(data.size()));
    s.SetPosition(3);
    const uint8_t* p = data.data() + 3;
    const uint8_t* end = data.data() + data.size();
    if (c.ok) {
      // On success both checks return the byte total, count times itemSize.
      EXPECT_EQ(CheckStreamCount(s, c.count, c.itemSize), c.count * c.itemSize);
      EXPECT_EQ(CheckMemoryCount(p, end, c.count, c.itemSize), c.count * c.itemSize);
    } else {
      const std::string expected = "Stream read error";
      // Products too large for the integer type fail with the same read error as a count that is
      // simply too big.
      EXPECT_EQ(FailureText([&] { CheckStreamCount(s, c.count, c.itemSize); }), expected);
      EXPECT_EQ(FailureText([&] { CheckMemoryCount(p, end, c.count, c.itemSize); }), expected);
      EXPECT_THROW(CheckStreamCount(s, c.count, c.itemSize), EReadError);
    }
  }
}

TEST(CompactCountTest, HostileCompactCountFailsBeforeAnythingIsAllocated) {
  // The largest count with four bytes behind it.
  const Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
  // ReadCompactCount reads the count and checks it in one step: INT32_MAX items of one byte
  // against the 4 bytes left fails at once.
  TPointerStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(FailureText([&] { ReadCompactCount(s, 1); }),
            "Stream read error");
  const uint8_t* p = bytes.data();
  EXPECT_THROW(ReadCompactCountFromMemory(p, bytes.data() + bytes.size(), 1), EReadError);

  // 0x08 is the short form of 4. Four one-byte items fit into the four bytes behind it, and only
  // the count byte is consumed, which leaves position 1 for the items.
  const Bytes fits = {0x08, 1, 2, 3, 4};  // 4 items of 1 byte
  TPointerStream ok(fits.data(), static_cast<int64_t>(fits.size()));
  EXPECT_EQ(ReadCompactCount(ok, 1), 4);
  EXPECT_EQ(ok.GetPosition(), 1);
  ok.SetPosition(0);
  // The same four items at two bytes each need 8 bytes, more than the 4 left.
  EXPECT_THROW(ReadCompactCount(ok, 2), EReadError);
  p = fits.data();
  EXPECT_EQ(ReadCompactCountFromMemory(p, fits.data() + fits.size(), 1), 4);

  // Past the end nothing is left.
  ok.SetPosition(100);
  // A position beyond the size counts as no bytes left, so even one item of one byte is refused.
  EXPECT_EQ(StreamBytesLeft(ok), 0);
  EXPECT_THROW(CheckStreamCount(ok, 1, 1), EReadError);
}

// ---------------------------------------------------------------------------
// Byte and memory-stream routines

TEST(StreamRoutinesTest, BytesAndRewind) {
  TVirtualStream s;
  WriteByte(s, 0xAB);
  WriteByte(s, 0x01);
  EXPECT_EQ(Contents(s), (Bytes{0xAB, 0x01}));
  // Reading at the end of the stream raises EReadError instead of returning a short count.
  EXPECT_THROW(ReadByte(s), EReadError);
  RewindStream(s);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(ReadByte(s), 0xAB);
  EXPECT_EQ(ReadByte(s), 0x01);
}

TEST(StreamRoutinesTest, MemoryStreamsAndTheirAddresses) {
  TMemoryStream memory;
  TVirtualStream virt;
  const char data[] = "abcdef";
  TPointerStream pointer(data, 6);
  CountingStream other;
  EXPECT_TRUE(IsMemoryStream(memory));
  EXPECT_TRUE(IsMemoryStream(virt));
  EXPECT_TRUE(IsMemoryStream(pointer));
  EXPECT_FALSE(IsMemoryStream(other));

  pointer.SetPosition(2);
  // Without the position MemoryAt gives the block's start; with it, the start plus the position.
  EXPECT_EQ(MemoryAt(pointer, false), data);
  EXPECT_EQ(MemoryAt(pointer, true), data + 2);
  pointer.SetPosition(6);
  // A position equal to the size still yields an address, one past the last byte, while a position
  // beyond the size or below zero yields nullptr.
  EXPECT_EQ(MemoryAt(pointer, true), data + 6);
  pointer.SetPosition(7);
  EXPECT_EQ(MemoryAt(pointer, true), nullptr);
  pointer.SetPosition(-1);
  EXPECT_EQ(MemoryAt(pointer, true), nullptr);
  // A stream that is not a memory stream has no address.
  EXPECT_EQ(MemoryAt(other, false), nullptr);
  EXPECT_EQ(MemoryAt(virt, true), nullptr);  // no block yet
}

TEST(StreamRoutinesTest, EnsureStreamSizeGrowsOnlyAndKeepsThePosition) {
  TVirtualStream s;
  s.WriteBuffer("abc", 3);
  s.SetPosition(1);
  // Grows to 10 while the position stays at 1.
  EnsureStreamSize(s, 10);
  EXPECT_EQ(s.GetSize(), 10);
  EXPECT_EQ(s.GetPosition(), 1);
  // A smaller request leaves the size as it is.
  EnsureStreamSize(s, 4);
  EXPECT_EQ(s.GetSize(), 10);
  s.SetPosition(30);
  // With the position past both sizes, growing does not move it.
  EnsureStreamSize(s, 20);
  EXPECT_EQ(s.GetPosition(), 30);
}

TEST(StreamRoutinesTest, SameAndCopyMemoryStreams) {
  TVirtualStream a, b;
  EXPECT_TRUE(SameMemoryStreams(a, b));  // both empty
  a.WriteBuffer("hello", 5);
  // Different lengths differ, and equal lengths with one changed byte differ as well, so the
  // comparison looks at content.
  EXPECT_FALSE(SameMemoryStreams(a, b));
  b.WriteBuffer("hellO", 5);
  EXPECT_FALSE(SameMemoryStreams(a, b));

  // CopyMemoryStream(dest, source) makes b a copy of a and rewinds b to 0.
  CopyMemoryStream(b, a);
  EXPECT_TRUE(SameMemoryStreams(a, b));
  EXPECT_EQ(b.GetPosition(), 0);
  // Copying a stream onto itself leaves its bytes unchanged.
  CopyMemoryStream(a, a);
  EXPECT_EQ(Contents(a), (Bytes{'h', 'e', 'l', 'l', 'o'}));

  // Into a stream whose block is shared: the other holder keeps its bytes.
  TVirtualStream holder, dest;
  holder.WriteBuffer("12345", 5);
  dest.ShareBuffer(holder);
  const char other[] = "abcde";
  TPointerStream source(other, 5);
  // The copy gives dest its own block instead of writing through the shared one.
  CopyMemoryStream(dest, source);
  EXPECT_EQ(Contents(holder), (Bytes{'1', '2', '3', '4', '5'}));
  EXPECT_EQ(Contents(dest), (Bytes{'a', 'b', 'c', 'd', 'e'}));

  TMemoryStream empty;
  // Copying from an empty source leaves the destination empty too.
  CopyMemoryStream(dest, empty);
  EXPECT_EQ(dest.GetSize(), 0);
}

}  // namespace
