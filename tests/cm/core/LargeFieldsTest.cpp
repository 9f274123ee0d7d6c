// Fields of megabytes (a text, a wide text, a record list, lines travelling as one text, a deep
// nest of messages) read back equal through every read path, counted the same, the pieces in
// which a stream brings them notwithstanding; a joined text of line breaks is refused within its
// first pieces, and a short input leaves a record list as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Compression.h"
#include "FailureText.h"
#include "PacketTableTest.h"
#include "PacketTestClasses.h"
#include "ReadShapes.h"
#include "SettingScope.h"

namespace {

using namespace read_shapes;
using TBudgetSetting = TSettingScope<PacketReadBudget, SetPacketReadBudget>;

class LargeFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTestPackets();
    RegisterShapePackets();
  }
};

enum TPath { Memory, New, NotInMemory, Compressed };
const char* const kPathNames[] = {"memory", "new, from memory", "not in memory", "compressed"};

// Reads bytes (plain; the compressed path packs them first) into target through path.
std::string ReadVia(TPath path, const std::string& bytes, std::unique_ptr<TPacket>& target) {
  const std::string input = path == Compressed ? read_shapes::Compressed(bytes, kCompressionQuickLz131) : bytes;
  TPointerStream memory(input.data(), static_cast<int64_t>(input.size()));
  TNotInMemory plain(memory);
  return FailureText([&] {
    switch (path) {
      case Memory: target->LoadFromStream(memory); break;
      case New: target = TPacket::CreateFromStream(memory); break;
      case NotInMemory: target->LoadFromStream(plain); break;
      case Compressed: target->LoadFromStream(memory, nullptr, poDecompress); break;
    }
  });
}

std::string Saved(const TPacket& p) {
  TVirtualStream saved;
  p.SaveToStream(saved);
  return packet_table::Bytes(saved);
}

// Each message reads back equal through every path, and counts the same on the paths that make
// the same blocks.
TEST_F(LargeFields, ReadBackEqualThroughEveryPathAndCountTheSame) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto text = std::make_unique<TBudgetText>();
  text->Text.assign(3 * kMiB + 5, 't');
  text->Text[kMiB] = '\0';
  auto wide = std::make_unique<TBudgetWideText>();
  wide->Text.assign(3 * kMiB / 2 + 7, u'w');
  auto numbers = std::make_unique<TBudgetNumbers>();
  for (int i = 0; i < (1 << 20) + 3; ++i) numbers->Numbers.Add(i * 7);
  // Lines of every break, one CR LF across the first piece's end (the pieces start after the
  // length: 1 MiB, then 1 MiB more, then 2 MiB), a lone CR across the second's.
  std::string joined(3 * kMiB, 'l');
  for (size_t i = 40; i < joined.size(); i += 97) joined[i] = "\n\r"[i % 2];
  joined.replace(kMiB - 1, 2, "\r\n");
  joined[2 * kMiB - 1] = '\r';
  joined.back() = '\r';
  auto lines = std::make_unique<TBudgetLines>();
  lines->Lines.SetText(joined);
  // And a text without a break, which a writer of ours never ends one with: its one line.
  auto line = std::make_unique<TBudgetLines>();
  line->Lines.SetText(std::string(3 * kMiB, 'o'));
  // The texts travel as they are, not as a writer joins the lines again.
  auto travelling = [](const std::string& t) {
    const std::string length = Compact(static_cast<int32_t>(t.size()));
    return Header(TBudgetLines::StaticClass(), static_cast<int64_t>(length.size() + t.size())) + length + t;
  };
  // Every level's body past the size a read buffers whole.
  TBudgetStrings strings;
  for (int i = 0; i < 70000; ++i) strings.Strings.Add(i % 1000 ? "" : "s");
  const std::string nest = Forwarded(TBudgetForward::StaticClass(), 62, Saved(strings));
  struct Case {
    const char* name;
    std::unique_ptr<TPacket> message;
    std::string bytes;
    std::string text;  // of lines
  } cases[] = {
      {"a text", std::move(text), "", ""},
      {"a wide text", std::move(wide), "", ""},
      {"a record list", std::move(numbers), "", ""},
      {"lines", std::move(lines), travelling(joined), joined},
      {"one line", std::move(line), travelling(std::string(3 * kMiB, 'o')), std::string(3 * kMiB, 'o')},
      {"62 forwarding messages", nullptr, nest, ""},
  };
  ASSERT_GT(static_cast<TBudgetLines&>(*cases[3].message).Lines.Count(), 30000);
  for (Case& c : cases) {
    const bool saved = c.bytes.empty();
    if (saved) c.bytes = Saved(*c.message);
    // Where not every byte of a text could be a line: its lines are counted as it arrives.
    TBudgetSetting budget(int64_t{256} << 20);
    int64_t counted = -1;
    for (TPath path : {Memory, New, NotInMemory, Compressed}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kPathNames[path]);
      std::unique_ptr<TPacket> target =
          c.message ? c.message->ClassType()->Create() : TBudgetForward::StaticClass()->Create();
      ASSERT_EQ(ReadVia(path, c.bytes, target), "<no failure>");
      if (c.message) {
        EXPECT_TRUE(target->IsEqual(*c.message));
      }
      if (saved) {
        EXPECT_TRUE(Saved(*target) == c.bytes);
      }
      const int64_t built = PacketReadBuilt() - (path == New ? target->ClassType()->ReadCost : 0);
      // A joined text counts a line a break and one after the last, as the split finds them (an
      // entry at the smallest cost), and its bytes; the stream paths read it into a block first.
      if (!c.text.empty()) {
        const std::string& t = c.text;
        int64_t breaks = 0;
        for (size_t i = 0; i < t.size(); ++i)
          breaks += t[i] == '\n' || (t[i] == '\r' && (i + 1 == t.size() || t[i + 1] != '\n'));
        const auto n = static_cast<int64_t>(t.size());
        const int64_t block = path == Memory || path == New ? 0 : n + 1 + kHeapBlockOverhead;
        EXPECT_EQ(built, (breaks + 1) * kReadItemMinCost + n + block);
        continue;
      }
      if (counted < 0) counted = built;
      EXPECT_EQ(built, counted);
    }
  }
}

