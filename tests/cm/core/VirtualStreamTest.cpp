#include "VirtualStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FailureText.h"
#include "Paths.h"
#include "TestMemory.h"

namespace {

using Kind = TVirtualStream::TMemKind;

std::string Contents(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Bytes that tell their offset apart (not a multiple of any step).
std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return v;
}


// ---------------------------------------------------------------------------
// Step rule and block kinds

struct GrowthCase {
  uint16_t flags;
  int64_t bytes;
  int64_t capacity;
  Kind kind;
};

TEST(TVirtualStreamTest, OneWriteGetsTheStepCapacityAndBlockKind) {
  const GrowthCase cases[] = {
      {0, 10, 4096, Kind::Heap},
      {0, 4096, 4096, Kind::Heap},
      {0, 4097, 8192, Kind::Heap},
      {0, 32769, 65536, Kind::Virtual},
      {0, 70000, 131072, Kind::Virtual},
      {0, 200000, 262144, Kind::Virtual},  // 64 KiB steps past 64 KiB
      {vsGranularity256K, 300000, 524288, Kind::Virtual},
      {vsGranularity1M, 3000000, 3145728, Kind::Virtual},
      {vsGranularity4M | vsGranularity256K, 5000000, 8388608, Kind::Virtual},  // the highest bit wins
      {vsHeapOnly, 70000, 131072, Kind::Heap},
      {vsVirtualOnly, 10, 4096, Kind::Virtual},
      {vsHeapOnly | vsVirtualOnly, 10, 4096, Kind::Heap},
      {vsExactSize, 10, 10, Kind::Heap},
      {vsExactSize, 49151, 49151, Kind::Heap},
      {vsExactSize, 49152, 49152, Kind::Virtual},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", " << c.bytes << " bytes");
    TVirtualStream s(c.flags);
    EXPECT_EQ(s.MemKind(), Kind::None);
    EXPECT_EQ(s.Block(), nullptr);
    const std::vector<char> data = Pattern(static_cast<size_t>(c.bytes));
    s.WriteBuffer(data.data(), c.bytes);
    EXPECT_EQ(s.Capacity(), c.capacity);
    EXPECT_EQ(s.MemKind(), c.kind);
    EXPECT_EQ(s.Block(), s.Memory());
    EXPECT_EQ(s.GetSize(), c.bytes);
    EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);
  }
}

TEST(TVirtualStreamTest, GranularityBitsFollowTheFlags) {
  EXPECT_EQ(TVirtualStream(0).GranularityBits(), 16);
  EXPECT_EQ(TVirtualStream(vsGranularity256K).GranularityBits(), 18);
  EXPECT_EQ(TVirtualStream(vsGranularity1M | vsGranularity256K).GranularityBits(), 20);
  EXPECT_EQ(TVirtualStream(vsGranularity4M | vsGranularity1M).GranularityBits(), 22);
  TVirtualStream s;
  s.SetFlags(vsGranularity1M);
  EXPECT_EQ(s.GranularityBits(), 20);
}

TEST(TVirtualStreamTest, ByteByByteGrowthDoublesUpToTheGranularityAndKeepsTheBytes) {
  TVirtualStream s;
  std::vector<int64_t> capacities;
  const std::vector<char> data = Pattern(300000);
  for (char c : data) {
    s.WriteBuffer(&c, 1);
    if (capacities.empty() || capacities.back() != s.Capacity()) capacities.push_back(s.Capacity());
  }
  const std::vector<int64_t> expected = {4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144, 327680};
  EXPECT_EQ(capacities, expected);
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);
}

TEST(TVirtualStreamTest, MovesBetweenHeapAndVirtualMemoryKeepTheBytes) {
  // Past 1 MiB the copy out of virtual memory goes in pieces and decommits behind itself.
  TVirtualStream s;
  const std::vector<char> data = Pattern(3 * 1024 * 1024 + 123);
  const size_t piece = 65536;
  for (size_t done = 0; done < data.size(); done += piece)
    s.WriteBuffer(data.data() + done, static_cast<int64_t>(std::min(piece, data.size() - done)));
  EXPECT_EQ(s.MemKind(), Kind::Virtual);
  ASSERT_EQ(s.GetSize(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);

  s.SetSize(100);  // back to the heap
  EXPECT_EQ(s.Capacity(), 4096);
  EXPECT_EQ(s.MemKind(), Kind::Heap);
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), 100), 0);

  s.SetSize(0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Block(), nullptr);
  EXPECT_EQ(s.MemKind(), Kind::None);
}

