// The message framework's direct paths against its stream paths: writing straight into a memory
// stream's block, parsing nested messages in place and filling a list's old items again must give
// what the plain stream reads and writes give.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PacketTestClasses.h"

namespace {

// A message with a fixed four-byte Tag followed by a list of nested messages; Holder below writes
// its bytes by hand as Tag, item count, then each item message back to back.
class TListHolderPacket : public TPacketT<TListHolderPacket> {
  CM_PACKET(TListHolderPacket, TPacket, "{3E8A1F52-7B64-4C0D-9E21-5A6B7C8D9E0F}")
 public:
  int32_t Tag = 0;
  TInnerPacketList Items;
  static constexpr auto Fields() {
    return FieldTable(Field(&TListHolderPacket::Tag, "Tag", wFixed), Field(&TListHolderPacket::Items, "Items", wMessageList));
  }
};

// Neither a memory stream nor one whose writes the writer may bypass.
class TFileLikeStream : public TStream {
 public:
  // The whole stream content; pos may stand past its end after a Seek.
  std::string bytes;
  int64_t pos = 0;
  int32_t Read(void* buffer, int32_t count) override {
    // Clamps count to what lies between pos and the end, and to zero when pos is past it: with 10
    // bytes, pos 8 and count 4, n is 2.
    int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - pos));
    if (n > 0) std::memcpy(buffer, bytes.data() + pos, static_cast<size_t>(n));
    pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // resize fills any gap between the old end and pos with zero bytes, so a write after seeking
    // past the end leaves zeros in between.
    if (pos + count > static_cast<int64_t>(bytes.size())) bytes.resize(static_cast<size_t>(pos + count));
    std::memcpy(bytes.data() + pos, buffer, static_cast<size_t>(count));
    pos += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos = origin == TSeekOrigin::soBeginning ? offset
          : origin == TSeekOrigin::soCurrent ? pos + offset
                                              : static_cast<int64_t>(bytes.size()) + offset;
    return pos;
  }
};

// A virtual stream with writes of its own: saved to through its Write, as any stream.
class TCountingVirtualStream : public TVirtualStream {
 public:
  // Number of Write calls made on this stream.
  int writes = 0;
  int32_t Write(const void* buffer, int32_t count) override {
    ++writes;
    // Delegates, so the contents match a plain virtual stream; only the count shows whether the
    // save went through this override.
    return TVirtualStream::Write(buffer, count);
  }
};

// Copies GetSize bytes from the start of the block, whatever the current position.
std::string Contents(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Sets fields of many kinds, list items and a carried packet, so that one save runs through many
// different field writers.
void FillSome(TAllKindsPacket& p) {
  p.IntegerValue = -5;
  p.Handle.Value = 9;
  p.Color = TColor::Green;
  p.Name = std::string(200, 'n');  // a four-byte length
  p.WideName = u"wide";
  p.Strings.Add("one");
  p.Lines.Add("line");
  std::vector<char> blob(70000, 'b');
  p.Buffer.WriteBuffer(blob.data(), static_cast<int64_t>(blob.size()));
  p.Numbers.Add(3);
  p.Keys.Add(int64_t(1) << 40, 2);
  p.CompactValue = 1000;
  p.Inner.Text = "inner";
  p.EnsureExtra().Value = 8;
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Value = i;
    p.Items.Add(std::move(item));
  }
  auto carried = std::make_unique<TThreeStringsPacket>();
  carried->C = "carried";
  p.Carried.SetPacket(std::move(carried));
}

class PacketFastPaths : public ::testing::Test {
 protected:
  // gtest runs this once before the suite's first test, so every test can load TListHolderPacket
  // and the shared test packets.
  static void SetUpTestSuite() {
    RegisterTestPackets();
    RegisterPacketClass(TListHolderPacket::StaticClass());
  }
};

