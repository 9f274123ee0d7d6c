// The message framework on test classes of every field kind.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "Compression.h"
#include "FailureText.h"
#include "PacketTableTest.h"
#include "PacketTestClasses.h"
#include "PeakMemory.h"
#include "SettingScope.h"
#include "TestMemory.h"

namespace {

// A stream that is not a memory stream: what a file is to the read paths.
class TPlainStream : public TStream {
 public:
  // The stream's whole content. Write grows it to fit, and a write that starts past the end leaves
  // zero bytes in the gap, because resize fills with '\0'.
  std::string bytes;
  int64_t pos = 0;
  // Counts every call to Read, including calls that return 0. EveryReadPathGivesTheSameMessage
  // uses it to tell one read of the whole body from reads field by field.
  int reads = 0;
  int32_t Read(void* buffer, int32_t count) override {
    ++reads;
    // Clamps the copy to what lies between pos and the end. For example, 10 bytes with pos 8 and
    // count 5 copy 2 bytes. With pos 12 the remainder is negative, so nothing is copied and 0 is
    // returned.
    int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - pos));
    if (n > 0) std::memcpy(buffer, bytes.data() + pos, static_cast<size_t>(n));
    pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    // The string grows only when the write reaches past its end. A write inside the content
    // overwrites it in place, so "over other bytes" cases keep their tail.
    if (pos + count > static_cast<int64_t>(bytes.size())) bytes.resize(static_cast<size_t>(pos + count));
    std::memcpy(bytes.data() + pos, buffer, static_cast<size_t>(count));
    pos += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Positions from the start, from pos or from the end. For example, soEnd with -4 on 35 bytes
    // gives 31. The result is not bounded, so pos may lie past the content, where Read returns 0.
    pos = origin == TSeekOrigin::soBeginning ? offset
          : origin == TSeekOrigin::soCurrent ? pos + offset
                                              : static_cast<int64_t>(bytes.size()) + offset;
    return pos;
  }
};

// Copies all GetSize bytes from the block, whatever the current position, so a stream read or
// written part way still compares whole.
std::string Bytes(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Two uppercase hex digits per byte, in stream order. Bytes 0x02 0x00 give "0200", which is the
// form the expected strings below compare against.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += Format("%.2X", {static_cast<int>(c)});
  return out;
}


// A message with something in every field.
void Fill(TAllKindsPacket& p) {
  // Fresh messages have Flag true (FreshMessagesAreEqualAndCarryTheirDefaults), so false here
  // makes the field differ from a new message.
  p.Flag = false;
  // 200 needs an unsigned byte, 60000 is above the 16-bit signed range, 4000000000u is above the
  // 32-bit signed range and -(1 << 40) needs more than 32 bits, so a field stored too narrowly
  // would lose these values.
  p.ByteValue = 200;
  p.ShortIntValue = -100;
  p.WordValue = 60000;
  p.IntegerValue = -123456;
  p.CardinalValue = 4000000000u;
  p.Int64Value = -(int64_t(1) << 40);
  p.Handle.Value = 0x1234;
  p.DoubleValue = 3.25;
  p.When = 41395.5;
  p.Guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The default colour is Blue, so Green differs from a new message.
  p.Color = TColor::Green;
  p.SmallSet.Include(3);
  // Bit 31 is the top bit of BigSet's 4 stored bytes (SizedValuesAndPresenceBytes finds its size
  // byte to be 4).
  p.BigSet.Include(31);
  // Touches the last byte of the 52-byte record and the first byte of the 148-byte record, so both
  // ends of the fixed records take part in round trips.
  p.Record52.Bytes[51] = 0x52;
  p.Record148.Bytes[0] = 0x48;
  // The explicit length of 8 keeps the embedded NUL and the "nul" after it. Built from the literal
  // alone, the string would stop at the NUL.
  p.Name = std::string("with\0nul", 8);
  p.WideName = u"wide \u00e9";
  p.Strings.Add("one");
  // An empty entry in the list, which must survive as an entry and not vanish.
  p.Strings.Add("");
  p.Lines.Add("line 1");
  p.Lines.Add("line 2");
  // The buffer begins with a zero byte, and its length is passed explicitly because the literal
  // holds a NUL.
  p.Buffer.WriteBuffer("\x00\x01\x02", 3);
  p.Numbers.Add(-5);
  p.Numbers.Add(7);
  p.Keys.Add(int64_t(1) << 50, 3);
  p.CompactValue = 300;
  p.Inner.Value = 42;
  p.Inner.Text = "inner";
  // A new message has Extra absent, so EnsureExtra creates it before its Text is set. Later tests
  // rely on GetExtra being valid on filled messages.
  p.EnsureExtra().Text = "extra";
  // Three items with Values 0, 1 and 2. ByteBuffersLoadedFromSharedMemoryPointIntoIt later edits
  // item 1 of a filled message.
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Value = i;
    p.Items.Add(std::move(item));
  }
  // A new message carries a plain TPacket, so a carried TThreeStringsPacket tests that the class
  // of the carried message is written and read back.
  auto carried = std::make_unique<TThreeStringsPacket>();
  carried->B = "carried";
  p.Carried.SetPacket(std::move(carried));
}

class Packets : public ::testing::Test {
 protected:
  // Registers the test classes once before the suite runs. CreateFromStream and FindPacketClass
  // resolve classes only through this registration.
  static void SetUpTestSuite() { RegisterTestPackets(); }
};

TEST_F(Packets, FreshMessagesAreEqualAndCarryTheirDefaults) {
  TAllKindsPacket a, b;
  EXPECT_TRUE(a.IsEqual(b));
  int diffs = 0;
  // CompareFields returns whether all fields match and calls the callback once per differing field
  // index. Zero calls and a true result mean the two messages agree field by field.
  EXPECT_TRUE(a.CompareFields(b, [&](int32_t) { ++diffs; }));
  EXPECT_EQ(diffs, 0);
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.ShortIntValue, -1);
  EXPECT_EQ(a.IntegerValue, 100);
  EXPECT_EQ(a.DoubleValue, 1.5);
  EXPECT_EQ(a.Color, TColor::Blue);
  EXPECT_EQ(a.Name, "unnamed");
  EXPECT_EQ(a.Inner.Value, 7);
  EXPECT_FALSE(a.Extra.Present());
  EXPECT_STREQ(a.Carried.Get().ClassName(), "TPacket");
  // Field indexes therefore run from 0 to 27. Conversions and NamesAndKinds use index 28 as the
  // first one out of range.
  EXPECT_EQ(a.FieldCount(), 28);
}

TEST_F(Packets, ClearRestoresDefaultsAndKeepsMembers) {
  TAllKindsPacket p;
  Fill(p);
  // The address is taken before Clear, so equality afterwards shows that Clear empties the member
  // list in place rather than replacing it.
  TStringListEx* strings = &p.Strings;
  p.Clear();
  TAllKindsPacket fresh;
  fresh.EnsureExtra();  // a present optional member stays present, cleared
  // Clear keeps the carried message's class (see below), so the expected message carries a new
  // TThreeStringsPacket, not the default TPacket.
  fresh.Carried.SetPacket(std::make_unique<TThreeStringsPacket>());
  EXPECT_TRUE(p.IsEqual(fresh));
  EXPECT_EQ(&p.Strings, strings);
  EXPECT_TRUE(p.Extra.Present());
  EXPECT_STREQ(p.Carried.Get().ClassName(), "TThreeStringsPacket");  // cleared in place, keeps its class
}

TEST_F(Packets, EveryReadPathGivesTheSameMessage) {
  TAllKindsPacket original;
  Fill(original);
  struct Case {
    const char* name;
    int64_t blob;  // body sizes on both sides of the buffered limit
  } cases[] = {{"small", 3}, {"at limit", -1}, {"above limit", 70000}};
  for (const Case& c : cases) {
    TAllKindsPacket p;
    Fill(p);
    TVirtualStream probe;
    p.SaveToStream(probe);
    int64_t blob = c.blob;
    // The probe saves with the 3 bytes Fill wrote. If the probe were 1032 bytes, its body would be
    // 1000 and blob would be 3 + 65536 - 1000 = 64539. The buffer then grows by 64536 and the body
    // becomes exactly the limit. The ASSERT below confirms that the length prefix did not change
    // width.
    if (blob < 0) blob = 3 + (BufferedBodyLimit - (probe.GetSize() - 32));  // body of exactly 65,536 bytes
    p.Buffer.SetSize(blob);
    TVirtualStream memory;
    p.SaveToStream(memory);
    if (c.blob < 0) {
      ASSERT_EQ(memory.GetSize() - 32, BufferedBodyLimit);
    }

    TAllKindsPacket fromMemory;
    memory.SetPosition(0);
    // Reads from the virtual stream's block, the memory path.
    fromMemory.LoadFromStream(memory);
    EXPECT_TRUE(fromMemory.IsEqual(p)) << c.name;

    // The same bytes seen through a stream with no block, the path a file takes.
    TPlainStream file;
    file.bytes = Bytes(memory);
    TAllKindsPacket fromFile;
    fromFile.LoadFromStream(file);
    EXPECT_TRUE(fromFile.IsEqual(p)) << c.name;
    // The reader must consume exactly one message, leaving the position at the end of the bytes.
    EXPECT_EQ(file.pos, static_cast<int64_t>(file.bytes.size())) << c.name;
    // The condition c.blob < 70000 also takes the at-limit case (-1), so a body of exactly
    // BufferedBodyLimit is still read in one piece.
    if (c.blob < 70000) EXPECT_EQ(file.reads, 2) << c.name;  // the header, then the whole body
    else EXPECT_GT(file.reads, 2) << c.name;                  // field by field

    TPlainStream written;
    // Buffered writing to a stream without a block must give the same bytes as writing into
    // memory.
    p.SaveToStream(written, nullptr, poBuffered);
    EXPECT_EQ(written.bytes, Bytes(memory)) << c.name;
  }
}

