// What one read builds is bounded: small inputs that would build gigabytes (a claimed count, many
// empty strings, a context list of a class without stored fields, empty byte buffers), plain and
// compressed, fail with the budget's error in every read path, holding no more than the budget.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Compression.h"
#include "FailureText.h"
#include "PacketTableTest.h"
#include "PacketTestClasses.h"
#include "PeakMemory.h"
#include "ReadShapes.h"
#include "SettingScope.h"
#include "TestMemory.h"

namespace {

using read_shapes::Compressed;
using read_shapes::TBudgetBytes;
using read_shapes::TBudgetList;
using read_shapes::TBudgetStrings;

using TBudgetSetting = TSettingScope<PacketReadBudget, SetPacketReadBudget>;

class ReadBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTestPackets();
    read_shapes::RegisterShapePackets();
  }
};

enum TFrom { Memory, New, SharedMemory, NotInMemory };
const char* const kFromNames[] = {"memory", "new, from memory", "shared memory", "not in memory"};

// Reads bytes into a new message of target's class through from; the failure's text.
std::string ReadVia(TFrom from, const std::string& bytes, bool context, TPacketOptions options,
                    std::unique_ptr<TPacket>& target) {
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TNotInMemory plain(memory);
  // The memory may outlive the call in the message's buffers.
  TSharedMemoryRef shared(new TTestMemory(bytes));
  TStreamingContext readContext;
  TStreamingContext* ctx = context ? &readContext : nullptr;
  return FailureText([&] {
    switch (from) {
      case Memory: target->LoadFromStream(memory, ctx, options); break;
      case New: target = TPacket::CreateFromStream(memory, ctx, options); break;
      case SharedMemory: target->LoadFromSharedMemory(*shared, options); break;
      case NotInMemory: target->LoadFromStream(plain, ctx, options); break;
    }
  });
}

constexpr int64_t kSmallBudget = int64_t{4} << 20;

TEST_F(ReadBudget, SmallInputsThatWouldBuildGigabytesFailWithinTheBudget) {
  EXPECT_EQ(kDefaultPacketReadBudget, 1073741824);
  EXPECT_EQ(PacketReadBudget(), kDefaultPacketReadBudget);
  const TPacketClass strings = TBudgetStrings::StaticClass(), bytes = TBudgetBytes::StaticClass(),
                     list = TBudgetList::StaticClass(), many = TAllKindsPacket::StaticClass();
  const int32_t n = 1000000;
  const std::string emptyStrings = read_shapes::EmptyStrings(strings, n);
  const std::string fieldless = read_shapes::ContextList(list, many, n, "");
  const std::string emptyBuffers = read_shapes::ContextList(list, bytes, n, std::string(1, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    TPacketClass read;
    bool context;
    TPacketOptions options;
  } cases[] = {
      {"a claimed count", read_shapes::ClaimedCount(strings, 134217727), strings, false, poDecompress},
      {"empty strings", emptyStrings, strings, false, 0},
      {"empty strings, QuickLZ 1.20", Compressed(emptyStrings, kCompressionQuickLz120), strings, false, poDecompress},
      {"empty strings, QuickLZ 1.31", Compressed(emptyStrings, kCompressionQuickLz131), strings, false, poDecompress},
      {"a context list of a class without stored fields", fieldless, list, true, 0},
      {"the same, QuickLZ 1.31", Compressed(fieldless, kCompressionQuickLz131), list, true, poDecompress},
      {"empty byte buffers", emptyBuffers, list, true, 0},
      // Each takes a block of the buffer's smallest step.
      {"one-byte buffers", read_shapes::ContextList(list, bytes, n / 2, read_shapes::Compact(1) + "b"), list, true, 0},
      {"empty byte buffers, QuickLZ 1.20", Compressed(emptyBuffers, kCompressionQuickLz120), list, true, poDecompress},
  };
  for (const Case& c : cases) {
    ASSERT_LT(static_cast<int64_t>(c.bytes.size()), kSmallBudget / 2) << c.name;
    if (c.options & poDecompress) {
      ASSERT_LT(c.bytes.size(), size_t{8} << 10) << c.name;
    }
    for (TFrom from : {Memory, New, SharedMemory, NotInMemory}) {
      if (c.context && from == SharedMemory) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + kFromNames[from]);
      TBudgetSetting budget(kSmallBudget);
      std::unique_ptr<TPacket> target = c.read->Create();
      const int32_t before = many->InstanceCount() + bytes->InstanceCount();
      TPeakMemory meter;
      const std::string failure = ReadVia(from, c.bytes, c.context, c.options, target);
      EXPECT_EQ(failure, "Cannot load packet: the message builds more than 4194304 bytes");
      // Every item the failed read made and left in the message was counted first: the one that
      // would pass the budget is not made.
      const int64_t made = (many->InstanceCount() + bytes->InstanceCount() - before) * bytes->ReadCost +
                           (c.read == strings ? static_cast<TBudgetStrings&>(*target).Strings.Count() : 0) *
                               kReadItemMinCost;
      EXPECT_LE(made, PacketReadBuilt());
      if (meter.Available()) {
        EXPECT_LE(meter.Rise(), 3 * kSmallBudget + 2 * int64_t{kCompressionPartSize} + (int64_t{8} << 20));
      }
    }
  }
}