TEST(TVirtualStreamTest, VirtualBlockGrowsAndShrinksInPlace) {
  TVirtualStream s;
  const std::vector<char> data = Pattern(200000);
  s.WriteBuffer(data.data(), 70000);  // 131072, with as much again reserved
  void* block = s.Block();
  ASSERT_EQ(s.MemKind(), Kind::Virtual);
  s.WriteBuffer(data.data() + 70000, 130000);
  EXPECT_EQ(s.Capacity(), 262144);
  EXPECT_EQ(s.Block(), block);
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), data.size()), 0);
  s.SetSize(60000);
  EXPECT_EQ(s.Capacity(), 65536);
  EXPECT_EQ(s.Block(), block);
  s.SetSize(200000);  // the pages given back come back as zeros
  EXPECT_EQ(s.Block(), block);
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), 60000), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()) + 60000, 140000), std::string(140000, '\0'));

  // Past the reservation it moves.
  EXPECT_GE(s.ReservedSize(), 2 * 131072);
  s.SetSize(s.ReservedSize() + 1);
  EXPECT_NE(s.Block(), block);
  EXPECT_GT(s.ReservedSize(), s.Capacity());
  EXPECT_EQ(std::memcmp(s.Memory(), data.data(), 60000), 0);

  // An exact size reserves no room.
  TVirtualStream exact;
  exact.SetSizeExact(70000);
  EXPECT_EQ(exact.ReservedSize(), 70000);
  block = exact.Block();
  exact.SetSizeExact(70001);
  EXPECT_NE(exact.Block(), block);
}

// A large block commits up to the commit step's boundaries of the address space (a large page each,
// where the system gives them), never past its reservation and always its capacity: in growth,
// after a shrink and when it is made.
TEST(TVirtualStreamTest, LargeBlocksCommitToStepBoundariesOfTheAddressSpace) {
  FreeKeptVirtualBlocks();  // a fresh block: a kept one has its own commit
  const int64_t step = platform::VirtualMemoryCommitStep();
  const int64_t page = platform::VirtualMemoryPageSize();
  constexpr int64_t kMiB = int64_t{1} << 20;
  TVirtualStream s;
  s.SetSize(9 * kMiB + 65536);  // reserves 18 MiB and 128 KiB: no multiple of the step
  const void* block = s.Block();
  for (int64_t size : {9 * kMiB + 65536, 9 * kMiB + 65537, 12 * kMiB + 300000, 5 * kMiB, 11 * kMiB, 18 * kMiB}) {
    s.SetSize(size);
    ASSERT_EQ(s.Block(), block) << size;  // all inside the reservation
    const int64_t end = static_cast<int64_t>(reinterpret_cast<uintptr_t>(block)) + s.CommittedSize();
    EXPECT_GE(s.CommittedSize(), s.Capacity()) << size;
    EXPECT_LE(s.CommittedSize(), s.ReservedSize()) << size;
    EXPECT_EQ(s.CommittedSize() % page, 0) << size;
    EXPECT_TRUE(end % step == 0 || s.CommittedSize() == s.ReservedSize())
        << size << ": committed " << s.CommittedSize() << " from " << block;
  }
}

TEST(TVirtualStreamTest, VirtualBlocksArePageAligned) {
  TVirtualStream s(vsVirtualOnly);
  s.SetSize(1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.Block()) % platform::VirtualMemoryPageSize(), 0u);
}

// ---------------------------------------------------------------------------
// Modes

TEST(TVirtualStreamTest, NeverShrinkKeepsTheBlockAndKeepBlockSurvivesSizeZero) {
  TVirtualStream keep(vsNeverShrink);
  keep.SetSize(70000);
  void* block = keep.Block();
  keep.SetSize(10);
  EXPECT_EQ(keep.Capacity(), 131072);
  EXPECT_EQ(keep.Block(), block);
  keep.SetSize(0);  // size 0 still frees without vsKeepBlock
  EXPECT_EQ(keep.Block(), nullptr);

  TVirtualStream zero(vsKeepBlock);
  zero.WriteBuffer("abc", 3);
  block = zero.Block();
  zero.SetSize(0);
  EXPECT_EQ(zero.GetSize(), 0);
  EXPECT_EQ(zero.Capacity(), 4096);
  EXPECT_EQ(zero.Block(), block);
  zero.Clear();
  EXPECT_EQ(zero.Block(), block);
  zero.WriteBuffer("xy", 2);
  EXPECT_EQ(zero.Block(), block);
  EXPECT_EQ(Contents(zero), "xy");
}