TEST_F(Packets, ExactBytesOfSmallMessages) {
  TPacket empty;
  TVirtualStream s;
  // The base class has no fields, so its message is only the 32-byte header: format 2, size 32
  // (0x20), field count 0, a zero word and the identifier.
  empty.SaveToStream(s);
  // The identifier in Windows GUID byte order: three little-endian values, then 8 bytes.
  EXPECT_EQ(Hex(Bytes(s)), "02000000" "20000000" "00000000" "00000000" "0552BF47" "9389" "F541" "98E903CB6EA34D1E");

  TThreeStringsPacket three;
  TVirtualStream t;
  three.SaveToStream(t);
  // 32 header bytes plus one length byte for each of the three empty strings.
  ASSERT_EQ(t.GetSize(), 35);
  // Hex characters 8 to 23 are bytes 4 to 11: the size 35 (0x23) and the field count 3, both
  // little-endian.
  EXPECT_EQ(Hex(Bytes(t)).substr(8, 16), "2300000003000000");
  // From byte 32 on, the body is three zero length bytes, one per empty string.
  EXPECT_EQ(Hex(Bytes(t)).substr(64), "000000");

  // A length up to 127 is stored as one byte holding twice the length (127 gives 0xFE). From 128
  // on, it is four bytes holding twice the length plus one, so 128 gives 257, written "01010000".
  // The odd low bit tells the reader which form it has.
  for (auto [length, prefix] : {std::pair{127, "FE"}, std::pair{128, "01010000"}}) {
    three.A = std::string(static_cast<size_t>(length), 'a');
    TVirtualStream u;
    three.SaveToStream(u);
    EXPECT_EQ(Hex(Bytes(u)).substr(64, std::strlen(prefix)), prefix);
  }
}

TEST_F(Packets, OlderAndNewerWriters) {
  TThreeStringsPacket full;
  full.A = "a";
  full.B = "b";
  full.C = "c";
  TVirtualStream s;
  full.SaveToStream(s);
  std::string bytes = Bytes(s);

  // An older writer with one field: the reader keeps its other fields.
  std::string older = bytes.substr(0, 32) + bytes.substr(32, 2);
  // The size at offset 4 and the field count at offset 8 are patched so the header describes just
  // this one-field body.
  uint32_t size = 34, count = 1;
  std::memcpy(older.data() + 4, &size, 4);
  std::memcpy(older.data() + 8, &count, 4);
  TThreeStringsPacket reader;
  // The stream has no B, so B must keep the value set here rather than take the default.
  reader.B = "kept";
  TPointerStream olderStream(older.data(), static_cast<int64_t>(older.size()));
  reader.LoadFromStream(olderStream);
  EXPECT_EQ(reader.A, "a");
  EXPECT_EQ(reader.B, "kept");

  // A newer writer with a fourth field: skipped, and the next message reads correctly.
  std::string newer = bytes + "\x05" "extra";
  size = static_cast<uint32_t>(newer.size());
  count = 4;
  std::memcpy(newer.data() + 4, &size, 4);
  std::memcpy(newer.data() + 8, &count, 4);
  // An unchanged copy follows. The second load only sees it correctly if the first stopped exactly
  // at the end the patched size gives.
  newer += bytes;
  for (bool memoryPath : {true, false}) {
    TPlainStream plain;
    plain.bytes = newer;
    TPointerStream memory(newer.data(), static_cast<int64_t>(newer.size()));
    TStream& stream = memoryPath ? static_cast<TStream&>(memory) : plain;
    TThreeStringsPacket first, second;
    first.LoadFromStream(stream);
    second.LoadFromStream(stream);
    EXPECT_TRUE(first.IsEqual(full));
    EXPECT_TRUE(second.IsEqual(full));
    // Both messages consumed, through the block and through plain reads alike.
    EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(newer.size()));
  }
}

TEST_F(Packets, SizedValuesAndPresenceBytes) {
  TAllKindsPacket p;
  TVirtualStream s;
  p.SaveToStream(s);
  std::string bytes = Bytes(s);
  // Field offsets: 1+1+1+2+4+4+8 = 21 bytes before the handle's size byte.
  size_t handleAt = 32 + 21, bigSetAt = handleAt + 5 + 8 + 8 + 16 + 2 + 2;
  ASSERT_EQ(static_cast<uint8_t>(bytes[bigSetAt]), 4);
  struct Case {
    std::string stored;  // size byte and bytes of the 4-byte set
    uint32_t expected;
  } cases[] = {{std::string("\x02\x11\x22", 3), 0x2211}, {std::string("\x06\x11\x22\x33\x44\x55\x66", 7), 0x44332211}};
  for (const Case& c : cases) {
    // Replaces the 5 bytes of the stored set (size byte and 4 bytes) with the case's bytes, which
    // changes the body's length.
    std::string changed = bytes.substr(0, bigSetAt) + c.stored + bytes.substr(bigSetAt + 5);
    // The size in the header is patched to the new total, as the reader checks the body against
    // it.
    uint32_t size = static_cast<uint32_t>(changed.size());
    std::memcpy(changed.data() + 4, &size, 4);
    for (bool memoryPath : {true, false}) {
      TPlainStream plain;
      plain.bytes = changed;
      TPointerStream memory(changed.data(), static_cast<int64_t>(changed.size()));
      TAllKindsPacket q;
      q.LoadFromStream(memoryPath ? static_cast<TStream&>(memory) : plain);
      uint32_t value;
      std::memcpy(&value, q.BigSet.Bytes, 4);
      EXPECT_EQ(value, c.expected);
      EXPECT_TRUE(q.Inner.IsEqual(p.Inner));  // what follows still reads in step
    }
  }
  // A handle stored in 8 bytes gives its low 4.
  std::string wide = bytes.substr(0, handleAt) + std::string("\x08\x78\x56\x34\x12\xff\xff\xff\xff", 9) +
                     bytes.substr(handleAt + 5);
  // The wide handle adds 4 bytes, so the header's size is patched again.
  uint32_t size = static_cast<uint32_t>(wide.size());
  std::memcpy(wide.data() + 4, &size, 4);
  TPointerStream wideStream(wide.data(), static_cast<int64_t>(wide.size()));
  TAllKindsPacket h;
  h.LoadFromStream(wideStream);
  EXPECT_EQ(h.Handle.Value, 0x12345678u);
}

TEST_F(Packets, OptionalMembers) {
  TAllKindsPacket a, b;
  EXPECT_TRUE(a.IsEqual(b));
  b.EnsureExtra();
  EXPECT_FALSE(a.IsEqual(b));
  std::vector<int32_t> diffs;
  EXPECT_FALSE(a.CompareFields(b, [&](int32_t f) { diffs.push_back(f); }));
  // Only index 25 differs. The failure texts below confirm that index 25 is Extra.
  EXPECT_EQ(diffs, std::vector<int32_t>{25});
  EXPECT_EQ(FailureText([&] { a.GetExtra(); }),
            "Attempt to access uninitialized member object: TAllKindsPacket.Extra");
  EXPECT_EQ(FailureText([&] { a.GetFieldAsObject(25); }),
            "Attempt to access uninitialized member object: TAllKindsPacket.Extra");
  // After EnsureExtra, GetExtra gives the member instead of failing.
  b.GetExtra().Value = 99;
  auto clone = b.Clone();
  EXPECT_TRUE(clone->IsEqual(b));
  EXPECT_EQ(static_cast<TAllKindsPacket&>(*clone).GetExtra().Value, 99);
  // Cloning a message whose Extra is absent leaves the clone's Extra absent, rather than creating
  // one.
  EXPECT_FALSE(static_cast<TAllKindsPacket&>(*a.Clone()).Extra.Present());
  // Presence byte 2 reads as present; 0 frees a present member.
  TVirtualStream s;
  b.SaveToStream(s);
  std::string bytes = Bytes(s);
  size_t at = bytes.find(std::string("\x01\x02\x00\x00\x00", 5));  // presence 1, then the member's header
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 2;
  TPointerStream two(bytes.data(), static_cast<int64_t>(bytes.size()));
  // a still has Extra absent here, so this load must create the member from the stream.
  a.LoadFromStream(two);
  EXPECT_TRUE(a.Extra.Present());
  EXPECT_EQ(a.GetExtra().Value, 99);
  TVirtualStream absent;
  TAllKindsPacket().SaveToStream(absent);
  absent.SetPosition(0);
  // absent was saved by a new message, so its Extra presence byte is 0. Loading it into a, whose
  // Extra is now present, must remove the member.
  a.LoadFromStream(absent);
  EXPECT_FALSE(a.Extra.Present());
}

TEST_F(Packets, Conversions) {
  TAllKindsPacket p;
  const int32_t flag = p.IndexOfField("Flag"), integer = p.IndexOfField("IntegerValue"),
                int64 = p.IndexOfField("Int64Value"), guid = p.IndexOfField("Guid"), color = p.IndexOfField("Color"),
                dbl = p.IndexOfField("DoubleValue"), card = p.IndexOfField("CardinalValue");
  // Flag defaults to true, which reads as integer 1.
  EXPECT_EQ(p.GetFieldAsInteger(flag), 1);
  // The text comparison ignores case ("tRuE" sets true), and any other text, such as "yes", gives
  // false rather than an error.
  p.SetFieldAsString(flag, "tRuE");
  EXPECT_TRUE(p.Flag);
  p.SetFieldAsString(flag, "yes");
  EXPECT_FALSE(p.Flag);
  // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  for (auto [value, stored] : {std::pair{2.5, 2}, {3.5, 4}, {-2.5, -2}}) {
    p.SetFieldAsDouble(integer, value);
    EXPECT_EQ(p.IntegerValue, stored) << value;
  }
  // An empty string gives an integer field 0, whereas a double field refuses an empty string
  // (below).
  p.SetFieldAsString(integer, "");
  EXPECT_EQ(p.IntegerValue, 0);
  // From a string, Int64Value takes no value beyond the 32-bit range: 5000000000 is refused with
  // EConvertError.
  EXPECT_THROW(p.SetFieldAsString(int64, "5000000000"), EConvertError);
  EXPECT_THROW(p.SetFieldAsString(integer, "x"), EConvertError);
  EXPECT_THROW(p.SetFieldAsString(dbl, ""), EConvertError);
  p.CardinalValue = 4000000000u;
  std::string s;
  p.GetFieldAsString(card, s);
  EXPECT_EQ(s, "4000000000");
  // The cardinal reads as the unsigned 4000000000, both as text and as a double, never as a
  // negative number.
  EXPECT_EQ(p.GetFieldAsDouble(card), 4000000000.0);
  EXPECT_EQ(FailureText([&] { p.GetFieldAsString(guid, s); }), "Cannot get field as string: TAllKindsPacket.Guid");
  EXPECT_EQ(FailureText([&] { p.GetFieldAsInteger(p.IndexOfField("Name")); }),
            "Cannot get field as integer: TAllKindsPacket.Name");
  // Index 28 equals FieldCount, so no field exists there and the message ends with an empty name
  // after the dot.
  EXPECT_EQ(FailureText([&] { p.SetFieldAsInteger(28, 1); }), "Cannot set field as integer: TAllKindsPacket.");
  // A GUID cannot be read with GetFieldAsString, but GetFieldAsText gives it as one line in
  // braces. Color gives no text at all.
  EXPECT_EQ(p.GetFieldAsText(guid, s), ftkSingleLine);
  EXPECT_EQ(s, "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(p.GetFieldAsText(color, s), ftkNone);
  p.Lines.SetText("a\r\nb");
  int32_t lines = p.IndexOfField("Lines");
  p.GetFieldAsString(lines, s);
  // Each line is followed by CRLF, so the text set without a final break reads back with one.
  EXPECT_EQ(s, "a\r\nb\r\n");
  // GetFieldAsObject returns a variant; for the Lines field it holds the list pointer.
  EXPECT_TRUE(std::holds_alternative<TStringListEx*>(p.GetFieldAsObject(lines)));
}