// A message far larger than the shapes above reads back equal within a budget of exactly what it
// counts, in every path; a byte less fails.
TEST_F(ReadBudget, ALargeRealMessageReadsWithinTheBudgetItCounts) {
  TAllKindsPacket p;
  for (int i = 0; i < 20000; ++i) p.Strings.Add(i % 3 ? "line " + IntToStr(i) : std::string());
  p.Lines.SetText(std::string(3000, '\n') + "last");
  p.Name.assign(100000, 'n');
  p.WideName.assign(1000, u'w');
  std::string content(300000, 'c');
  p.Buffer.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  for (int i = 0; i < 30000; ++i) p.Numbers.Add(i);
  for (int i = 0; i < 2000; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Value = i;
    item->Text = i % 2 ? "item text long enough for the heap" : "";
    p.Items.Add(std::move(item));
  }
  p.EnsureExtra().Text = "extra";
  for (bool context : {false, true}) {
    for (TPacketOptions options : {TPacketOptions{0}, poDecompress}) {
      TStreamingContext writer;
      TVirtualStream saved;
      p.SaveToStream(saved, context ? &writer : nullptr, options ? poCompress : 0);
      const std::string bytes = packet_table::Bytes(saved);
      for (TFrom from : {Memory, New, SharedMemory, NotInMemory}) {
        if (context && from == SharedMemory) continue;
        SCOPED_TRACE(std::string(context ? "context, " : "") + (options ? "compressed, " : "") + kFromNames[from]);
        std::unique_ptr<TPacket> target = std::make_unique<TAllKindsPacket>();
        ASSERT_EQ(ReadVia(from, bytes, context, options, target), "<no failure>");
        EXPECT_TRUE(target->IsEqual(p));
        const int64_t built = PacketReadBuilt();
        EXPECT_GT(built, 1000000);
        EXPECT_LT(built, kDefaultPacketReadBudget);
        {
          TBudgetSetting exact(built);
          target = std::make_unique<TAllKindsPacket>();
          EXPECT_EQ(ReadVia(from, bytes, context, options, target), "<no failure>");
          EXPECT_TRUE(target->IsEqual(p));
        }
        TBudgetSetting less(built - 1);
        target = std::make_unique<TAllKindsPacket>();
        EXPECT_EQ(ReadVia(from, bytes, context, options, target),
                  Format("Cannot load packet: the message builds more than %d bytes", {built - 1}));
      }
    }
  }
}

// Each read counts against a whole budget of its own, a list read outside a message counts its
// items together, and what is read outside any read (a record list) meets no bound, however
// little the last read left.
TEST_F(ReadBudget, EachReadCountsOnItsOwnAndNothingOutsideOneCounts) {
  TAllKindsPacket p;
  for (int i = 0; i < 200; ++i) p.Strings.Add("line " + IntToStr(i));
  for (int i = 0; i < 50; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Text = "item text long enough for the heap";
    p.Items.Add(std::move(item));
  }
  TVirtualStream message, list, records;
  p.SaveToStream(message);
  p.Items.SaveToStream(list, nullptr);
  p.Strings.Clear();
  for (int i = 0; i < 100000; ++i) p.Numbers.Add(i);
  p.Numbers.SaveToStream(records);
  auto read = [](TStream& s) { s.SetPosition(0); return TPacket::CreateFromStream(s); };
  read(message);
  const int64_t built = PacketReadBuilt();
  TInnerPacketList items;
  list.SetPosition(0);
  items.LoadFromStream(list, nullptr);
  const int64_t listBuilt = PacketReadBuilt();
  EXPECT_GT(listBuilt, 50 * TInnerPacket::StaticClass()->ReadCost);
  {
    TBudgetSetting exact(built);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(FailureText([&] { read(message); }), "<no failure>");
      EXPECT_EQ(PacketReadBuilt(), built);
      TIntegerList numbers;
      records.SetPosition(0);
      EXPECT_EQ(FailureText([&] { numbers.LoadFromStream(records); }), "<no failure>");
      EXPECT_EQ(numbers.Count(), 100000);
    }
  }
  {
    // Into a new list: one that holds the items already has the block they need.
    TBudgetSetting less(listBuilt - 1);
    list.SetPosition(0);
    TInnerPacketList fresh;
    EXPECT_EQ(FailureText([&] { fresh.LoadFromStream(list, nullptr); }),
              Format("Cannot load packet: the message builds more than %d bytes", {listBuilt - 1}));
    // A refused read leaves the next one its whole budget.
    TBudgetSetting exact(listBuilt);
    list.SetPosition(0);
    TInnerPacketList again;
    EXPECT_EQ(FailureText([&] { again.LoadFromStream(list, nullptr); }), "<no failure>");
    EXPECT_EQ(again.GetCount(), 50);
  }
  // Past what any read could count, the setting is no bound at all.
  TBudgetSetting most(INT64_MAX);
  EXPECT_EQ(PacketReadBudget(), kMaxReadBudget);
  EXPECT_EQ(FailureText([&] { read(message); }), "<no failure>");
  EXPECT_EQ(PacketReadBuilt(), built);
}

