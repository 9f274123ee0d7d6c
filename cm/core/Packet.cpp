#include "Packet.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "Compression.h"
#include "DateUtils.h"
#include "PacketFields.h"
#include "PacketList.h"
#include "Platform.h"

// ---------------------------------------------------------------------------
// Class data

const TFieldInfo* TPacketClassData::OwnInfo(int32_t index) const {
  int32_t k = index - InheritedFieldCount();
  return k >= 0 && k < OwnFieldCount ? &OwnFields[k] : nullptr;
}

int32_t TPacketClassData::IndexOfField(std::string_view name) const {
  if (Base) {
    int32_t i = Base->IndexOfField(name);
    if (i >= 0) return i;
  }
  for (int32_t k = 0; k < OwnFieldCount; ++k)
    if (name == OwnFields[k].Name) return InheritedFieldCount() + k;
  return -1;
}

TPacketFieldType TPacketClassData::FieldType(int32_t index) const {
  if (const TFieldInfo* info = OwnInfo(index)) return info->Type;
  return Base ? Base->FieldType(index) : pftOther;
}

std::string TPacketClassData::FieldName(int32_t index) const {
  std::string s = Base ? Base->FieldName(index) : std::string();
  if (s.empty())
    if (const TFieldInfo* info = OwnInfo(index)) s = info->Name;
  return s;
}

std::string TPacketClassData::FieldItemName(int32_t index) const {
  std::string s = Base ? Base->FieldItemName(index) : std::string();
  if (s.empty())
    if (const TFieldInfo* info = OwnInfo(index)) s = info->ItemName;
  return s;
}

std::string TPacketClassData::FieldAltName(int32_t index) const {
  std::string s = Base ? Base->FieldAltName(index) : std::string();
  if (s.empty())
    if (const TFieldInfo* info = OwnInfo(index)) s = info->AltName;
  return s.empty() ? FieldName(index) : s;
}

std::string TPacketClassData::FieldAltItemName(int32_t index) const {
  std::string s = Base ? Base->FieldAltItemName(index) : std::string();
  if (s.empty())
    if (const TFieldInfo* info = OwnInfo(index)) s = info->AltItemName;
  return s.empty() ? FieldItemName(index) : s;
}

bool TPacketClassData::InheritsFrom(const TPacketClassData* other) const {
  for (const TPacketClassData* c = this; c; c = c->Base)
    if (c == other) return true;
  return false;
}

std::unique_ptr<TPacket> TPacketClassData::Create() const { return std::unique_ptr<TPacket>(Construct()); }

int32_t TPacketClassData::ClassStreamId() const {
  int32_t id = StreamId.load();
  CM_ASSERT(id > 0);
  return id;
}

// ---------------------------------------------------------------------------
// TPacket itself

TPacketClass TPacket::StaticClass() {
  static const TPacketClassData data("TPacket", packet_detail::ParseClassGuid("{47BF5205-8993-41F5-98E9-03CB6EA34D1E}"),
                                     nullptr, nullptr, 0, [] { return new TPacket(); }, true);
  return &data;
}

void TPacket::RaiseFieldError(const char* format, int32_t index) const {
  throw Exception(Format(format, {QualifiedFieldName(index)}));
}

TFieldObject TPacket::GetFieldAsObject(int32_t index) { RaiseFieldError("Cannot get field as object: %s", index); }
int32_t TPacket::GetFieldAsInteger(int32_t index) const { RaiseFieldError("Cannot get field as integer: %s", index); }
void TPacket::SetFieldAsInteger(int32_t index, int32_t) { RaiseFieldError("Cannot set field as integer: %s", index); }
void TPacket::GetFieldAsString(int32_t index, std::string&) const {
  RaiseFieldError("Cannot get field as string: %s", index);
}
void TPacket::SetFieldAsString(int32_t index, const std::string&) {
  RaiseFieldError("Cannot set field as string: %s", index);
}
double TPacket::GetFieldAsDouble(int32_t index) const { RaiseFieldError("Cannot get field as double: %s", index); }
void TPacket::SetFieldAsDouble(int32_t index, double) { RaiseFieldError("Cannot set field as double: %s", index); }
TFieldTextKind TPacket::GetFieldAsText(int32_t, std::string&) const { return ftkNone; }
void TPacket::ReadFieldsFromStream(TStream&, int32_t&, TStreamingContext*) {}

void TPacket::ReadFieldsFromMemory(TCustomMemoryStream& stream, int32_t& fieldsLeft, TStreamingContext* context) {
  if (fieldsLeft <= 0 || FieldCount() == 0) return;
  auto* base = static_cast<const uint8_t*>(stream.Memory());
  int64_t size = stream.GetSize(), pos = stream.GetPosition();
  if (pos < 0 || pos > size) throw EReadError("Stream read error");
  packet_detail::TCursor c{base + pos, base + size, base, &stream};
  ReadFieldsFromCursor(c, fieldsLeft, context);
  stream.SetPosition(c.p - base);
}
void TPacket::Assign(const TPacket&) {}
void TPacket::Clear() {}
void TPacket::DuplicateHandles(void*, void*) {}

bool TPacket::IsEqual(const TPacket& other) const { return SameGUID(ClassGUID(), other.ClassGUID()); }

bool TPacket::CompareFields(const TPacket& other, const TFieldDiffEvent& onDiff) const {
  if (SameGUID(ClassGUID(), other.ClassGUID())) return true;
  if (onDiff) onDiff(-1);
  return false;
}

std::unique_ptr<TPacket> TPacket::Clone() const {
  std::unique_ptr<TPacket> copy = ClassType()->Create();
  copy->Assign(*this);
  return copy;
}

// ---------------------------------------------------------------------------
// Nesting of reads

namespace {
std::atomic<int64_t> g_PacketReadBudget{kDefaultPacketReadBudget};
}  // namespace

int64_t PacketReadBudget() { return g_PacketReadBudget.load(std::memory_order_relaxed); }

void SetPacketReadBudget(int64_t bytes) {
  CM_ASSERT(bytes >= 0);
  g_PacketReadBudget.store(std::min(bytes, kMaxReadBudget), std::memory_order_relaxed);
}

int64_t PacketReadBuilt() { return ThreadReadBudget().Used(); }

// The outermost message read opens the thread's budget.
TPacketNestingGuard::TPacketNestingGuard() {
  TReadBudget& budget = ThreadReadBudget();
  if (budget.Depth() >= kMaxPacketNesting) [[unlikely]]
    throw Exception(Format("Cannot load packet: messages nested more than %d levels deep", {kMaxPacketNesting}));
  budget.EnterRead(PacketReadBudget());
}

TPacketNestingGuard::~TPacketNestingGuard() { ThreadReadBudget().LeaveRead(); }

namespace packet_detail {

std::unique_ptr<TPacket> CreateForRead(TPacketClass packetClass) {
  ThreadReadBudget().ChargeCost(packetClass->ReadCost);
  return packetClass->Create();
}

}  // namespace packet_detail

// ---------------------------------------------------------------------------
// Saving and loading

