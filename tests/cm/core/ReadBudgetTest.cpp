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
  static bool freed = false;
  TSharedMemoryRef shared(new TTestMemory(bytes, freed));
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
      TPeakMemory meter;
      const std::string failure = ReadVia(from, c.bytes, c.context, c.options, target);
      EXPECT_EQ(failure, "Cannot load packet: the message builds more than 4194304 bytes");
      // What was counted stays within the budget: the item that would pass it is not made.
      EXPECT_LE(PacketReadBuilt(), kSmallBudget);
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
    TBudgetSetting less(listBuilt - 1);
    list.SetPosition(0);
    EXPECT_EQ(FailureText([&] { items.LoadFromStream(list, nullptr); }),
              Format("Cannot load packet: the message builds more than %d bytes", {listBuilt - 1}));
    // A refused read leaves the next one its whole budget.
    TBudgetSetting exact(listBuilt);
    list.SetPosition(0);
    EXPECT_EQ(FailureText([&] { items.LoadFromStream(list, nullptr); }), "<no failure>");
    EXPECT_EQ(items.GetCount(), 50);
  }
  // Past what any read could count, the setting is no bound at all.
  TBudgetSetting most(INT64_MAX);
  EXPECT_EQ(PacketReadBudget(), kMaxReadBudget);
  EXPECT_EQ(FailureText([&] { read(message); }), "<no failure>");
  EXPECT_EQ(PacketReadBuilt(), built);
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
