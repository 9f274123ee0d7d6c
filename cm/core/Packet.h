// The message framework: TPacket, its class data, the stream format, the class registry
// and the streaming context. Message classes declare their fields once (PacketFields.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Classes.h"
#include "ReadBudget.h"
#include "CompactInt.h"
#include "Paths.h"
#include "StringList.h"
#include "SysUtils.h"

class TPacket;
class TCustomPacketList;
class TCustomList;
class TVirtualStream;
class TSharedMemory;
struct TSharedMemoryRelease;
class TStreamingContext;
namespace packet_detail {
struct TCursor;
class TPacketWriter;
}  // namespace packet_detail

enum TPacketFieldType : uint8_t { pftOther = 0, pftString = 1, pftInteger = 2, pftBoolean = 3, pftFloat = 4, pftObject = 5 };
enum TFieldTextKind : uint8_t { ftkNone = 0, ftkSingleLine = 1, ftkMultiLine = 2 };

using TPacketOptions = uint8_t;
constexpr TPacketOptions poDecompress = 0x01;
constexpr TPacketOptions poRetryLockedFile = 0x02;
constexpr TPacketOptions poCompress = 0x04;
constexpr TPacketOptions poBuffered = 0x10;

constexpr uint32_t PacketFormatVersion = 2;
constexpr int64_t BufferedBodyLimit = 65536;
// A stream from outside may nest messages (lists, any-class members) without end.
constexpr int kMaxPacketNesting = 64;

// The 32 bytes in front of a message stored without a streaming context.
struct TPacketHeader {
  uint32_t Format;
  uint32_t Size;
  uint32_t FieldCount;
  uint32_t Reserved;
  TGUID ClassGUID;
};
static_assert(sizeof(TPacketHeader) == 32 && offsetof(TPacketHeader, FieldCount) == 8 &&
              offsetof(TPacketHeader, ClassGUID) == 16 && std::has_unique_object_representations_v<TPacketHeader>);

// The member object of an object-kind field.
using TFieldObject =
    std::variant<std::monostate, TStringListEx*, TVirtualStream*, TCustomList*, TPacket*, TCustomPacketList*>;

using TFieldDiffEvent = std::function<void(int32_t field)>;
using TTextLineEvent = std::function<void(const std::string& line)>;

// The per-field facts a class keeps: names and kind.
struct TFieldInfo {
  const char* Name;
  const char* ItemName;
  const char* AltName;
  const char* AltItemName;
  TPacketFieldType Type;
};

// One message class: identifier, base, own field facts, virtual constructor, streaming ID
// cell and instance counter. A TPacketClass points at one of these.
class TPacketClassData {
 public:
  TPacketClassData(const char* name, const TGUID& guid, const TPacketClassData* base, const TFieldInfo* fields,
                   int32_t ownFieldCount, TPacket* (*construct)(), bool plainValues = false,
                   bool checkedWrites = false, size_t instanceSize = sizeof(TObject), int32_t builtFieldCount = 0)
      : Name(name),
        GUID(guid),
        Base(base),
        OwnFields(fields),
        OwnFieldCount(ownFieldCount),
        Construct(construct),
        PlainValues(plainValues && (!base || base->PlainValues)),
        CheckedWrites(checkedWrites || (base && base->CheckedWrites)),
        InstanceSize(instanceSize),
        BuiltFieldCount(std::max((base ? base->FieldCount() : 0) + ownFieldCount, builtFieldCount)),
        ReadCost(ObjectReadCost(static_cast<int64_t>(instanceSize), BuiltFieldCount)),
        fieldCount_((base ? base->FieldCount() : 0) + ownFieldCount) {}
  TPacketClassData(const TPacketClassData&) = delete;
  TPacketClassData& operator=(const TPacketClassData&) = delete;