TEST_F(Packets, NamesAndKinds) {
  TAllKindsPacket p;
  // Field names are looked up with exact case, so the lower-case spelling finds nothing.
  EXPECT_EQ(p.IndexOfField("integervalue"), -1);
  for (int32_t i = 0; i < p.FieldCount(); ++i) {
    EXPECT_EQ(p.IndexOfField(p.FieldName(i)), i);
    // These test classes give each field an alternative name equal to its name.
    EXPECT_EQ(p.ClassType()->FieldAltName(i), p.FieldName(i));
  }
  // Index FieldCount is out of range, yet these calls answer with an empty name, pftOther and
  // ftkNone instead of failing.
  EXPECT_EQ(p.FieldName(p.FieldCount()), "");
  EXPECT_EQ(p.FieldType(p.FieldCount()), pftOther);
  std::string s;
  EXPECT_EQ(p.GetFieldAsText(p.FieldCount(), s), ftkNone);
  EXPECT_EQ(p.ClassType()->FieldItemName(p.IndexOfField("Items")), "Item");
  EXPECT_EQ(p.ClassType()->FieldAltItemName(p.IndexOfField("Items")), "Item");
  // The handle reports as an integer, the GUID and the sets as pftOther, and lists and byte
  // buffers as objects.
  const std::pair<const char*, TPacketFieldType> kinds[] = {
      {"Flag", pftBoolean},   {"Handle", pftInteger}, {"When", pftFloat},    {"Guid", pftOther},
      {"SmallSet", pftOther}, {"Name", pftString},    {"WideName", pftString}, {"Lines", pftObject},
      {"Buffer", pftObject},  {"Items", pftObject},   {"CompactValue", pftInteger}};
  for (auto [name, kind] : kinds) EXPECT_EQ(p.FieldType(p.IndexOfField(name)), kind) << name;
}

TEST_F(Packets, InstanceCounts) {
  int32_t before = TInnerPacket::StaticClass()->InstanceCount();
  {
    TInnerPacket a;
    // A clone counts as an instance of its class like any other, so two are alive inside the
    // block.
    auto b = a.Clone();
    EXPECT_EQ(TInnerPacket::StaticClass()->InstanceCount(), before + 2);
  }
  // Both instances were destroyed at the end of the block, bringing the count back.
  EXPECT_EQ(TInnerPacket::StaticClass()->InstanceCount(), before);
  EXPECT_EQ(TPacket::StaticClass()->InstanceCount(), 0);
}

TEST_F(Packets, AssignCopiesDeeplyAndNotFromItself) {
  TAllKindsPacket a;
  Fill(a);
  TAllKindsPacket b;
  b.Assign(a);
  EXPECT_TRUE(b.IsEqual(a));
  // Assign copies each item; the items of b are distinct objects from those of a.
  EXPECT_NE(b.Items.GetItem(0), a.Items.GetItem(0));
  // Assigning a message to itself must leave it unchanged, and the same holds for a list assigned
  // to itself (3 items kept).
  a.Assign(a);
  EXPECT_TRUE(b.IsEqual(a));
  a.Items.Assign(a.Items);
  EXPECT_EQ(a.Items.GetCount(), 3);
  TInnerPacket other;
  // Assign refuses a source of another class with EInvalidCast, leaving b comparable afterwards.
  EXPECT_THROW(b.Assign(other), EInvalidCast);
  EXPECT_FALSE(b.IsEqual(other));
  std::vector<int32_t> diffs;
  EXPECT_THROW(b.CompareFields(other, [&](int32_t f) { diffs.push_back(f); }), EInvalidCast);
  // Across classes, CompareFields reports index -1 once, then throws.
  EXPECT_EQ(diffs, std::vector<int32_t>{-1});
}

TEST_F(Packets, RegistryAndClassErrors) {
  int32_t id = TInnerPacket::StaticClass()->ClassStreamId();
  // Registering an already registered class again keeps its stream id.
  RegisterPacketClass(TInnerPacket::StaticClass());
  EXPECT_EQ(TInnerPacket::StaticClass()->ClassStreamId(), id);
  // The base class holds stream id 1.
  EXPECT_EQ(TPacket::StaticClass()->ClassStreamId(), 1);
  EXPECT_EQ(FindPacketClass(TPacket::StaticClass()->GUID), TPacket::StaticClass());
  EXPECT_EQ(FindPacketClass(TGUID{1, 2, 3, {4}}), nullptr);

  TInnerPacket inner;
  TVirtualStream s;
  inner.SaveToStream(s);
  s.SetPosition(0);
  TThreeStringsPacket three;
  // The message names the identifier found in the stream, then the identifier of the class that
  // was expected.
  EXPECT_EQ(FailureText([&] { three.LoadFromStream(s); }),
            "Incompatible packet class: {0B5E1C2A-3D4F-4A6B-8C9D-0E1F2A3B4C5D} "
            "({7C2E3F40-5D6E-4F70-8A9B-0C1D2E3F4A5B}, TThreeStringsPacket expected)");
  std::string bytes = Bytes(s);
  // Byte 0 is the low byte of the format version. 3 is not a known format.
  bytes[0] = 3;
  TPointerStream badFormat(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(badFormat); }), "Cannot load packet. Unknown format version: 3");
  bytes[0] = 2;
  // Byte 16 is the first byte of the identifier (the header's offset 16). Flipping its low bit
  // gives an identifier no class is registered under.
  bytes[16] ^= 1;
  TPointerStream unknown(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(unknown); }),
            "Unregistered packet class: {0B5E1C2B-3D4F-4A6B-8C9D-0E1F2A3B4C5D}");
}

TEST_F(Packets, StreamingContext) {
  TInnerPacket a;
  TThreeStringsPacket b;
  TStreamingContext writer;
  TVirtualStream s;
  a.SaveToStream(s, &writer);
  b.SaveToStream(s, &writer);
  a.SaveToStream(s, &writer);
  std::string bytes = Bytes(s);
  // 00, the class record (00, field count, identifier), body; B likewise; then 02 and A's body.
  EXPECT_EQ(Hex(bytes.substr(0, 4)), "00000200");
  EXPECT_EQ(Hex(bytes.substr(4, 4)), "2A1C5E0B");
  // A's body is Value (4 bytes) plus one length byte for the empty Text, so B's record starts at
  // 20 + 5 = 25.
  size_t bodyA = 4 + 1, bStart = 20 + bodyA;  // Value (4) + Text (1)
  // B's record carries the field count 3.
  EXPECT_EQ(Hex(bytes.substr(bStart, 4)), "00000300");
  // B's body is 3 bytes (three empty strings), so the third message starts at 25 + 20 + 3 = 48.
  size_t again = bStart + 20 + 3;
  // A is now known to the context, so the message opens with a one-byte reference instead of a
  // record. The byte holds twice the context ID: 02 means ID 1 (compare "\x04" below, reported as
  // ID 2).
  EXPECT_EQ(Hex(bytes.substr(again, 1)), "02");
  // 48 + 1 + 5 = 54 bytes in all.
  EXPECT_EQ(bytes.size(), again + 1 + bodyA);
  // From ID 128 on a reference takes two bytes, into a memory block and into any other stream.
  for (auto [id, ref] : {std::pair{127, "FE"}, std::pair{128, "0101"}, std::pair{32767, "FFFF"}}) {
    TStreamingContext late;
    // Mapping the class's stream id to a chosen context ID makes the save write a reference of
    // that ID. 127 gives FE (254, one byte), 128 gives 0101 (257, two bytes) and 32767 gives FFFF
    // (65535).
    late.ClassMap.emplace(TInnerPacket::StaticClass()->ClassStreamId(), id);
    TVirtualStream memory;
    TPlainStream plain;
    a.SaveToStream(memory, &late);
    a.SaveToStream(plain, &late);
    EXPECT_EQ(Hex(Bytes(memory)), std::string(ref) + Hex(bytes.substr(20, bodyA))) << id;
    // The same reference bytes must come out whether or not the target stream has a block.
    EXPECT_EQ(plain.bytes, Bytes(memory)) << id;
  }

  TStreamingContext reader;
  s.SetPosition(0);
  auto first = TPacket::CreateFromStream(s, &reader);
  auto second = TPacket::CreateFromStream(s, &reader);
  auto third = TPacket::CreateFromStream(s, &reader);
  EXPECT_TRUE(first->IsEqual(a));
  EXPECT_TRUE(second->IsEqual(b));
  EXPECT_TRUE(third->IsEqual(a));
  // The reader learned one class from each of the two records; the reference added none.
  EXPECT_EQ(reader.ClassList.size(), 2u);

  TStreamingContext fresh;
  // A new context knows no classes, so a reference to ID 2 (byte 04) fails.
  TPointerStream early("\x04", 1);
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(early, &fresh); }), "Invalid streaming context ID: 2");

  // A writer with more fields than the reader knows.
  std::string newer = bytes.substr(0, bodyA + 20);
  newer[2] = 3;
  TPointerStream newerStream(newer.data(), static_cast<int64_t>(newer.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(newerStream, &fresh); }),
            "Unsupported version of packet class: TInnerPacket (version 3)");
  // With fewer, the rest keeps its values.
  std::string older = bytes.substr(0, 20) + bytes.substr(20, 4);
  older[2] = 1;
  TPointerStream olderStream(older.data(), static_cast<int64_t>(older.size()));
  TStreamingContext readOnly;
  // A read-only context takes classes from records without adding them to ClassList, as the final
  // check shows.
  readOnly.ReadOnly = true;
  TInnerPacket target;
  target.Text = "kept";
  target.LoadFromStream(olderStream, &readOnly);
  EXPECT_EQ(target.Text, "kept");
  EXPECT_TRUE(readOnly.ClassList.empty());

  // Byte buffers carry compact lengths within a context.
  TAllKindsPacket all;
  // Round trip within a context of a byte buffer with content, which carries a compact length
  // there.
  all.Buffer.WriteBuffer("xy", 2);
  TStreamingContext w2, r2;
  TVirtualStream c;
  all.SaveToStream(c, &w2);
  c.SetPosition(0);
  TAllKindsPacket back;
  back.LoadFromStream(c, &r2);
  EXPECT_TRUE(back.IsEqual(all));
}