namespace packet_detail {

TPacketWriter::TPacketWriter(TStream& stream) : stream_(stream) {
  // Only where Write is the stream library's own: a descendant may watch or change its writes.
  const std::type_info& type = typeid(stream);
  if (type != typeid(TVirtualStream) && type != typeid(TMemoryStream)) return;
  mem_ = static_cast<TMemoryStream*>(&stream);
  Reload();
}

void TPacketWriter::Commit() noexcept {
  if (mem_) mem_->DirectWriteDone(p_ - base_);
}

void TPacketWriter::Reload() {
  if (!mem_) return;
  const int64_t position = mem_->GetPosition();
  if (position < 0 || position > mem_->GetSize()) {
    mem_ = nullptr;
    base_ = p_ = end_ = nullptr;
    return;
  }
  // Room for nothing yet, but a block that other streams share becomes this stream's own.
  p_ = mem_->DirectWriteRoom(0);
  base_ = static_cast<char*>(mem_->Memory());
  end_ = base_ + mem_->Capacity();
}

void TPacketWriter::PutSlow(const void* data, size_t n) {
  if (!mem_) {
    stream_.WriteBuffer(data, static_cast<int64_t>(n));
    return;
  }
  // The stream learns what was written before its block may move.
  Commit();
  // The growth frees the block, which may hold the bytes (a byte buffer saved into itself).
  std::unique_ptr<char[]> copy;
  data = mem_->OutsideBlock(data, n, copy);
  char* at = mem_->DirectWriteRoom(static_cast<int64_t>(n));
  std::memcpy(at, data, n);
  base_ = static_cast<char*>(mem_->Memory());
  p_ = at + n;
  end_ = base_ + mem_->Capacity();
}

void TPacketWriter::OverwriteSlow(int64_t at, const void* data, size_t n, int64_t resume) {
  CM_ASSERT(!mem_);
  stream_.Seek(at, TSeekOrigin::soBeginning);
  stream_.WriteBuffer(data, static_cast<int64_t>(n));
  stream_.Seek(resume, TSeekOrigin::soBeginning);
}

}  // namespace packet_detail

namespace {
thread_local int g_WriteDepth = 0;
// The message being checked is to be written within a streaming context.
thread_local bool g_CheckingForContext = false;

struct TWriteDepth {
  TWriteDepth() { ++g_WriteDepth; }
  ~TWriteDepth() { --g_WriteDepth; }
};

struct TCheckScope {
  explicit TCheckScope(TStreamingContext* context) { g_CheckingForContext = context != nullptr; }
  ~TCheckScope() { g_CheckingForContext = false; }
  TCheckScope(const TCheckScope&) = delete;
  TCheckScope& operator=(const TCheckScope&) = delete;
};

// What a save writes is checked once, at the outermost save, so that a failure leaves neither
// a half-written message in the stream nor a writing context ahead of its reader. Most classes
// have no field that can fail: they cost a look at their class.
void CheckFields(const TPacket& packet, TPacketClass packetClass, TStreamingContext* context) {
  if (!packetClass->CheckedWrites) return;
  TCheckScope scope(context);
  packet.CheckWritable();
}

// SaveToWriter of the packet's class, asked already.
void SaveOfClass(const TPacket& packet, TPacketClass packetClass, packet_detail::TPacketWriter& writer,
                 TStreamingContext* context) {
  if (context) {
    packet_detail::PutClassRef(writer, *context, packetClass);
    packet.WriteFieldsTo(writer, context);
    return;
  }
  packet_detail::SaveStandAlone(writer, packetClass, [&] { packet.WriteFieldsTo(writer, nullptr); });
}

}  // namespace

namespace packet_detail {

void CheckWritableMessage(const TPacket& p) {
  TPacketClass packetClass = p.ClassType();
  // Within a context a class is written by its number, which only registration gives (and which
  // it never takes back).
  if (g_CheckingForContext) packetClass->ClassStreamId();
  if (packetClass->CheckedWrites) p.CheckWritable();
}

}  // namespace packet_detail

void TPacket::WriteFields(TStream& stream, TStreamingContext* context) const {
  if (g_WriteDepth == 0) CheckFields(*this, ClassType(), context);
  TWriteDepth depth;
  packet_detail::TPacketWriter writer(stream);
  WriteFieldsTo(writer, context);
}

void TPacket::SaveToStream(TStream& stream, TStreamingContext* context, TPacketOptions options) const {
  TPacketClass packetClass = ClassType();
  if (g_WriteDepth == 0) {
    if (context) packetClass->ClassStreamId();
    CheckFields(*this, packetClass, context);
  }
  TWriteDepth depth;
  if (options & (poCompress | poBuffered)) {
    // Staged in memory: the target gets one write (or one container).
    TVirtualStream staging(2);
    SaveToStream(staging, context, options & ~(poCompress | poBuffered));
    staging.SetPosition(0);
    if (options & poCompress) {
      if (staging.GetSize() > INT32_MAX)
        throw Exception(Format("Cannot compress packet %s: %d bytes are too many", {ClassName(), staging.GetSize()}));
      CompressToStream(staging, static_cast<int32_t>(staging.GetSize()), stream, 3);
    }
    else
      stream.WriteBuffer(staging.Memory(), staging.GetSize());
    return;
  }
  packet_detail::TPacketWriter writer(stream);
  SaveOfClass(*this, packetClass, writer, context);
}

void TPacket::SaveToWriter(packet_detail::TPacketWriter& writer, TStreamingContext* context) const {
  SaveOfClass(*this, ClassType(), writer, context);
}

namespace packet_detail {

void RaiseMessageTooLarge(TPacketClass packetClass, int64_t size) {
  throw Exception(Format("Cannot save packet %s: %d bytes are too many", {packetClass->Name, size}));
}

}  // namespace packet_detail

void ReadPacketHeader(TStream& stream, TStreamingContext* context, TPacketClass expectedClass, TPacketLoadInfo& info) {
  if (context) {
    ReadClassRef(*context, stream, info.PacketClass, false, info.FieldCount);
    if (expectedClass && info.PacketClass != expectedClass)
      throw Exception(Format("Incompatible packet class: %s (%s, %s expected)",
                             {packet_detail::GuidDisplayText(info.PacketClass->GUID),
                              packet_detail::GuidDisplayText(expectedClass->GUID), expectedClass->Name}));
    info.BodySize = -1;
    info.EndPos = -1;
    return;
  }
  TPacketHeader header;
  stream.ReadBuffer(&header, sizeof header);
  CheckPacketHeader(header, expectedClass, info);
  info.EndPos = stream.GetPosition() + info.BodySize;
}

namespace {

void CheckHeaderFormat(uint32_t format, uint32_t size) {
  if (format != PacketFormatVersion)
    throw Exception(Format("Cannot load packet. Unknown format version: %d", {format}));
  // A size below the header's own cannot be a message: refuse it before it moves any position.
  if (size < sizeof(TPacketHeader))
    throw Exception(Format("Cannot load packet. Invalid packet size: %u", {size}));
}

void SetHeaderCounts(uint32_t size, uint32_t fieldCount, TPacketLoadInfo& info) {
  info.FieldCount = static_cast<int32_t>(std::min<uint32_t>(fieldCount, INT32_MAX));
  info.BodySize = static_cast<int64_t>(size) - static_cast<int64_t>(sizeof(TPacketHeader));
}

}  // namespace

void CheckPacketHeader(const TPacketHeader& header, TPacketClass expectedClass, TPacketLoadInfo& info) {
  CheckHeaderFormat(header.Format, header.Size);
  if (expectedClass) {
    if (!SameGUID(expectedClass->GUID, header.ClassGUID))
      throw Exception(Format("Incompatible packet class: %s (%s, %s expected)",
                             {packet_detail::GuidDisplayText(header.ClassGUID),
                              packet_detail::GuidDisplayText(expectedClass->GUID), expectedClass->Name}));
    info.PacketClass = expectedClass;
  } else {
    info.PacketClass = FindPacketClass(header.ClassGUID);
    if (!info.PacketClass)
      throw Exception(Format("Unregistered packet class: %s", {packet_detail::GuidDisplayText(header.ClassGUID)}));
  }
  SetHeaderCounts(header.Size, header.FieldCount, info);
}

