// Small inputs that a read without a bound on what it builds would turn into gigabytes, for the
// read budget's tests and the fuzz targets' seeds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Compression.h"
#include "GridServicePackets.h"
#include "PacketFields.h"
#include "PacketTestClasses.h"

namespace read_shapes {

class TBudgetStrings : public TPacketT<TBudgetStrings> {
  CM_PACKET(TBudgetStrings, TPacket, "{6E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}")
 public:
  TStringListEx Strings;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetStrings::Strings, "Strings", wStrings)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetStrings)

class TBudgetBytes : public TPacketT<TBudgetBytes> {
  CM_PACKET(TBudgetBytes, TPacket, "{7F2B3C4D-5E6F-4071-8283-A4B5C6D7E8F9}")
 public:
  TVirtualStream Content;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetBytes::Content, "Content", wBytes)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetBytes)

class TBudgetList : public TPacketT<TBudgetList> {
  CM_PACKET(TBudgetList, TPacket, "{803C4D5E-6F70-4182-9394-B5C6D7E8F90A}")
 public:
  TCustomPacketList Items;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetList::Items, "Items", wMessageList)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetList)

// One large field each: a text, a wide text, a record list, a list of lines travelling as one text.
class TBudgetText : public TPacketT<TBudgetText> {
  CM_PACKET(TBudgetText, TPacket, "{914D5E6F-7081-4293-A4A5-C6D7E8F90A1B}")
 public:
  std::string Text;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetText::Text, "Text", wString)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetText)

class TBudgetWideText : public TPacketT<TBudgetWideText> {
  CM_PACKET(TBudgetWideText, TPacket, "{A25E6F70-8192-43A4-B5B6-D7E8F90A1B2C}")
 public:
  WideString Text;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetWideText::Text, "Text", wWideString)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetWideText)

class TBudgetNumbers : public TPacketT<TBudgetNumbers> {
  CM_PACKET(TBudgetNumbers, TPacket, "{B36F7081-92A3-44B5-86C7-E8F90A1B2C3D}")
 public:
  TIntegerList Numbers;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetNumbers::Numbers, "Numbers", wListBlock)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetNumbers)

class TBudgetLines : public TPacketT<TBudgetLines> {
  CM_PACKET(TBudgetLines, TPacket, "{C4708192-A3B4-45C6-97D8-F90A1B2C3D4E}")
 public:
  TStringListEx Lines;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetLines::Lines, "Lines", wString)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetLines)

// Carries any message: a chain of them nests a message as deep as it goes.
class TBudgetForward : public TPacketT<TBudgetForward> {
  CM_PACKET(TBudgetForward, TPacket, "{D5819203-B4C5-46D7-A8E9-0A1B2C3D4E5F}")
 public:
  TAnyPacket Carried;
  static constexpr auto Fields() { return FieldTable(Field(&TBudgetForward::Carried, "Carried", wMessage)); }
};
CM_PACKET_DEFINE_INLINE(TBudgetForward)

inline void RegisterShapePackets() {
  RegisterPacketClass(TBudgetStrings::StaticClass());
  RegisterPacketClass(TBudgetBytes::StaticClass());
  RegisterPacketClass(TBudgetList::StaticClass());
  RegisterPacketClass(TBudgetText::StaticClass());
  RegisterPacketClass(TBudgetWideText::StaticClass());
  RegisterPacketClass(TBudgetNumbers::StaticClass());
  RegisterPacketClass(TBudgetLines::StaticClass());
  RegisterPacketClass(TBudgetForward::StaticClass());
  // The agent's report and its members' classes: the widest class of the families.
  RegisterNetworkConfigPackets();
  RegisterReportAgentPackets();
  RegisterGridServicePackets();
}

template <class T>
std::string Le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

inline std::string Compact(int32_t v) {
  uint8_t b[4];
  return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(WriteCompactIntToMemory(b, v)));
}

inline std::string Guid(TPacketClass cls) {
  const TGUID g = cls->GUID;
  return std::string(reinterpret_cast<const char*>(&g), sizeof g);
}

// The header of a stand-alone message of cls with a body of bodySize bytes.
inline std::string Header(TPacketClass cls, int64_t bodySize) {
  return Le<uint32_t>(2) + Le(static_cast<uint32_t>(32 + bodySize)) + Le<uint32_t>(cls->FieldCount()) + Le<uint32_t>(0) +
         Guid(cls);
}