// A class the tests never register.
class TUnregisteredPacket : public TPacketT<TUnregisteredPacket> {
  CM_PACKET(TUnregisteredPacket, TPacket, "{9B1F4C2D-6E3A-4D5B-8C7E-2F1A0B9C8D7E}")
 public:
  int32_t Value = 0;
  // One fixed field. The class is never passed to RegisterPacketClass, and
  // RefusedSavesWriteNothingInEveryWritePath uses it where a registered class is required.
  static constexpr auto Fields() { return FieldTable(Field(&TUnregisteredPacket::Value, "Value", wFixed)); }
};
CM_PACKET_DEFINE(TUnregisteredPacket)

// A class whose identifier another registered class holds.
class TTwinGuidPacket : public TPacketT<TTwinGuidPacket> {
  CM_PACKET(TTwinGuidPacket, TPacket, "{47BF5205-8993-41F5-98E9-03CB6EA34D1E}")
 public:
  int32_t Value = 0;
  static constexpr auto Fields() { return FieldTable(Field(&TTwinGuidPacket::Value, "Value", wFixed)); }
};
CM_PACKET_DEFINE(TTwinGuidPacket)

// A registration that fails leaves the class unregistered: a second try fails again.
TEST_F(Packets, AFailedRegistrationIsNotTakenForOneOnTheNextTry) {
  // Two attempts: if the first failure had marked the class as registered, the second would pass
  // and ADD_FAILURE would fire.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      RegisterPacketClass(TTwinGuidPacket::StaticClass());
      ADD_FAILURE() << "attempt " << attempt << " registered a second class under TPacket's identifier";
    } catch (const Exception& e) {
      // rfind(…, 0) == 0 checks that the message starts with this text; the rest of it is not
      // checked.
      EXPECT_EQ(std::string(e.Message()).rfind("Failed to register packet class: TTwinGuidPacket", 0), 0u) << e.Message();
    }
    // StreamId stays -1 after each failed try, meaning no number was handed out.
    EXPECT_EQ(TTwinGuidPacket::StaticClass()->StreamId.load(), -1);
  }
  // The base class still owns its identifier after the failed registrations.
  EXPECT_EQ(FindPacketClass(TPacket::StaticClass()->GUID), TPacket::StaticClass());
}

// A save that cannot write the whole message writes none of it, and leaves the context where it
// was, whichever way it writes.
TEST_F(Packets, RefusedSavesWriteNothingInEveryWritePath) {
  struct Refusal {
    const char* name;
    void (*make)(TAllKindsPacket&);
    bool withoutContext;  // refused without a context too
  } refusals[] = {
      {"a negative compact value",
       [](TAllKindsPacket& p) {
         // A list item is present together with the negative compact value. This refusal is the
         // one expected without a context too.
         p.Items.Add(std::make_unique<TInnerPacket>());
         p.CompactValue = -1;
       },
       true},
      {"a carried message of an unregistered class",
       [](TAllKindsPacket& p) { p.Carried.SetPacket(std::make_unique<TUnregisteredPacket>()); }, false},
      {"one carried two levels down",
       [](TAllKindsPacket& p) {
         auto middle = std::make_unique<TAllKindsPacket>();
         middle->Carried.SetPacket(std::make_unique<TUnregisteredPacket>());
         p.Carried.SetPacket(std::move(middle));
       },
       false},
      {"a listed item of an unregistered class",
       [](TAllKindsPacket& p) { p.Items.AddPacket(std::make_unique<TUnregisteredPacket>()); }, false},
  };
  // The message saved whole, its fields alone, or as the second item of a list.
  enum class TWrite { Message, Fields, ListItem };
  struct Path {
    const char* name;
    bool memory;
    TPacketOptions options;
    TWrite write;
  } paths[] = {{"memory", true, 0, TWrite::Message},
               {"not in memory", false, 0, TWrite::Message},
               {"buffered", false, poBuffered, TWrite::Message},
               {"compressed", true, poCompress, TWrite::Message},
               {"fields, memory", true, 0, TWrite::Fields},
               {"fields, not in memory", false, 0, TWrite::Fields},
               {"list, memory", true, 0, TWrite::ListItem},
               {"list, not in memory", false, 0, TWrite::ListItem}};
  for (const Refusal& r : refusals) {
    for (const Path& path : paths) {
      for (bool withContext : {true, false}) {
        SCOPED_TRACE(std::string(r.name) + ", " + path.name + (withContext ? ", context" : ""));
        auto p = std::make_unique<TAllKindsPacket>();
        r.make(*p);
        // A context and a stream that hold a message already.
        TStreamingContext context;
        TVirtualStream memory;
        TPlainStream plain;
        TStream& stream = path.memory ? static_cast<TStream&>(memory) : plain;
        // A message already in the stream and, with a context, already numbered, so the checks
        // below can show that the refused save left both untouched.
        TInnerPacket().SaveToStream(stream, withContext ? &context : nullptr);
        const int64_t size = stream.GetSize();
        // A copy of ClassMap as it stood before the save, for comparison afterwards.
        const auto map = context.ClassMap;
        auto save = [&] {
          TStreamingContext* c = withContext ? &context : nullptr;
          if (path.write == TWrite::Message) return p->SaveToStream(stream, c, path.options);
          if (path.write == TWrite::Fields) return p->WriteFields(stream, c);
          // The list's first item is a valid TInnerPacket and p is the second, so the refusal
          // comes only after one item would have been written.
          TCustomPacketList list;
          list.Add(std::make_unique<TInnerPacket>());
          list.Add(std::move(p));
          list.SaveToStream(stream, c);
        };
        // With a context every refusal throws. Without one, only the negative compact value does.
        if (withContext || r.withoutContext) {
          EXPECT_THROW(save(), EAssertionFailed);
          EXPECT_EQ(stream.GetSize(), size);
          EXPECT_EQ(context.ClassMap, map);
        } else {
          save();  // the header names the class
          EXPECT_GT(stream.GetSize(), size);
        }
      }
    }
  }
  // The fields alone of a class that is not registered: its number is never written.
  TStreamingContext context;
  TVirtualStream stream;
  // WriteFields writes only the body, Value's 4 bytes, and needs no class number even within a
  // context.
  TUnregisteredPacket().WriteFields(stream, &context);
  EXPECT_EQ(stream.GetSize(), 4);
  // Saved whole it is refused, though none of its fields can fail.
  EXPECT_THROW(TUnregisteredPacket().SaveToStream(stream, &context), EAssertionFailed);
  EXPECT_EQ(stream.GetSize(), 4);
  EXPECT_TRUE(context.ClassMap.empty());
}

TEST_F(Packets, HostileStreamsFailCleanly) {
  TAllKindsPacket p;
  Fill(p);
  TVirtualStream s;
  p.SaveToStream(s);
  const std::string bytes = Bytes(s);
  // Every truncation fails with a clear error and creates nothing that survives.
  int32_t before = TAllKindsPacket::StaticClass()->InstanceCount();
  // Cuts at every seventh byte from 0 up, read both from memory and through a plain stream; each
  // must throw.
  for (size_t n = 0; n < bytes.size(); n += 7) {
    std::string cut = bytes.substr(0, n);
    TPointerStream memory(cut.data(), static_cast<int64_t>(cut.size()));
    EXPECT_THROW(TPacket::CreateFromStream(memory), Exception) << n;
    TPlainStream plain;
    plain.bytes = cut;
    EXPECT_THROW(TPacket::CreateFromStream(plain), Exception) << n;
  }
  EXPECT_EQ(TAllKindsPacket::StaticClass()->InstanceCount(), before);
  // A header smaller than itself, and huge counts.
  std::string tiny = bytes;
  // A size of 8 is smaller than the 32-byte header itself.
  uint32_t size = 8;
  std::memcpy(tiny.data() + 4, &size, 4);
  TPointerStream tinyStream(tiny.data(), static_cast<int64_t>(tiny.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(tinyStream); }), "Cannot load packet. Invalid packet size: 8");
  TThreeStringsPacket three;
  TVirtualStream t;
  three.SaveToStream(t);
  // The header followed by only a four-byte length of 0xFFFFFFFF: the body ends there, and the
  // load must throw EReadError.
  std::string huge = Bytes(t).substr(0, 32) + std::string("\xff\xff\xff\xff", 4);
  TPointerStream hugeStream(huge.data(), static_cast<int64_t>(huge.size()));
  EXPECT_THROW(three.LoadFromStream(hugeStream), EReadError);
}

TEST_F(Packets, NestingIsBounded) {
  // Any-class members that nest far deeper than any real message does.
  std::string bytes;
  {
    std::unique_ptr<TAllKindsPacket> outer = std::make_unique<TAllKindsPacket>();
    // Each new outer message carries the previous one, giving kMaxPacketNesting + 6 levels. Saving
    // is not bounded; only the read refuses the depth.
    for (int i = 0; i < kMaxPacketNesting + 5; ++i) {
      auto next = std::make_unique<TAllKindsPacket>();
      next->Carried.SetPacket(std::move(outer));
      outer = std::move(next);
    }
    TVirtualStream s;
    outer->SaveToStream(s);
    bytes = Bytes(s);
  }
  TPointerStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(FailureText([&] { TPacket::CreateFromStream(stream); }),
            Format("Cannot load packet: messages nested more than %d levels deep", {kMaxPacketNesting}));
}

TEST_F(Packets, Dumps) {
  TThreeStringsPacket three;
  // The dump shows the NUL as a blank and leaves the quote in "it's" unescaped, as the expected
  // text shows.
  three.A = std::string("bo\0m", 4);
  three.B = "it's";
  TStringListEx lines;
  three.DumpToStrings(lines);
  EXPECT_EQ(lines.GetText(), "(TThreeStringsPacket)\r\n  A = 'bo m'\r\n  B = 'it's'\r\n  C = ''\r\n");

  TAllKindsPacket p;
  // A byte buffer dumps as its size only, not its bytes.
  p.Buffer.SetSize(10);
  TStringListEx all;
  p.DumpToStrings(all);
  std::string text = all.GetText();
  EXPECT_NE(text.find("  Buffer = (size = 10)\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Extra = (null)\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Color = (?)\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Items = \r\n    (empty list)\r\n"), std::string::npos);
  // A nested message's dump is indented and ends with a line of 4 blanks.
  EXPECT_NE(text.find("  Inner = \r\n    (TInnerPacket)\r\n      Value = 7\r\n      Text = ''\r\n    \r\n"),
            std::string::npos)
      << text;

  TInnerPacketList list;
  std::string s;
  list.ToText(s);
  EXPECT_EQ(s, "(empty list)");
  list.Add(std::make_unique<TInnerPacket>());
  list.ToText(s);
  // One item dumps with a "[1/1]" line before it and an empty line after it.
  EXPECT_EQ(s, "[1/1]\r\n(TInnerPacket)\r\n  Value = 7\r\n  Text = ''\r\n\r\n");
}

