// Message classes declared once: a class lists its fields in one table, a row per field (name,
// member, wire form, default), and TPacketT implements every operation of the message pattern
// from it at compile time.
//
//   class TFooPacket : public TPacketT<TFooPacket> {
//     CM_PACKET(TFooPacket, TPacket, "{01234567-89AB-CDEF-0123-456789ABCDEF}")
//    public:
//     int32_t Port = 0;
//     std::string Name;
//     static constexpr auto Fields() {
//       return FieldTable(Field(&TFooPacket::Port, "Port", wFixed, 100),
//                         Field(&TFooPacket::Name, "Name", wString));
//     }
//   };
//   CM_PACKET_DEFINE(TFooPacket)  // in the module's source file
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "CommonLists.h"
#include "CompactInt.h"
#include "Packet.h"
#include "PacketList.h"
#include "StringList.h"
#include "Strings.h"
#include "VirtualStream.h"

// ---------------------------------------------------------------------------
// Wire forms

namespace wire {
struct Fixed {};
struct Sized {};
struct Compact {};
struct String {};
struct WideString {};
struct Strings {};
struct Bytes {};
struct ListBlock {};
struct Message {};
struct OptionalMessage {};
struct MessageList {};
}  // namespace wire

inline constexpr wire::Fixed wFixed{};
inline constexpr wire::Sized wSized{};
inline constexpr wire::Compact wCompact{};
inline constexpr wire::String wString{};
inline constexpr wire::WideString wWideString{};
inline constexpr wire::Strings wStrings{};
inline constexpr wire::Bytes wBytes{};
inline constexpr wire::ListBlock wListBlock{};
inline constexpr wire::Message wMessage{};
inline constexpr wire::OptionalMessage wOptionalMessage{};
inline constexpr wire::MessageList wMessageList{};

// ---------------------------------------------------------------------------
// Member types that stand for field types of their own

// A Windows handle value of a process, 4 bytes on the wire in every build.
struct THandleValue {
  uint32_t Value = 0;
  bool operator==(const THandleValue&) const = default;
};

// A set of N bytes, member n at bit n mod 8 of byte n div 8.
template <int N>
struct TSetBytes {
  uint8_t Bytes[N] = {};
  bool Contains(int member) const { return member >= 0 && member < 8 * N && (Bytes[member / 8] >> (member % 8)) & 1; }
  void Include(int member) { if (member >= 0 && member < 8 * N) Bytes[member / 8] |= static_cast<uint8_t>(1 << (member % 8)); }
  void Exclude(int member) { if (member >= 0 && member < 8 * N) Bytes[member / 8] &= static_cast<uint8_t>(~(1 << (member % 8))); }
  bool operator==(const TSetBytes&) const = default;
};

// A fixed record stored raw.
template <int N>
struct TRawRecord {
  uint8_t Bytes[N] = {};
  bool operator==(const TRawRecord&) const = default;
};

// A string list that travels as one string, its lines each followed by CR LF, and is read back
// split at any line break. Unlike a plain string list it has no string accessors, and its display
// text is that of a list object.
class TJoinedStringList : public TStringListEx {
 public:
  using TStringListEx::TStringListEx;
};