namespace {

// Apart from ReadPacketBody, so that only this path's frame holds the buffer: nested messages
// recurse through ReadPacketBody and must stay small on the stack.
[[gnu::noinline]] void ReadBodyBuffered(TPacket& packet, TStream& stream, TStreamingContext* context,
                                        const TPacketLoadInfo& info) {
  uint8_t buffer[BufferedBodyLimit];
  stream.ReadBuffer(buffer, info.BodySize);
  TPointerStream body(buffer, info.BodySize);
  int32_t fieldsLeft = info.FieldCount;
  packet.ReadFieldsFromMemory(body, fieldsLeft, context);
}

// A body read field by field from a stream that is not in memory: reads end where the header
// puts the body's end, as the memory paths end there, and so do the counts checked against it.
class TBodyStream : public TStream {
 public:
  // Never past the stream's own end, where the memory paths stop too.
  TBodyStream(TStream& stream, int64_t end)
      : stream_(stream), end_(std::min(end, stream.GetSize())), pos_(stream.GetPosition()) {}
  int64_t End() const { return end_; }
  int32_t Read(void* buffer, int32_t count) override {
    if (count <= 0 || pos_ >= end_) return 0;
    const int32_t n = stream_.Read(buffer, static_cast<int32_t>(std::min<int64_t>(count, end_ - pos_)));
    if (n > 0) pos_ += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soCurrent && offset == 0) return pos_;
    if (origin == TSeekOrigin::soEnd) return pos_ = stream_.Seek(end_ + offset, TSeekOrigin::soBeginning);
    return pos_ = stream_.Seek(offset, origin);
  }
  int64_t GetSize() override { return end_; }
  TStream& Inner() const { return stream_; }

 private:
  TStream& stream_;
  int64_t end_;
  int64_t pos_;
};

void ReadBodyByFields(TPacket& packet, TStream& stream, TStreamingContext* context, const TPacketLoadInfo& info) {
  int32_t fieldsLeft = info.FieldCount;
  if (info.EndPos < 0) {
    packet.ReadFieldsFromStream(stream, fieldsLeft, context);
    return;
  }
  // A nested message ends inside the body that holds it: read as far as that body goes, then
  // fail, as the memory paths do. Its reads go straight to the stream under the outer body, so
  // that a deep nest costs one layer, not one a level: the outer body's position is set again
  // by the seek to the nested message's end that follows.
  auto* outer = dynamic_cast<TBodyStream*>(&stream);
  const bool inside = !outer || info.EndPos <= outer->End();
  TBodyStream body(outer ? outer->Inner() : stream, inside ? info.EndPos : outer->End());
  packet.ReadFieldsFromStream(body, fieldsLeft, context);
  if (!inside) throw EReadError("Stream read error");
}

}  // namespace

void ReadPacketBody(TPacket& packet, TStream& stream, TStreamingContext* context, const TPacketLoadInfo& info) {
  int32_t fieldsLeft = info.FieldCount;
  if (TCustomMemoryStream* memory = stream.AsMemoryStream()) {
    if (info.EndPos < 0 || info.EndPos > memory->GetSize()) {
      packet.ReadFieldsFromMemory(*memory, fieldsLeft, context);
      return;
    }
    // The body ends where the header says: parse no further than that.
    TPointerStream body(static_cast<const uint8_t*>(memory->Memory()) + memory->GetPosition(), info.BodySize);
    packet.ReadFieldsFromMemory(body, fieldsLeft, context);
    return;
  }
  if (static_cast<uint64_t>(info.BodySize) > static_cast<uint64_t>(BufferedBodyLimit)) {
    ReadBodyByFields(packet, stream, context, info);
    return;
  }
  // A small body costs one read and is parsed from memory.
  ReadBodyBuffered(packet, stream, context, info);
}

// Stand-alone messages in memory, parsed in place: the same reads, checks and failures as the
// stream reader on a memory stream, without its seeks and casts.
namespace packet_detail {

// The class of the identifier read last: a list's items are mostly of one class.
struct TClassLookup {
  TGUID Guid{};
  TPacketClass Found = nullptr;
};

void ReadHeaderAt(TCursor& c, TPacketClass expectedClass, TPacketLoadInfo& info, TClassLookup* lookup) {
  c.Need(sizeof(TPacketHeader));
  const uint8_t* at = c.p;
  c.p += sizeof(TPacketHeader);
  // The registry answers the same class for the same identifier. Compared in place: a copy just
  // stored would be read back before it is ready.
  if (!expectedClass && lookup && lookup->Found &&
      std::memcmp(&lookup->Guid, at + offsetof(TPacketHeader, ClassGUID), sizeof(TGUID)) == 0) {
    uint32_t format, size, fieldCount;
    std::memcpy(&format, at + offsetof(TPacketHeader, Format), 4);
    std::memcpy(&size, at + offsetof(TPacketHeader, Size), 4);
    std::memcpy(&fieldCount, at + offsetof(TPacketHeader, FieldCount), 4);
    CheckHeaderFormat(format, size);
    info.PacketClass = lookup->Found;
    SetHeaderCounts(size, fieldCount, info);
    return;
  }
  TPacketHeader header;
  std::memcpy(&header, at, sizeof header);
  CheckPacketHeader(header, expectedClass, info);
  if (lookup) {
    lookup->Guid = header.ClassGUID;
    lookup->Found = info.PacketClass;
  }
}

// The body after the header; c.p ends after the message. false when the header puts the end past
// the memory: the fields were read as far as the memory goes (as the stream reader reads them
// from the whole stream) and c.p is at the end. Inlined: called on its own it loads the cursor
// just written by ReadHeaderAt as one wide load, which waits for those stores to land.
[[gnu::always_inline]] inline bool ReadBodyAt(TPacket& packet, TCursor& c, const TPacketLoadInfo& info) {
  int32_t fieldsLeft = info.FieldCount;
  if (info.BodySize > c.end - c.p) {
    TCursor whole{c.p, c.end, c.base, c.stream};
    packet.ReadFieldsFromCursor(whole, fieldsLeft, nullptr);
    c.p = c.end;
    return false;
  }
  // The body ends where the header says: parse no further than that.
  TCursor inner{c.p, c.p + info.BodySize, c.p, nullptr};
  packet.ReadFieldsFromCursor(inner, fieldsLeft, nullptr);
  c.p += info.BodySize;
  return true;
}

void LoadMessageAt(TPacket& packet, TCursor& c) {
  TPacketNestingGuard guard;
  TPacketLoadInfo info;
  ReadHeaderAt(c, packet.ClassType(), info, nullptr);
  // Past the end the stream reader would fail at its next read.
  if (!ReadBodyAt(packet, c, info)) throw EReadError("Stream read error");
}

std::unique_ptr<TPacket> CreateMessageAt(TCursor& c, bool& complete) {
  TPacketNestingGuard guard;
  TPacketLoadInfo info;
  ReadHeaderAt(c, nullptr, info, nullptr);
  std::unique_ptr<TPacket> packet = CreateForRead(info.PacketClass);
  complete = ReadBodyAt(*packet, c, info);
  return packet;
}

// A memory stream read without a context, at its position; none for other streams and for a
// position outside the stream (which the stream reader refuses).
std::optional<TCursor> CursorOf(TStream& stream, TStreamingContext* context) {
  TCustomMemoryStream* memory = context ? nullptr : stream.AsMemoryStream();
  if (!memory) return std::nullopt;
  const int64_t pos = memory->GetPosition(), size = memory->GetSize();
  if (pos < 0 || pos > size) return std::nullopt;
  auto* base = static_cast<const uint8_t*>(memory->Memory());
  return TCursor{base + pos, base + size, base, memory};
}

}  // namespace packet_detail