  const char* const Name;
  const TGUID GUID;
  const TPacketClassData* const Base;
  const TFieldInfo* const OwnFields;
  const int32_t OwnFieldCount;
  TPacket* (*const Construct)();
  // Every field is a plain value (number, enumeration, record, string) that a read sets whole,
  // whatever it held: a message that reads all its fields then equals a newly created one that did.
  const bool PlainValues;
  // Some field's write can fail on what it holds (a compact value, a nested message): only then
  // does a save ask the message's CheckWritable first. Fixed with the class, as its fields are.
  const bool CheckedWrites;
  // What one instance takes in memory, as a read counts it (its fixed members inside).
  const size_t InstanceSize;
  // The fields one instance is built with: its own and its bases', and those of its fixed members
  // at any depth, which are made with it (TPacket::BuiltFieldCount); never fewer than its own.
  const int32_t BuiltFieldCount;
  // What a read counts for one instance that it makes: its size, and each field it is built with at
  // no less than kReadFieldCost (made, defaulted and destroyed with it, so that an object's count
  // follows its work as well as its memory).
  const int64_t ReadCost;
  // -1 until the class is registered (ClassIdVar).
  mutable std::atomic<int32_t> StreamId{-1};
  // Plain counter, as the messages themselves are not shared between threads.
  mutable int32_t Instances = 0;

  int32_t InheritedFieldCount() const { return fieldCount_ - OwnFieldCount; }
  int32_t FieldCount() const { return fieldCount_; }
  int32_t InstanceCount() const { return Instances; }
  int32_t IndexOfField(std::string_view name) const;
  TPacketFieldType FieldType(int32_t index) const;
  std::string FieldName(int32_t index) const;
  std::string FieldItemName(int32_t index) const;
  std::string FieldAltName(int32_t index) const;
  std::string FieldAltItemName(int32_t index) const;
  std::string QualifiedFieldName(int32_t index) const { return std::string(Name) + "." + FieldName(index); }
  bool InheritsFrom(const TPacketClassData* other) const;
  // The virtual constructor.
  std::unique_ptr<TPacket> Create() const;
  // The registered number; an assertion failure when the class is not registered.
  int32_t ClassStreamId() const;

 private:
  const TFieldInfo* OwnInfo(int32_t index) const;
  const int32_t fieldCount_;
};
using TPacketClass = const TPacketClassData*;

// Base of every message: no fields, class identifier {47BF5205-8993-41F5-98E9-03CB6EA34D1E}.
class TPacket : public TObject {
 public:
  TPacket() = default;
  ~TPacket() override = default;
  TPacket(const TPacket&) = delete;
  TPacket& operator=(const TPacket&) = delete;

  static TPacketClass StaticClass();
  virtual TPacketClass ClassType() const { return StaticClass(); }
  // The fields an instance of the class is built with, its fixed members' at any depth included:
  // known from the field tables at compile time, so that no class's data waits for another's.
  static constexpr int32_t BuiltFieldCount() { return 0; }

  // Field reflection: an index the class does not have raises with the slot's text.
  virtual TFieldObject GetFieldAsObject(int32_t index);
  virtual int32_t GetFieldAsInteger(int32_t index) const;
  virtual void SetFieldAsInteger(int32_t index, int32_t value);
  virtual void GetFieldAsString(int32_t index, std::string& s) const;
  virtual void SetFieldAsString(int32_t index, const std::string& s);
  virtual double GetFieldAsDouble(int32_t index) const;
  virtual void SetFieldAsDouble(int32_t index, double value);
  virtual TFieldTextKind GetFieldAsText(int32_t index, std::string& s) const;

  // The body: every field in its wire form, through a writer (which writes a memory stream's block
  // directly) or a stream; read field by field from a stream, or parsed from memory.
  void WriteFields(TStream& stream, TStreamingContext* context) const;
  virtual void WriteFieldsTo(packet_detail::TPacketWriter&, TStreamingContext*) const {}
  virtual void ReadFieldsFromStream(TStream& stream, int32_t& fieldsLeft, TStreamingContext* context);
  void ReadFieldsFromMemory(TCustomMemoryStream& stream, int32_t& fieldsLeft, TStreamingContext* context);
  virtual void ReadFieldsFromCursor(packet_detail::TCursor&, int32_t&, TStreamingContext*) {}