TEST(TVirtualStreamTest, SetSizeExactGivesCapacityEqualToSizeForThatCallOnly) {
  TVirtualStream s;
  s.SetSizeExact(10);
  EXPECT_EQ(s.Capacity(), 10);
  EXPECT_EQ(s.GetSize(), 10);
  EXPECT_EQ(Contents(s), std::string(10, '\0'));
  EXPECT_EQ(s.Flags(), 0);
  s.SetSize(20);
  EXPECT_EQ(s.Capacity(), 4096);
  s.SetSizeExact(20);
  EXPECT_EQ(s.Capacity(), 20);

  TVirtualStream locked(vsLocked);
  EXPECT_ANY_THROW(locked.SetSizeExact(5));
  EXPECT_EQ(locked.Flags(), vsLocked);  // restored after a failure too
}

TEST(TVirtualStreamTest, LockedStreamRefusesResizesButWritesInsideItsCapacity) {
  const std::string expected =
      "Failed to reallocate virtual stream (to 1 bytes)\r\nCannot resize a locked stream";
  TVirtualStream fresh(vsLocked);
  EXPECT_EQ(FailureText([&] { fresh.WriteBuffer("x", 1); }), expected);
  EXPECT_EQ(fresh.GetSize(), 0);
  EXPECT_EQ(fresh.Block(), nullptr);

  TVirtualStream s;
  s.WriteBuffer("0123456789", 10);
  s.SetFlags(vsLocked);
  s.SetPosition(2);
  s.WriteBuffer("ab", 2);
  s.SetPosition(4090);
  s.WriteBuffer("tail!!", 6);  // up to the capacity: no resize
  EXPECT_EQ(s.GetSize(), 4096);
  EXPECT_EQ(Contents(s).substr(0, 10), "01ab456789");
  EXPECT_EQ(FailureText([&] { s.WriteBuffer("z", 1); }),
            "Failed to reallocate virtual stream (to 4097 bytes)\r\nCannot resize a locked stream");
  EXPECT_EQ(FailureText([&] { s.SetSize(20); }),
            "Failed to reallocate virtual stream (to 20 bytes)\r\nCannot resize a locked stream");
  EXPECT_EQ(s.GetSize(), 4096);
  EXPECT_EQ(s.Capacity(), 4096);
  s.SetSize(0);  // freeing is allowed
  EXPECT_EQ(s.Block(), nullptr);
}

TEST(TVirtualStreamTest, FailedAllocationsLeaveTheStreamAsItWas) {
  TVirtualStream s;
  s.WriteBuffer("keep", 4);
  void* block = s.Block();

  // A capacity that no step can reach.
  const int64_t most = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(FailureText([&] { s.SetSize(most); }),
            "Failed to reallocate virtual stream (to " + IntToStr(most) + " bytes)\r\nOut of memory");

  // More virtual memory than the address space holds.
  const int64_t huge = int64_t{1} << 62;
  try {
    s.SetSize(huge);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("Failed to reallocate virtual stream (to " + IntToStr(huge) + " bytes)\r\n", 0), 0u)
        << e.Message();
    if (sizeof(void*) == 8) {
      EXPECT_NE(dynamic_cast<const EWin32Error*>(&e), nullptr);
      EXPECT_NE(e.Message().find("Failed to allocate " + IntToStr(huge) + " bytes of virtual memory at 0x0"),
                std::string::npos);
    }
  }
  TVirtualStream heap(vsHeapOnly);
  heap.WriteBuffer("h", 1);
  EXPECT_EQ(FailureText([&] { heap.SetSize(huge); }).rfind("Failed to reallocate virtual stream", 0), 0u);
  EXPECT_EQ(Contents(heap), "h");

  EXPECT_EQ(s.Block(), block);
  EXPECT_EQ(s.Capacity(), 4096);
  EXPECT_EQ(Contents(s), "keep");
}