// The same message counts the same whatever path it arrives by, into a new message or into one
// whose strings, list entries and buffers were larger (those blocks hold it: nothing is counted for
// them). Left out, as the stream path builds more: a list of messages (its block doubles as the
// items arrive) and a list travelling as one string (the text is read whole first).
TEST_F(ReadBudget, AMessageCountsTheSameOnEveryPathNewOrIntoLargerBlocks) {
  auto fill = [](TAllKindsPacket& p, size_t scale) {
    p.Name.assign(scale * 1000000, 'n');
    p.WideName.assign(scale * 500000, u'w');
    p.Strings.Clear();
    for (int i = 0; i < 40; ++i) p.Strings.Add(std::string(scale * 50000 + static_cast<size_t>(i), 's'));
    p.Strings.Add(std::string());
    const std::string content(scale * 700000, 'c');
    p.Buffer.SetSize(0);
    p.Buffer.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    p.Numbers.Clear();
    for (int i = 0; i < 1000 * static_cast<int>(scale); ++i) p.Numbers.Add(i);
    p.EnsureExtra().Text = std::string(scale * 100, 'x');
  };
  TAllKindsPacket large, small;
  fill(large, 3);
  fill(small, 2);
  for (bool context : {false, true}) {
    auto save = [context](const TPacket& p) {
      TStreamingContext writer;
      TVirtualStream saved;
      p.SaveToStream(saved, context ? &writer : nullptr);
      return packet_table::Bytes(saved);
    };
    const std::string bytesLarge = save(large), bytesEmpty = save(TAllKindsPacket()), bytesSmall = save(small);
    int64_t fresh = -1, reused[2] = {-1, -1};
    for (TFrom from : {Memory, New, SharedMemory, NotInMemory}) {
      if (context && from == SharedMemory) continue;
      SCOPED_TRACE(std::string(context ? "context, " : "") + kFromNames[from]);
      std::unique_ptr<TPacket> target = std::make_unique<TAllKindsPacket>();
      ASSERT_EQ(ReadVia(from, bytesSmall, context, 0, target), "<no failure>");
      EXPECT_TRUE(target->IsEqual(small));
      // A new message counts itself too; shared memory builds no buffer and counts it as an item.
      const int64_t built = PacketReadBuilt() - (from == New ? TAllKindsPacket::StaticClass()->ReadCost : 0);
      if (fresh < 0) fresh = built;
      if (from == SharedMemory) EXPECT_LT(built, fresh);
      else EXPECT_EQ(built, fresh);
      if (from == New) continue;  // always a new message
      // Shorter strings into the larger ones' blocks (read straight over them, or emptied
      // between), within a budget of what a new one counts.
      for (int emptied = 0; emptied < 2; ++emptied) {
        SCOPED_TRACE(emptied ? "emptied between" : "straight over");
        target = std::make_unique<TAllKindsPacket>();
        ASSERT_EQ(ReadVia(from, bytesLarge, context, 0, target), "<no failure>") << "the larger one";
        if (emptied) ASSERT_EQ(ReadVia(from, bytesEmpty, context, 0, target), "<no failure>") << "an empty one";
        TBudgetSetting budget(fresh);
        ASSERT_EQ(ReadVia(from, bytesSmall, context, 0, target), "<no failure>");
        EXPECT_TRUE(target->IsEqual(small));
        if (reused[emptied] < 0) reused[emptied] = PacketReadBuilt();
        if (from == SharedMemory) EXPECT_LE(PacketReadBuilt(), reused[emptied] + kReadItemMinCost);
        else EXPECT_EQ(PacketReadBuilt(), reused[emptied]);
      }
    }
    // The name and the wide name (4 MB) are not counted again.
    EXPECT_LT(reused[1], fresh - 3000000);
    EXPECT_LT(reused[0], fresh / 4);
  }
}

