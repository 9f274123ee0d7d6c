#include "Classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The out-of-memory test asks for more than the sanitizer's allocator serves: let it answer null.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

std::string Contents(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// A fixed block that refuses writes: shows the base class rules without TMemoryStream's growth.
class FixedStream : public TCustomMemoryStream {
 public:
  explicit FixedStream(std::string& data) { SetPointer(data.data(), static_cast<int64_t>(data.size())); }
  int32_t Write(const void*, int32_t) override { return 0; }
};

// Records the size of every write.
class RecordingStream : public TMemoryStream {
 public:
  int32_t Write(const void* buffer, int32_t count) override {
    writes.push_back(count);
    return TMemoryStream::Write(buffer, count);
  }
  std::vector<int32_t> writes;
};

// Only Seek: the base class's GetSize must work through it.
class SeekOnlyStream : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soBeginning) pos = offset;
    else if (origin == TSeekOrigin::soCurrent) pos += offset;
    else pos = 1000 + offset;
    return pos;
  }
  int64_t pos = 0;
};

TEST(TStreamTest, SizeThroughSeekKeepsPositionAndSetSizeDoesNothing) {
  SeekOnlyStream s;
  s.SetPosition(17);
  EXPECT_EQ(s.GetSize(), 1000);
  EXPECT_EQ(s.GetPosition(), 17);
  s.SetSize(5);
  EXPECT_EQ(s.GetSize(), 1000);
}

TEST(TStreamTest, ReadBufferAndWriteBufferRaiseOnShortTransfers) {
  std::string data = "abcd";
  FixedStream s(data);
  char buf[8] = {};
  s.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  try {
    s.ReadBuffer(buf, 2);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
  s.ReadBuffer(buf, 0);
  try {
    s.WriteBuffer("x", 1);
    ADD_FAILURE() << "no error";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
  s.WriteBuffer("x", 0);
  EXPECT_EQ(data, "abcd");
}

TEST(TStreamTest, CopyFromCopiesInPiecesAndZeroMeansAllFromTheStart) {
  TMemoryStream source;
  std::vector<char> bytes(150000);
  std::iota(bytes.begin(), bytes.end(), 0);
  source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  source.SetPosition(500);

  RecordingStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 0), 150000);
  EXPECT_EQ(dest.writes, (std::vector<int32_t>{61440, 61440, 27120}));
  ASSERT_EQ(dest.GetSize(), 150000);
  EXPECT_EQ(std::memcmp(dest.Memory(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(source.GetPosition(), 150000);

  source.SetPosition(10);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(source, 5), 5);
  EXPECT_EQ(Contents(part), std::string(bytes.data() + 10, 5));

  source.SetPosition(149990);
  EXPECT_THROW(part.CopyFrom(source, 11), EReadError);
  EXPECT_THROW(part.CopyFrom(source, -1), EReadError);

  TMemoryStream empty;
  EXPECT_EQ(part.CopyFrom(empty, 0), 0);
}

TEST(TCustomMemoryStreamTest, ReadClampsAndSeekDoesNotCheck) {
  std::string data = "0123456789";
  FixedStream s(data);
  char buf[32] = {};
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(s.Read(buf, 32), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(s.Read(buf, 1), 0);

  EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 100);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Seek(-3, TSeekOrigin::soEnd), 7);
  EXPECT_EQ(s.Seek(-10, TSeekOrigin::soCurrent), -3);
  EXPECT_EQ(s.Read(buf, 5), 0);  // a negative position reads nothing
  s.SetPosition(2);
  EXPECT_EQ(s.Read(buf, -1), 0);
  EXPECT_EQ(s.GetPosition(), 2);

  TMemoryStream copy;
  s.SaveToStream(copy);
  EXPECT_EQ(Contents(copy), data);
}

TEST(TMemoryStreamTest, CapacityGrowsInSteps) {
  TMemoryStream s;
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  s.WriteBuffer("x", 1);
  EXPECT_EQ(s.Capacity(), 8192);
  std::vector<char> block(8192, 'y');
  s.WriteBuffer(block.data(), 8192);
  EXPECT_EQ(s.GetSize(), 8193);
  EXPECT_EQ(s.Capacity(), 16384);
  s.SetSize(100);
  EXPECT_EQ(s.Capacity(), 8192);
  EXPECT_EQ(s.GetPosition(), 100);  // clamped to the new size
  // The run time rounds every request except one for exactly the current size.
  s.SetCapacity(100);
  EXPECT_EQ(s.Capacity(), 100);
  s.SetCapacity(101);
  EXPECT_EQ(s.Capacity(), 8192);
  // A capacity below the size takes the size down with it, never leaving it past the block.
  s.SetSize(10000);
  s.SetCapacity(5000);
  EXPECT_EQ(s.Capacity(), 8192);
  EXPECT_EQ(s.GetSize(), 8192);
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(TMemoryStreamTest, GrowingAndWritingPastTheEndLeavesZeros) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  s.SetSize(5);
  EXPECT_EQ(Contents(s), std::string("ab\0\0\0", 5));
  EXPECT_EQ(s.GetPosition(), 2);
  s.SetPosition(8);
  EXPECT_EQ(s.Write("z", 1), 1);
  EXPECT_EQ(s.GetSize(), 9);
  EXPECT_EQ(Contents(s), std::string("ab\0\0\0\0\0\0z", 9));
  s.SetPosition(1);
  EXPECT_EQ(s.Write("QQ", 2), 2);
  EXPECT_EQ(Contents(s), std::string("aQQ\0\0\0\0\0z", 9));
  EXPECT_EQ(s.GetPosition(), 3);
}

TEST(TMemoryStreamTest, NegativeCountsAndPositionsTransferNothing) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  EXPECT_EQ(s.Write("x", -1), 0);
  s.Seek(-1, TSeekOrigin::soBeginning);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(Contents(s), "abc");
  EXPECT_EQ(s.GetSize(), 3);
}

TEST(TMemoryStreamTest, LoadFromStreamTakesAllOfTheSource) {
  std::string data = "hello world";
  FixedStream source(data);
  source.SetPosition(6);
  TMemoryStream s;
  s.WriteBuffer("old contents that are longer", 28);
  s.LoadFromStream(source);
  EXPECT_EQ(Contents(s), data);
  EXPECT_EQ(s.GetPosition(), 11);
}

TEST(TMemoryStreamTest, AllocationFailureRaisesOutOfMemoryAndKeepsTheData) {
  TMemoryStream s;
  s.WriteBuffer("keep", 4);
  try {
    s.SetSize(int64_t{1} << 62);
    ADD_FAILURE() << "no error";
  } catch (const EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), "Out of memory");
  }
  EXPECT_EQ(Contents(s), "keep");
  EXPECT_THROW(s.SetCapacity(std::numeric_limits<int64_t>::max()), EOutOfMemory);
  EXPECT_EQ(Contents(s), "keep");
}

}  // namespace