// A text of line breaks only is refused as its pieces arrive, not once it is all there; a text
// ending in a CR counts that break too.
TEST_F(LargeFields, AJoinedTextOfBreaksIsRefusedWithinItsFirstPieces) {
  const std::string breaks = OneField(TBudgetLines::StaticClass(), 8 << 20, 1, '\n');
  TBudgetSetting budget(int64_t{64} << 20);
  TPointerStream memory(breaks.data(), static_cast<int64_t>(breaks.size()));
  TNotInMemory plain(memory);
  TBudgetLines target;
  EXPECT_EQ(FailureText([&] { target.LoadFromStream(plain); }),
            "Cannot load packet: the message builds more than 67108864 bytes");
  EXPECT_LE(memory.GetPosition(), 64 + (int64_t{1} << 20));
  EXPECT_EQ(target.Lines.Count(), 0);

  // The budget that one line a byte would pass, so that the breaks are counted as they come.
  std::string text(2 << 20, 'a');
  text.back() = '\r';
  TBudgetLines cr;
  cr.Lines.SetText(text);
  ASSERT_EQ(cr.Lines.Count(), 1);
  const std::string bytes = Saved(cr);
  TPointerStream again(bytes.data(), static_cast<int64_t>(bytes.size()));
  TNotInMemory plainAgain(again);
  TBudgetLines read;
  ASSERT_EQ(FailureText([&] { read.LoadFromStream(plainAgain); }), "<no failure>");
  EXPECT_TRUE(read.IsEqual(cr));
}

// A record list whose input ends before its records do fails as every short read fails, and the
// list keeps what it held.
TEST_F(LargeFields, AShortRecordListLeavesTheListAsItWas) {
  TBudgetNumbers full;
  for (int i = 0; i < 3 << 20; ++i) full.Numbers.Add(i);
  std::string bytes = Saved(full);
  bytes.resize(bytes.size() - (1 << 20));
  for (TPath path : {NotInMemory, Compressed}) {
    SCOPED_TRACE(kPathNames[path]);
    std::unique_ptr<TPacket> target = std::make_unique<TBudgetNumbers>();
    auto& numbers = static_cast<TBudgetNumbers&>(*target).Numbers;
    numbers.Add(41);
    numbers.Add(42);
    EXPECT_EQ(ReadVia(path, bytes, target), "Stream read error");
    ASSERT_EQ(numbers.Count(), 2);
    EXPECT_EQ(numbers[1], 42);
  }
}

// A buffer that a read makes below 1 MiB lies on the heap (a message may hold thousands), and
// grows into virtual memory as any stream does once written past it.
TEST_F(LargeFields, ABufferAReadMakesBelowAMebibyteGrowsAsAnyStream) {
  TBudgetBytes sent;
  const std::string content(100000, 'c');
  sent.Content.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  const std::string bytes = Saved(sent);
  for (TPath path : {Memory, NotInMemory, Compressed}) {
    SCOPED_TRACE(kPathNames[path]);
    std::unique_ptr<TPacket> target = std::make_unique<TBudgetBytes>();
    ASSERT_EQ(ReadVia(path, bytes, target), "<no failure>");
    TVirtualStream& read = static_cast<TBudgetBytes&>(*target).Content;
    EXPECT_EQ(read.MemKind(), TVirtualStream::TMemKind::Heap);
    EXPECT_EQ(read.Flags(), 0);
    read.Seek(0, TSeekOrigin::soEnd);
    const std::string more(1 << 20, 'm');
    read.WriteBuffer(more.data(), static_cast<int64_t>(more.size()));
    EXPECT_EQ(read.MemKind(), TVirtualStream::TMemKind::Virtual);
    EXPECT_TRUE(packet_table::Bytes(read) == content + more);
  }
}

}  // namespace