// The inherited memory-stream rules hold over every kind of block.
TEST(TVirtualStreamTest, KeepsTheMemoryStreamRules) {
  for (uint16_t flags : {uint16_t{0}, vsVirtualOnly, uint16_t(vsExactSize | vsHeapOnly)}) {
    SCOPED_TRACE(flags);
    TVirtualStream s(flags);
    s.SetPosition(3);
    s.WriteBuffer("ab", 2);  // the gap holds zeros
    EXPECT_EQ(Contents(s), std::string("\0\0\0ab", 5));
    char buf[8];
    EXPECT_EQ(s.Read(buf, 8), 0);  // at the end
    s.SetPosition(-1);
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.Write("q", 1), 0);  // a negative position writes nothing
    s.SetPosition(1);
    EXPECT_EQ(s.Read(buf, 8), 4);
    s.SetSize(8);
    EXPECT_EQ(Contents(s), std::string("\0\0\0ab\0\0\0", 8));
    s.SetPosition(8);
    s.SetSize(2);  // the position follows a shrink
    EXPECT_EQ(s.GetPosition(), 2);
    EXPECT_EQ(s.Seek(-1, TSeekOrigin::soEnd), 1);
  }
}

// ---------------------------------------------------------------------------
// External and shared buffers

TEST(TVirtualStreamTest, ExternalBufferIsUsedInPlaceUntilOutgrown) {
  char buffer[16] = "abcd";
  {
    TVirtualStream s;
    s.WriteBuffer("old", 3);
    s.SetExternalBuffer(buffer, 4, sizeof(buffer));
    EXPECT_EQ(s.MemKind(), Kind::External);
    EXPECT_EQ(s.Block(), buffer);
    EXPECT_EQ(s.GetPosition(), 0);
    EXPECT_EQ(Contents(s), "abcd");
    s.SetPosition(4);
    s.WriteBuffer("efgh", 4);  // inside the buffer
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    s.SetSize(2);  // a smaller size stays in place
    EXPECT_EQ(s.Block(), buffer);
    EXPECT_EQ(s.Capacity(), 16);
    s.SetSize(8);
    s.SetPosition(8);
    s.WriteBuffer("0123456789", 10);  // past the buffer: a block of its own
    EXPECT_EQ(s.MemKind(), Kind::Heap);
    EXPECT_NE(s.Block(), buffer);
    EXPECT_EQ(Contents(s), std::string("ab\0\0\0\0\0\0", 8) + "0123456789");
    s.SetPosition(0);
    s.WriteBuffer("ZZ", 2);
    EXPECT_EQ(buffer[0], 'a');
  }
  // The buffer is never freed (the sanitizer would see it) and keeps what it held.
  EXPECT_EQ(std::string(buffer, 2), "ab");

  TVirtualStream dropped;
  dropped.SetExternalBuffer(buffer, 2, 2);
  dropped.SetSize(0);
  EXPECT_EQ(dropped.Block(), nullptr);
  EXPECT_EQ(dropped.MemKind(), Kind::None);
}

TEST(TVirtualStreamTest, SharedBlockIsCopiedBeforeAnyChange) {
  TVirtualStream a;
  a.WriteBuffer("hello", 5);
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_FALSE(a.IsShared());
  TVirtualStream b(vsGranularity4M);
  b.WriteBuffer("gone", 4);
  b.ShareBuffer(a);
  EXPECT_EQ(a.ShareCount(), 2);
  EXPECT_EQ(b.ShareCount(), 2);
  EXPECT_TRUE(b.IsShared());
  EXPECT_EQ(b.Block(), a.Block());
  EXPECT_EQ(Contents(b), "hello");
  b.ShareBuffer(a);  // again: nothing more
  EXPECT_EQ(a.ShareCount(), 2);

  b.WriteBuffer("J", 1);
  EXPECT_NE(b.Block(), a.Block());
  EXPECT_EQ(Contents(a), "hello");
  EXPECT_EQ(Contents(b), "Jello");
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_EQ(b.ShareCount(), 1);

  // Resizes move too, even to the same capacity.
  TVirtualStream c;
  c.ShareBuffer(a);
  c.SetSize(3);
  EXPECT_NE(c.Block(), a.Block());
  EXPECT_EQ(Contents(a), "hello");
  EXPECT_EQ(Contents(c), "hel");
  // The last holder writes in place.
  a.SetPosition(0);
  void* block = a.Block();
  a.WriteBuffer("y", 1);
  EXPECT_EQ(a.Block(), block);
}