namespace {

std::atomic<int64_t> g_DecompressedPacketLimit{kDefaultDecompressedPacketLimit};

// The content of the container at the stream's start, read as the message reads it: one part
// decoded at a time. Its size (which its parts' sizes add up to) is held to the limit first.
class TDecompressedContent : public TDecompressStream {
 public:
  explicit TDecompressedContent(TStream& stream) : TDecompressStream(stream) {
    const int64_t limit = DecompressedPacketLimit();
    if (GetSize() > limit) throw Exception(Format("Cannot load packet: decompressed content exceeds %d bytes", {limit}));
  }
};

}  // namespace

int64_t DecompressedPacketLimit() { return g_DecompressedPacketLimit.load(std::memory_order_relaxed); }

void SetDecompressedPacketLimit(int64_t bytes) {
  CM_ASSERT(bytes >= 0);
  g_DecompressedPacketLimit.store(bytes, std::memory_order_relaxed);
}

namespace {

// The run time's allocation failures, as the library words them; any other failure as it is.
[[noreturn]] void RethrowAsLibraryError() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(kOutOfMemoryMessage);
  } catch (const std::length_error&) {
    throw EOutOfMemory(kOutOfMemoryMessage);
  }
}

// Every read (a message's, a list's, at any depth) either ends whole or fails with the library's
// errors, the context's classes as they were before it: a context that its reads keep failing
// holds no more than one read leaves. Costs nothing until a read fails.
template <class Read>
auto WholeRead(TStreamingContext* context, Read&& read) -> decltype(read()) {
  const size_t classes = context ? context->ClassList.size() : 0;
  try {
    return read();
  } catch (...) {
    if (context && context->ClassList.size() > classes)
      context->ClassList.erase(context->ClassList.begin() + static_cast<ptrdiff_t>(classes), context->ClassList.end());
    RethrowAsLibraryError();
  }
}

void LoadPacket(TPacket& packet, TStream& stream, TStreamingContext* context, TPacketOptions options) {
  if (options & poDecompress) {
    TDecompressedContent content(stream);
    LoadPacket(packet, content, context, options & ~poDecompress);
    return;
  }
  TPacketNestingGuard guard;
  TPacketLoadInfo info;
  if (std::optional<packet_detail::TCursor> c = packet_detail::CursorOf(stream, context)) {
    packet_detail::ReadHeaderAt(*c, packet.ClassType(), info, nullptr);
    const int64_t endPos = (c->p - c->base) + info.BodySize;
    packet_detail::ReadBodyAt(packet, *c, info);
    c->stream->SetPosition(endPos);
    return;
  }
  ReadPacketHeader(stream, context, packet.ClassType(), info);
  ReadPacketBody(packet, stream, context, info);
  if (info.EndPos != -1) stream.Seek(info.EndPos, TSeekOrigin::soBeginning);
}

std::unique_ptr<TPacket> CreatePacket(TStream& stream, TStreamingContext* context, TPacketOptions options) {
  if (options & poDecompress) {
    TDecompressedContent content(stream);
    return CreatePacket(content, context, options & ~poDecompress);
  }
  TPacketNestingGuard guard;
  TPacketLoadInfo info;
  if (std::optional<packet_detail::TCursor> c = packet_detail::CursorOf(stream, context)) {
    packet_detail::ReadHeaderAt(*c, nullptr, info, nullptr);
    const int64_t endPos = (c->p - c->base) + info.BodySize;
    std::unique_ptr<TPacket> packet = packet_detail::CreateForRead(info.PacketClass);
    packet_detail::ReadBodyAt(*packet, *c, info);
    c->stream->SetPosition(endPos);
    return packet;
  }
  ReadPacketHeader(stream, context, nullptr, info);
  // Freed again when reading fails: the caller never sees a half-read message.
  std::unique_ptr<TPacket> packet = packet_detail::CreateForRead(info.PacketClass);
  ReadPacketBody(*packet, stream, context, info);
  if (info.EndPos != -1) stream.Seek(info.EndPos, TSeekOrigin::soBeginning);
  return packet;
}

}  // namespace

void TPacket::LoadFromStream(TStream& stream, TStreamingContext* context, TPacketOptions options) {
  WholeRead(context, [&] { LoadPacket(*this, stream, context, options); });
}

std::unique_ptr<TPacket> TPacket::CreateFromStream(TStream& stream, TStreamingContext* context,
                                                   TPacketOptions options) {
  return WholeRead(context, [&] { return CreatePacket(stream, context, options); });
}

void TPacket::LoadFromFile(const std::string& fileName, TPacketOptions options) {
  try {
    std::unique_ptr<TStream> file = OpenPacketFile(fileName, (options & poRetryLockedFile) ? 4 : 0);
    LoadFromStream(*file, nullptr, options);
  } catch (...) {
    ReraiseWithContextFmt("Failed to load packet %s from file %s", {ClassName(), fileName});
  }
}

namespace {

// The shared memory that the message being loaded on this thread lies in.
thread_local TSharedMemory* t_LoadMemory = nullptr;

}  // namespace

void TPacket::LoadFromSharedMemory(TSharedMemory& memory, TPacketOptions options) {
  TPointerStream stream(memory.Memory(), memory.Size());
  TSharedMemory* outer = t_LoadMemory;
  t_LoadMemory = &memory;
  try {
    LoadFromStream(stream, nullptr, options);
  } catch (...) {
    t_LoadMemory = outer;
    throw;
  }
  t_LoadMemory = outer;
}

void TPacket::LoadFromMappedFile(const std::string& fileName, TPacketOptions options) {
  try {
    TSharedMemoryRef file = MapPacketFile(fileName, (options & poRetryLockedFile) ? 4 : 0);
    LoadFromSharedMemory(*file, options);
  } catch (...) {
    ReraiseWithContextFmt("Failed to load packet %s from file %s", {ClassName(), fileName});
  }
}

// ---------------------------------------------------------------------------
// Registry

namespace {

std::unique_ptr<TGuidListEx_HashTable<const TPacketClassData>> g_Registry;
std::atomic<int32_t> g_NextClassNumber{1};

}  // namespace

void RegisterPacketClass(TPacketClass packetClass) {
  if (packetClass->StreamId.load() != -1) return;
  bool claimed = false;
  try {
    int32_t number = g_NextClassNumber.fetch_add(1);
    CM_ASSERT(number < 0xFFFF);
    int32_t expected = -1;
    if (!packetClass->StreamId.compare_exchange_strong(expected, number)) return;
    claimed = true;
    if (!g_Registry) g_Registry = std::make_unique<TGuidListEx_HashTable<const TPacketClassData>>(dupError, 0, 5);
    g_Registry->Add(packetClass->GUID, packetClass);
  } catch (...) {
    // Not in the registry: a later registration must try again, not take the class for registered.
    if (claimed) packetClass->StreamId.store(-1);
    ReraiseWithContextFmt("Failed to register packet class: %s", {packetClass->Name});
  }
}

TPacketClass FindPacketClass(const TGUID& guid) { return g_Registry ? g_Registry->ValueOf(guid) : nullptr; }

void PacketsInitialize() { RegisterPacketClass(TPacket::StaticClass()); }

void PacketsFinalize() {}

// ---------------------------------------------------------------------------
// Streaming context

#pragma pack(push, 1)
struct TContextClassRecord {
  uint8_t Reserved;
  uint16_t FieldCount;
  TGUID ClassGUID;
};
#pragma pack(pop)
static_assert(sizeof(TContextClassRecord) == 19);

void WriteClassRef(TStreamingContext& context, TStream& stream, TPacketClass packetClass) {
  auto found = context.ClassMap.find(packetClass->ClassStreamId());
  if (found != context.ClassMap.end())
    WriteCompactWord(stream, found->second);
  else
    WriteClassDefinition(context, stream, packetClass);
}