// A class defined in a streaming context with stored fields.
inline std::string Definition(TPacketClass cls, uint16_t stored) {
  return std::string(2, '\0') + Le(stored) + Guid(cls);
}

inline std::string Compressed(const std::string& plain, int method) {
  TPointerStream source(plain.data(), static_cast<int64_t>(plain.size()));
  TVirtualStream packed;
  CompressToStream(source, static_cast<int32_t>(plain.size()), packed, method);
  return std::string(static_cast<const char*>(packed.Memory()), static_cast<size_t>(packed.GetSize()));
}

// A message of cls (one string-list field) holding n empty strings.
inline std::string EmptyStrings(TPacketClass cls, int32_t n) {
  const std::string body = Compact(n) + std::string(static_cast<size_t>(n), '\0');
  return Header(cls, static_cast<int64_t>(body.size())) + body;
}

// A container whose header claims room for count strings: one real part (the message of cls,
// one string-list field, its count, then empty strings to the part's end), then parts that only
// claim their size.
inline std::string ClaimedCount(TPacketClass cls, int32_t count) {
  const int parts = static_cast<int>((int64_t{count} + 36) / kCompressionPartSize + 2);
  const int32_t total = parts * kCompressionPartSize;
  std::string first = Header(cls, total - 32) + Compact(count);
  first.resize(static_cast<size_t>(kCompressionPartSize), '\0');
  std::string block(static_cast<size_t>(CompressedBlockBound(kCompressionPartSize, kCompressionQuickLz131)), '\0');
  int32_t blockSize = static_cast<int32_t>(block.size());
  CompressBlock(first.data(), kCompressionPartSize, block.data(), kCompressionQuickLz131, blockSize);
  std::string container = std::string("sdc2\3\0\0\0", 8) + Le(total) + Le(blockSize) +
                          block.substr(0, static_cast<size_t>(blockSize));
  for (int i = 1; i < parts; ++i) container += Le<int32_t>(8) + Le(kCompressionPartSize) + "\xFF\xFF\xFF\xFF";
  return container;
}

// A stand-alone message of cls whose one field is a length (a compact count of units, or 4 bytes
// for a byte buffer) and then count units of unitBytes bytes, each byte fill.
inline std::string OneField(TPacketClass cls, int32_t count, int unitBytes, char fill, bool fixedLength = false) {
  const std::string length = fixedLength ? Le(count) : Compact(count);
  const auto size = static_cast<size_t>(count) * static_cast<size_t>(unitBytes);
  std::string s = Header(cls, static_cast<int64_t>(length.size() + size)) + length;
  s.append(size, fill);
  return s;
}

// A stand-alone message of listClass (one message-list field) with n stand-alone items.
inline std::string ListOf(TPacketClass listClass, int32_t n, const std::string& item) {
  const int64_t body = 4 + int64_t{n} * static_cast<int64_t>(item.size());
  std::string s = Header(listClass, body) + Le(n);
  s.reserve(static_cast<size_t>(32 + body));
  for (int32_t i = 0; i < n; ++i) s += item;
  return s;
}

// The message inside depth messages of forwardClass, each carrying the next.
inline std::string Forwarded(TPacketClass forwardClass, int depth, std::string message) {
  for (int i = 0; i < depth; ++i) message = Header(forwardClass, static_cast<int64_t>(message.size())) + message;
  return message;
}

// Within a streaming context: a message of listClass (one message-list field) with n items of
// itemClass, defined once with the stored fields itemFields (none, or one), each item the fields.
inline std::string ContextList(TPacketClass listClass, TPacketClass itemClass, int32_t n, const std::string& itemFields) {
  std::string s = Definition(listClass, 1) + Le(n) + Definition(itemClass, itemFields.empty() ? 0 : 1) + itemFields;
  const std::string next = Compact(2).substr(0, 1) + itemFields;  // class 2 as a compact word: one byte
  s.reserve(s.size() + static_cast<size_t>(n) * next.size());
  for (int32_t i = 1; i < n; ++i) s += next;
  return s;
}

// Within a streaming context: a message of listClass (one message-list field) with n items of
// itemClass, each defining its class again, with no stored fields.
inline std::string RedefinedList(TPacketClass listClass, TPacketClass itemClass, int32_t n) {
  std::string s = Definition(listClass, 1) + Le(n);
  const std::string item = Definition(itemClass, 0);
  s.reserve(s.size() + static_cast<size_t>(n) * item.size());
  for (int32_t i = 0; i < n; ++i) s += item;
  return s;
}