TEST(TVirtualStreamTest, LastHolderFreesTheSharedBlock) {
  const std::vector<char> data = Pattern(70000);
  auto source = std::make_unique<TVirtualStream>();
  source->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  TVirtualStream kept;
  {
    TVirtualStream other;
    other.ShareBuffer(*source);
    kept.ShareBuffer(other);
    EXPECT_EQ(kept.ShareCount(), 3);
    EXPECT_EQ(kept.MemKind(), Kind::Virtual);
  }
  EXPECT_EQ(kept.ShareCount(), 2);
  source.reset();
  EXPECT_EQ(kept.ShareCount(), 1);
  ASSERT_EQ(kept.GetSize(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(std::memcmp(kept.Memory(), data.data(), data.size()), 0);

  TVirtualStream empty, target;
  target.WriteBuffer("x", 1);
  target.ShareBuffer(empty);
  EXPECT_EQ(target.GetSize(), 0);
  EXPECT_EQ(target.ShareCount(), 0);
  target.ShareBuffer(target);
  EXPECT_EQ(target.ShareCount(), 0);
}

TEST(TVirtualStreamTest, HoldersInOtherThreadsCountAndFreeOnce) {
  TVirtualStream source;
  source.WriteBuffer("shared", 6);
  constexpr int kHolders = 8;
  std::vector<std::unique_ptr<TVirtualStream>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<TVirtualStream>());
    holders.back()->ShareBuffer(source);
  }
  EXPECT_EQ(source.ShareCount(), kHolders + 1);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(kHolders);
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        TVirtualStream extra;
        extra.ShareBuffer(*holders[i]);
      }
      if (i % 2) holders[i]->WriteBuffer("!", 1);
      seen[i] = Contents(*holders[i]);
      holders[i].reset();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(source.ShareCount(), 1);
  EXPECT_EQ(Contents(source), "shared");
  for (int i = 0; i < kHolders; ++i) EXPECT_EQ(seen[i], i % 2 ? "!hared" : "shared");
}

// ---------------------------------------------------------------------------
// Shared memory