// The same save goes into four streams; the file-like one is the reference, since the writer
// cannot write into its memory directly.
TEST_F(PacketFastPaths, DirectWritesEqualStreamWrites) {
  TAllKindsPacket p;
  FillSome(p);
  struct Case {
    const char* name;
    std::string before;  // what the stream holds first
    int64_t at;          // where the message goes
    // Whether both saves share one streaming context.
    bool context;
  } cases[] = {{"empty stream", "", 0, false},
               {"after other bytes", "0123456789", 10, false},
               {"over other bytes", std::string(100000, 'x'), 4, false},
               {"within a context", "01", 2, true}};
  // "over other bytes" writes from offset 4 inside 100000 bytes, so the untouched tail must
  // survive on every stream.
  for (const Case& c : cases) {
    // Writes the existing bytes, moves to the message's place, then saves two messages one after
    // the other.
    auto save = [&](TStream& s) {
      if (!c.before.empty()) s.WriteBuffer(c.before.data(), static_cast<int64_t>(c.before.size()));
      s.SetPosition(c.at);
      // A fresh context per stream, so each stream's save starts from the same context state.
      TStreamingContext context;
      p.SaveToStream(s, c.context ? &context : nullptr);
      p.Inner.SaveToStream(s, c.context ? &context : nullptr);  // a second message: a class reference within a context
    };
    TFileLikeStream file;
    save(file);
    TVirtualStream direct;
    save(direct);
    TMemoryStream plainMemory;
    save(plainMemory);
    TCountingVirtualStream counted;
    save(counted);

    EXPECT_EQ(Contents(direct), file.bytes) << c.name;
    EXPECT_EQ(Contents(plainMemory), file.bytes) << c.name;
    EXPECT_EQ(Contents(counted), file.bytes) << c.name;
    // Many calls show the override's Write was used rather than bypassed.
    EXPECT_GT(counted.writes, 10) << c.name;  // its own Write saw the fields
    // Each stream must end just after the second message, where the file stream's pos ends.
    for (TStream* s : std::initializer_list<TStream*>{&direct, &plainMemory, &counted})
      EXPECT_EQ(s->GetPosition(), file.pos) << c.name;
    // The block grew as the stream's own writes grow it.
    EXPECT_EQ(direct.Capacity(), counted.Capacity()) << c.name;
  }
}

// The sharer sees the original's 12 bytes; saving from offset 7 must give it its own copy,
// overwrite "bytes" and grow, while the original keeps its content.
TEST_F(PacketFastPaths, DirectWriteLeavesASharedBlockAlone) {
  TInnerPacket p;
  p.Text = "message";
  TVirtualStream original;
  original.WriteBuffer("shared bytes", 12);
  TVirtualStream sharer;
  sharer.ShareBuffer(original);
  sharer.SetPosition(7);
  p.SaveToStream(sharer);
  EXPECT_EQ(Contents(original), "shared bytes");
  EXPECT_FALSE(sharer.IsShared());
  TFileLikeStream file;
  file.bytes = "shared bytes";
  // The file stream starts with the same bytes and position, giving the expected result.
  file.pos = 7;
  p.SaveToStream(file);
  EXPECT_EQ(Contents(sharer), file.bytes);
}

// A buffered save to a non-memory stream must give the direct save's bytes; a compressed save is
// only checked by loading it back.
TEST_F(PacketFastPaths, BufferedAndStagedSavesEqualDirectOnes) {
  TAllKindsPacket p;
  FillSome(p);
  TVirtualStream direct;
  p.SaveToStream(direct);
  TFileLikeStream buffered;
  p.SaveToStream(buffered, nullptr, poBuffered);
  EXPECT_EQ(buffered.bytes, Contents(direct));
  TMemoryStream packed;
  p.SaveToStream(packed, nullptr, poCompress);
  // The save leaves the position at the end; rewind before loading.
  packed.SetPosition(0);
  TAllKindsPacket back;
  back.LoadFromStream(packed, nullptr, poDecompress);
  EXPECT_TRUE(back.IsEqual(p));
}