// Within a streaming context: a message of TBudgetList with n copies of item as the library saves
// them, the first defining the classes of item and its members, the others referring to them.
inline std::string ContextCopies(const TPacket& item, int32_t n) {
  auto saved = [&](int32_t copies) {
    TBudgetList list;
    for (int32_t i = 0; i < copies; ++i) list.Items.Add(item.Clone());
    TStreamingContext context;
    TVirtualStream s;
    list.SaveToStream(s, &context);
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
  };
  std::string s = saved(1);
  const std::string next = saved(2).substr(s.size());
  const std::string count = Le(n);
  s.replace(Definition(TBudgetList::StaticClass(), 1).size(), count.size(), count);
  s.reserve(s.size() + static_cast<size_t>(n - 1) * next.size());
  for (int32_t i = 1; i < n; ++i) s += next;
  return s;
}

// How many copies of item such a list holds within bytes of the budget, by what reads of one and
// of two count.
inline int32_t CopiesWithin(const TPacket& item, int64_t bytes) {
  auto built = [&](int32_t n) {
    const std::string s = ContextCopies(item, n);
    TPointerStream memory(s.data(), static_cast<int64_t>(s.size()));
    TStreamingContext context;
    TPacket::CreateFromStream(memory, &context);
    return PacketReadBuilt();
  };
  const int64_t one = built(1), each = built(2) - one;
  return static_cast<int32_t>((bytes - one) / each + 1);
}

// What ends a read: the read group's "ended" counter.
enum TEnd { kReadWhole = 0, kBudget = 1, kContentLimit = 2, kContainer = 3, kOther = 4 };

inline TEnd EndOf(const std::string& failure) {
  if (failure.empty()) return kReadWhole;
  auto starts = [&](const char* prefix) { return failure.rfind(prefix, 0) == 0; };
  if (starts("Cannot load packet: the message builds more than")) return kBudget;
  if (starts("Cannot load packet: decompressed content exceeds")) return kContentLimit;
  if (starts("Decompression error") || starts("Unknown compression format")) return kContainer;
  return kOther;
}

// A shape's bytes are made when its benchmark first runs: a run of one shape makes only it.
struct TShape {
  const char* name;
  std::function<std::string()> make;
  TPacketClass read;
  bool context;
  TPacketOptions options;
  TEnd ends;
  const std::string& Bytes() const {
    if (!made) made = make();
    return *made;
  }
  mutable std::optional<std::string> made;
};