TEST(TVirtualStreamTest, SharedMemoryIsCopiedBeforeAnyChangeAndNeverWritten) {
  const std::string bytes = "0123456789";
  struct Case {
    const char* name;
    uint16_t flags;
    void (*change)(TVirtualStream&);
    std::string expected;
  } cases[] = {
      {"write inside", 0, [](TVirtualStream& s) { s.WriteBuffer("X", 1); }, "X3456"},
      {"write past the end", 0, [](TVirtualStream& s) { s.Seek(0, TSeekOrigin::soEnd); s.WriteBuffer("ab", 2); }, "23456ab"},
      {"write into a locked stream", vsLocked, [](TVirtualStream& s) { s.Seek(4, TSeekOrigin::soBeginning); s.WriteBuffer("Z", 1); }, "2345Z"},
      {"smaller size", 0, [](TVirtualStream& s) { s.SetSize(3); }, "234"},
      {"same size", 0, [](TVirtualStream& s) { s.SetSize(5); }, "23456"},
      {"larger size", 0, [](TVirtualStream& s) { s.SetSize(7); }, std::string("23456\0\0", 7)},
      {"exact size", 0, [](TVirtualStream& s) { s.SetSizeExact(2); }, "23"},
      {"size for overwrite", 0, [](TVirtualStream& s) { s.SetSizeForOverwrite(5); }, "23456"},
      {"capacity", 0, [](TVirtualStream& s) { s.SetCapacity(100); }, "23456"},
      {"direct write", 0,
       [](TVirtualStream& s) {
         s.SetPosition(1);
         *s.DirectWriteRoom(1) = 'Y';
         s.DirectWriteDone(2);
       },
       "2Y456"},
      {"unshare", 0, [](TVirtualStream& s) { s.Unshare(); }, "23456"},
      {"clear", 0, [](TVirtualStream& s) { s.Clear(); }, ""},
      {"clear, keeping the block", vsKeepBlock, [](TVirtualStream& s) { s.Clear(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool freed = false;
    TSharedMemoryRef memory(new TTestMemory(bytes, freed));
    TVirtualStream s(c.flags);
    s.ShareMemory(*memory, bytes.data() + 2, 5);
    EXPECT_EQ(s.Memory(), bytes.data() + 2);
    EXPECT_EQ(s.MemKind(), Kind::Shared);
    EXPECT_EQ(s.SharedMemory(), memory.get());
    EXPECT_EQ(memory->RefCount(), 2);
    EXPECT_EQ(Contents(s), "23456");
    c.change(s);
    EXPECT_EQ(Contents(s), c.expected);
    EXPECT_EQ(s.SharedMemory(), nullptr);
    EXPECT_NE(s.MemKind(), Kind::Shared);
    EXPECT_EQ(memory->RefCount(), 1);
    EXPECT_EQ(bytes, "0123456789");
    memory.reset();
    EXPECT_TRUE(freed);
  }
}

TEST(TVirtualStreamTest, SharedMemoryLivesAsLongAsItsLastHolder) {
  const std::string bytes(70000, 'm');
  bool freed = false;
  TSharedMemoryRef memory(new TTestMemory(bytes, freed));
  auto first = std::make_unique<TVirtualStream>();
  first->ShareMemory(*memory, bytes.data(), 70000);
  TVirtualStream second, third;
  second.ShareBuffer(*first);
  third.WriteBuffer("own", 3);
  third.ShareBuffer(second);
  EXPECT_EQ(second.Memory(), bytes.data());
  EXPECT_EQ(third.Memory(), bytes.data());
  EXPECT_EQ(third.ShareCount(), 4);  // the creator and three streams
  memory.reset();
  first.reset();
  EXPECT_FALSE(freed);
  EXPECT_EQ(second.ShareCount(), 2);
  EXPECT_TRUE(second.IsShared());
  // A stream that moves to memory of its own lets go of its share.
  second.WriteBuffer("x", 1);
  EXPECT_FALSE(freed);
  EXPECT_EQ(third.ShareCount(), 1);
  EXPECT_EQ(Contents(third), bytes);
  // A stream over nothing holds nothing.
  TVirtualStream empty;
  bool emptyFreed = false;
  TSharedMemoryRef other(new TTestMemory(bytes, emptyFreed));
  empty.ShareMemory(*other, bytes.data() + 10, 0);
  EXPECT_EQ(empty.ShareCount(), 0);
  EXPECT_EQ(other->RefCount(), 1);
  // Sharing anew drops the old share first.
  third.ShareMemory(*other, bytes.data() + 1, 2);
  EXPECT_TRUE(freed);
  EXPECT_EQ(Contents(third), "mm");
  third.SetExternalBuffer(nullptr, 0, 0);
  EXPECT_EQ(other->RefCount(), 1);
}

// ---------------------------------------------------------------------------
// TPointerStream

TEST(TPointerStreamTest, ReadOnlyWriteRaisesAndChangesNothing) {
  const char data[] = "abcdefgh";
  TPointerStream s(data, 8);
  EXPECT_TRUE(s.ReadOnly());
  s.SetPosition(2);
  try {
    s.Write("X", 1);
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Cannot write to read-only pointer-stream");
  }
  EXPECT_THROW(s.Write("X", 0), EStreamError);
  EXPECT_EQ(s.GetPosition(), 2);
  EXPECT_EQ(std::string(data), "abcdefgh");
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  s.SetSize(100);  // changes nothing
  EXPECT_EQ(s.GetSize(), 8);
}

TEST(TPointerStreamTest, WritableStreamWritesWhatFitsAndNeverGrows) {
  char data[8] = {};
  TPointerStream s(data, 8, false);
  EXPECT_EQ(s.Write("0123456789", 10), 8);
  EXPECT_EQ(std::string(data, 8), "01234567");
  EXPECT_EQ(s.GetPosition(), 8);
  EXPECT_EQ(s.Write("x", 1), 0);
  s.SetPosition(20);
  EXPECT_EQ(s.Write("x", 1), 0);
  s.SetPosition(-1);
  EXPECT_EQ(s.Write("x", 1), 0);
  s.SetPosition(6);
  EXPECT_EQ(s.Write("xyz", -1), 0);
  EXPECT_EQ(s.Write("xyz", 3), 2);
  EXPECT_EQ(std::string(data, 8), "012345xy");
  EXPECT_EQ(s.GetSize(), 8);
  EXPECT_THROW(s.WriteBuffer("more", 4), EWriteError);  // no room left

  TPointerStream empty(nullptr, 0, false);
  EXPECT_EQ(empty.Write("x", 1), 0);
}

// ---------------------------------------------------------------------------
// Virtual memory routines

TEST(VirtualMemoryTest, AllocDecommitRecommitAndFree) {
  EXPECT_EQ(AllocVirtual(0), nullptr);
  FreeVirtual(nullptr, 0);
  const size_t page = platform::VirtualMemoryPageSize();
  ASSERT_GE(page, 4096u);
  auto* block = static_cast<char*>(AllocVirtual(3 * page));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 3 * page);
  DecommitVirtual(block + page, page);
  void* again = VirtualAllocChecked(block + page, page, platform::kMemCommit, platform::kPageReadWrite);
  EXPECT_EQ(again, block + page);
  EXPECT_EQ(block[page], 0);  // a page committed anew holds zeros
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(block[2 * page], 0x5A);
  FreeVirtual(block, 3 * page);
}

TEST(VirtualMemoryTest, FailuresAreWorded) {
  const size_t huge = std::numeric_limits<size_t>::max() - 0xFFFF;
  try {
    VirtualAllocChecked(nullptr, huge, platform::kMemCommit | platform::kMemReserve, platform::kPageReadWrite);
    ADD_FAILURE() << "no error";
  } catch (const EWin32Error& e) {
    // The address once, in the build's width.
    EXPECT_EQ(e.Message().rfind("Failed to allocate " + UIntToStr(huge) +
                                    " bytes of virtual memory at 0x" + std::string(2 * sizeof(void*), '0') + ": ",
                                0),
              0u)
        << e.Message();
    EXPECT_NE(e.ErrorCode, 0u);
  }
  try {
    VirtualFreeChecked(nullptr, 10, platform::kMemRelease);
    ADD_FAILURE() << "no error";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.Message().rfind("Failed to free 10 bytes of virtual memory at 0x" +
                                    std::string(2 * sizeof(void*), '0') + ": ",
                                0),
              0u)
        << e.Message();
  }
}

// Content handed over in pieces comes whole and in order, and leaves the stream empty; a virtual
// block gives its pages back as it goes, so it serves no later stream.
TEST(TVirtualStreamTest, HandedOverContentComesWholeAndItsBlockServesNoOtherStream) {
  for (int64_t size : {int64_t{1000}, (int64_t{6} << 20) + 123}) {
    SCOPED_TRACE(size);
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
    TVirtualStream s;
    s.WriteBuffer(bytes.data(), size);
    ASSERT_EQ(s.MemKind(), size > 1000 ? Kind::Virtual : Kind::Heap);
    std::string got;
    int pieces = 0;
    s.HandOverContent([&](const void* piece, int64_t n) {
      got.append(static_cast<const char*>(piece), static_cast<size_t>(n));
      ++pieces;
    });
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.GetPosition(), 0);
    EXPECT_EQ(s.Capacity(), 0);
    EXPECT_EQ(s.Block(), nullptr);
    if (size > 1000) {
      EXPECT_GT(pieces, 2);
    }
    // Every page of a stream of the same size is there to be written.
    TVirtualStream next;
    next.SetSize(size);
    EXPECT_EQ(Contents(next), std::string(static_cast<size_t>(size), '\0'));
    s.WriteBuffer("again", 5);
    EXPECT_EQ(Contents(s), "again");
  }
  // A take that fails part-way leaves the stream empty, and the pages given back so far serve
  // no later stream either.
  const int64_t size = int64_t{6} << 20;
  TVirtualStream s;
  s.SetSize(size);
  int pieces = 0;
  EXPECT_THROW(s.HandOverContent([&](const void*, int64_t) {
    if (++pieces == 2) throw EStreamError("taken no further");
  }), EStreamError);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Block(), nullptr);
  TVirtualStream next;
  next.SetSize(size);
  EXPECT_EQ(Contents(next), std::string(static_cast<size_t>(size), '\0'));
}