// An owned nested message that may be absent.
template <class T>
class TOptionalPacket {
 public:
  bool Present() const { return p_ != nullptr; }
  T* Ptr() const { return p_.get(); }
  T& Ensure() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  // A copy of source, or absent for null.
  void Set(const T* source) {
    if (!source) return Free();
    if (source == p_.get()) return;
    Ensure().Assign(*source);
  }
  void Free() { p_.reset(); }
  bool Same(const T* other) const {
    if (!other) return !p_;
    return p_ && p_->IsEqual(*other);
  }
  // Raises "Attempt to access uninitialized member object: <Class>.<Member>" when absent.
  T& Get(const char* qualifiedName) const {
    if (!p_) throw Exception(std::string("Attempt to access uninitialized member object: ") + qualifiedName);
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The five accessors of an optional member, named after it.
#define CM_OPTIONAL_ACCESSORS(Owner, ItemClass, Member)                                   \
  ItemClass& Ensure##Member() { return Member.Ensure(); }                                 \
  void Set##Member(const ItemClass* source) { Member.Set(source); }                       \
  void Free##Member() { Member.Free(); }                                                  \
  bool Same##Member(const ItemClass* other) const { return Member.Same(other); }          \
  ItemClass& Get##Member() const { return Member.Get(#Owner "." #Member); }

// An owned message of any registered class; a plain TPacket until set.
class TAnyPacket {
 public:
  TAnyPacket() : p_(std::make_unique<TPacket>()) {}
  TPacket& Get() const { return *p_; }
  // Carries packet from now on. The carried message itself stays as it is; null, and a message
  // that holds owner (which would then own itself), fail an assertion and stay the caller's.
  template <std::derived_from<TPacket> T>
  void SetPacket(std::unique_ptr<T>&& packet, const TPacket* owner = nullptr) {
    CM_ASSERT(packet != nullptr);
    if (packet.get() == p_.get()) {
      (void)packet.release();
      return;
    }
    CM_ASSERT(owner == nullptr || !packet->Holds(*owner));
    p_ = std::move(packet);
  }
  // A copy of source: filled in place when the classes agree, else a new message of its class.
  void Assign(const TAnyPacket& source) {
    if (&source == this) return;
    if (p_->ClassType() == source.p_->ClassType()) return p_->Assign(*source.p_);
    p_ = source.p_->Clone();
  }

 private:
  std::unique_ptr<TPacket> p_;
};

// ---------------------------------------------------------------------------
// Field rows

struct TNoDefault {};

template <class Owner, class M, class W, class D>
struct TFieldDef {
  using Member = M;
  using Wire = W;
  M Owner::*member;
  const char* name;
  D def;
  const char* itemName = "";
  const char* altName = "";
  const char* altItemName = "";
  // The name of one element of a list field.
  constexpr TFieldDef Item(const char* item) const {
    TFieldDef f = *this;
    f.itemName = item;
    return f;
  }
};

template <class Owner, class M, class W>
constexpr auto Field(M Owner::*member, const char* name, W) {
  return TFieldDef<Owner, M, W, TNoDefault>{member, name, {}};
}
template <class Owner, class M, class W, class D>
constexpr auto Field(M Owner::*member, const char* name, W, D def) {
  return TFieldDef<Owner, M, W, D>{member, name, def};
}
template <class... F>
constexpr auto FieldTable(F... fields) {
  return std::tuple<F...>{fields...};
}

// ---------------------------------------------------------------------------
// Field operations, by member type and wire form

namespace packet_detail {

template <class M>
concept PacketMember = std::derived_from<M, TPacket>;
template <class M>
concept PacketListMember = std::derived_from<M, TCustomPacketList>;
template <class M>
concept StringListMember = std::derived_from<M, TStringListEx>;
template <class M>
concept RecordListMember = std::derived_from<M, TCustomList>;
template <class M>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<TOptionalPacket<T>> : std::true_type {};
template <class M>
struct IsSet : std::false_type {};
template <int N>
struct IsSet<TSetBytes<N>> : std::true_type {};

template <class M>
constexpr bool kIsInteger = std::is_integral_v<M> && !std::is_same_v<M, bool>;
template <class M>
constexpr bool kIsUnsigned = std::is_unsigned_v<M> || std::is_same_v<M, THandleValue>;
// Fixed-size values stored raw: GUIDs, enumerations, sets, records.
template <class M>
constexpr bool kIsRawValue = std::is_trivially_copyable_v<M> && !std::is_arithmetic_v<M> &&
                             !std::is_same_v<M, THandleValue>;

// The stored bytes of a value, for the sized wire form.
template <class M>
const uint8_t* BytesOf(const M& v) { return reinterpret_cast<const uint8_t*>(&v); }
template <class M>
uint8_t* BytesOf(M& v) { return reinterpret_cast<uint8_t*>(&v); }

template <class M>
constexpr TPacketFieldType KindOf() {
  if constexpr (std::is_same_v<M, bool>) return pftBoolean;
  else if constexpr (kIsInteger<M> || std::is_same_v<M, THandleValue>) return pftInteger;
  else if constexpr (std::is_floating_point_v<M>) return pftFloat;
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, WideString>) return pftString;
  else if constexpr (kIsRawValue<M>) return pftOther;
  else return pftObject;
}

// The memory parse position of ReadFieldsFromMemory: the memory [base, end) of a memory stream,
// or of a body without one (stream null), over which a stream is made when a reader needs one.
struct TCursor {
  const uint8_t* p;
  const uint8_t* end;
  const uint8_t* base;
  TCustomMemoryStream* stream;

  void Need(int64_t n) const {
    if (n < 0 || n > end - p) throw EReadError("Stream read error");
  }
  // Hands the stream to a stream reader at the parse position, and continues after it.
  template <class Fn>
  void ViaStream(Fn&& read) {
    if (!stream) {
      TPointerStream body(base, end - base);
      stream = &body;
      try {
        ViaStream(read);
      } catch (...) {
        stream = nullptr;
        throw;
      }
      stream = nullptr;
      return;
    }
    stream->SetPosition(p - base);
    read(static_cast<TStream&>(*stream));
    int64_t pos = stream->GetPosition();
    if (pos < p - base || pos > end - base) throw EReadError("Stream read error");
    p = base + pos;
  }
};

// Where a message's bytes go. A plain memory stream (a TMemoryStream or TVirtualStream, not a
// descendant with writes of its own) has them put straight into its block, which grows as the
// stream's own writes would grow it; its size and position follow when the writer ends or hands
// the stream on. Any other stream gets every piece through WriteBuffer.
class TPacketWriter {
 public:
  explicit TPacketWriter(TStream& stream);
  ~TPacketWriter() { Commit(); }
  TPacketWriter(const TPacketWriter&) = delete;
  TPacketWriter& operator=(const TPacketWriter&) = delete;

  void Put(const void* data, size_t n) { PutBytes<false>(data, n); }
  // Put of bytes from outside the message, which may lie in the writer's own block (a byte
  // buffer saved into itself, a view of the stream): they may overlap where they go.
  void PutOutside(const void* data, size_t n) { PutBytes<true>(data, n); }
  template <class T>
  void PutValue(const T& v) {
    Put(&v, sizeof v);
  }
  // Room for n bytes in a memory block, which the caller fills at once; the position moves past
  // them. Null when there is no such room (or no block): then Put them.
  char* Take(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return nullptr;
    char* at = p_;
    p_ += n;
    return at;
  }
  // A compact integer; a negative value is an assertion failure.
  void PutCompact(int32_t v) {
    if (v >= 0 && v < 128) return PutValue(static_cast<uint8_t>(v * 2));
    uint8_t bytes[4];
    Put(bytes, static_cast<size_t>(WriteCompactIntToMemory(bytes, v)));
  }
  int64_t Position() { return mem_ ? p_ - base_ : stream_.GetPosition(); }
  // The free room of the block at the position (none without a block), for a caller that fills
  // a run of fields itself through a pointer of its own and then hands back where it ended.
  size_t Room() const { return static_cast<size_t>(end_ - p_); }
  char* Cursor() const { return p_; }
  void SetCursor(char* p) { p_ = p; }
  // Writes n bytes again at position at, inside what was written; the writer then goes on at resume
  // (its position before). changedAt..changedAt+changedCount of them differ from what is there: a
  // memory block gets only those.
  void Overwrite(int64_t at, const void* data, size_t n, int64_t resume, size_t changedAt, size_t changedCount) {
    if (mem_ && at >= 0 && changedAt + changedCount <= n && static_cast<int64_t>(n) <= (p_ - base_) - at) {
      std::memcpy(base_ + at + changedAt, static_cast<const char*>(data) + changedAt, changedCount);
      return;
    }
    OverwriteSlow(at, data, n, resume);
  }
  // Hands the stream at the writer's position to a stream writer, and goes on after what it wrote.
  template <class Fn>
  void ViaStream(Fn&& write) {
    Commit();
    try {
      write(stream_);
    } catch (...) {
      mem_ = nullptr;  // the stream's position is its own now
      throw;
    }
    Reload();
  }

 private:
  template <bool MayOverlap>
  void PutBytes(const void* data, size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return PutSlow(data, n);
    if (n != 0) {
      if constexpr (MayOverlap) std::memmove(p_, data, n);
      else std::memcpy(p_, data, n);
    }
    p_ += n;
  }
  void PutSlow(const void* data, size_t n);
  void OverwriteSlow(int64_t at, const void* data, size_t n, int64_t resume);
  void Commit() noexcept;
  // Takes up the stream's block and position again; a position outside the stream leaves the rest
  // to the stream's own writes.
  void Reload();

  TStream& stream_;
  TMemoryStream* mem_ = nullptr;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Sized values: a size byte, then that many bytes; a shorter stored value is zero-filled,
// a longer one has its surplus skipped. A handle takes 4 bytes, or the low 4 of 8.
void ReadSizedBytes(TStream& s, uint8_t* dest, int size);
void ReadSizedBytesFromMemory(TCursor& c, uint8_t* dest, int size);
void ReadHandle(TStream& s, THandleValue& v);
void ReadHandleFromMemory(TCursor& c, THandleValue& v);

void WriteString(TStream& s, std::string_view v);
void ReadString(TStream& s, std::string& v);
void ReadStringFromMemory(TCursor& c, std::string& v);
void WriteWideString(TStream& s, std::u16string_view v);
void ReadWideString(TStream& s, WideString& v);
void ReadWideStringFromMemory(TCursor& c, WideString& v);
void WriteStrings(TStream& s, const TStringListEx& v);
void ReadStrings(TStream& s, TStringListEx& v);
void ReadStringsFromMemory(TCursor& c, TStringListEx& v);
void ReadJoinedFromMemory(TCursor& c, TStringListEx& v);
void WriteBlob(TStream& s, const TVirtualStream& v, TStreamingContext* context);
void ReadBlob(TStream& s, TVirtualStream& v, TStreamingContext* context);
void ReadBlobFromMemory(TCursor& c, TVirtualStream& v, TStreamingContext* context);
bool ReadPresence(TStream& s);
bool ReadPresenceFromMemory(TCursor& c);
// Stand-alone messages at the cursor, without a context, as LoadFromStream and CreateFromStream
// of the cursor's stream read them there. complete is false when the header puts the message's
// end past the memory: the message was read as far as the memory goes, and the caller fails
// once the message is where it belongs.
void LoadMessageAt(TPacket& packet, TCursor& c);
// A new message of the class for a read, counted against the read's budget.
std::unique_ptr<TPacket> CreateForRead(TPacketClass packetClass);
std::unique_ptr<TPacket> CreateMessageAt(TCursor& c, bool& complete);

inline void PutString(TPacketWriter& w, std::string_view v) {
  w.PutCompact(static_cast<int32_t>(v.size()));
  w.PutOutside(v.data(), v.size());
}
void PutWideString(TPacketWriter& w, std::u16string_view v);
void PutStrings(TPacketWriter& w, const TStringListEx& v);
void PutBlob(TPacketWriter& w, const TVirtualStream& v, TStreamingContext* context);
// WriteClassRef through the writer.
void PutClassRef(TPacketWriter& w, TStreamingContext& context, TPacketClass packetClass);

[[noreturn]] void RaiseMessageTooLarge(TPacketClass packetClass, int64_t size);

// A stand-alone message as SaveToWriter writes it without a context: its header, its fields
// (writeFields), then the header's size.
template <class Fn>
void SaveStandAlone(TPacketWriter& w, TPacketClass packetClass, Fn&& writeFields) {
  const int64_t start = w.Position();
  const uint32_t fieldCount = static_cast<uint32_t>(packetClass->FieldCount());
  if (char* at = w.Take(sizeof(TPacketHeader))) {
    // Stored piece by piece from the values: a header built first would wait for its stores.
    const uint32_t format = PacketFormatVersion, zero = 0;
    std::memcpy(at + offsetof(TPacketHeader, Format), &format, 4);
    std::memcpy(at + offsetof(TPacketHeader, Size), &zero, 4);
    std::memcpy(at + offsetof(TPacketHeader, FieldCount), &fieldCount, 4);
    std::memcpy(at + offsetof(TPacketHeader, Reserved), &zero, 4);
    std::memcpy(at + offsetof(TPacketHeader, ClassGUID), &packetClass->GUID, sizeof(TGUID));
  } else {
    w.PutValue(TPacketHeader{PacketFormatVersion, 0, fieldCount, 0, packetClass->GUID});
  }
  writeFields();
  const int64_t size = w.Position() - start;
  if (size > UINT32_MAX) RaiseMessageTooLarge(packetClass, size);
  // The header again, now with its size.
  const TPacketHeader header{PacketFormatVersion, static_cast<uint32_t>(size), fieldCount, 0, packetClass->GUID};
  w.Overwrite(start, &header, sizeof header, start + size, offsetof(TPacketHeader, Size), sizeof header.Size);
}

// A member message of class M itself (a member is never of a descendant class): saved as
// SaveToWriter saves it, without asking the message its class and for its fields.
template <class M>
void SaveMember(const M& v, TPacketWriter& w, TStreamingContext* ctx) {
  if (ctx) return v.SaveToWriter(w, ctx);
  SaveStandAlone(w, M::StaticClass(), [&] { v.M::WriteFieldsTo(w, nullptr); });
}

template <class M, class W>
void Write(const M& v, TPacketWriter& w, TStreamingContext* ctx) {
  if constexpr (std::is_same_v<W, wire::Fixed>) {
    static_assert(std::is_trivially_copyable_v<M>, "fixed wire form needs a plain value");
    w.PutValue(v);
  } else if constexpr (std::is_same_v<W, wire::Sized>) {
    if (char* at = w.Take(1 + sizeof(M))) {
      at[0] = static_cast<char>(sizeof(M));
      std::memcpy(at + 1, BytesOf(v), sizeof(M));
    } else {
      w.PutValue(static_cast<uint8_t>(sizeof(M)));
      w.Put(BytesOf(v), sizeof(M));
    }
  } else if constexpr (std::is_same_v<W, wire::Compact>) {
    w.PutCompact(v);
  } else if constexpr (std::is_same_v<W, wire::String>) {
    if constexpr (StringListMember<M>) PutString(w, v.GetText());  // one string of its lines
    else PutString(w, v);
  } else if constexpr (std::is_same_v<W, wire::WideString>) {
    PutWideString(w, v);
  } else if constexpr (std::is_same_v<W, wire::Strings>) {
    PutStrings(w, v);
  } else if constexpr (std::is_same_v<W, wire::Bytes>) {
    PutBlob(w, v, ctx);
  } else if constexpr (std::is_same_v<W, wire::ListBlock>) {
    w.ViaStream([&](TStream& s) { v.SaveToStream(s); });
  } else if constexpr (std::is_same_v<W, wire::Message>) {
    if constexpr (std::is_same_v<M, TAnyPacket>) v.Get().SaveToWriter(w, ctx);
    else SaveMember(v, w, ctx);
  } else if constexpr (std::is_same_v<W, wire::OptionalMessage>) {
    w.PutValue(static_cast<uint8_t>(v.Present() ? 1 : 0));
    if (v.Present()) SaveMember(*v.Ptr(), w, ctx);
  } else if constexpr (std::is_same_v<W, wire::MessageList>) {
    v.SaveToWriter(w, ctx);
  } else {
    static_assert(sizeof(W) == 0, "unknown wire form");
  }
}

// ---------------------------------------------------------------------------
// Flat fields: values, strings and string lists, whose bytes need no stream and no nested writer.
// A run of them is written through one pointer after one room check: the same bytes as Write,
// without a check and a store of the writer's position for every piece.

template <class M>
constexpr bool kIsPlainStringList = std::is_same_v<M, TStringListEx> || std::is_same_v<M, TJoinedStringList>;

template <class M, class W>
constexpr bool IsFlat() {
  if constexpr (std::is_same_v<W, wire::Fixed> || std::is_same_v<W, wire::Sized> || std::is_same_v<W, wire::Compact>)
    return true;
  else if constexpr (std::is_same_v<W, wire::String>) return std::is_same_v<M, std::string> || kIsPlainStringList<M>;
  else if constexpr (std::is_same_v<W, wire::Strings>) return kIsPlainStringList<M>;
  else return false;
}

// The lines of a list, not through its virtual accessors: the member's class is known.
inline const std::string& LineOf(const TStringListEx& v, int i) { return v.StringAt(i); }

// The length of a list joined as GetText joins it: every line followed by CR LF.
inline size_t JoinedSize(const TStringListEx& v) {
  const int n = v.TStringListEx::GetCount();
  size_t size = 0;
  for (int i = 0; i < n; ++i) size += LineOf(v, i).size() + 2;
  return size;
}

// At least the bytes that PutFlat writes for v.
template <class M, class W>
size_t FlatBound(const M& v) {
  if constexpr (std::is_same_v<W, wire::Fixed>) return sizeof(M);
  else if constexpr (std::is_same_v<W, wire::Sized>) return 1 + sizeof(M);
  else if constexpr (std::is_same_v<W, wire::Compact>) return 4;
  else if constexpr (std::is_same_v<W, wire::String> && std::is_same_v<M, std::string>) return 4 + v.size();
  else if constexpr (std::is_same_v<W, wire::String>) return 4 + JoinedSize(v);
  else {
    const int n = v.TStringListEx::GetCount();
    size_t size = 4;
    for (int i = 0; i < n; ++i) size += 4 + LineOf(v, i).size();
    return size;
  }
}

inline char* PutCompactAt(char* p, int32_t v) {
  if (v >= 0 && v < 128) {
    *p = static_cast<char>(v * 2);
    return p + 1;
  }
  return p + WriteCompactIntToMemory(reinterpret_cast<uint8_t*>(p), v);
}

template <size_t N>
struct TChunk {
  char Bytes[N];
};

// The first and the last N bytes of n (N <= n <= 2N), which may overlap each other.
template <size_t N>
inline void CopyEnds(char* d, const char* s, size_t n) {
  TChunk<N> head, tail;
  std::memcpy(&head, s, N);
  std::memcpy(&tail, s + n - N, N);
  std::memcpy(d, &head, N);
  std::memcpy(d + n - N, &tail, N);
}

// Copies n bytes to d, which does not overlap s. Up to 64 bytes inline, as two pieces of fixed
// size: most strings of a message are short, and a call costs more.
inline void CopyShort(char* d, const char* s, size_t n) {
  if (n > 64) std::memcpy(d, s, n);
  else if (n >= 32) CopyEnds<32>(d, s, n);
  else if (n >= 16) CopyEnds<16>(d, s, n);
  else if (n >= 8) CopyEnds<8>(d, s, n);
  else if (n >= 4) CopyEnds<4>(d, s, n);
  else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

inline char* PutStringAt(char* p, std::string_view v) {
  p = PutCompactAt(p, static_cast<int32_t>(v.size()));
  CopyShort(p, v.data(), v.size());
  return p + v.size();
}

// Writes v at p, which has room for FlatBound(v) bytes; answers the end of what it wrote.
template <class M, class W>
char* PutFlat(const M& v, char* p) {
  if constexpr (std::is_same_v<W, wire::Fixed>) {
    static_assert(std::is_trivially_copyable_v<M>, "fixed wire form needs a plain value");
    std::memcpy(p, &v, sizeof(M));
    return p + sizeof(M);
  } else if constexpr (std::is_same_v<W, wire::Sized>) {
    p[0] = static_cast<char>(sizeof(M));
    std::memcpy(p + 1, BytesOf(v), sizeof(M));
    return p + 1 + sizeof(M);
  } else if constexpr (std::is_same_v<W, wire::Compact>) {
    return PutCompactAt(p, v);
  } else if constexpr (std::is_same_v<W, wire::String> && std::is_same_v<M, std::string>) {
    return PutStringAt(p, v);
  } else if constexpr (std::is_same_v<W, wire::String>) {
    // Joined straight into the block, without a string of the whole text.
    p = PutCompactAt(p, static_cast<int32_t>(JoinedSize(v)));
    const int n = v.TStringListEx::GetCount();
    for (int i = 0; i < n; ++i) {
      const std::string& line = LineOf(v, i);
      CopyShort(p, line.data(), line.size());
      p += line.size();
      p[0] = '\r';
      p[1] = '\n';
      p += 2;
    }
    return p;
  } else {
    const int n = v.TStringListEx::GetCount();
    p = PutCompactAt(p, n);
    for (int i = 0; i < n; ++i) p = PutStringAt(p, LineOf(v, i));
    return p;
  }
}

// The member message of a read, made when absent and counted against the read's budget.
template <class T>
T& EnsureForRead(TOptionalPacket<T>& v) {
  if (!v.Present()) ThreadReadBudget().ChargeCost(T::StaticClass()->ReadCost);
  return v.Ensure();
}
// The list split from a joined text, its entries counted against the read's budget.
void SetJoinedText(TStringListEx& v, std::string_view text);
// The same from a stream: a text of lines counted as it arrives.
void ReadJoined(TStream& s, TStringListEx& v);

template <class M, class W>
void Read(M& v, TStream& s, TStreamingContext* ctx) {
  if constexpr (std::is_same_v<W, wire::Fixed>) {
    if constexpr (std::is_same_v<M, bool>) {
      v = ReadByte(s) != 0;  // any stored byte but 0 is True
    } else {
      s.ReadBuffer(&v, sizeof(M));
    }
  } else if constexpr (std::is_same_v<W, wire::Sized>) {
    if constexpr (std::is_same_v<M, THandleValue>) ReadHandle(s, v);
    else ReadSizedBytes(s, BytesOf(v), sizeof(M));
  } else if constexpr (std::is_same_v<W, wire::Compact>) {
    v = ReadCompactInt(s);
  } else if constexpr (std::is_same_v<W, wire::String>) {
    if constexpr (StringListMember<M>) {
      ReadJoined(s, v);
    } else {
      ReadString(s, v);
    }
  } else if constexpr (std::is_same_v<W, wire::WideString>) {
    ReadWideString(s, v);
  } else if constexpr (std::is_same_v<W, wire::Strings>) {
    ReadStrings(s, v);
  } else if constexpr (std::is_same_v<W, wire::Bytes>) {
    ReadBlob(s, v, ctx);
  } else if constexpr (std::is_same_v<W, wire::ListBlock>) {
    v.LoadFromStream(s);
  } else if constexpr (std::is_same_v<W, wire::Message>) {
    if constexpr (std::is_same_v<M, TAnyPacket>) v.SetPacket(TPacket::CreateFromStream(s, ctx));
    else v.LoadFromStream(s, ctx);
  } else if constexpr (std::is_same_v<W, wire::OptionalMessage>) {
    if (ReadPresence(s)) EnsureForRead(v).LoadFromStream(s, ctx);
    else v.Free();
  } else if constexpr (std::is_same_v<W, wire::MessageList>) {
    v.LoadFromStream(s, ctx);
  }
}

template <class M, class W>
void ReadMem(M& v, TCursor& c, TStreamingContext* ctx) {
  if constexpr (std::is_same_v<W, wire::Fixed>) {
    c.Need(sizeof(M));
    if constexpr (std::is_same_v<M, bool>) v = *c.p != 0;
    else std::memcpy(&v, c.p, sizeof(M));
    c.p += sizeof(M);
  } else if constexpr (std::is_same_v<W, wire::Sized>) {
    if constexpr (std::is_same_v<M, THandleValue>) ReadHandleFromMemory(c, v);
    else ReadSizedBytesFromMemory(c, BytesOf(v), sizeof(M));
  } else if constexpr (std::is_same_v<W, wire::Compact>) {
    v = ReadCompactIntFromMemory(c.p, c.end);
  } else if constexpr (std::is_same_v<W, wire::String>) {
    if constexpr (StringListMember<M>) ReadJoinedFromMemory(c, v);
    else ReadStringFromMemory(c, v);
  } else if constexpr (std::is_same_v<W, wire::WideString>) {
    ReadWideStringFromMemory(c, v);
  } else if constexpr (std::is_same_v<W, wire::Strings>) {
    ReadStringsFromMemory(c, v);
  } else if constexpr (std::is_same_v<W, wire::Bytes>) {
    ReadBlobFromMemory(c, v, ctx);
  } else if constexpr (std::is_same_v<W, wire::OptionalMessage>) {
    if (!ReadPresenceFromMemory(c)) v.Free();
    else if (!ctx) LoadMessageAt(EnsureForRead(v), c);
    else c.ViaStream([&](TStream& s) { EnsureForRead(v).LoadFromStream(s, ctx); });
  } else if constexpr (std::is_same_v<W, wire::Message> && std::is_same_v<M, TAnyPacket>) {
    if (ctx) return c.ViaStream([&](TStream& s) { Read<M, W>(v, s, ctx); });
    bool complete = true;
    v.SetPacket(CreateMessageAt(c, complete));
    if (!complete) throw EReadError("Stream read error");
  } else if constexpr (std::is_same_v<W, wire::Message>) {
    if (ctx) c.ViaStream([&](TStream& s) { Read<M, W>(v, s, ctx); });
    else LoadMessageAt(v, c);
  } else if constexpr (std::is_same_v<W, wire::MessageList>) {
    if (ctx) c.ViaStream([&](TStream& s) { Read<M, W>(v, s, ctx); });
    else v.LoadFromCursor(c);
  } else {
    // List blocks go through the stream reader.
    c.ViaStream([&](TStream& s) { Read<M, W>(v, s, ctx); });
  }
}

template <class M, class D>
void Init(M& v, const D& def) {
  if constexpr (!std::is_same_v<D, TNoDefault>) v = def;
  else (void)v;
}

template <class M, class D>
void ClearValue(M& v, const D& def) {
  if constexpr (StringListMember<M> || PacketListMember<M> || RecordListMember<M>) {
    v.Clear();
  } else if constexpr (std::is_same_v<M, TVirtualStream>) {
    v.Clear();
  } else if constexpr (PacketMember<M>) {
    v.Clear();
  } else if constexpr (IsOptional<M>::value) {
    if (v.Present()) v.Ptr()->Clear();
  } else if constexpr (std::is_same_v<M, TAnyPacket>) {
    v.Get().Clear();
  } else if constexpr (!std::is_same_v<D, TNoDefault>) {
    v = def;
  } else {
    v = M{};
  }
}

template <class M>
void AssignValue(M& dst, const M& src) {
  if constexpr (StringListMember<M>) {
    dst.Assign(src);
  } else if constexpr (std::is_same_v<M, TVirtualStream>) {
    CopyMemoryStream(dst, const_cast<TVirtualStream&>(src));
  } else if constexpr (RecordListMember<M>) {
    dst.AssignItems(src);
  } else if constexpr (PacketMember<M>) {
    dst.Assign(src);
  } else if constexpr (IsOptional<M>::value) {
    dst.Set(src.Ptr());
  } else if constexpr (PacketListMember<M> || std::is_same_v<M, TAnyPacket>) {
    dst.Assign(src);
  } else {
    dst = src;
  }
}

template <class M>
bool EqualValue(const M& a, const M& b) {
  if constexpr (StringListMember<M> || RecordListMember<M> || PacketMember<M> || PacketListMember<M>) {
    return a.IsEqual(b);
  } else if constexpr (std::is_same_v<M, TVirtualStream>) {
    return SameMemoryStreams(const_cast<TVirtualStream&>(a), const_cast<TVirtualStream&>(b));
  } else if constexpr (IsOptional<M>::value) {
    return a.Same(b.Ptr());
  } else if constexpr (std::is_same_v<M, TAnyPacket>) {
    return a.Get().IsEqual(b.Get());
  } else if constexpr (std::is_floating_point_v<M> || std::is_same_v<M, bool> || kIsInteger<M> ||
                       std::is_same_v<M, std::string> || std::is_same_v<M, WideString>) {
    return a == b;
  } else {
    static_assert(std::is_trivially_copyable_v<M>);
    return std::memcmp(&a, &b, sizeof(M)) == 0;
  }
}

std::string DateTimeDisplayText(double value);
std::string GuidDisplayText(const TGUID& g);

template <class M>
TFieldTextKind Text(const M& v, std::string& s) {
  if constexpr (std::is_same_v<M, bool>) {
    s = v ? "True" : "False";
    return ftkSingleLine;
  } else if constexpr (std::is_same_v<M, THandleValue>) {
    s = UIntToStr(v.Value);
    return ftkSingleLine;
  } else if constexpr (kIsInteger<M>) {
    s = kIsUnsigned<M> ? UIntToStr(static_cast<uint64_t>(v)) : IntToStr(static_cast<int64_t>(v));
    return ftkSingleLine;
  } else if constexpr (std::is_floating_point_v<M>) {
    s = DateTimeDisplayText(v);
    return ftkSingleLine;
  } else if constexpr (std::is_same_v<M, std::string>) {
    s = QuoteForDisplay(v);
    return ftkSingleLine;
  } else if constexpr (std::is_same_v<M, WideString>) {
    s = QuoteForDisplay(WideToAnsi(v));
    return ftkSingleLine;
  } else if constexpr (std::is_same_v<M, TGUID>) {
    s = GuidDisplayText(v);
    return ftkSingleLine;
  } else if constexpr (std::is_same_v<M, TJoinedStringList>) {
    return ObjectToText(TFieldObject(static_cast<TStringListEx*>(const_cast<M*>(&v))), s);
  } else if constexpr (std::is_same_v<M, TStringListEx>) {
    s = v.GetText();
    return ftkMultiLine;
  } else if constexpr (std::is_same_v<M, TVirtualStream> || RecordListMember<M> || PacketListMember<M>) {
    return ObjectToText(TFieldObject(const_cast<M*>(&v)), s);
  } else if constexpr (PacketMember<M>) {
    return ObjectToText(TFieldObject(static_cast<TPacket*>(const_cast<M*>(&v))), s);
  } else if constexpr (IsOptional<M>::value) {
    return v.Present() ? ObjectToText(TFieldObject(static_cast<TPacket*>(v.Ptr())), s)
                       : ObjectToText(TFieldObject(), s);
  } else if constexpr (std::is_same_v<M, TAnyPacket>) {
    return ObjectToText(TFieldObject(&v.Get()), s);
  } else {
    return ftkNone;  // enumerations, sets, records
  }
}

// Rounds halves to the even neighbour, as the class library's Round does.
int64_t RoundHalfEven(double value);
bool SameTextAsTrue(const std::string& s);

// The conversions of the get and set operations; false when the type has none.
template <class M>
bool GetInt(const M& v, int32_t& out) {
  if constexpr (std::is_same_v<M, bool>) { out = v ? 1 : 0; return true; }
  else if constexpr (std::is_same_v<M, THandleValue>) { out = static_cast<int32_t>(v.Value); return true; }
  else if constexpr (kIsInteger<M>) { out = static_cast<int32_t>(v); return true; }
  else { (void)v; (void)out; return false; }
}
template <class M>
bool SetInt(M& v, int32_t value) {
  if constexpr (std::is_same_v<M, bool>) { v = value != 0; return true; }
  else if constexpr (std::is_same_v<M, THandleValue>) { v.Value = static_cast<uint32_t>(value); return true; }
  else if constexpr (kIsInteger<M>) { v = static_cast<M>(value); return true; }
  else { (void)v; (void)value; return false; }
}
template <class M>
bool GetStr(const M& v, std::string& s) {
  if constexpr (std::is_same_v<M, bool>) { s = v ? "True" : "False"; return true; }
  else if constexpr (std::is_same_v<M, THandleValue>) { s = UIntToStr(v.Value); return true; }
  else if constexpr (kIsInteger<M>) { s = kIsUnsigned<M> ? UIntToStr(static_cast<uint64_t>(v)) : IntToStr(static_cast<int64_t>(v)); return true; }
  else if constexpr (std::is_floating_point_v<M>) { s = FloatToStrF(v, ffGeneral, 4, 0); return true; }
  else if constexpr (std::is_same_v<M, std::string>) { s = v; return true; }
  else if constexpr (std::is_same_v<M, WideString>) { s = WideToAnsi(v); return true; }
  else if constexpr (std::is_same_v<M, TStringListEx>) { s = v.GetText(); return true; }
  else { (void)v; (void)s; return false; }
}
template <class M>
bool SetStr(M& v, const std::string& s) {
  if constexpr (std::is_same_v<M, bool>) { v = SameTextAsTrue(s); return true; }
  else if constexpr (std::is_same_v<M, THandleValue>) { v.Value = s.empty() ? 0 : static_cast<uint32_t>(StrToInt(s)); return true; }
  else if constexpr (kIsInteger<M>) { v = s.empty() ? M{} : static_cast<M>(StrToInt(s)); return true; }
  else if constexpr (std::is_floating_point_v<M>) { v = StrToFloat(s); return true; }
  else if constexpr (std::is_same_v<M, std::string>) { v = s; return true; }
  else if constexpr (std::is_same_v<M, WideString>) { v = AnsiToWide(s); return true; }
  else if constexpr (std::is_same_v<M, TStringListEx>) { v.SetText(s); return true; }
  else { (void)v; (void)s; return false; }
}
template <class M>
bool GetDbl(const M& v, double& out) {
  if constexpr (std::is_same_v<M, THandleValue>) { out = v.Value; return true; }
  else if constexpr (kIsInteger<M> || std::is_floating_point_v<M>) { out = static_cast<double>(v); return true; }
  else { (void)v; (void)out; return false; }
}
template <class M>
bool SetDbl(M& v, double value) {
  if constexpr (std::is_same_v<M, THandleValue>) { v.Value = static_cast<uint32_t>(RoundHalfEven(value)); return true; }
  else if constexpr (kIsInteger<M>) { v = static_cast<M>(RoundHalfEven(value)); return true; }
  else if constexpr (std::is_floating_point_v<M>) { v = value; return true; }
  else { (void)v; (void)value; return false; }
}
template <class M>
bool GetObj(M& v, TFieldObject& out, const char* qualifiedName) {
  if constexpr (std::is_same_v<M, TStringListEx> || std::is_same_v<M, TVirtualStream>) { out = &v; return true; }
  else if constexpr (std::is_same_v<M, TJoinedStringList>) { out = static_cast<TStringListEx*>(&v); return true; }
  else if constexpr (RecordListMember<M>) { out = static_cast<TCustomList*>(&v); return true; }
  else if constexpr (PacketListMember<M>) { out = static_cast<TCustomPacketList*>(&v); return true; }
  else if constexpr (PacketMember<M>) { out = static_cast<TPacket*>(&v); return true; }
  else if constexpr (IsOptional<M>::value) { out = static_cast<TPacket*>(&v.Get(qualifiedName)); return true; }
  else if constexpr (std::is_same_v<M, TAnyPacket>) { out = &v.Get(); return true; }
  else { (void)v; (void)out; (void)qualifiedName; return false; }
}

// The duplicate in targetProcess of a handle of sourceProcess, same access, not inheritable. A
// pseudo-handle (a negative value: the current process, thread or token) is refused with the
// duplication error: it would hand the target the source's own process or thread.
uint32_t DuplicateHandleValue(void* sourceProcess, void* targetProcess, uint32_t handle);
// Closes a handle that DuplicateHandleValue made in targetProcess. Never throws.
void CloseDuplicatedHandle(void* targetProcess, uint32_t handle) noexcept;

// Whether a member holds p: the messages a field owns, at any depth.
template <class M>
bool HoldsValue(const M& v, const TPacket& p) {
  if constexpr (PacketMember<M>) {
    return v.Holds(p);
  } else if constexpr (IsOptional<M>::value) {
    return v.Present() && v.Ptr()->Holds(p);
  } else if constexpr (PacketListMember<M>) {
    for (int i = 0; i < v.GetCount(); ++i)
      if (v.GetPacket(i)->Holds(p)) return true;
    return false;
  } else if constexpr (std::is_same_v<M, TAnyPacket>) {
    return v.Get().Holds(p);
  } else {
    (void)v;
    (void)p;
    return false;
  }
}

// A nested message before it is written: within a context its class (written by its number), then
// its fields where they can fail.
void CheckWritableMessage(const TPacket& p);

// A member whose write can fail on what it holds.
template <class M, class W>
constexpr bool IsCheckedOnWrite() {
  return std::is_same_v<W, wire::Compact> || PacketMember<M> || PacketListMember<M> || IsOptional<M>::value ||
         std::is_same_v<M, TAnyPacket>;
}

template <class M, class W>
void CheckWritableValue(const M& v) {
  if constexpr (std::is_same_v<W, wire::Compact>) {
    CM_ASSERT(v >= 0);
  } else if constexpr (PacketMember<M>) {
    CheckWritableMessage(v);
  } else if constexpr (PacketListMember<M>) {
    v.CheckWritable();
  } else if constexpr (IsOptional<M>::value) {
    if (v.Present()) CheckWritableMessage(*v.Ptr());
  } else if constexpr (std::is_same_v<M, TAnyPacket>) {
    CheckWritableMessage(v.Get());
  }
}

// A member that a read sets whole, whatever it held before: numbers, enumerations, handles, GUIDs,
// sets, records and strings (not lists, streams or messages, which keep state of their own).
template <class M>
constexpr bool IsPlainValue() {
  return std::is_arithmetic_v<M> || std::is_same_v<M, THandleValue> || kIsRawValue<M> ||
         std::is_same_v<M, std::string> || std::is_same_v<M, WideString>;
}

// Builds the name facts of a class from its table.
template <class Tuple, size_t... I>
constexpr auto MakeInfos(const Tuple& t, std::index_sequence<I...>) {
  return std::array<TFieldInfo, sizeof...(I)>{
      TFieldInfo{std::get<I>(t).name, std::get<I>(t).itemName, std::get<I>(t).altName, std::get<I>(t).altItemName,
                 KindOf<typename std::tuple_element_t<I, Tuple>::Member>()}...};
}

TGUID ParseClassGuid(const char* text);

// A fixed member (a message made with its owner): the fields it is built with, and what a read of
// it alone would count.
template <class M>
constexpr int32_t MemberBuiltFields() {
  if constexpr (PacketMember<M>) return M::BuiltFieldCount();
  else return 0;
}
template <class M>
constexpr int64_t MemberReadCost() {
  if constexpr (PacketMember<M>) return ObjectReadCost(sizeof(M), M::BuiltFieldCount());
  else return 0;
}

// A class's table, taken where the class is complete (inside the pattern's operations).
template <class Self>
struct TableOf {
  static constexpr auto kFields = Self::Fields();
  static constexpr int kOwn = static_cast<int>(std::tuple_size_v<decltype(kFields)>);
  using Indexes = std::make_index_sequence<kOwn>;
  static constexpr size_t kHandles = std::apply(
      [](const auto&... f) {
        return (size_t{0} + ... + std::is_same_v<typename std::decay_t<decltype(f)>::Member, THandleValue>);
      },
      kFields);
  static constexpr bool kPlainValues =
      std::apply([](const auto&... f) { return (IsPlainValue<typename std::decay_t<decltype(f)>::Member>() && ...); },
                 kFields);
  // The fields of the fixed members, theirs at any depth included: their objects are inside the
  // class's own size, their fields are not in its field count.
  static constexpr int32_t kMemberFields = std::apply(
      [](const auto&... f) {
        return (int32_t{0} + ... + MemberBuiltFields<typename std::decay_t<decltype(f)>::Member>());
      },
      kFields);
  static constexpr int64_t kMembersReadCost = std::apply(
      [](const auto&... f) {
        return (int64_t{0} + ... + MemberReadCost<typename std::decay_t<decltype(f)>::Member>());
      },
      kFields);
  static constexpr bool kCheckedWrites = std::apply(
      [](const auto&... f) {
        return (IsCheckedOnWrite<typename std::decay_t<decltype(f)>::Member, typename std::decay_t<decltype(f)>::Wire>() ||
                ...);
      },
      kFields);
};

// Row I of a class's table, taken where the class is complete.
template <class Self, size_t I>
struct FieldAt {
  using type = std::tuple_element_t<I, std::decay_t<decltype(TableOf<Self>::kFields)>>;
};

}  // namespace packet_detail

// ---------------------------------------------------------------------------
// The pattern: every operation from the class's field table.

template <class Self, class Base = TPacket>
class TPacketT : public Base {
  using Table = packet_detail::TableOf<Self>;

  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }

  template <class F>
  static auto& Member(Self& s, const F& f) { return s.*(f.member); }
  template <class F>
  static const auto& Member(const Self& s, const F& f) { return s.*(f.member); }

  // Calls fn with the row of own field k; false when k is not an own field.
  template <class Fn, size_t... I>
  static bool VisitImpl(int k, Fn&& fn, std::index_sequence<I...>) {
    bool handled = false;
    (void)((k == static_cast<int>(I) ? (handled = fn(std::get<I>(Table::kFields)), true) : false) || ...);
    return handled;
  }
  template <class Fn>
  static bool Visit(int32_t index, Fn&& fn) {
    int k = index - Base::StaticClass()->FieldCount();
    return k >= 0 && k < Table::kOwn && VisitImpl(k, fn, typename Table::Indexes{});
  }
  template <class Fn>
  static void ForEach(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Table::kFields);
  }
  template <size_t I>
  using FieldAt = typename packet_detail::FieldAt<Self, I>::type;
  template <size_t I>
  static constexpr bool FlatAt() {
    return packet_detail::IsFlat<typename FieldAt<I>::Member, typename FieldAt<I>::Wire>();
  }
  // The end of the run of flat fields from own field I.
  template <size_t I>
  static constexpr size_t RunEnd() {
    if constexpr (I < static_cast<size_t>(Table::kOwn)) {
      if constexpr (FlatAt<I>()) return RunEnd<I + 1>();
      else return I;
    } else {
      return I;
    }
  }
  template <size_t I>
  void WriteField(packet_detail::TPacketWriter& w, TStreamingContext* ctx) const {
    using F = FieldAt<I>;
    packet_detail::Write<typename F::Member, typename F::Wire>(Member(self(), std::get<I>(Table::kFields)), w, ctx);
  }
  // Own fields from I on: each run of flat fields at once where the block has room for it all,
  // field by field otherwise (so the block grows as it does for single writes).
  template <size_t I>
  void WriteFrom(packet_detail::TPacketWriter& w, TStreamingContext* ctx) const {
    if constexpr (I < static_cast<size_t>(Table::kOwn)) {
      constexpr size_t end = RunEnd<I>();
      if constexpr (end == I) {
        WriteField<I>(w, ctx);
        WriteFrom<I + 1>(w, ctx);
      } else {
        WriteRun<I>(w, ctx, std::make_index_sequence<end - I>{});
        WriteFrom<end>(w, ctx);
      }
    }
  }
  template <size_t I, size_t... K>
  void WriteRun(packet_detail::TPacketWriter& w, TStreamingContext* ctx, std::index_sequence<K...>) const {
    const size_t bound = (size_t{0} + ... +
                          packet_detail::FlatBound<typename FieldAt<I + K>::Member, typename FieldAt<I + K>::Wire>(
                              Member(self(), std::get<I + K>(Table::kFields))));
    if (bound > w.Room()) return (WriteField<I + K>(w, ctx), ...);
    char* p = w.Cursor();
    ((p = packet_detail::PutFlat<typename FieldAt<I + K>::Member, typename FieldAt<I + K>::Wire>(
          Member(self(), std::get<I + K>(Table::kFields)), p)),
     ...);
    w.SetCursor(p);
  }

  // Reads own fields in order while the writer's count lasts.
  template <class Fn>
  static void ForEachWhile(int32_t& fieldsLeft, Fn&& fn) {
    std::apply([&](const auto&... f) { (void)((fieldsLeft > 0 ? (fn(f), --fieldsLeft, true) : false) && ...); },
               Table::kFields);
  }

 public:
  static constexpr int32_t BuiltFieldCount() { return Base::BuiltFieldCount() + Table::kOwn + Table::kMemberFields; }

  static TPacketClass MakeClassData(const char* name, const char* guid) {
    static_assert(ObjectReadCost(sizeof(Self), BuiltFieldCount()) >= Table::kMembersReadCost,
                  "a message counts no less than its fixed members read alone");
    static constexpr auto kInfos = packet_detail::MakeInfos(Table::kFields, typename Table::Indexes{});
    static const TPacketClassData data(name, packet_detail::ParseClassGuid(guid), Base::StaticClass(),
                                       kInfos.data(), Table::kOwn, [] { return static_cast<TPacket*>(new Self()); },
                                       Table::kPlainValues, Table::kCheckedWrites, sizeof(Self), BuiltFieldCount());
    return &data;
  }

  TFieldObject GetFieldAsObject(int32_t index) override {
    TFieldObject out;
    if (Visit(index, [&](const auto& f) {
          return packet_detail::GetObj(Member(self(), f), out, this->QualifiedFieldName(index).c_str());
        }))
      return out;
    return Base::GetFieldAsObject(index);
  }
  int32_t GetFieldAsInteger(int32_t index) const override {
    int32_t out = 0;
    if (Visit(index, [&](const auto& f) { return packet_detail::GetInt(Member(self(), f), out); })) return out;
    return Base::GetFieldAsInteger(index);
  }
  void SetFieldAsInteger(int32_t index, int32_t value) override {
    if (!Visit(index, [&](const auto& f) { return packet_detail::SetInt(Member(self(), f), value); }))
      Base::SetFieldAsInteger(index, value);
  }
  void GetFieldAsString(int32_t index, std::string& s) const override {
    if (!Visit(index, [&](const auto& f) { return packet_detail::GetStr(Member(self(), f), s); }))
      Base::GetFieldAsString(index, s);
  }
  void SetFieldAsString(int32_t index, const std::string& s) override {
    if (!Visit(index, [&](const auto& f) { return packet_detail::SetStr(Member(self(), f), s); }))
      Base::SetFieldAsString(index, s);
  }
  double GetFieldAsDouble(int32_t index) const override {
    double out = 0;
    if (Visit(index, [&](const auto& f) { return packet_detail::GetDbl(Member(self(), f), out); })) return out;
    return Base::GetFieldAsDouble(index);
  }
  void SetFieldAsDouble(int32_t index, double value) override {
    if (!Visit(index, [&](const auto& f) { return packet_detail::SetDbl(Member(self(), f), value); }))
      Base::SetFieldAsDouble(index, value);
  }
  TFieldTextKind GetFieldAsText(int32_t index, std::string& s) const override {
    TFieldTextKind kind = Base::GetFieldAsText(index, s);
    if (kind != ftkNone) return kind;
    Visit(index, [&](const auto& f) {
      kind = packet_detail::Text(Member(self(), f), s);
      return true;
    });
    return kind;
  }

  void WriteFieldsTo(packet_detail::TPacketWriter& writer, TStreamingContext* context) const override {
    Base::WriteFieldsTo(writer, context);
    WriteFrom<0>(writer, context);
  }
  void ReadFieldsFromStream(TStream& stream, int32_t& fieldsLeft, TStreamingContext* context) override {
    Base::ReadFieldsFromStream(stream, fieldsLeft, context);
    ForEachWhile(fieldsLeft, [&](const auto& f) {
      using F = std::decay_t<decltype(f)>;
      packet_detail::Read<typename F::Member, typename F::Wire>(Member(self(), f), stream, context);
    });
  }
  void ReadFieldsFromCursor(packet_detail::TCursor& c, int32_t& fieldsLeft, TStreamingContext* context) override {
    Base::ReadFieldsFromCursor(c, fieldsLeft, context);
    ForEachWhile(fieldsLeft, [&](const auto& f) {
      using F = std::decay_t<decltype(f)>;
      packet_detail::ReadMem<typename F::Member, typename F::Wire>(Member(self(), f), c, context);
    });
  }

  void CheckWritable() const override {
    Base::CheckWritable();
    ForEach([&](const auto& f) {
      using F = std::decay_t<decltype(f)>;
      packet_detail::CheckWritableValue<typename F::Member, typename F::Wire>(Member(self(), f));
    });
  }
  bool Holds(const TPacket& p) const override {
    if (Base::Holds(p)) return true;
    bool held = false;
    std::apply([&](const auto&... f) { held = (packet_detail::HoldsValue(Member(self(), f), p) || ...); },
               Table::kFields);
    return held;
  }
  void Assign(const TPacket& source) override {
    if (&source == this) return;
    Base::Assign(source);
    const Self& src = Cast(source);
    ForEach([&](const auto& f) { packet_detail::AssignValue(Member(self(), f), Member(src, f)); });
  }
  void Clear() override {
    Base::Clear();
    ForEach([&](const auto& f) { packet_detail::ClearValue(Member(self(), f), f.def); });
  }
  // All or nothing: the duplicates are made first and closed again in the target when one fails,
  // so a failed call leaves the message as it was.
  void DuplicateHandles(void* sourceProcess, void* targetProcess) override {
    Base::DuplicateHandles(sourceProcess, targetProcess);
    if constexpr (Table::kHandles > 0) {
      std::array<uint32_t, Table::kHandles> made{};
      size_t k = 0;
      try {
        ForEach([&](const auto& f) {
          const auto& v = Member(self(), f);
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, THandleValue>) {
            if (v.Value != 0) made[k] = packet_detail::DuplicateHandleValue(sourceProcess, targetProcess, v.Value);
            ++k;
          }
        });
      } catch (...) {
        for (size_t i = 0; i < k; ++i)
          if (made[i] != 0) packet_detail::CloseDuplicatedHandle(targetProcess, made[i]);
        throw;
      }
      k = 0;
      ForEach([&](const auto& f) {
        auto& v = Member(self(), f);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, THandleValue>) v.Value = made[k++];
      });
    }
  }
  bool IsEqual(const TPacket& other) const override {
    if (&other == this) return true;
    if (!Base::IsEqual(other)) return false;
    const Self& o = Cast(other);
    bool equal = true;
    std::apply([&](const auto&... f) { equal = (packet_detail::EqualValue(Member(self(), f), Member(o, f)) && ...); },
               Table::kFields);
    return equal;
  }
  bool CompareFields(const TPacket& other, const TFieldDiffEvent& onDiff) const override {
    if (&other == this) return true;
    bool same = Base::CompareFields(other, onDiff);
    const Self& o = Cast(other);  // another class: reported as -1 above, then the cast raises
    int32_t k = 0;
    ForEach([&](const auto& f) {
      if (!packet_detail::EqualValue(Member(self(), f), Member(o, f))) {
        same = false;
        if (onDiff) onDiff(k);
      }
      ++k;
    });
    return same;
  }

 protected:
  // The constructor's part: the table's defaults, then one more instance.
  void InitPacket() {
    ForEach([&](const auto& f) { packet_detail::Init(Member(self(), f), f.def); });
    ++Self::StaticClass()->Instances;
  }
  void DonePacket() { --Self::StaticClass()->Instances; }

  // The class library's checked conversion.
  static const Self& Cast(const TPacket& p) {
    if (!p.ClassType()->InheritsFrom(Self::StaticClass())) throw EInvalidCast("Invalid class typecast");
    return static_cast<const Self&>(p);
  }
};