namespace {

// A class new to the context: compact word 0, then its record. Answers the ID it gets, which the
// caller records once the bytes are written.
int32_t ClassDefinitionBytes(const TStreamingContext& context, TPacketClass packetClass,
                             uint8_t (&bytes)[1 + sizeof(TContextClassRecord)]) {
  auto id = static_cast<int32_t>(context.ClassMap.size() + 1);
  CM_ASSERT(id <= 65535);
  int32_t fieldCount = packetClass->FieldCount();
  CM_ASSERT(fieldCount <= 0xFFFF);
  TContextClassRecord record{0, static_cast<uint16_t>(fieldCount), packetClass->GUID};
  // Checked before anything is written, so that writer and reader stay in step.
  bytes[0] = 0;
  std::memcpy(bytes + 1, &record, sizeof record);
  return id;
}

}  // namespace

int32_t WriteClassDefinition(TStreamingContext& context, TStream& stream, TPacketClass packetClass) {
  uint8_t bytes[1 + sizeof(TContextClassRecord)];
  const int32_t id = ClassDefinitionBytes(context, packetClass, bytes);
  stream.WriteBuffer(bytes, sizeof bytes);
  context.ClassMap.emplace(packetClass->ClassStreamId(), id);
  return id;
}

namespace packet_detail {

void PutClassRef(TPacketWriter& w, TStreamingContext& context, TPacketClass packetClass) {
  const int32_t streamId = packetClass->ClassStreamId();
  auto found = context.ClassMap.find(streamId);
  if (found != context.ClassMap.end()) {
    // The one-byte compact word of the first 127 classes in the writer itself.
    if (found->second < 128) return w.PutValue(static_cast<uint8_t>(found->second * 2));
    return w.ViaStream([&](TStream& s) { WriteCompactWord(s, found->second); });
  }
  uint8_t bytes[1 + sizeof(TContextClassRecord)];
  const int32_t id = ClassDefinitionBytes(context, packetClass, bytes);
  w.Put(bytes, sizeof bytes);
  context.ClassMap.emplace(streamId, id);
}

}  // namespace packet_detail

void ReadClassRef(TStreamingContext& context, TStream& stream, TPacketClass& packetClass, bool dontRecord,
                  int32_t& fieldCount) {
  int32_t n = ReadCompactWord(stream);
  if (n == 0) return ReadClassDefinition(context, stream, packetClass, dontRecord, fieldCount);
  if (static_cast<size_t>(n - 1) >= context.ClassList.size())
    throw Exception(Format("Invalid streaming context ID: %d", {n}));
  packetClass = context.ClassList[static_cast<size_t>(n - 1)].first;
  fieldCount = context.ClassList[static_cast<size_t>(n - 1)].second;
}

void ReadClassDefinition(TStreamingContext& context, TStream& stream, TPacketClass& packetClass, bool dontRecord,
                         int32_t& fieldCount) {
  TContextClassRecord record;
  stream.ReadBuffer(&record, sizeof record);
  const TGUID guid = record.ClassGUID;  // the record is packed: take its members out first
  const int32_t stored = record.FieldCount;
  TPacketClass found = FindPacketClass(guid);
  if (!found) throw Exception(Format("Unregistered packet class in context: %s", {packet_detail::GuidDisplayText(guid)}));
  if (found->FieldCount() < stored)
    throw Exception(Format("Unsupported version of packet class: %s (version %d)", {found->Name, stored}));
  if (!dontRecord && !context.ReadOnly) {
    // A reference is a compact word: an entry past its largest value could never be referred to.
    if (context.ClassList.size() >= kMaxContextClasses)
      throw Exception(Format("Invalid streaming context ID: %d", {static_cast<int32_t>(context.ClassList.size() + 1)}));
    ThreadReadBudget().ChargeItem();
    context.ClassList.emplace_back(found, stored);
  }
  packetClass = found;
  fieldCount = stored;
}

// ---------------------------------------------------------------------------
// Lists

namespace {

// What a list's block of item pointers adds in growing to hold count.
void ChargeListGrowth(TReadBudget& budget, const std::vector<std::unique_ptr<TPacket>>& items, size_t count) {
  constexpr auto kItem = static_cast<int64_t>(sizeof(items[0]));
  budget.ChargeGrowth(static_cast<int64_t>(items.capacity()) * kItem, static_cast<int64_t>(count) * kItem);
}

}  // namespace

void TCustomPacketList::AddPacket(std::unique_ptr<TPacket> packet) { items_.push_back(std::move(packet)); }

void TCustomPacketList::Add(std::unique_ptr<TPacket> packet) {
  CM_ASSERT(packet && packet->ClassType()->InheritsFrom(ItemClass()));
  AddPacket(std::move(packet));
}

void TCustomPacketList::AddCopiesOf(const TCustomPacketList& other) {
  CM_ASSERT(other.ItemClass()->InheritsFrom(ItemClass()));
  // Copies are made first: a list adding copies of itself must not see its own new items.
  std::vector<std::unique_ptr<TPacket>> copies;
  copies.reserve(other.items_.size());
  for (const auto& item : other.items_) copies.push_back(item->Clone());
  items_.reserve(items_.size() + copies.size());
  for (auto& copy : copies) items_.push_back(std::move(copy));
}

void TCustomPacketList::Assign(const TCustomPacketList& other) {
  if (&other == this) return;
  Clear();
  AddCopiesOf(other);
}

bool TCustomPacketList::IsEqual(const TCustomPacketList& other) const {
  if (&other == this) return true;
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->IsEqual(*other.items_[i])) return false;
  return true;
}