TEST(TVirtualStreamTest, ReleasedBlocksServeTheNextStream) {
  const int64_t size = 6 * 65536;  // a size no other stream here has
  void* block;
  {
    TVirtualStream first;
    std::vector<char> bytes(static_cast<size_t>(size), '\xFF');
    first.WriteBuffer(bytes.data(), size);
    ASSERT_EQ(first.MemKind(), Kind::Virtual);
    ASSERT_EQ(first.Capacity(), size);
    block = first.Block();
  }
  TVirtualStream second;
  second.SetSize(size);
  EXPECT_EQ(second.Block(), block);
  EXPECT_EQ(Contents(second), std::string(static_cast<size_t>(size), '\0'));  // what the last stream held stays unseen
  EXPECT_GT(second.ReservedSize(), second.Capacity());
  second.SetSize(size + 200000);  // and grows in place as a new block would
  EXPECT_EQ(second.Block(), block);
  EXPECT_EQ(Contents(second), std::string(static_cast<size_t>(size + 200000), '\0'));

  // An exact size reserves no room, so it takes none of them.
  TVirtualStream exact;
  exact.SetSizeExact(65536);
  EXPECT_EQ(exact.ReservedSize(), 65536);
}

}  // namespace

// Reads and writes between a stream's own bytes and themselves, both ways over each other.
TEST(MemoryStreamsTest, CopiesWithinTheirOwnMemoryAreOverlapSafe) {
  const std::vector<char> pattern = Pattern(100);
  const std::string bytes(pattern.begin(), pattern.end());
  // The stream's bytes after copying 50 bytes from offset from to offset to.
  auto expected = [&](int from, int to) {
    std::string s = bytes;
    s.replace(static_cast<size_t>(to), 50, bytes.substr(static_cast<size_t>(from), 50));
    return s;
  };
  for (auto [from, to] : {std::pair{0, 10}, std::pair{10, 0}}) {
    TMemoryStream memory;
    memory.WriteBuffer(bytes.data(), 100);
    memory.SetPosition(to);
    memory.WriteBuffer(static_cast<char*>(memory.Memory()) + from, 50);
    EXPECT_EQ(Contents(memory), expected(from, to)) << "TMemoryStream::Write " << from;

    TVirtualStream virt;
    virt.WriteBuffer(bytes.data(), 100);
    virt.SetPosition(to);
    virt.WriteBuffer(static_cast<char*>(virt.Memory()) + from, 50);
    EXPECT_EQ(Contents(virt), expected(from, to)) << "TVirtualStream::Write " << from;

    std::string block = bytes;
    TPointerStream pointer(block.data(), 100, false);
    pointer.SetPosition(to);
    pointer.WriteBuffer(block.data() + from, 50);
    EXPECT_EQ(block, expected(from, to)) << "TPointerStream::Write " << from;

    std::string readBlock = bytes;
    TPointerStream reader(readBlock.data(), 100, false);
    reader.SetPosition(from);
    reader.ReadBuffer(readBlock.data() + to, 50);
    EXPECT_EQ(readBlock, expected(from, to)) << "TCustomMemoryStream::Read " << from;
  }
}