TEST_F(Packets, Lists) {
  TInnerPacketList a;
  for (int i = 0; i < 3; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Value = i;
    a.Add(std::move(item));
  }
  TInnerPacketList b;
  b.Assign(a);
  EXPECT_TRUE(b.IsEqual(a));
  // Assign copies each item, so b's items are not a's. Clearing a afterwards leaves b whole.
  EXPECT_NE(b.GetItem(0), a.GetItem(0));
  a.Clear();
  EXPECT_EQ(b.GetItem(2)->Value, 2);
  // GetPacket checks the index; 3 is one past the last item.
  EXPECT_EQ(FailureText([&] { b.GetPacket(3); }), "List index out of bounds (3)");
  // Add on a typed list refuses another class with EAssertionFailed, while AddPacket (below)
  // accepts it.
  EXPECT_THROW(b.Add(std::make_unique<TThreeStringsPacket>()), EAssertionFailed);
  TInnerPacketList reversed;
  for (int i = 2; i >= 0; --i) reversed.AddPacket(b.GetItem(i)->Clone());
  // Equal items in reverse order make the lists unequal, so list comparison follows item order.
  EXPECT_FALSE(reversed.IsEqual(b));
  // A stream may put any registered class in a typed list; GetItem refuses to hand it out as its item class.
  b.AddPacket(std::make_unique<TThreeStringsPacket>());
  EXPECT_THROW(b.GetItem(3), EInvalidCast);
}

TEST_F(Packets, StringListAndByteBufferReads) {
  TAllKindsPacket p;
  TVirtualStream s;
  p.SaveToStream(s);
  TAllKindsPacket q;
  q.Strings.Add("old");
  q.Buffer.WriteBuffer("old", 3);
  s.SetPosition(0);
  // The saved message has an empty list and an empty buffer. Loading must empty the old "old"
  // contents rather than add to them.
  q.LoadFromStream(s);
  EXPECT_EQ(q.Strings.Count(), 0);
  EXPECT_EQ(q.Buffer.GetSize(), 0);
}

// Copies the list's lines in order, so gtest can compare and print them as a vector.
std::vector<std::string> LinesOf(const TStringListEx& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

TEST_F(Packets, UsedStringListsReadAsNewOnesInEveryPath) {
  using Lines = std::vector<std::string>;
  using packet_table::LoadThrough, packet_table::PathName, packet_table::TReadPath, packet_table::WithContext;
  // The third line is long enough that the string holding it cannot use short-string storage.
  const Lines many = {"1", "2", "a line long enough for the heap, to be reused or freed", "4", "5"};
  struct Case {
    const char* name;
    Lines before, after;
    Lines joined;  // the joined list as read: split at every line break
  } cases[] = {
      {"more lines before", many, {"x", ""}, {"x", ""}},
      {"fewer lines before", {"old"}, many, many},
      {"to none", many, {}, {}},
      {"breaks inside lines", {"old"}, {"a\rb", "c\nd", "e"}, {"a", "b", "c", "d", "e"}},
  };
  for (TReadPath path : packet_table::kReadPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + PathName(path));
      TAllKindsPacket p;
      Fill(p);
      p.Strings.Clear();
      p.Lines.Clear();
      // The comma operator adds each line to both lists.
      for (const auto& s : c.after) p.Strings.Add(s), p.Lines.Add(s);
      TStreamingContext writeContext, readContext, freshContext;
      TVirtualStream stored;
      p.SaveToStream(stored, WithContext(path) ? &writeContext : nullptr);
      const std::string bytes = Bytes(stored);

      TAllKindsPacket fresh, reused;
      for (const auto& s : c.before) reused.Strings.Add(s), reused.Lines.Add(s);
      // Each load gets its own new reading context, since in the context paths the bytes begin
      // with class records written for a new context.
      LoadThrough(path, bytes, fresh, WithContext(path) ? &freshContext : nullptr);
      LoadThrough(path, bytes, reused, WithContext(path) ? &readContext : nullptr);
      EXPECT_EQ(LinesOf(reused.Strings), c.after);
      // Lines is stored as one joined text and split at every CR or LF on reading, so "a\rb"
      // becomes "a" and "b". Strings keeps each entry whole.
      EXPECT_EQ(LinesOf(reused.Lines), c.joined);
      EXPECT_TRUE(reused.IsEqual(fresh));
      // A list that held more lines before must end with the capacity a fresh list reaches, not
      // keep its larger storage.
      EXPECT_EQ(reused.Strings.GetCapacity(), fresh.Strings.GetCapacity());
      EXPECT_EQ(reused.Lines.GetCapacity(), fresh.Lines.GetCapacity());
    }
  }
}

// ---------------------------------------------------------------------------
// The direct paths against the stream paths: writing straight into a memory stream's block,
// parsing nested messages in place and filling a list's old items again give what the plain
// stream reads and writes give.

class TListHolderPacket : public TPacketT<TListHolderPacket> {
  CM_PACKET(TListHolderPacket, TPacket, "{3E8A1F52-7B64-4C0D-9E21-5A6B7C8D9E0F}")
 public:
  int32_t Tag = 0;
  TInnerPacketList Items;
  static constexpr auto Fields() {
    // Holder builds these bytes by hand: Tag as 4 bytes, the item count as 4 bytes, then each item
    // as a stand-alone message.
    return FieldTable(Field(&TListHolderPacket::Tag, "Tag", wFixed), Field(&TListHolderPacket::Items, "Items", wMessageList));
  }
};
CM_PACKET_DEFINE(TListHolderPacket)

// A virtual stream with writes of its own: saved to through its Write, as any stream.
class TCountingVirtualStream : public TVirtualStream {
 public:
  // Counts the calls to Write. DirectWritesEqualStreamWrites expects more than 10 after a save.
  int writes = 0;
  int32_t Write(const void* buffer, int32_t count) override {
    ++writes;
    return TVirtualStream::Write(buffer, count);
  }
};

// Fill's message with lengths of four bytes and a block past its first steps.
void FillSome(TAllKindsPacket& p) {
  Fill(p);
  // 200 characters is past 127, so Name's length takes the four-byte form. The 70000-byte buffer
  // fills more than one step of the block's growth.
  p.Name = std::string(200, 'n');
  p.Buffer.SetSize(70000);
  p.CompactValue = 1000;
}

class PacketFastPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTestPackets();
    // TListHolderPacket is registered only for this suite.
    RegisterPacketClass(TListHolderPacket::StaticClass());
  }
};

TEST_F(PacketFastPaths, DirectWritesEqualStreamWrites) {
  TAllKindsPacket p;
  FillSome(p);
  struct Case {
    const char* name;
    std::string before;  // what the stream holds first
    int64_t at;          // where the message goes
    bool context;
  } cases[] = {{"empty stream", "", 0, false},
               {"after other bytes", "0123456789", 10, false},
               {"over other bytes", std::string(100000, 'x'), 4, false},
               {"within a context", "01", 2, true}};
  for (const Case& c : cases) {
    auto save = [&](TStream& s) {
      // "Over other bytes" sets the position inside 100000 existing bytes, so the message
      // overwrites a part of them and the rest stays after it.
      if (!c.before.empty()) s.WriteBuffer(c.before.data(), static_cast<int64_t>(c.before.size()));
      s.SetPosition(c.at);
      TStreamingContext context;
      p.SaveToStream(s, c.context ? &context : nullptr);
      p.Inner.SaveToStream(s, c.context ? &context : nullptr);  // a second message: a class reference within a context
    };
    // The same saves go into a stream without a block, a virtual stream, a memory stream and a
    // virtual stream that overrides Write, and all four must give the same bytes.
    TPlainStream file;
    save(file);
    TVirtualStream direct;
    save(direct);
    TMemoryStream plainMemory;
    save(plainMemory);
    TCountingVirtualStream counted;
    save(counted);

    EXPECT_EQ(Bytes(direct), file.bytes) << c.name;
    EXPECT_EQ(Bytes(plainMemory), file.bytes) << c.name;
    EXPECT_EQ(Bytes(counted), file.bytes) << c.name;
    // The override sees many calls, so a stream that redefines Write is written through Write and
    // not straight into its block.
    EXPECT_GT(counted.writes, 10) << c.name;  // its own Write saw the fields
    // Each stream ends at the same position as the plain stream.
    for (TStream* s : std::initializer_list<TStream*>{&direct, &plainMemory, &counted})
      EXPECT_EQ(s->GetPosition(), file.pos) << c.name;
    // The block grew as the stream's own writes grow it.
    EXPECT_EQ(direct.Capacity(), counted.Capacity()) << c.name;
  }
}

// Runs of plain fields go into the block at once when it has room for the whole run, else field by
// field. Every room the block may have left when the message starts gives the bytes of a stream
// without a block, and the block grows as the stream's own writes grow it.
TEST_F(PacketFastPaths, EveryRoomLeftGivesTheSameBytes) {
  TAllKindsPacket p;
  Fill(p);
  // 127 is the largest value the one-byte length form holds (see ExactBytesOfSmallMessages).
  p.CompactValue = 127;
  // Lines of every length that the short copies tell apart.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 300}) {
    const std::string line(n, static_cast<char>('a' + n % 26));
    p.Strings.Add(line);
    p.Lines.Add(line);
  }
  p.Name = std::string(129, 'n');  // a length of four bytes
  TPlainStream file;
  p.SaveToStream(file);
  const int64_t size = static_cast<int64_t>(file.bytes.size());

  TVirtualStream probe;
  probe.WriteBuffer("x", 1);
  // After a single byte the capacity is the size of the first block. The ASSERT requires the whole
  // message to fit in it, so every room value below can be set up.
  const int64_t block = probe.Capacity();
  ASSERT_GT(block, size);
  // For a first block of B bytes, B minus room 'x' bytes leave exactly room bytes before the block
  // must grow. The loop covers each room value from 0 to the full message size.
  for (int64_t room = 0; room <= size; ++room) {
    SCOPED_TRACE(Format("%d bytes of room", {room}));
    const std::string before(static_cast<size_t>(block - room), 'x');
    TVirtualStream direct;
    TCountingVirtualStream counted;
    for (TVirtualStream* s : {&direct, static_cast<TVirtualStream*>(&counted)}) {
      s->WriteBuffer(before.data(), static_cast<int64_t>(before.size()));
      // Checks that the prefill left exactly the intended room.
      ASSERT_EQ(s->Capacity() - s->GetPosition(), room);
      p.SaveToStream(*s);
    }
    ASSERT_EQ(Bytes(direct), before + file.bytes);
    ASSERT_EQ(Bytes(counted), before + file.bytes);
    // The direct writer must grow the block to the same capacity the stream's own Write reaches.
    ASSERT_EQ(direct.Capacity(), counted.Capacity());
  }

  // A member message's bytes are those it saves alone.
  for (const TPacket* member : {static_cast<const TPacket*>(&p.Inner), static_cast<const TPacket*>(&p.GetExtra())}) {
    TPlainStream alone;
    member->SaveToStream(alone);
    EXPECT_NE(file.bytes.find(alone.bytes), std::string::npos) << member->ClassName();
  }
}