TPacket* TCustomPacketList::GetPacket(int index) const {
  if (index < 0 || index >= GetCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

void TCustomPacketList::SaveToStream(TStream& stream, TStreamingContext* context) const {
  if (g_WriteDepth == 0) {
    TCheckScope scope(context);
    CheckWritable();
  }
  TWriteDepth depth;
  auto count = static_cast<uint32_t>(items_.size());
  stream.WriteBuffer(&count, 4);
  for (const auto& item : items_) item->SaveToStream(stream, context);
}

void TCustomPacketList::SaveToWriter(packet_detail::TPacketWriter& writer, TStreamingContext* context) const {
  writer.PutValue(static_cast<uint32_t>(items_.size()));
  for (const auto& item : items_) item->SaveToWriter(writer, context);
}

void TCustomPacketList::LoadFromCursor(packet_detail::TCursor& c) {
  c.Need(4);
  uint32_t count;
  std::memcpy(&count, c.p, 4);
  c.p += 4;
  // Emptied as LoadFromStream empties it; the old items wait to be filled again.
  std::vector<std::unique_ptr<TPacket>> old;
  old.swap(items_);
  CheckMemoryCount(c.p, c.end, count, static_cast<int64_t>(sizeof(TPacketHeader)));
  // The headers are in memory already: their count may size the list, once the bytes are counted.
  TReadBudget& budget = ThreadReadBudget();
  ChargeListGrowth(budget, items_, count);
  items_.reserve(count);
  packet_detail::TClassLookup lookup;
  // Every item is one level down: one guard for them all refuses what each item's would.
  std::optional<TPacketNestingGuard> guard;
  if (count > 0) guard.emplace();
  for (uint32_t i = 0; i < count; ++i) {
    TPacketLoadInfo info;
    packet_detail::ReadHeaderAt(c, nullptr, info, &lookup);
    // An old item of the class equals a new one once every field is read, when every read sets its
    // field whole; else a new one, as CreateFromStream makes it.
    std::unique_ptr<TPacket> item;
    if (i < old.size() && old[i] && old[i]->ClassType() == info.PacketClass && info.PacketClass->PlainValues &&
        info.FieldCount >= info.PacketClass->FieldCount())
      item = std::move(old[i]);
    else
      item = packet_detail::CreateForRead(info.PacketClass);
    budget.ChargeItem();  // every entry costs work, a reused one too
    const bool complete = packet_detail::ReadBodyAt(*item, c, info);
    items_.push_back(std::move(item));
    // Past the end the stream reader would fail at its next read.
    if (!complete) throw EReadError("Stream read error");
  }
}

void TCustomPacketList::LoadFromStream(TStream& stream, TStreamingContext* context) {
  WholeRead(context, [&] { LoadItems(stream, context); });
}

void TCustomPacketList::LoadItems(TStream& stream, TStreamingContext* context) {
  uint32_t count = 0;
  stream.ReadBuffer(&count, 4);
  Clear();
  // Every item takes at least a class reference (one byte) or a header: a count beyond what
  // is left cannot be true, and must not size the list.
  CheckStreamCount(stream, count, context ? 1 : static_cast<int64_t>(sizeof(TPacketHeader)));
  // A stream's size may be only a claim (a container's header): the list grows as items arrive.
  TReadBudgetScope scope(PacketReadBudget());
  TReadBudget& budget = ThreadReadBudget();
  for (uint32_t i = 0; i < count; ++i) {
    budget.ChargeItem();
    // As items arrive the list's block doubles, where from memory their count sizes it once.
    if (items_.size() == items_.capacity()) {
      const size_t grown = std::max<size_t>(2 * items_.capacity(), 16);
      ChargeListGrowth(budget, items_, grown);
      items_.reserve(grown);
    }
    AddPacket(TPacket::CreateFromStream(stream, context));
  }
}

void TCustomPacketList::CheckWritable() const {
  for (const auto& item : items_) packet_detail::CheckWritableMessage(*item);
}

void TCustomPacketList::ToText(std::string& s) const {
  if (items_.empty()) {
    s = "(empty list)";
    return;
  }
  TStringListEx lines;
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    lines.Add("[" + IntToStr(i + 1) + "/" + IntToStr(n) + "]");
    items_[static_cast<size_t>(i)]->DumpToStrings(lines);
    lines.Add("");
  }
  s = lines.GetText();
}

// ---------------------------------------------------------------------------
// Dumps

std::string QuoteForDisplay(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) out += c == '\0' ? ' ' : c;
  out += '\'';
  return out;
}

TFieldTextKind ObjectToText(const TFieldObject& obj, std::string& s) {
  if (std::holds_alternative<std::monostate>(obj)) {
    s = "(null)";
    return ftkSingleLine;
  }
  if (auto* stream = std::get_if<TVirtualStream*>(&obj)) {
    s = "(size = " + IntToStr((*stream)->GetSize()) + ")";
    return ftkSingleLine;
  }
  if (auto* packet = std::get_if<TPacket*>(&obj)) {
    TStringListEx lines;
    (*packet)->DumpToStrings(lines);
    s = lines.GetText() + "\r\n";
    return ftkMultiLine;
  }
  if (auto* list = std::get_if<TCustomPacketList*>(&obj)) {
    (*list)->ToText(s);
    return ftkMultiLine;
  }
  return ftkSingleLine;  // string and record lists: the text stays as it was
}

namespace {

// Splits at CR LF, CR or LF, as a string list's text does.
std::vector<std::string> SplitLines(const std::string& text) {
  TStringListEx lines;
  lines.SetText(text);
  std::vector<std::string> out;
  for (int i = 0; i < lines.Count(); ++i) out.push_back(lines[i]);
  return out;
}

}  // namespace

void TPacket::DumpFields(const TTextLineEvent& addLine) const {
  addLine(std::string("(") + ClassName() + ")");
  const int32_t count = FieldCount();
  for (int32_t index = 0; index < count; ++index) {
    std::string s;
    TFieldTextKind kind = GetFieldAsText(index, s);
    if (kind == ftkNone) s = "(?)";
    std::string prefix = "  " + FieldName(index) + " = ";
    if (kind != ftkMultiLine) {
      addLine(prefix + s);
      continue;
    }
    addLine(prefix);
    for (const std::string& line : SplitLines(s)) addLine("    " + line);
  }
}

void TPacket::DumpToStrings(TStrings& strings) const {
  DumpFields([&](const std::string& line) { strings.Add(line); });
}

// ---------------------------------------------------------------------------
// Field codecs