// A text travelling as one string is counted by its lines as the split finds them: CR LF is one
// break, as LF and a lone CR are.
TEST_F(ReadBudget, AJoinedTextCountsItsLinesAsTheSplitFindsThem) {
  const int lines = 150000;
  for (const char* brk : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(brk)));
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string("a") + brk;
    TAllKindsPacket p;
    p.Lines.SetText(text);
    ASSERT_EQ(p.Lines.Count(), lines);
    TVirtualStream saved;
    p.SaveToStream(saved);
    const std::string bytes = packet_table::Bytes(saved);
    // A budget where not every byte could be a line: the lines are counted before the split.
    TBudgetSetting budget(int64_t{64} << 20);
    for (TFrom from : {Memory, NotInMemory}) {
      SCOPED_TRACE(kFromNames[from]);
      std::unique_ptr<TPacket> target = std::make_unique<TAllKindsPacket>();
      ASSERT_EQ(ReadVia(from, bytes, false, 0, target), "<no failure>");
      EXPECT_EQ(static_cast<TAllKindsPacket&>(*target).Lines.Count(), lines);
      EXPECT_LT(PacketReadBuilt(), (lines + 1000) * int64_t{kReadItemMinCost} + 4 * static_cast<int64_t>(text.size()));
    }
  }
}

// A message of the size a setup package has (one byte buffer past 100 MiB, compressed) reads back
// whole at the default budget.
TEST_F(ReadBudget, AMessageOfASetupPackagesSizeReadsAtTheDefault) {
  TBudgetBytes p;
  std::string content(size_t{101} << 20, '\0');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  p.Content.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  TVirtualStream saved;
  p.SaveToStream(saved, nullptr, poCompress);
  saved.SetPosition(0);
  std::unique_ptr<TPacket> read = TPacket::CreateFromStream(saved, nullptr, poDecompress);
  EXPECT_TRUE(read->IsEqual(p));
  EXPECT_GT(PacketReadBuilt(), static_cast<int64_t>(content.size()));
}

// The read group's shapes (the benchmarks' small inputs that would build gigabytes, each up to
// 256 MiB of content) end as each is to end, or with the library's error where the address space
// runs out: in the optimised builds, the 32-bit one among them; with sanitizers they would take
// minutes.
TEST_F(ReadBudget, TheReadGroupsShapesEndAsEachIsToEnd) {
#ifndef NDEBUG
  GTEST_SKIP() << "runs in the optimised builds";
#endif
  // The system's LZO is linked in the native builds only; the Windows tests load "MiniLZO.dll".
  const bool lzo = FailureText([] { CompressionLibraries().Lzo(); }) == "<no failure>";
  for (const read_shapes::TShape& shape : read_shapes::Shapes()) {
    SCOPED_TRACE(shape.name);
    if (!lzo && std::string(shape.name).find("LZO") != std::string::npos) continue;
    const std::string& input = shape.Bytes();
    TPointerStream memory(input.data(), static_cast<int64_t>(input.size()));
    TStreamingContext context;
    const std::string failure = FailureText([&] {
      std::unique_ptr<TPacket> read = TPacket::CreateFromStream(memory, shape.context ? &context : nullptr, shape.options);
    });
    if (read_shapes::EndOf(failure == "<no failure>" ? "" : failure) != shape.ends) {
      EXPECT_TRUE(failure == "Out of memory" || StartsWith(failure, "Failed to allocate ") ||
                  StartsWith(failure, "Failed to reallocate virtual stream"))
          << failure;
    }
    shape.made.reset();
  }
}

// Not a test: writes the shapes of the fuzz targets' seeds into $CM_SEED_DIR.
TEST_F(ReadBudget, DISABLED_WriteFuzzSeeds) {
  const char* dir = std::getenv("CM_SEED_DIR");
  ASSERT_NE(dir, nullptr);
  for (const auto& [name, seed] : read_shapes::FuzzSeeds()) {
    std::FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(seed.data(), 1, seed.size(), f);
    std::fclose(f);
  }
}

}  // namespace
