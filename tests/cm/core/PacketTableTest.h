// The table test of a message family: one row per class (identifier, fields, the bytes of a new
// message, a filled message) checked the same way for every class, and the read paths a filled
// message must survive.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../install/NotInMemoryStream.h"
#include "PacketFields.h"

namespace packet_table {

inline std::string Bytes(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

inline std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.SaveToStream(s, context);
  return Bytes(s);
}

// Identifiers to fill GUID fields with.
inline constexpr TGUID kGuidA = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
inline constexpr TGUID kGuidB = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};

inline std::string Zeros(size_t n) { return std::string(n, '\0'); }

template <class T>
std::string Le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

inline void SetBytes(TVirtualStream& s, const std::string& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
}

// The 32-byte header of a message without a context: format 2, size, field count, 0, identifier.
inline std::string Header(TPacketClass cls, size_t bodySize) {
  TGUID g = cls->GUID;
  return Le<uint32_t>(2) + Le(static_cast<uint32_t>(32 + bodySize)) + Le<uint32_t>(cls->FieldCount()) +
         Le<uint32_t>(0) + std::string(reinterpret_cast<const char*>(&g), sizeof g);
}

enum class TReadPath { Memory, NotInMemory, ContextMemory, ContextNotInMemory };
inline const TReadPath kReadPaths[] = {TReadPath::Memory, TReadPath::NotInMemory, TReadPath::ContextMemory,
                                       TReadPath::ContextNotInMemory};
inline const char* PathName(TReadPath path) {
  switch (path) {
    case TReadPath::Memory: return "memory";
    case TReadPath::NotInMemory: return "not in memory";
    case TReadPath::ContextMemory: return "context, memory";
    default: return "context, not in memory";
  }
}
inline bool WithContext(TReadPath path) { return path == TReadPath::ContextMemory || path == TReadPath::ContextNotInMemory; }

// Loads bytes (as SaveToStream wrote them in that path) into target through the path.
inline void LoadThrough(TReadPath path, const std::string& bytes, TPacket& target, TStreamingContext* context) {
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TNotInMemory plain(memory);
  const bool inMemory = path == TReadPath::Memory || path == TReadPath::ContextMemory;
  target.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain, context);
}

// Two copies written one after the other, read back as new messages through every path.
inline void ExpectRoundTrips(const TPacket& original) {
  for (TReadPath path : kReadPaths) {
    SCOPED_TRACE(std::string(original.ClassName()) + ", " + PathName(path));
    TStreamingContext writeContext, readContext;
    TStreamingContext* w = WithContext(path) ? &writeContext : nullptr;
    TStreamingContext* r = WithContext(path) ? &readContext : nullptr;
    TMemoryStream stored;
    original.SaveToStream(stored, w);
    original.SaveToStream(stored, w);
    const int64_t size = stored.GetSize();
    stored.SetPosition(0);
    TNotInMemory plain(stored);
    const bool inMemory = path == TReadPath::Memory || path == TReadPath::ContextMemory;
    TStream& from = inMemory ? static_cast<TStream&>(stored) : plain;
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<TPacket> read = TPacket::CreateFromStream(from, r);
      ASSERT_STREQ(read->ClassName(), original.ClassName());
      EXPECT_TRUE(read->IsEqual(original));
      EXPECT_TRUE(original.IsEqual(*read));
    }
    EXPECT_EQ(stored.GetPosition(), size);
  }
}

struct TClassRow {
  TPacketClass cls;
  const char* guid;
  std::vector<std::pair<const char*, TPacketFieldType>> fields;
  std::string newBody;  // what a new message writes after its header
  std::unique_ptr<TPacket> (*filled)();
  std::unique_ptr<TPacket> (*cleared)() = nullptr;  // what Clear gives the filled message, when not a new one
};

template <class T, void (*F)(T&)>
std::unique_ptr<TPacket> Make() {
  auto p = std::make_unique<T>();
  F(*p);
  return p;
}

// Every row: identity, registration in row order, fields, new bytes, round trips, Clear, copies.
inline void CheckClassRows(const std::vector<TClassRow>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const TClassRow& row = rows[i];
    SCOPED_TRACE(row.cls->Name);
    EXPECT_EQ(packet_detail::GuidDisplayText(row.cls->GUID), row.guid);
    EXPECT_EQ(FindPacketClass(row.cls->GUID), row.cls);
    if (i > 0) {
      EXPECT_EQ(row.cls->ClassStreamId(), rows[i - 1].cls->ClassStreamId() + 1);
    }
    ASSERT_EQ(row.cls->FieldCount(), static_cast<int32_t>(row.fields.size()));
    for (int32_t k = 0; k < row.cls->FieldCount(); ++k) {
      const auto& [name, type] = row.fields[static_cast<size_t>(k)];
      EXPECT_EQ(row.cls->FieldName(k), name);
      EXPECT_EQ(row.cls->FieldType(k), type) << name;
      EXPECT_EQ(row.cls->IndexOfField(name), k);
    }

    std::unique_ptr<TPacket> fresh = row.cls->Create();
    EXPECT_EQ(Saved(*fresh), Header(row.cls, row.newBody.size()) + row.newBody);
    ExpectRoundTrips(*fresh);

    std::unique_ptr<TPacket> filled = row.filled();
    EXPECT_FALSE(filled->IsEqual(*fresh)) << "the filled message sets some field";
    ExpectRoundTrips(*filled);
    std::unique_ptr<TPacket> copy = filled->Clone();
    EXPECT_TRUE(copy->IsEqual(*filled));
    filled->Clear();
    std::unique_ptr<TPacket> cleared = row.cleared ? row.cleared() : row.cls->Create();
    EXPECT_TRUE(filled->IsEqual(*cleared)) << "Clear gives the defaults back";
    EXPECT_EQ(Saved(*filled), Saved(*cleared));
    EXPECT_FALSE(copy->IsEqual(*filled)) << "the copy owns its members";
  }
}

}  // namespace packet_table