  // Fails (an assertion, as the compact writers do) when a field cannot be written, before
  // anything is: a negative compact value, or within a streaming context a nested message of a
  // class that is not registered. Asked only of a class with CheckedWrites.
  virtual void CheckWritable() const {}

  // True when p is this message or one it owns at any depth (nested, optional, listed or carried).
  virtual bool Holds(const TPacket& p) const { return &p == this; }

  virtual void Assign(const TPacket& source);
  virtual void Clear();
  virtual void DuplicateHandles(void* sourceProcess, void* targetProcess);
  virtual bool IsEqual(const TPacket& other) const;
  virtual bool CompareFields(const TPacket& other, const TFieldDiffEvent& onDiff) const;

  // Class-level questions of the receiver's class.
  const char* ClassName() const { return ClassType()->Name; }
  const TGUID& ClassGUID() const { return ClassType()->GUID; }
  int32_t FieldCount() const { return ClassType()->FieldCount(); }
  int32_t IndexOfField(std::string_view name) const { return ClassType()->IndexOfField(name); }
  TPacketFieldType FieldType(int32_t index) const { return ClassType()->FieldType(index); }
  std::string FieldName(int32_t index) const { return ClassType()->FieldName(index); }
  std::string QualifiedFieldName(int32_t index) const { return ClassType()->QualifiedFieldName(index); }

  // A new message of the receiver's class holding a copy of it.
  std::unique_ptr<TPacket> Clone() const;
  void AssignFrom(const TPacket& source) { Assign(source); }

  // Stream format 2 (without a context each message has a header; within one a class reference).
  void SaveToStream(TStream& stream, TStreamingContext* context = nullptr, TPacketOptions options = 0) const;
  // SaveToStream without options, inside a save that checked the message already.
  void SaveToWriter(packet_detail::TPacketWriter& writer, TStreamingContext* context) const;
  // Every read ends whole or fails with the library's errors (a failed allocation as EOutOfMemory
  // "Out of memory"), the streaming context's classes as they were before it.
  void LoadFromStream(TStream& stream, TStreamingContext* context = nullptr, TPacketOptions options = 0);
  // A message of the class the stream names; the caller owns it. Nothing is handed out on failure.
  static std::unique_ptr<TPacket> CreateFromStream(TStream& stream, TStreamingContext* context = nullptr,
                                                   TPacketOptions options = 0);
  void LoadFromFile(const std::string& fileName, TPacketOptions options = 0);
  // LoadFromStream of a memory stream over the memory, from its start, except that the byte
  // buffers read point into the memory (each holding a reference to it) instead of copying it.
  void LoadFromSharedMemory(TSharedMemory& memory, TPacketOptions options = 0);
  // LoadFromFile through a read-only view of the whole file that the byte buffers read share:
  // the file stays mapped, and open with writers kept out, until the last of them is freed or
  // changed. Same failures as LoadFromFile.
  void LoadFromMappedFile(const std::string& fileName, TPacketOptions options = 0);

  // The text dump: "(TClass)", then "  Field = value" lines. Each nesting level joins and splits
  // the whole dump of what it holds, so a nested dump costs about depth times its output; nothing
  // dumps received messages today.
  void DumpFields(const TTextLineEvent& addLine) const;
  void DumpToStrings(TStrings& strings) const;

 protected:
  // Raises the slot's error for an index no class in the chain handles.
  [[noreturn]] void RaiseFieldError(const char* format, int32_t index) const;
};

// The start of a stored message, as ReadPacketHeader finds it.
struct TPacketLoadInfo {
  TPacketClass PacketClass = nullptr;
  int64_t BodySize = -1;
  int32_t FieldCount = 0;
  int64_t EndPos = -1;
};