namespace packet_detail {

void ReadSizedBytes(TStream& s, uint8_t* dest, int size) {
  int stored = ReadByte(s);
  if (stored < size) {
    std::memset(dest, 0, static_cast<size_t>(size));
    s.ReadBuffer(dest, stored);
    return;
  }
  s.ReadBuffer(dest, size);
  if (stored > size) {
    uint8_t skip[255];
    s.ReadBuffer(skip, stored - size);
  }
}

void ReadSizedBytesFromMemory(TCursor& c, uint8_t* dest, int size) {
  c.Need(1);
  int stored = *c.p++;
  c.Need(stored);
  if (stored < size) {
    std::memset(dest, 0, static_cast<size_t>(size));
    std::memcpy(dest, c.p, static_cast<size_t>(stored));
  } else {
    std::memcpy(dest, c.p, static_cast<size_t>(size));
  }
  c.p += stored;
}

// A writer of either build stores 4 bytes, or 8 of which the low 4 are the value; any other size
// comes from a damaged or foreign stream.
static void CheckHandleSize(int stored) {
  if (stored != 4 && stored != 8) throw EReadError(Format("Invalid handle size in stream: %d", {stored}));
}

void ReadHandle(TStream& s, THandleValue& v) {
  int stored = ReadByte(s);
  CheckHandleSize(stored);
  s.ReadBuffer(&v.Value, 4);
  if (stored == 8) {
    uint32_t high;
    s.ReadBuffer(&high, 4);
  }
}

void ReadHandleFromMemory(TCursor& c, THandleValue& v) {
  c.Need(1);
  int stored = *c.p++;
  CheckHandleSize(stored);
  c.Need(stored);
  std::memcpy(&v.Value, c.p, 4);
  c.p += stored;
}

void WriteString(TStream& s, std::string_view v) {
  TPacketWriter w(s);
  PutString(w, v);
}

namespace {

// Strings up to these lengths live inside their object (or list entry), which is counted already.
constexpr int32_t kShortString = 15;
constexpr int32_t kShortWideString = 7;
// An entry of a string list, counted twice over: its list's block grows by doubling.
constexpr int64_t kStringEntryCost = std::max(2 * static_cast<int64_t>(sizeof(TStringItem)), kReadItemMinCost);
// Entries of a string list from a stream made before their strings arrive.
constexpr int kStringsAhead = 1024;

// The heap block of a string of that many units: none within the string's own buffer (the
// object that holds it is counted already), else its units, the terminator and the heap's own.
template <class S>
int64_t StringBlock(int64_t units) {
  constexpr auto kUnit = static_cast<int64_t>(sizeof(typename S::value_type));
  constexpr int64_t kInside = sizeof(typename S::value_type) == 1 ? kShortString : kShortWideString;
  return units <= kInside ? 0 : (units + 1) * kUnit + kHeapBlockOverhead;
}

// What a string's block adds in growing to hold units: the same on every path, nothing when
// the block it has holds them (a reused message's string).
template <class S>
void ChargeStringGrowth(const S& v, int64_t units) {
  ThreadReadBudget().ChargeGrowth(StringBlock<S>(static_cast<int64_t>(v.capacity())), StringBlock<S>(units));
}

// From this size on a string that needs a new block gets one of exactly its size, on large pages
// where the system gives them, and is filled once: no zero-fill first, no doubling.
constexpr int64_t kLargeStringBytes = int64_t{2} << 20;

template <class S>
void AssignFresh(S& v, const typename S::value_type* units, size_t count) {
  S fresh;
  fresh.reserve(count);
  platform::AskLargePages(fresh.data(), count * sizeof(typename S::value_type));
  fresh.append(units, count);
  v.swap(fresh);
}

// A string's content from memory, its block's growth counted first.
template <class S>
void AssignCounted(S& v, const uint8_t* at, int32_t units) {
  using U = typename S::value_type;
  constexpr int32_t kInside = sizeof(U) == 1 ? kShortString : kShortWideString;
  // The length is tested first, the cheaper test: a short string always fits.
  if (units > kInside) ChargeStringGrowth(v, units);
  const size_t bytes = static_cast<size_t>(units) * sizeof(U);
  // Wide units taken as such only where they lie aligned.
  if (static_cast<int64_t>(bytes) >= kLargeStringBytes && static_cast<size_t>(units) > v.capacity() &&
      reinterpret_cast<uintptr_t>(at) % alignof(U) == 0) {
    AssignFresh(v, reinterpret_cast<const U*>(at), static_cast<size_t>(units));
    return;
  }
  if constexpr (sizeof(U) == 1) {
    v.assign(reinterpret_cast<const U*>(at), static_cast<size_t>(units));
  } else {
    // Wide units may lie unaligned in the stream: copied as bytes.
    v.resize(static_cast<size_t>(units));
    std::memcpy(v.data(), at, bytes);
  }
}

// units of a string from a stream, each piece handed to arrived(bytes, size) as it comes. A block
// that holds them takes them at once. Else they grow as ReadGrowing has them arrive, in a block
// that grows in place (a string's would be copied at each step), and move into a block of
// exactly their size at the end, the first block giving its pages back as they go.
template <class S, class Arrived>
void ReadUnits(TStream& s, S& v, int32_t units, Arrived&& arrived) {
  using U = typename S::value_type;
  const int64_t bytes = int64_t{units} * static_cast<int64_t>(sizeof(U));
  if (static_cast<size_t>(units) <= v.capacity() || bytes <= kGrowingReadStep) {
    ChargeStringGrowth(v, units);
    v.resize(static_cast<size_t>(units));
    s.ReadBuffer(v.data(), bytes);
    arrived(reinterpret_cast<const char*>(v.data()), static_cast<size_t>(bytes));
    return;
  }
  TReadBudget& budget = ThreadReadBudget();
  int64_t counted = static_cast<int64_t>(v.capacity());
  TVirtualStream arriving;
  ReadGrowing(
      s, bytes,
      [&](int64_t upTo) {
        const int64_t upToUnits = upTo / static_cast<int64_t>(sizeof(U));
        budget.ChargeGrowth(StringBlock<S>(counted), StringBlock<S>(upToUnits));
        counted = std::max(counted, upToUnits);
        arriving.SetSizeForOverwrite(upTo);
        return arriving.Memory();
      },
      [&](const void* piece, int64_t size) { arrived(static_cast<const char*>(piece), static_cast<size_t>(size)); });
  S fresh;
  fresh.reserve(static_cast<size_t>(units));
  platform::AskLargePages(fresh.data(), static_cast<size_t>(bytes));
  arriving.HandOverContent([&](const void* piece, int64_t size) {
    fresh.append(static_cast<const U*>(piece), static_cast<size_t>(size) / sizeof(U));
  });
  v.swap(fresh);
}

constexpr auto kNothingToSee = [](const char*, size_t) {};

// Line breaks as a text's split finds them: an LF, or a CR that no LF follows (CR LF is one
// break), counted as the text arrives in pieces: a CR that ends a piece waits for the next.
// At memory speed: a text of 256 MiB of breaks is one the budget refuses before it is split.
class TBreakCounter {
 public:
  int64_t Add(const char* p, size_t n) {
    if (n == 0) return 0;
    int64_t breaks = crLeft_ && p[0] != '\n' ? 1 : 0;
    // 16 bytes at a time, each looking at the one after it (inside the piece), in counters of a
    // byte each that are added up before they could wrap.
    using TBytes = unsigned char __attribute__((vector_size(16)));
    size_t i = 0;
    while (i + 17 <= n) {
      TBytes counts = {};
      for (int k = 0; k < 255 && i + 17 <= n; ++k, i += 16) {
        TBytes c, next;
        std::memcpy(&c, p + i, sizeof c);
        std::memcpy(&next, p + i + 1, sizeof next);
        counts -= reinterpret_cast<TBytes>((c == '\n') | ((c == '\r') & (next != '\n')));
      }
      for (int b = 0; b < 16; ++b) breaks += counts[b];
    }
    for (; i + 1 < n; ++i) breaks += p[i] == '\n' || (p[i] == '\r' && p[i + 1] != '\n');
    breaks += p[n - 1] == '\n';
    crLeft_ = p[n - 1] == '\r';
    return breaks;
  }
  // The break that a CR at the very end makes.
  int64_t Finish() { return std::exchange(crLeft_, false) ? 1 : 0; }