// The class line of a message: its name, base and identifier. The constructor, destructor and
// class data are only declared here, so that the class's virtual table, and with it every
// operation of the pattern, is made once, where CM_PACKET_DEFINE stands (the module's source
// file), not in every file that includes the class.
#define CM_PACKET(Self, BaseClass, Guid)                                                      \
 public:                                                                                      \
  using TPacketPattern = TPacketT<Self, BaseClass>;                                           \
  static constexpr const char* kClassGuid = Guid;                                             \
  Self();                                                                                     \
  ~Self() override;                                                                           \
  static TPacketClass StaticClass();                                                          \
  TPacketClass ClassType() const override;                                                    \
  void AssignFrom(const Self& source) { this->Assign(source); }                               \
                                                                                              \
 private:

// The definitions that go with a class line, once in one source file, or marked inline
// (Qualifier) for a class that lives in a header alone.
#define CM_PACKET_DEFINE_AS(Qualifier, Self)                                                  \
  Qualifier Self::Self() { this->InitPacket(); }                                              \
  Qualifier Self::~Self() { this->DonePacket(); }                                             \
  Qualifier TPacketClass Self::StaticClass() { return TPacketPattern::MakeClassData(#Self, kClassGuid); } \
  Qualifier TPacketClass Self::ClassType() const { return StaticClass(); }
#define CM_PACKET_DEFINE(Self) CM_PACKET_DEFINE_AS(, Self)
#define CM_PACKET_DEFINE_INLINE(Self) CM_PACKET_DEFINE_AS(inline, Self)