namespace {

// Shared memory that owns a heap copy of its bytes and frees it with itself.
class THeapMemory : public TSharedMemory {
 public:
  static TSharedMemoryRef Of(const std::vector<char>& bytes) {
    auto copy = std::make_unique<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    const int64_t size = static_cast<int64_t>(bytes.size());
    return TSharedMemoryRef(new THeapMemory(std::move(copy), size));
  }

 private:
  THeapMemory(std::unique_ptr<char[]> bytes, int64_t size) : TSharedMemory(bytes.get(), size), bytes_(std::move(bytes)) {}
  std::unique_ptr<char[]> bytes_;
};

}  // namespace

// Writes of a stream's own bytes that free the block they come from: a growth, or the move of a
// stream over shared memory (which it holds alone) to a block of its own.
TEST(MemoryStreamsTest, WritesOfTheirOwnBytesThatMoveTheBlockCopyThemFirst) {
  using TMake = std::unique_ptr<TMemoryStream> (*)(const std::vector<char>& bytes);
  const TMake virtualStream = [](const std::vector<char>& bytes) -> std::unique_ptr<TMemoryStream> {
    auto s = std::make_unique<TVirtualStream>();
    s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return s;
  };
  const TMake memoryStream = [](const std::vector<char>& bytes) {
    auto s = std::make_unique<TMemoryStream>();
    s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return s;
  };
  const TMake overSharedMemory = [](const std::vector<char>& bytes) -> std::unique_ptr<TMemoryStream> {
    auto s = std::make_unique<TVirtualStream>();
    TSharedMemoryRef memory = THeapMemory::Of(bytes);
    s->ShareMemory(*memory, memory->Memory(), memory->Size());
    return s;  // the only holder of the memory
  };
  struct Case {
    const char* name;
    TMake make;
    int64_t size;  // of the stream, with its whole capacity in use
    int64_t at;    // where it writes all its bytes
  } cases[] = {
      {"4 KiB virtual stream appends itself", virtualStream, 4096, 4096},
      {"1 MiB memory stream appends itself", memoryStream, int64_t{1} << 20, int64_t{1} << 20},
      {"stream over shared memory appends itself", overSharedMemory, 1000, 1000},
      {"stream over shared memory writes itself in place", overSharedMemory, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> pattern = Pattern(static_cast<size_t>(c.size));
    const std::string bytes(pattern.begin(), pattern.end());
    std::unique_ptr<TMemoryStream> s = c.make(pattern);
    ASSERT_EQ(s->Capacity(), c.size);
    s->SetPosition(c.at);
    s->WriteBuffer(s->Memory(), c.size);
    EXPECT_EQ(Contents(*s), c.at == 0 ? bytes : bytes + bytes);
    EXPECT_EQ(s->GetPosition(), c.at + c.size);
  }
}