 private:
  bool crLeft_ = false;
};

}  // namespace

void ReadString(TStream& s, std::string& v) {
  int32_t n = ReadCompactCount(s, 1);
  if (n == 0) v.clear();
  else ReadUnits(s, v, n, kNothingToSee);
}

// Kept whole (not inlined into the list reader) so that its string copy stays inlined here.
[[gnu::noinline]] void ReadStringFromMemory(TCursor& c, std::string& v) {
  int32_t n = ReadCompactCountFromMemory(c.p, c.end, 1);
  // Only a string that needs a larger block builds one: a reused message's strings mostly fit.
  AssignCounted(v, c.p, n);
  c.p += n;
}

void PutWideString(TPacketWriter& w, std::u16string_view v) {
  w.PutCompact(static_cast<int32_t>(v.size()));
  w.PutOutside(v.data(), v.size() * 2);
}

void WriteWideString(TStream& s, std::u16string_view v) {
  TPacketWriter w(s);
  PutWideString(w, v);
}

void ReadWideString(TStream& s, WideString& v) {
  int32_t n = ReadCompactCount(s, 2);
  if (n == 0) v.clear();
  else ReadUnits(s, v, n, kNothingToSee);
}

void ReadWideStringFromMemory(TCursor& c, WideString& v) {
  int32_t n = ReadCompactCountFromMemory(c.p, c.end, 2);
  AssignCounted(v, c.p, n);
  c.p += static_cast<ptrdiff_t>(n) * 2;
}

void PutStrings(TPacketWriter& w, const TStringListEx& v) {
  const int n = v.Count();
  w.PutCompact(n);
  for (int i = 0; i < n; ++i) PutString(w, v[i]);
}

void WriteStrings(TStream& s, const TStringListEx& v) {
  TPacketWriter w(s);
  PutStrings(w, v);
}

void ReadStrings(TStream& s, TStringListEx& v) {
  // Each string takes at least its one-byte length, but the stream's size may be only a claim:
  // entries are made as their strings arrive.
  int32_t n = ReadCompactCount(s, 1);
  TReadBudget& budget = ThreadReadBudget();
  v.Refill(
      n,
      [&](std::string& item) {
        budget.ChargeCost(kStringEntryCost);
        ReadString(s, item);
      },
      kStringsAhead);
}

void ReadStringsFromMemory(TCursor& c, TStringListEx& v) {
  // The strings' lengths are in memory already: their count may size the list once counted.
  int32_t n = ReadCompactCountFromMemory(c.p, c.end, 1);
  ThreadReadBudget().ChargeCost(int64_t{n} * kStringEntryCost);
  v.Refill(n, [&](std::string& item) { ReadStringFromMemory(c, item); });
}

void SetJoinedText(TStringListEx& v, std::string_view text) {
  TReadBudget& budget = ThreadReadBudget();
  const auto size = static_cast<int64_t>(text.size());
  // Where even a line a byte would stay within the budget the lines are counted once split, with
  // no scan of the text first.
  if (budget.Fits((size + 1) * kStringEntryCost + size)) {
    v.SetText(text);
    budget.ChargeCost((int64_t{v.Count()} + 1) * kStringEntryCost + size);
    return;
  }
  TBreakCounter breaks;
  const int64_t lines = breaks.Add(text.data(), text.size()) + breaks.Finish() + 1;
  budget.ChargeCost(lines * kStringEntryCost + size);
  v.SetText(text);
}

void ReadJoined(TStream& s, TStringListEx& v) {
  const int32_t n = ReadCompactCount(s, 1);
  TReadBudget& budget = ThreadReadBudget();
  const auto size = static_cast<int64_t>(n);
  std::string text;
  if (budget.Fits((size + 1) * kStringEntryCost + size)) {
    if (n > 0) ReadUnits(s, text, n, kNothingToSee);
    v.SetText(text);
    budget.ChargeCost((int64_t{v.Count()} + 1) * kStringEntryCost + size);
    return;
  }
  // The lines are counted as the text arrives: one of breaks only is refused within the first
  // pieces, not once it is all there.
  TBreakCounter breaks;
  int64_t found = 0;
  ReadUnits(s, text, n, [&](const char* piece, size_t bytes) {
    const int64_t more = breaks.Add(piece, bytes);
    found += more;
    budget.ChargeCost(more * kStringEntryCost);
  });
  const int64_t last = breaks.Finish();
  found += last;
  budget.ChargeCost((last + 1) * kStringEntryCost + size);
  // A text without a break is its one line (an empty one is no line): no copy of it.
  if (found == 0 && n > 0) v.SetSingleLine(std::move(text));
  else v.SetText(text);
}

void ReadJoinedFromMemory(TCursor& c, TStringListEx& v) {
  // Split straight from the memory, without a copy of the joined text.
  int32_t n = ReadCompactCountFromMemory(c.p, c.end, 1);
  SetJoinedText(v, std::string_view(reinterpret_cast<const char*>(c.p), static_cast<size_t>(n)));
  c.p += n;
}

void PutBlob(TPacketWriter& w, const TVirtualStream& v, TStreamingContext* context) {
  auto& blob = const_cast<TVirtualStream&>(v);
  const int64_t size = blob.GetSize();
  if (context) w.PutCompact(static_cast<int32_t>(size));
  else w.PutValue(static_cast<uint32_t>(size));
  if (size > 0) w.PutOutside(blob.Memory(), static_cast<size_t>(size));
}

void WriteBlob(TStream& s, const TVirtualStream& v, TStreamingContext* context) {
  TPacketWriter w(s);
  PutBlob(w, v, context);
}

namespace {

int64_t ReadBlobLength(TStream& s, TStreamingContext* context) {
  if (context) return ReadCompactInt(s);
  uint32_t length = 0;
  s.ReadBuffer(&length, 4);
  return length;
}

}  // namespace

namespace {

constexpr int64_t kReadBufferOnHeap = int64_t{1} << 20;

// A buffer's content sized to bytes, its block's growth counted: what the content needs beyond
// the capacity before it is made, and what the block's steps rounded it up by once it is there
// (past the budget the buffer is emptied again). Answers the content's memory.
void* BlobRoom(TReadBudget& budget, TVirtualStream& v, int64_t bytes) {
  const int64_t capacity = v.Capacity();
  budget.ChargeGrowth(capacity, bytes);
  const uint16_t flags = v.Flags();
  if (capacity == 0 && bytes < kReadBufferOnHeap && !(flags & vsVirtualOnly)) {
    // A new buffer below this size takes a block of the heap, where a block of virtual memory of
    // its own would cost a reservation and a mapping for each of a message's many buffers. It
    // grows into virtual memory as any stream does, once written past it.
    v.SetFlags(flags | vsHeapOnly);
    try {
      v.SetSizeForOverwrite(bytes);
    } catch (...) {
      v.SetFlags(flags);
      throw;
    }
    v.SetFlags(flags);
  } else {
    v.SetSizeForOverwrite(bytes);
  }
  try {
    budget.ChargeGrowth(std::max(capacity, bytes), v.Capacity());
  } catch (...) {
    v.SetSize(0);
    throw;
  }
  return v.Memory();
}

}  // namespace

void ReadBlob(TStream& s, TVirtualStream& v, TStreamingContext* context) {
  int64_t n = ReadBlobLength(s, context);
  CheckStreamCount(s, n, 1);
  TReadBudget& budget = ThreadReadBudget();
  try {
    if (n == 0) {
      budget.ChargeItem();
      v.SetSize(0);
    }
    // A block that holds the bytes already takes them at once: its steps would shrink it first.
    if (n > 0 && n <= v.Capacity()) s.ReadBuffer(BlobRoom(budget, v, n), n);
    else ReadGrowing(s, n, [&](int64_t bytes) { return BlobRoom(budget, v, bytes); });
  } catch (...) {
    // Bytes that never arrived are not left behind as content.
    v.SetSize(0);
    throw;
  }
  v.SetPosition(0);
}

void ReadBlobFromMemory(TCursor& c, TVirtualStream& v, TStreamingContext* context) {
  int64_t n;
  if (context) {
    n = ReadCompactIntFromMemory(c.p, c.end);
  } else {
    c.Need(4);
    uint32_t length;
    std::memcpy(&length, c.p, 4);
    c.p += 4;
    n = length;
  }
  CheckMemoryCount(c.p, c.end, n, 1);
  if (t_LoadMemory && n > 0 && t_LoadMemory->Contains(c.p, n)) {
    ThreadReadBudget().ChargeItem();
    // No copy: the buffer points into the memory the message is loaded from.
    const int64_t position = v.GetPosition();
    v.ShareMemory(*t_LoadMemory, c.p, n);
    v.SetPosition(std::min(position, n));
    c.p += n;
    return;
  }
  // The position stays (inside the new size): only the stream reader sets it to 0.
  TReadBudget& budget = ThreadReadBudget();
  if (n == 0) budget.ChargeItem();
  void* at = BlobRoom(budget, v, n);
  if (n > 0) std::memcpy(at, c.p, static_cast<size_t>(n));
  c.p += n;
}

bool ReadPresence(TStream& s) { return ReadByte(s) != 0; }
bool ReadPresenceFromMemory(TCursor& c) {
  c.Need(1);
  return *c.p++ != 0;
}

std::string DateTimeDisplayText(double value) { return DateTimeToStr(value); }

std::string GuidDisplayText(const TGUID& g) {
  return Format("{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}",
                {g.D1, g.D2, g.D3, g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]});
}

int64_t RoundHalfEven(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
    throw EConvertError(Format("Invalid floating point value for an integer field: %g", {value}));
  return static_cast<int64_t>(std::nearbyint(value));
}

bool SameTextAsTrue(const std::string& s) { return SameText(s, "True"); }

TGUID ParseClassGuid(const char* text) {
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  auto hex = [&](int at, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = text[at + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      CM_ASSERT(d >= 0);
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  CM_ASSERT(std::strlen(text) == 38 && text[0] == '{' && text[37] == '}');
  TGUID g{};
  g.D1 = hex(1, 8);
  g.D2 = static_cast<uint16_t>(hex(10, 4));
  g.D3 = static_cast<uint16_t>(hex(15, 4));
  g.D4[0] = static_cast<uint8_t>(hex(20, 2));
  g.D4[1] = static_cast<uint8_t>(hex(22, 2));
  for (int i = 0; i < 6; ++i) g.D4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
  return g;
}

}  // namespace packet_detail