// A stand-alone message of class cls from its body.
std::string Message(TPacketClass cls, uint32_t fieldCount, const std::string& body) {
  // The header holds the format version, a length that counts 32 header bytes plus the body (a
  // 4-byte body gives 36), the field count, a zero and the class GUID.
  TPacketHeader header{PacketFormatVersion, static_cast<uint32_t>(32 + body.size()), fieldCount, 0, cls->GUID};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// The value's four bytes in host byte order.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An item written by a writer of fieldCount fields (1: no Text).
std::string InnerItem(int32_t value, const std::string& text, uint32_t fieldCount = 2) {
  std::string body = Int32(value);
  // Text is one byte holding twice its length, then its characters: "bbbb" gives the byte 8 and
  // four characters. With fieldCount 1 the field is left out, as an older writer would.
  if (fieldCount > 1) body += static_cast<char>(text.size() * 2) + text;
  return Message(TInnerPacket::StaticClass(), fieldCount, body);
}

std::string Holder(const std::vector<std::string>& items) {
  // Tag 77, then the item count, then the items; two fields are declared.
  std::string body = Int32(77) + Int32(static_cast<int32_t>(items.size()));
  for (const std::string& item : items) body += item;
  return Message(TListHolderPacket::StaticClass(), 2, body);
}

// Loading into a list that already holds items, from memory or from a file-like stream, must give
// what loading into an empty holder gives.
TEST_F(PacketFastPaths, ReloadedListsEqualFreshlyLoadedOnes) {
  const std::string three = std::string("THREE");
  TThreeStringsPacket otherItem;
  otherItem.A = three;
  TVirtualStream other;
  otherItem.SaveToStream(other);
  // A whole TThreeStringsPacket message, used as a list item of a class other than TInnerPacket.
  const std::string otherBytes = Contents(other);

  struct Case {
    const char* name;
    int oldItems;        // TInnerPacket items the target holds first, Text "old"
    bool oldOfOtherClass;
    std::vector<std::string> items;
  } cases[] = {
      {"as many", 2, false, {InnerItem(1, "a"), InnerItem(2, "b")}},
      {"fewer in the stream", 3, false, {InnerItem(1, "a")}},
      {"more in the stream", 1, false, {InnerItem(1, "a"), InnerItem(2, "b"), InnerItem(3, "c")}},
      {"none in the stream", 2, false, {}},
      {"old items of another class", 2, true, {InnerItem(1, "a"), InnerItem(2, "b")}},
      {"an older writer's items", 2, false, {InnerItem(1, "", 1), InnerItem(2, "", 1)}},
      {"items of another class", 2, false, {otherBytes, InnerItem(2, "b")}},
  };
  for (const Case& c : cases) {
    const std::string bytes = Holder(c.items);
    // Builds a target with oldItems items, each a TInnerPacket with Text "old" or, when
    // oldOfOtherClass is set, a TThreeStringsPacket.
    auto prepared = [&] {
      auto target = std::make_unique<TListHolderPacket>();
      for (int i = 0; i < c.oldItems; ++i) {
        if (c.oldOfOtherClass) {
          target->Items.AddPacket(std::make_unique<TThreeStringsPacket>());
          continue;
        }
        auto item = std::make_unique<TInnerPacket>();
        item->Text = "old";
        target->Items.Add(std::move(item));
      }
      return target;
    };
    // One memory stream is read twice, rewound between the fresh and the reloading read.
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    auto fresh = std::make_unique<TListHolderPacket>();
    fresh->LoadFromStream(memory);
    memory.SetPosition(0);
    auto reloaded = prepared();
    // Kept to check whether the first old item object is filled again rather than replaced.
    TPacket* firstOld = c.oldItems > 0 ? reloaded->Items.GetPacket(0) : nullptr;
    reloaded->LoadFromStream(memory);
    TFileLikeStream file;
    file.bytes = bytes;
    auto fromFile = prepared();
    fromFile->LoadFromStream(file);

    EXPECT_TRUE(reloaded->IsEqual(*fresh)) << c.name;
    EXPECT_TRUE(fromFile->IsEqual(*fresh)) << c.name;
    ASSERT_EQ(reloaded->Items.GetCount(), static_cast<int>(c.items.size())) << c.name;
    for (int i = 0; i < reloaded->Items.GetCount(); ++i)
      EXPECT_EQ(reloaded->Items.GetPacket(i)->ClassType(), fresh->Items.GetPacket(i)->ClassType()) << c.name;
    if (std::string(c.name) == "as many") EXPECT_EQ(reloaded->Items.GetPacket(0), firstOld);  // filled again
    // The older writer sends no Text, so the reused item's "old" must not survive.
    if (std::string(c.name) == "an older writer's items") EXPECT_EQ(reloaded->Items.GetItem(0)->Text, "");
  }
}

TEST_F(PacketFastPaths, AFailedListReadKeepsWhatAFreshReadKeeps) {
  const std::string whole = Holder({InnerItem(1, "a"), InnerItem(2, "bbbb"), InnerItem(3, "c")});
  // The third item's body is value (4), length byte (1) and "c" (1); removing 5 bytes leaves one
  // byte of its value.
  const std::string cut = whole.substr(0, whole.size() - 5);  // inside the third item's value
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"cut short", cut}};
  for (const Case& c : cases) {
    TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    TListHolderPacket fresh;
    EXPECT_THROW(fresh.LoadFromStream(memory), EReadError) << c.name;
    memory.SetPosition(0);
    TListHolderPacket reloaded;
    // Three old items; after the failure only what a fresh read keeps may remain, so the third
    // must go.
    for (int i = 0; i < 3; ++i) reloaded.Items.Add(std::make_unique<TInnerPacket>());
    EXPECT_THROW(reloaded.LoadFromStream(memory), EReadError) << c.name;
    EXPECT_EQ(fresh.Items.GetCount(), 2) << c.name;
    EXPECT_TRUE(reloaded.Items.IsEqual(fresh.Items)) << c.name;
  }
}