TEST_F(PacketFastPaths, DirectWriteLeavesASharedBlockAlone) {
  TInnerPacket p;
  p.Text = "message";
  TVirtualStream original;
  original.WriteBuffer("shared bytes", 12);
  TVirtualStream sharer;
  // sharer uses original's block. Saving into it must not change original's bytes.
  sharer.ShareBuffer(original);
  sharer.SetPosition(7);
  p.SaveToStream(sharer);
  EXPECT_EQ(Bytes(original), "shared bytes");
  // After the save, sharer no longer shares the block.
  EXPECT_FALSE(sharer.IsShared());
  TPlainStream file;
  file.bytes = "shared bytes";
  // The plain stream starts from the same 12 bytes and position 7, giving the expected result of
  // writing the message over the tail.
  file.pos = 7;
  p.SaveToStream(file);
  EXPECT_EQ(Bytes(sharer), file.bytes);
}

// A message saved into its own byte buffer: the block that the writer fills holds the bytes it
// copies, and may move under them as it grows (at the size and beyond the steps of its growth) or
// overlap where they go. What is written is what the buffer held when its bytes were written.
TEST_F(PacketFastPaths, AMessageSavedIntoItsOwnByteBufferWritesWhatItHeld) {
  for (int64_t size : {100, 4000, 4063, 4064, 4095, 4096, 4097, 8000, 8191, 8192, 8193, 12288, 49151, 49152, 65536,
                       131072}) {
    std::string content(static_cast<size_t>(size), '\0');
    // i * 31 % 251 runs from 0 to 250, so each byte is 1 to 251 and never zero. This keeps the
    // content from being found by chance in zero-filled bytes.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251 + 1);
    for (bool exact : {true, false}) {
      for (bool withContext : {false, true}) {
        // At the end; over its start, for a buffer longer than what comes before it.
        for (int64_t at : {size, int64_t{0}}) {
          // Writing over the buffer's start is only tried for sizes of at least 4000.
          if (at == 0 && size < 4000) continue;
          SCOPED_TRACE(Format("%d bytes%s%s at %d", {size, exact ? ", exact capacity" : "",
                                                     withContext ? ", context" : "", at}));
          TAllKindsPacket p;
          Fill(p);
          p.Buffer.SetSize(0);
          p.Buffer.WriteBuffer(content.data(), size);
          if (exact) {
            // With capacity exactly equal to the size, any write past the content has to grow the
            // block.
            p.Buffer.SetSizeExact(size);
            ASSERT_EQ(p.Buffer.Capacity(), size);
          }
          // The buffer's position is where the save starts: either after its content or over its
          // start.
          p.Buffer.SetPosition(at);
          // The clone is taken before p is saved into its own buffer, so it holds the original
          // content and serves as the expected message.
          std::unique_ptr<TPacket> copy = p.Clone();
          // Where the buffer's bytes begin in the message.
          TVirtualStream elsewhere;
          TStreamingContext writer1, writer2, reader;
          copy->SaveToStream(elsewhere, withContext ? &writer1 : nullptr);
          // The content's offset in a message saved elsewhere. Saved at position 0 into the
          // buffer, the content lands at the same offset a.
          const size_t a = Bytes(elsewhere).find(content);
          ASSERT_NE(a, std::string::npos);

          // The buffer is both a field being written and the stream being written into.
          p.SaveToStream(p.Buffer, withContext ? &writer2 : nullptr);
          const std::string saved = Bytes(p.Buffer);
          TPointerStream in(saved.data(), static_cast<int64_t>(saved.size()));
          // The message starts at at, so the read starts there and must end at the end of the
          // saved bytes.
          in.SetPosition(at);
          TAllKindsPacket back;
          back.LoadFromStream(in, withContext ? &reader : nullptr);
          EXPECT_EQ(in.GetPosition(), in.GetSize());
          const std::string held = Bytes(back.Buffer);
          if (at == size) {
            EXPECT_EQ(saved.substr(0, content.size()), content);
            EXPECT_EQ(held.substr(0, content.size()), content);
          } else {
            // The message's start was written over the buffer's start before its bytes were.
            EXPECT_EQ(held.size(), content.size());
            // Only the part from a on is expected to equal the content; the part before a was
            // changed by the message's own first bytes.
            EXPECT_EQ(held.substr(a), content.substr(a));
          }
          // The buffers are emptied on both sides, so the rest of the message is compared without
          // them.
          back.Buffer.SetSize(0);
          static_cast<TAllKindsPacket&>(*copy).Buffer.SetSize(0);
          EXPECT_TRUE(back.IsEqual(*copy));
        }
      }
    }
    // A string of the stream's own bytes, written over them, as the stream's own writes write it.
    TVirtualStream direct;
    TCountingVirtualStream counted;
    for (TVirtualStream* s : {&direct, static_cast<TVirtualStream*>(&counted)}) {
      s->WriteBuffer(content.data(), size);
      s->SetPosition(0);
      // The view points into the stream's own block at offset 2, and the write starts at 0, so the
      // source and the written bytes overlap.
      packet_detail::WriteString(*s, std::string_view(static_cast<const char*>(s->Memory()) + 2, content.size() - 2));
    }
    EXPECT_EQ(Bytes(direct), Bytes(counted)) << size;
  }
}

TEST_F(PacketFastPaths, BufferedAndStagedSavesEqualDirectOnes) {
  TAllKindsPacket p;
  FillSome(p);
  TVirtualStream direct;
  // Saved straight into a virtual stream's block: the reference for the buffered and compressed
  // saves below.
  p.SaveToStream(direct);
  TPlainStream buffered;
  p.SaveToStream(buffered, nullptr, poBuffered);
  EXPECT_EQ(buffered.bytes, Bytes(direct));
  TMemoryStream packed;
  p.SaveToStream(packed, nullptr, poCompress);
  packed.SetPosition(0);
  TAllKindsPacket back;
  // A compressed save must be read back with poDecompress.
  back.LoadFromStream(packed, nullptr, poDecompress);
  EXPECT_TRUE(back.IsEqual(p));
}

// A stand-alone message of class cls from its body.
std::string Message(TPacketClass cls, uint32_t fieldCount, const std::string& body) {
  // Size is 32 plus the body. The field count is the caller's, so it can claim fewer or more
  // fields than the class has.
  TPacketHeader header{PacketFormatVersion, static_cast<uint32_t>(32 + body.size()), fieldCount, 0, cls->GUID};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// Raw bytes of the value in machine order, matching the little-endian fields the messages use in
// these tests.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// An item written by a writer of fieldCount fields (1: no Text).
std::string InnerItem(int32_t value, const std::string& text, uint32_t fieldCount = 2) {
  std::string body = Int32(value);
  // The one-byte length form holds twice the length, so this suits texts of up to 127 bytes. A
  // field count of 1 writes Value alone.
  if (fieldCount > 1) body += static_cast<char>(text.size() * 2) + text;
  return Message(TInnerPacket::StaticClass(), fieldCount, body);
}

std::string Holder(const std::vector<std::string>& items) {
  // Tag 77, then the item count, then the items back to back.
  std::string body = Int32(77) + Int32(static_cast<int32_t>(items.size()));
  for (const std::string& item : items) body += item;
  return Message(TListHolderPacket::StaticClass(), 2, body);
}

TEST_F(PacketFastPaths, ReloadedListsEqualFreshlyLoadedOnes) {
  const std::string three = std::string("THREE");
  // A TThreeStringsPacket saved alone; placed in the holder's list, it gives an item of another
  // class than the list's item class.
  TThreeStringsPacket otherItem;
  otherItem.A = three;
  TVirtualStream other;
  otherItem.SaveToStream(other);
  const std::string otherBytes = Bytes(other);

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
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    auto fresh = std::make_unique<TListHolderPacket>();
    fresh->LoadFromStream(memory);
    memory.SetPosition(0);
    auto reloaded = prepared();
    // The first old item is remembered, so the "as many" case can show that the reload filled it
    // again instead of replacing it.
    TPacket* firstOld = c.oldItems > 0 ? reloaded->Items.GetPacket(0) : nullptr;
    reloaded->LoadFromStream(memory);
    TPlainStream file;
    file.bytes = bytes;
    auto fromFile = prepared();
    // The same prepared list, loaded through a stream without a block, must end equal to the fresh
    // load too.
    fromFile->LoadFromStream(file);

    EXPECT_TRUE(reloaded->IsEqual(*fresh)) << c.name;
    EXPECT_TRUE(fromFile->IsEqual(*fresh)) << c.name;
    ASSERT_EQ(reloaded->Items.GetCount(), static_cast<int>(c.items.size())) << c.name;
    for (int i = 0; i < reloaded->Items.GetCount(); ++i)
      EXPECT_EQ(reloaded->Items.GetPacket(i)->ClassType(), fresh->Items.GetPacket(i)->ClassType()) << c.name;
    if (std::string(c.name) == "as many") {
      EXPECT_EQ(reloaded->Items.GetPacket(0), firstOld);  // filled again
    }
    if (std::string(c.name) == "an older writer's items") {
      // The older writer gives no Text, so the reused item's "old" must be replaced by the default
      // empty Text, as a fresh item has.
      EXPECT_EQ(reloaded->Items.GetItem(0)->Text, "");
    }
  }
}

TEST_F(PacketFastPaths, AFailedListReadKeepsWhatAFreshReadKeeps) {
  const std::string whole = Holder({InnerItem(1, "a"), InnerItem(2, "bbbb"), InnerItem(3, "c")});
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
    // Three old items to be refilled. After the failure, the list must end like the fresh load's
    // list.
    for (int i = 0; i < 3; ++i) reloaded.Items.Add(std::make_unique<TInnerPacket>());
    EXPECT_THROW(reloaded.LoadFromStream(memory), EReadError) << c.name;
    // The two complete items stay in the list after the failed read.
    EXPECT_EQ(fresh.Items.GetCount(), 2) << c.name;
    EXPECT_TRUE(reloaded.Items.IsEqual(fresh.Items)) << c.name;
  }
}