// The read group of the benchmarks: the small inputs that would build gigabytes, compressed ones
// decoding to just within the content limit, each with what is to end its read.
inline const std::vector<TShape>& Shapes() {
  static const std::vector<TShape> shapes = [] {
    PacketsInitialize();
    RegisterTestPackets();
    RegisterShapePackets();
    const TPacketClass strings = TBudgetStrings::StaticClass(), list = TBudgetList::StaticClass(),
                       bytes = TBudgetBytes::StaticClass(), many = TAllKindsPacket::StaticClass(),
                       text = TBudgetText::StaticClass(), wide = TBudgetWideText::StaticClass(),
                       numbers = TBudgetNumbers::StaticClass(), lines = TBudgetLines::StaticClass(),
                       forward = TBudgetForward::StaticClass();
    const int32_t big = (1 << 28) - 4096;  // decoded: just within the content limit
    const int32_t field = big - 64;        // one field's units, with room for the header and length
    const int32_t manyStrings = 1 << 26;   // within a string list's most entries
    auto packed = [](std::function<std::string()> plain, int method = kCompressionQuickLz131) {
      return [=] { return Compressed(plain(), method); };
    };
    auto oneBuffer = [] {
      TBudgetBytes buffer;
      buffer.Content.SetSize(250000000);  // within the content limit
      TVirtualStream saved;
      buffer.SaveToStream(saved, nullptr, poCompress);
      return std::string(static_cast<const char*>(saved.Memory()), static_cast<size_t>(saved.GetSize()));
    };
    return std::vector<TShape>{
        // Claims 134,217,727 strings where its first part holds 2,064,348 and its other parts only claim
        // their sizes: the read builds what the first part holds (just within the budget) and ends
        // at the second part, which does not decode.
        {"claimed count, one part of content", [=] { return ClaimedCount(strings, 134217727); }, strings, false,
         poDecompress, kContainer},
        {"empty strings, 64 KB", [=] { return EmptyStrings(strings, 65000); }, strings, false, 0, kReadWhole},
        {"empty strings, QuickLZ 1.20", packed([=] { return EmptyStrings(strings, manyStrings); }, kCompressionQuickLz120),
         strings, false, poDecompress, kBudget},
        {"empty strings, QuickLZ 1.31", packed([=] { return EmptyStrings(strings, manyStrings); }), strings, false,
         poDecompress, kBudget},
        {"empty strings, LZO", packed([=] { return EmptyStrings(strings, manyStrings); }, kCompressionLzo), strings,
         false, poDecompress, kBudget},
        {"fieldless context list, 64 KB", [=] { return ContextList(list, many, 65000, ""); }, list, true, 0, kReadWhole},
        {"fieldless context list, QuickLZ 1.31", packed([=] { return ContextList(list, many, big, ""); }), list, true,
         poDecompress, kBudget},
        {"empty buffers in a context, QuickLZ 1.20",
         packed([=] { return ContextList(list, bytes, big / 2, std::string(1, '\0')); }, kCompressionQuickLz120), list,
         true, poDecompress, kBudget},
        // As many new reports as nine tenths of the default budget holds.
        {"new agent reports in a context (the widest class), QuickLZ 1.31", packed([] {
           const TReportAgentPacket report;
           return ContextCopies(report, CopiesWithin(report, kDefaultPacketReadBudget / 10 * 9));
         }),
         list, true, poDecompress, kReadWhole},
        {"one 250 MB buffer, QuickLZ 1.31", oneBuffer, bytes, false, poDecompress, kReadWhole},
        {"one text of 256 MiB", packed([=] { return OneField(text, field, 1, 'a'); }), text, false, poDecompress,
         kReadWhole},
        {"one wide text of 128M units", packed([=] { return OneField(wide, field / 2, 2, 'a'); }), wide, false,
         poDecompress, kReadWhole},
        {"a record list of 64M integers", packed([=] { return OneField(numbers, field / 4, 4, '\1'); }), numbers, false,
         poDecompress, kReadWhole},
        {"lines in one text: 256 MiB of line breaks", packed([=] { return OneField(lines, field, 1, '\n'); }), lines,
         false, poDecompress, kBudget},
        {"lines in one text: one line of 256 MiB", packed([=] { return OneField(lines, field, 1, 'a'); }), lines, false,
         poDecompress, kReadWhole},
        {"4,000 byte buffers of 48 KiB",
         packed([=] { return ListOf(list, 4000, OneField(bytes, 49152, 1, '\0', true)); }), list, false, poDecompress,
         kReadWhole},
        {"3M empty strings inside 62 forwarding messages",
         packed([=] { return Forwarded(forward, 62, EmptyStrings(strings, 3000000)); }), forward, false, poDecompress,
         kReadWhole},
    };
  }();
  return shapes;
}

// Named seeds for the fuzz targets: the plain ones small, the compressed ones past the default
// budget.
inline std::vector<std::pair<std::string, std::string>> FuzzSeeds() {
  const TPacketClass strings = TBudgetStrings::StaticClass(), list = TBudgetList::StaticClass(),
                     bytes = TBudgetBytes::StaticClass(), many = TAllKindsPacket::StaticClass();
  const int32_t big = 1 << 23;
  return {
      {"budget_claimed_count_m3", ClaimedCount(strings, 134217727)},
      {"budget_empty_strings", EmptyStrings(strings, 4096)},
      {"budget_empty_strings_m1", Compressed(EmptyStrings(strings, big), kCompressionQuickLz120)},
      {"budget_empty_strings_m3", Compressed(EmptyStrings(strings, big), kCompressionQuickLz131)},
      {"budget_fieldless_list_context", ContextList(list, many, 256, "")},
      {"budget_redefined_list_context", RedefinedList(list, many, 256)},
      {"budget_fieldless_list_context_m3", Compressed(ContextList(list, many, big, ""), kCompressionQuickLz131)},
      {"budget_empty_buffers_context", ContextList(list, bytes, 4096, std::string(1, '\0'))},
      {"budget_empty_buffers_context_m1",
       Compressed(ContextList(list, bytes, big / 2, std::string(1, '\0')), kCompressionQuickLz120)},
  };
}

}  // namespace read_shapes