TEST_F(PacketFastPaths, NestedMessagesReachingPastTheMemoryFail) {
  // The second item's header claims more bytes than there are: the read fails once the item is in
  // the list, as the stream reader fails at its next read.
  std::string longItem = InnerItem(2, "b");
  // Written over bytes 4 to 7 of the item, the header's length field, so the item claims far more
  // bytes than the stream holds.
  const uint32_t claimed = 1000;
  std::memcpy(longItem.data() + 4, &claimed, 4);
  const std::string bytes = Holder({InnerItem(1, "a"), longItem});
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TListHolderPacket p;
  EXPECT_THROW(p.LoadFromStream(memory), EReadError);
  // The first item and the long item, whose Text "b" was read before the failure, are both in the
  // list.
  ASSERT_EQ(p.Items.GetCount(), 2);
  EXPECT_EQ(p.Items.GetItem(1)->Text, "b");
}

TEST_F(PacketFastPaths, ReleasedVirtualBlocksServeTheNextStream) {
  // Six 65536-byte units; a size of its own, so the block freed below can only be taken by the
  // next stream of that size.
  const int64_t size = 6 * 65536;  // a size no other stream here has
  void* block;
  {
    TVirtualStream first;
    std::vector<char> bytes(static_cast<size_t>(size), '\xFF');
    first.WriteBuffer(bytes.data(), size);
    ASSERT_EQ(first.MemKind(), TVirtualStream::TMemKind::Virtual);
    ASSERT_EQ(first.Capacity(), size);
    // The block address is kept after first is destroyed, to compare with the next stream's block.
    block = first.Block();
  }
  TVirtualStream second;
  second.SetSize(size);
  // The next stream of the same size gets the freed block back, and its contents read as zeros
  // rather than the old 0xFF bytes.
  EXPECT_EQ(second.Block(), block);
  EXPECT_EQ(Contents(second), std::string(static_cast<size_t>(size), '\0'));  // what the last stream held stays unseen
  // The stream reserves more than it uses, which lets the next SetSize grow in place at the same
  // address.
  EXPECT_GT(second.ReservedSize(), second.Capacity());
  second.SetSize(size + 200000);  // and grows in place as a new block would
  EXPECT_EQ(second.Block(), block);
  EXPECT_EQ(Contents(second), std::string(static_cast<size_t>(size + 200000), '\0'));

  // An exact size reserves no room, so it takes none of them.
  TVirtualStream exact;
  // An exact size reserves exactly what it asks for, so its reserved size equals its size.
  exact.SetSizeExact(65536);
  EXPECT_EQ(exact.ReservedSize(), 65536);
}

}  // namespace