TEST_F(PacketFastPaths, NestedMessagesReachingPastTheMemoryFail) {
  // The second item's header claims more bytes than there are: the read fails once the item is in
  // the list, as the stream reader fails at its next read.
  std::string longItem = InnerItem(2, "b");
  const uint32_t claimed = 1000;
  // The second item's size is patched to 1000 bytes, more than the holder's remaining bytes.
  std::memcpy(longItem.data() + 4, &claimed, 4);
  const std::string bytes = Holder({InnerItem(1, "a"), longItem});
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TListHolderPacket p;
  EXPECT_THROW(p.LoadFromStream(memory), EReadError);
  // The item was added and its Text read before the failure.
  ASSERT_EQ(p.Items.GetCount(), 2);
  EXPECT_EQ(p.Items.GetItem(1)->Text, "b");
}

// A compact length of four bytes.
std::string CompactLength(int32_t n) { return Int32(n * 2 + 1); }

std::string WithClaimedSize(std::string message, uint32_t size) {
  // Offset 4 holds the message's size in the header.
  std::memcpy(message.data() + 4, &size, 4);
  return message;
}

// Outside bytes whose parts claim other sizes than they take: each read path holds a nested
// message, list or string to the body that holds it, and all paths give the same answer.
TEST_F(PacketFastPaths, NestedPartsAreHeldToTheBodyThatHoldsThemInEveryReadPath) {
  const std::string big(100000, 't');
  // A TInnerPacket whose Text is 100000 bytes with its four-byte length, its header's size
  // matching the content.
  const std::string longText = Message(TInnerPacket::StaticClass(), 2, Int32(1) + CompactLength(100000) + big);
  // Claims 3 fields: Value, the Text "x" (length byte 02) and 70000 bytes that the reader does not
  // know and must skip by the header's size.
  const std::string newer = Message(TInnerPacket::StaticClass(), 3, Int32(5) + "\x02x" + std::string(70000, 'n'));
  const std::string second = InnerItem(6, "y");
  // A holder whose second item has a 70000-byte Text, so the whole holder is larger than the sizes
  // the first two cases claim.
  const std::string fits = Holder({InnerItem(1, "a"), Message(TInnerPacket::StaticClass(), 2, Int32(2) + CompactLength(70000) + std::string(70000, 'b'))});
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;  // null: loads
  } cases[] = {
      {"an item's text past the item's end", Holder({WithClaimedSize(longText, 32 + 65537)}), "Stream read error"},
      {"an item past the holder's end", WithClaimedSize(fits, 32 + 65537), "Stream read error"},
      {"a text past the end of a small item", Holder({WithClaimedSize(longText, 32 + 8)}), "Stream read error"},
      {"a newer writer's item above the limit", Holder({newer, second}), nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> answers;
    std::unique_ptr<TListHolderPacket> first;
    // Path 0 loads from memory, path 1 loads through a plain stream and path 2 creates a new
    // message through a plain stream.
    for (int path = 0; path < 3; ++path) {
      TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
      TPlainStream file;
      file.bytes = c.bytes;
      TStream& stream = path == 0 ? static_cast<TStream&>(memory) : file;
      auto p = std::make_unique<TListHolderPacket>();
      std::string answer = FailureText([&] {
        // CreateFromStream returns a TPacket pointer; for these bytes its class is
        // TListHolderPacket, so it is released and cast.
        if (path == 2) p.reset(static_cast<TListHolderPacket*>(TPacket::CreateFromStream(stream).release()));
        else p->LoadFromStream(stream);
      });
      // FailureText gives "<no failure>" when nothing throws, so a case that loads must produce
      // that text.
      EXPECT_EQ(answer, c.failure ? c.failure : "<no failure>") << c.name << " path " << path;
      if (c.failure) continue;
      // The first path that loads becomes the reference; the items show the newer item's Text "x"
      // and the following item's Value 6.
      if (!first) {
        first = std::move(p);
        ASSERT_EQ(first->Items.GetCount(), 2) << c.name;
        EXPECT_EQ(first->Items.GetItem(0)->Text, "x") << c.name;
        EXPECT_EQ(first->Items.GetItem(1)->Value, 6) << c.name;
      } else {
        EXPECT_TRUE(p->IsEqual(*first)) << c.name << " path " << path;
      }
    }
  }
}

// A compact integer cut short where the bytes end fails as every short read fails, in every read
// path.
TEST_F(PacketFastPaths, ACompactIntegerCutShortIsAStreamReadErrorInEveryReadPath) {
  TPacketClass three = TThreeStringsPacket::StaticClass();
  // The first two bytes of a four-byte length. Its odd first byte tells the reader that two more
  // bytes are needed, and they are missing.
  const std::string cut = CompactLength(200).substr(0, 2);
  const TGUID guid = three->GUID;
  struct Case {
    const char* name;
    TPacketClass cls;
    std::string bytes;
    bool context;
  } cases[] = {
      {"a length", three, Message(three, 3, cut), false},
      {"a length, the header claiming more", three, WithClaimedSize(Message(three, 3, cut), 32 + 300), false},
      {"a length behind 70,000 bytes", three, Message(three, 3, CompactLength(70000) + std::string(70000, 'a') + cut), false},
      {"a listed item's length", TListHolderPacket::StaticClass(),
       Holder({InnerItem(1, "a"), Message(TInnerPacket::StaticClass(), 2, Int32(2) + cut)}), false},
      {"a length within a context", three,
       std::string("\0\0\3\0", 4) + std::string(reinterpret_cast<const char*>(&guid), sizeof guid) + cut, true},
  };
  enum TFrom { Memory, New, SharedMemory, NotInMemory, Decompressed };
  const char* const fromNames[] = {"memory", "new, from memory", "shared memory", "not in memory", "decompressed"};
  for (const Case& c : cases) {
    for (TFrom from : {Memory, New, SharedMemory, NotInMemory, Decompressed}) {
      // The shared-memory load takes no context, so context cases skip it.
      if (c.context && from == SharedMemory) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + fromNames[from]);
      TStreamingContext context;
      TStreamingContext* ctx = c.context ? &context : nullptr;
      TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
      TVirtualStream packed;
      // A compressed copy of the same bytes, for the path that reads through decompression.
      CompressToStream(memory, static_cast<int32_t>(c.bytes.size()), packed, kCompressionQuickLz131);
      memory.SetPosition(0);
      packed.SetPosition(0);
      TPlainStream plain;
      plain.bytes = c.bytes;
      bool freed = false;
      TSharedMemoryRef shared(new TTestMemory(c.bytes, freed));
      std::unique_ptr<TPacket> target = c.cls->Create();
      EXPECT_EQ(FailureText([&] {
                  switch (from) {
                    case Memory: target->LoadFromStream(memory, ctx); break;
                    // The created message is discarded; only the failure text matters here.
                    case New: TPacket::CreateFromStream(memory, ctx); break;
                    case SharedMemory: target->LoadFromSharedMemory(*shared); break;
                    case NotInMemory: target->LoadFromStream(plain, ctx); break;
                    case Decompressed: target->LoadFromStream(packed, ctx, poDecompress); break;
                  }
                }),
                "Stream read error");
    }
  }
}

TEST_F(Packets, OnlyTheStreamReaderOfAByteBufferMovesItsPosition) {
  TAllKindsPacket written;
  written.Buffer.WriteBuffer("12345678", 8);
  TVirtualStream s;
  written.SaveToStream(s);
  const std::string small = Bytes(s);
  written.Buffer.SetSize(70000);  // above the buffered limit: read field by field
  TVirtualStream l;
  written.SaveToStream(l);
  const std::string large = Bytes(l);
  struct Case {
    const char* name;
    const std::string& bytes;
    bool memory;
    // The buffer's position before the load and the position expected after it.
    int64_t before, after;
  } cases[] = {{"memory", small, true, 5, 5},
               {"memory, past the new size", small, true, 10, 8},
               {"buffered", small, false, 5, 5},
               {"field by field", large, false, 5, 0}};
  for (const Case& c : cases) {
    TAllKindsPacket p;
    // The buffer first holds 10 bytes, so a position of 10 lies past the 8 bytes the load gives.
    p.Buffer.SetSize(10);
    p.Buffer.SetPosition(c.before);
    TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    TPlainStream file;
    file.bytes = c.bytes;
    p.LoadFromStream(c.memory ? static_cast<TStream&>(memory) : file);
    EXPECT_EQ(p.Buffer.GetPosition(), c.after) << c.name;
  }
}

TEST_F(Packets, ByteBuffersLoadedFromSharedMemoryPointIntoIt) {
  TAllKindsPacket written;
  Fill(written);
  written.Buffer.SetSize(70000);
  written.Items.GetItem(1)->Text = "item";
  TVirtualStream saved;
  written.SaveToStream(saved);
  // Bytes after the message, which the load must not take as part of it.
  const std::string bytes = Bytes(saved) + "trailer";
  bool freed = false;
  TSharedMemoryRef memory(new TTestMemory(bytes, freed));
  auto p = std::make_unique<TAllKindsPacket>();
  p->Buffer.WriteBuffer("old bytes", 9);  // a used buffer's position stays, as the memory reader keeps it
  p->LoadFromSharedMemory(*memory);
  EXPECT_TRUE(p->IsEqual(written));
  TAllKindsPacket fromMemory;
  fromMemory.Buffer.WriteBuffer("old bytes", 9);
  TPointerStream plain(bytes.data(), static_cast<int64_t>(bytes.size()));
  fromMemory.LoadFromStream(plain);
  EXPECT_TRUE(p->IsEqual(fromMemory));
  EXPECT_EQ(p->Buffer.GetPosition(), fromMemory.Buffer.GetPosition());
  // The loaded buffer refers to the shared memory itself: its 70000 bytes lie within that memory
  // rather than in a copy.
  EXPECT_EQ(p->Buffer.SharedMemory(), memory.get());
  EXPECT_TRUE(memory->Contains(p->Buffer.Memory(), 70000));
  // Two references: the one held here and the one held by p's buffer.
  EXPECT_EQ(memory->RefCount(), 2);
  // Other reads of the same memory copy, as before.
  EXPECT_EQ(fromMemory.Buffer.SharedMemory(), nullptr);
  memory.reset();
  // Releasing this reference does not free the memory while p's buffer still holds it; destroying
  // p then frees it.
  EXPECT_FALSE(freed);
  p.reset();
  EXPECT_TRUE(freed);

  // A failed load fails as the memory reader does, and what it read lets go with the message.
  const std::string cut = bytes.substr(0, bytes.size() - 7 - 40);
  bool cutFreed = false;
  TSharedMemoryRef cutMemory(new TTestMemory(cut, cutFreed));
  auto failed = std::make_unique<TAllKindsPacket>();
  TPointerStream cutPlain(cut.data(), static_cast<int64_t>(cut.size()));
  TAllKindsPacket failedFromMemory;
  const std::string failure = FailureText([&] { failed->LoadFromSharedMemory(*cutMemory); });
  EXPECT_NE(failure, "<no failure>");
  EXPECT_EQ(failure, FailureText([&] { failedFromMemory.LoadFromStream(cutPlain); }));
  cutMemory.reset();
  failed.reset();
  // Even after the failed load, the memory is freed once both the reference and the message are
  // gone.
  EXPECT_TRUE(cutFreed);
}