void ReadPacketHeader(TStream& stream, TStreamingContext* context, TPacketClass expectedClass, TPacketLoadInfo& info);
// The checks of a stand-alone message's header; fills all of info but EndPos.
void CheckPacketHeader(const TPacketHeader& header, TPacketClass expectedClass, TPacketLoadInfo& info);
void ReadPacketBody(TPacket& packet, TStream& stream, TStreamingContext* context, const TPacketLoadInfo& info);

// The most bytes of content that a container read with poDecompress may hold: a larger one fails
// with "Cannot load packet: decompressed content exceeds %d bytes" before any part is decoded.
// One setting for the process, read at the start of each load.
constexpr int64_t kDefaultDecompressedPacketLimit = int64_t{256} << 20;
int64_t DecompressedPacketLimit();
// A negative limit is an assertion failure.
void SetDecompressedPacketLimit(int64_t bytes);

// The most bytes that one read (LoadFromStream, CreateFromStream, LoadFromFile and the others,
// within a context or not, compressed or not) may build: its objects, list entries, strings and
// buffers, each counted as it is made at what it takes in memory and at no less than 256 bytes (a
// message object also 256 bytes a field, its fixed members' fields at any depth among them; a
// string-list entry from a stream 512 bytes).
// Past it the read fails with "Cannot load packet: the message builds more than %d bytes". One
// setting for the process, read at the start of each outermost read.
constexpr int64_t kDefaultPacketReadBudget = int64_t{1} << 30;
int64_t PacketReadBudget();
// A negative budget is an assertion failure; one above kMaxReadBudget is taken as that.
void SetPacketReadBudget(int64_t bytes);
// What the current or the last read on this thread counted (with what was charged outside a read
// since, a record list read on its own).
int64_t PacketReadBuilt();

// The class registry.
void RegisterPacketClass(TPacketClass packetClass);
TPacketClass FindPacketClass(const TGUID& guid);
// The framework's start-up step: registers TPacket; its shut-down releases the registry.
void PacketsInitialize();
void PacketsFinalize();

// The most classes one reading context records: a class reference is a compact word. A definition
// past them fails with "Invalid streaming context ID: %d" (the ID it would take).
constexpr size_t kMaxContextClasses = 32767;

// The state a writer and a reader of one stream of many messages share. A read that fails leaves
// ClassList as it was before it.
class TStreamingContext {
 public:
  // Writing: a class's streaming ID to its context ID (1, 2, 3 ... in first-written order).
  std::unordered_map<int32_t, int32_t> ClassMap;
  // Reading: (class, stored field count) in the order the definitions were read.
  std::vector<std::pair<TPacketClass, int32_t>> ClassList;
  // Definitions read are resolved and checked but not recorded.
  bool ReadOnly = false;
};

void WriteClassRef(TStreamingContext& context, TStream& stream, TPacketClass packetClass);
int32_t WriteClassDefinition(TStreamingContext& context, TStream& stream, TPacketClass packetClass);
void ReadClassRef(TStreamingContext& context, TStream& stream, TPacketClass& packetClass, bool dontRecord,
                  int32_t& fieldCount);
void ReadClassDefinition(TStreamingContext& context, TStream& stream, TPacketClass& packetClass, bool dontRecord,
                         int32_t& fieldCount);

// Display helpers of the dump.
std::string QuoteForDisplay(std::string_view s);
TFieldTextKind ObjectToText(const TFieldObject& obj, std::string& s);

// Counts nesting of message reads on this thread; refuses a stream that nests too deep.
class TPacketNestingGuard {
 public:
  TPacketNestingGuard();
  ~TPacketNestingGuard();
  TPacketNestingGuard(const TPacketNestingGuard&) = delete;
  TPacketNestingGuard& operator=(const TPacketNestingGuard&) = delete;
};

// Opens a message file for LoadFromFile: one implementation per system.
std::unique_ptr<TStream> OpenPacketFile(const std::string& fileName, int retrySeconds);
// Maps a message file whole and read-only for LoadFromMappedFile, writers kept out while the
// memory lives: one implementation per system.
std::unique_ptr<TSharedMemory, TSharedMemoryRelease> MapPacketFile(const std::string& fileName, int retrySeconds);