class TContentPacket : public TPacketT<TContentPacket> {
  CM_PACKET(TContentPacket, TPacket, "{5D0C7B1E-2A3F-4E6D-8B9C-1F2E3D4C5B6A}")
 public:
  TVirtualStream Content;
  // One byte-buffer field. Without a context its length is written as 4 raw bytes before the
  // content.
  static constexpr auto Fields() { return FieldTable(Field(&TContentPacket::Content, "Content", wBytes)); }
};
CM_PACKET_DEFINE(TContentPacket)

// A container whose header claims far more than its parts hold: its first part decodes to the
// start of a message with a content of the claimed size, every further part fails to decode.
TEST_F(Packets, DecompressionAllocatesWhatThePartsGiveNotWhatTheHeaderClaims) {
  RegisterPacketClass(TContentPacket::StaticClass());
  const int parts = 20;
  // The header will claim 20 parts' worth of bytes, though only the first part decodes.
  const int32_t total = parts * kCompressionPartSize;
  std::string first(static_cast<size_t>(kCompressionPartSize), '\0');
  TPacketHeader header{PacketFormatVersion, static_cast<uint32_t>(total), 1, 0, TContentPacket::StaticClass()->GUID};
  std::memcpy(first.data(), &header, sizeof header);
  // total minus the 32-byte header and the 4-byte length: the content the header claims would fill
  // the whole total.
  const std::string length = Int32(total - 36);
  std::memcpy(first.data() + 32, length.data(), 4);
  // QuickLZ 1.31: linked in every build (LZO comes from a library the Windows builds load).
  std::string block(static_cast<size_t>(CompressedBlockBound(kCompressionPartSize, kCompressionQuickLz131)), '\0');
  int32_t blockSize = static_cast<int32_t>(block.size());
  CompressBlock(first.data(), kCompressionPartSize, block.data(), kCompressionQuickLz131, blockSize);
  // The container's opening bytes, then Int32(total) and Int32(blockSize), then the first
  // compressed block.
  std::string container = std::string("sdc2\3\0\0\0", 8) + Int32(total) + Int32(blockSize) + block.substr(0, static_cast<size_t>(blockSize));
  // Each further part is given by two Int32 values and four 0xFF bytes that do not decode.
  for (int i = 1; i < parts; ++i) container += Int32(8) + Int32(kCompressionPartSize) + "\xFF\xFF\xFF\xFF";

  TPointerStream stream(container.data(), static_cast<int64_t>(container.size()));
  TContentPacket p;
  EXPECT_TRUE(StartsWith(FailureText([&] { p.LoadFromStream(stream, nullptr, poDecompress); }), "Decompression error: "));
  // After the failure the content is still empty, and its capacity stays below two parts, so the
  // claimed total was never allocated.
  EXPECT_EQ(p.Content.GetSize(), 0);
  EXPECT_LT(p.Content.Capacity(), 2 * kCompressionPartSize);
  EXPECT_TRUE(StartsWith(FailureText([&] { TPacket::CreateFromStream(stream, nullptr, poDecompress); }),
                         "Decompression error: "));
}


using TDecompressedPacketLimit = TSettingScope<DecompressedPacketLimit, SetDecompressedPacketLimit>;

// Like the table header's Saved, but into a virtual stream and with save options.
std::string Saved(const TPacket& p, TStreamingContext* context, TPacketOptions options) {
  TVirtualStream s;
  p.SaveToStream(s, context, options);
  return Bytes(s);
}

// A container whose content passes the limit fails before any part is decoded, in every read
// path; one at the limit reads.
TEST_F(Packets, ContentPastTheDecompressionLimitFailsBeforeItIsDecoded) {
  RegisterPacketClass(TContentPacket::StaticClass());
  EXPECT_EQ(kDefaultDecompressedPacketLimit, 268435456);
  EXPECT_EQ(DecompressedPacketLimit(), kDefaultDecompressedPacketLimit);
  TContentPacket small;
  small.Content.WriteBuffer(std::string(1000, 's').data(), 1000);
  TContentPacket large;
  // Zeros compress well, so the packed container stays under 1 MiB, as the ASSERT below requires.
  large.Content.SetSize(int64_t{16} << 20);  // zeros: a small container
  TStreamingContext writer;
  const std::string smallPacked = Saved(small, nullptr, poCompress);
  const std::string smallInContext = Saved(small, &writer, poCompress);
  const std::string largePacked = Saved(large, nullptr, poCompress);
  ASSERT_LT(largePacked.size(), size_t{1} << 20);
  struct Case {
    const char* name;
    const std::string& bytes;
    bool context;
    int64_t limit;
    const TPacket* loads;  // null: refused
  } cases[] = {
      {"at the limit", smallPacked, false, 32 + 4 + 1000, &small},
      {"a byte past it", smallPacked, false, 32 + 4 + 999, nullptr},
      {"within a context, at the limit", smallInContext, true, 20 + 4 + 1000, &small},
      {"within a context, a byte past it", smallInContext, true, 20 + 4 + 999, nullptr},
      {"16 MiB past 4 MiB", largePacked, false, int64_t{4} << 20, nullptr},
  };
  enum TFrom { Memory, New, SharedMemory, NotInMemory };
  const char* const fromNames[] = {"memory", "new, from memory", "shared memory", "not in memory"};
  for (const Case& c : cases) {
    for (TFrom from : {Memory, New, SharedMemory, NotInMemory}) {
      if (c.context && from == SharedMemory) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + fromNames[from]);
      // The case's limit applies while this object is alive, that is, for this iteration.
      TDecompressedPacketLimit limit(c.limit);
      TPointerStream memory(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
      TPlainStream plain;
      plain.bytes = c.bytes;
      bool freed = false;
      TSharedMemoryRef shared(new TTestMemory(c.bytes, freed));
      TStreamingContext context;
      TStreamingContext* ctx = c.context ? &context : nullptr;
      std::unique_ptr<TPacket> read = std::make_unique<TContentPacket>();
      TPeakMemory meter;
      const std::string failure = FailureText([&] {
        switch (from) {
          case Memory: read->LoadFromStream(memory, ctx, poDecompress); break;
          case New: read = TPacket::CreateFromStream(memory, ctx, poDecompress); break;
          case SharedMemory: read->LoadFromSharedMemory(*shared, poDecompress); break;
          case NotInMemory: read->LoadFromStream(plain, ctx, poDecompress); break;
        }
      });
      if (meter.Available()) {
        // Where the meter works, reading may use at most the limit plus one part, whether the read
        // loads or is refused.
        EXPECT_LE(meter.Rise(), c.limit + kCompressionPartSize);
      }
      if (c.loads) {
        EXPECT_EQ(failure, "<no failure>");
        EXPECT_TRUE(read->IsEqual(*c.loads));
      } else {
        // The failure text carries the limit that was passed.
        EXPECT_EQ(failure, Format("Cannot load packet: decompressed content exceeds %d bytes", {c.limit}));
      }
    }
  }
}

// A compressed message of several parts reads back equal, holding no more than what it builds
// and one part: the content is read through the decompressing stream, not decoded whole first.
TEST_F(Packets, ALargeCompressedMessageIsReadOnePartAtATime) {
  TAllKindsPacket p;
  Fill(p);
  // Bytes that repeat only every 65,521.
  std::string pattern(65521, '\0');
  // Each byte depends on i and i / 251, so the pattern does not repeat within its 65521 bytes, and
  // 192 copies give over 12 MB that compress poorly.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + i / 251);
  for (int i = 0; i < 192; ++i) p.Buffer.WriteBuffer(pattern.data(), static_cast<int64_t>(pattern.size()));
  p.Name.assign(1500000, 'n');  // strings and a list block that span parts
  p.WideName.assign(400000, u'w');
  for (int i = 0; i < 10000; ++i) p.Strings.Add("line " + IntToStr(i));
  for (int i = 0; i < 300000; ++i) p.Numbers.Add(i);
  for (int i = 0; i < 1000; ++i) {
    auto item = std::make_unique<TInnerPacket>();
    item->Value = i;
    item->Text = "item";
    p.Items.Add(std::move(item));
  }
  TVirtualStream plain;
  p.SaveToStream(plain);
  // The message must span more than six parts, so reading it one part at a time differs from
  // decoding it whole.
  ASSERT_GT(plain.GetSize(), 6 * int64_t{kCompressionPartSize});
  // What the message itself takes, read from memory (the larger of two reads: the allocator's
  // own growth varies).
  int64_t builds = 0;
  for (int i = 0; i < 2; ++i) {
    plain.SetPosition(0);
    TPeakMemory meter;
    std::unique_ptr<TPacket> read = TPacket::CreateFromStream(plain);
    // The larger of two reads of the plain bytes is taken as what building the message costs.
    builds = std::max(builds, meter.Rise());
    EXPECT_TRUE(read->IsEqual(p));
  }
  for (bool withContext : {false, true}) {
    SCOPED_TRACE(withContext ? "context" : "no context");
    TStreamingContext writer, reader;
    TVirtualStream packed;
    p.SaveToStream(packed, withContext ? &writer : nullptr, poCompress);
    packed.SetPosition(0);
    TPeakMemory meter;
    std::unique_ptr<TPacket> read = TPacket::CreateFromStream(packed, withContext ? &reader : nullptr, poDecompress);
    const int64_t rise = meter.Rise();
    EXPECT_TRUE(read->IsEqual(p));
    // Room for the strings' and the list's growth as their bytes arrive.
    if (meter.Available()) {
      // The decompressing read may use what building costs, plus one part, plus 4 MiB for the
      // strings and lists growing as their bytes arrive.
      EXPECT_LE(rise, builds + kCompressionPartSize + (int64_t{4} << 20)) << builds;
    }
  }
}
}  // namespace
