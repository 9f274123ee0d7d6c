// Helpers of the agent record tests: saved bytes, the registration of the families, and the
// table check of a class against its field list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "AgentWrapperPackets.h"
#include "DateUtils.h"
#include "FailureText.h"
#include "NetworkConfigPackets.h"
#include "ReportAgentPackets.h"
#include "../install/NotInMemoryStream.h"

inline std::string Bytes(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

inline std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.SaveToStream(s, context);
  return Bytes(s);
}

// The body of a message saved without a context.
inline std::string Body(const TPacket& p) { return Saved(p).substr(32); }

inline uint32_t HeaderWord(const std::string& saved, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, saved.data() + at, 4);
  return v;
}

// Registers the agent record families once per test program.
inline void RegisterAgentRecordFamilies() {
  static const bool done = [] {
    PacketsInitialize();
    RegisterNetworkConfigPackets();
    RegisterReportAgentPackets();
    RegisterAgentWrapperPackets();
    return true;
  }();
  (void)done;
}

class AgentRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterAgentRecordFamilies(); }
};

// "Name:kind" of every field, space-separated, as the class data gives them.
inline std::string FieldList(TPacketClass c) {
  std::string s;
  for (int32_t i = 0; i < c->FieldCount(); ++i) {
    if (i) s += ' ';
    s += c->FieldName(i) + ":" + std::to_string(static_cast<int>(c->FieldType(i)));
  }
  return s;
}

// A class as its table gives it, and the body of a new message: zero bytes but for those listed
// and the nested messages, each a new message of its class saved whole.
struct TClassCase {
  TPacketClass Class;
  const char* Guid;
  const char* Fields;
  size_t BodySize;
  std::vector<std::pair<size_t, std::string>> Bytes;
  std::vector<std::pair<size_t, TPacketClass>> Nested;
};

inline void CheckClassCase(const TClassCase& c) {
  SCOPED_TRACE(c.Class->Name);
  EXPECT_EQ(packet_detail::GuidDisplayText(c.Class->GUID), c.Guid);
  EXPECT_EQ(FieldList(c.Class), c.Fields);
  EXPECT_EQ(FindPacketClass(c.Class->GUID), c.Class);
  for (int32_t i = 0; i < c.Class->FieldCount(); ++i) {
    // The extra name tables are empty: the alternative names fall back to the field's names.
    EXPECT_EQ(c.Class->FieldAltName(i), c.Class->FieldName(i));
    EXPECT_EQ(c.Class->FieldAltItemName(i), c.Class->FieldItemName(i));
  }
  auto p = c.Class->Create();
  const std::string saved = Saved(*p);
  ASSERT_EQ(saved.size(), 32 + c.BodySize);
  EXPECT_EQ(HeaderWord(saved, 0), 2u);
  EXPECT_EQ(HeaderWord(saved, 4), saved.size());
  EXPECT_EQ(HeaderWord(saved, 8), static_cast<uint32_t>(c.Class->FieldCount()));
  EXPECT_EQ(HeaderWord(saved, 12), 0u);
  EXPECT_EQ(std::memcmp(saved.data() + 16, &c.Class->GUID, 16), 0);
  std::string expected(c.BodySize, '\0');
  for (const auto& [at, bytes] : c.Bytes) expected.replace(at, bytes.size(), bytes);
  for (const auto& [at, nested] : c.Nested) {
    std::string inner = Saved(*nested->Create());
    expected.replace(at, inner.size(), inner);
  }
  EXPECT_EQ(saved.substr(32), expected);
  // A new message reads back equal in every class.
  TMemoryStream s;
  s.WriteBuffer(saved.data(), static_cast<int64_t>(saved.size()));
  s.SetPosition(0);
  auto back = TPacket::CreateFromStream(s);
  EXPECT_TRUE(back->IsEqual(*p));
}

// A stream of an older writer: the message's first fields only (the later ones, tail bytes long,
// left out), with the header's size and field count to match.
inline std::string OlderWriter(const TPacket& p, uint32_t fields, size_t tail) {
  std::string bytes = Saved(p);
  bytes.resize(bytes.size() - tail);
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  std::memcpy(bytes.data() + 4, &size, 4);
  std::memcpy(bytes.data() + 8, &fields, 4);
  return bytes;
}

// ---------------------------------------------------------------------------
// Filled messages: every field set through the accessors (scalars, strings, lists, nested
// messages), the fields without accessors (GUIDs, records, enumerations) and the optional
// members by class.

// Fills of further families' fields without accessors; each returns true when it knew the class.
inline std::vector<bool (*)(TPacket&)>& ExtraFills() {
  static std::vector<bool (*)(TPacket&)> fills;
  return fills;
}

inline void FillOthers(TPacket& p) {
  for (auto fill : ExtraFills())
    if (fill(p)) return;
  const TGUID guid{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  if (auto* s = dynamic_cast<TStaticPacket*>(&p)) {
    for (int i = 0; i < 148; ++i) s->VersionInfo.Bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    s->HistorySourceID = guid;
  } else if (auto* v = dynamic_cast<TVersionUpdatePacket*>(&p)) {
    v->UpdateID = guid;
  } else if (auto* sub = dynamic_cast<TSubscriptionPacket*>(&p)) {
    sub->MultiBootID = guid;
    sub->EnsureVersionUpdate();
  } else if (auto* d = dynamic_cast<TDynamicPacket*>(&p)) {
    d->BuildID = guid;
    d->EnsureVersionUpdate();
  } else if (auto* r = dynamic_cast<TReportAgentReplyPacket*>(&p)) {
    r->CoordinatorRoleState = static_cast<TCoordinatorRoleState>(3);
    r->EnsureVersionUpdate();
  }
}

// fields > 0 fills the first fields only, through their accessors: what an older writer had.
inline void FillPacket(TPacket& p, int depth = 0, int32_t fields = -1) {
  if (fields < 0) {
    FillOthers(p);
    fields = p.FieldCount();
  }
  for (int32_t i = 0; i < fields; ++i) {
    switch (p.FieldType(i)) {
      case pftInteger:
        p.SetFieldAsInteger(i, 100000 + 37 * i);
        break;
      case pftBoolean:
        p.SetFieldAsInteger(i, p.GetFieldAsInteger(i) ? 0 : 1);  // away from its default
        break;
      case pftFloat:
        p.SetFieldAsDouble(i, 41395.25 + i);
        break;
      case pftString:
        p.SetFieldAsString(i, p.FieldName(i) + " \"text\"\t" + std::to_string(i));
        break;
      case pftObject: {
        TFieldObject obj;
        try {
          obj = p.GetFieldAsObject(i);
        } catch (const Exception&) {
          break;  // an absent optional member stays absent
        }
        if (auto* list = std::get_if<TStringListEx*>(&obj)) {
          (*list)->Add("Line " + std::to_string(i));
          (*list)->Add("System.Core, Version=3.5.0.0");
        } else if (auto* packets = std::get_if<TCustomPacketList*>(&obj)) {
          for (int n = 0; n < 2 && depth < 2; ++n) {
            auto item = (*packets)->ItemClass()->Create();
            FillPacket(*item, depth + 1);
            (*packets)->Add(std::move(item));
          }
        } else if (auto* nested = std::get_if<TPacket*>(&obj)) {
          FillPacket(**nested, depth + 1);
        } else if (auto* buffer = std::get_if<TVirtualStream*>(&obj)) {
          const std::string bytes = p.FieldName(i) + std::string("\0\x01\xFF", 3) + std::to_string(i);
          (*buffer)->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
          (*buffer)->SetPosition(1);  // written whole, whatever the position
        }
        break;
      }
      default:
        break;
    }
  }
}

inline std::unique_ptr<TPacket> Filled(TPacketClass c) {
  auto p = c->Create();
  FillPacket(*p);
  return p;
}

// The classes of the three families, in their registration order.
inline std::vector<TPacketClass> AgentRecordClasses() {
  return {TNetworkConnectionInfoPacket::StaticClass(), TBenchmarkPacket::StaticClass(),
          TSchedulerPacket::StaticClass(),             TStaticPacket::StaticClass(),
          TPreferredHelperPacket::StaticClass(),       TVersionUpdatePacket::StaticClass(),
          TSubscriptionPacket::StaticClass(),          THelperPacket::StaticClass(),
          TKnownCoordPacket::StaticClass(),            TDynamicPacket::StaticClass(),
          TReportAgentReplyPacket::StaticClass(),      TAgentExportXml::StaticClass(),
          TCoordExportXml::StaticClass(),              TWrapperStatusItemPacket::StaticClass(),
          TWrapperStatusPacket::StaticClass()};
}

// A filled message of the class read back through a stream not in memory, a memory stream and
// within a streaming context (two in a row, so that the second uses the class reference), each
// equal to what was written; its copies are equal too.
inline void CheckRoundTrips(TPacketClass c) {
  SCOPED_TRACE(c->Name);
  auto original = Filled(c);
  const auto fresh = c->Create();
  ASSERT_FALSE(original->IsEqual(*fresh));
  int diffs = 0;
  original->CompareFields(*fresh, [&](int32_t) { ++diffs; });
  EXPECT_EQ(diffs, c->FieldCount()) << "every field is filled";

  TMemoryStream saved;
  original->SaveToStream(saved);
  for (bool inMemory : {false, true}) {
    saved.SetPosition(0);
    TNotInMemory plain(saved);
    TStream& stream = inMemory ? static_cast<TStream&>(saved) : plain;
    auto back = TPacket::CreateFromStream(stream);
    EXPECT_TRUE(back->IsEqual(*original)) << (inMemory ? "memory" : "plain");
    EXPECT_EQ(stream.GetPosition(), saved.GetSize());
    auto into = c->Create();
    stream.SetPosition(0);
    into->LoadFromStream(stream);
    EXPECT_TRUE(into->IsEqual(*original));
  }

  TStreamingContext writeContext;
  TMemoryStream within;
  original->SaveToStream(within, &writeContext);
  original->SaveToStream(within, &writeContext);
  for (bool inMemory : {false, true}) {
    within.SetPosition(0);
    TStreamingContext context;
    TNotInMemory plain(within);
    TStream& stream = inMemory ? static_cast<TStream&>(within) : plain;
    for (int n = 0; n < 2; ++n) {
      auto back = TPacket::CreateFromStream(stream, &context);
      EXPECT_TRUE(back->IsEqual(*original)) << "context " << n;
    }
    EXPECT_EQ(stream.GetPosition(), within.GetSize());
  }

  EXPECT_TRUE(original->Clone()->IsEqual(*original));
  auto assigned = c->Create();
  assigned->Assign(*original);
  EXPECT_TRUE(assigned->IsEqual(*original));
  EXPECT_EQ(Saved(*assigned), Saved(*original));
}

// ---------------------------------------------------------------------------
// Accessor conversions: a value set one way, then read every way.

enum class TSetBy { Integer, String, Double };

struct TConversionCase {
  TPacketClass Class;
  int32_t Field;
  TSetBy By;
  const char* Value;  // the text to set; its number for the integer and double setters
  const char* AsString;
  int32_t AsInteger;
  double AsDouble;
};

inline void CheckConversion(const TConversionCase& c) {
  auto p = c.Class->Create();
  SCOPED_TRACE(p->QualifiedFieldName(c.Field) + " set to " + c.Value);
  switch (c.By) {
    case TSetBy::Integer: p->SetFieldAsInteger(c.Field, static_cast<int32_t>(std::stoll(c.Value))); break;
    case TSetBy::String: p->SetFieldAsString(c.Field, c.Value); break;
    case TSetBy::Double: p->SetFieldAsDouble(c.Field, std::stod(c.Value)); break;
  }
  std::string s;
  p->GetFieldAsString(c.Field, s);
  EXPECT_EQ(s, c.AsString);
  EXPECT_EQ(p->GetFieldAsInteger(c.Field), c.AsInteger);
  EXPECT_EQ(p->GetFieldAsDouble(c.Field), c.AsDouble);
  std::string text;
  EXPECT_EQ(p->GetFieldAsText(c.Field, text), ftkSingleLine);
  EXPECT_EQ(text, c.AsString);
  // The value travels as it is.
  TMemoryStream stream;
  p->SaveToStream(stream);
  stream.SetPosition(0);
  auto back = c.Class->Create();
  back->LoadFromStream(stream);
  EXPECT_TRUE(back->IsEqual(*p));
}

// An accessor that the field's type does not offer, and its error.
enum class TAccess { GetString, SetString, GetInteger, SetInteger, GetDouble, SetDouble };

struct TRefusalCase {
  TPacketClass Class;
  int32_t Field;
  TAccess Access;
  const char* Error;
};

inline void CheckRefusal(const TRefusalCase& c) {
  auto p = c.Class->Create();
  const std::string before = Saved(*p);
  std::string s = "x";
  const std::string error = FailureText([&] {
    switch (c.Access) {
      case TAccess::GetString: p->GetFieldAsString(c.Field, s); break;
      case TAccess::SetString: p->SetFieldAsString(c.Field, "1"); break;
      case TAccess::GetInteger: p->GetFieldAsInteger(c.Field); break;
      case TAccess::SetInteger: p->SetFieldAsInteger(c.Field, 1); break;
      case TAccess::GetDouble: p->GetFieldAsDouble(c.Field); break;
      case TAccess::SetDouble: p->SetFieldAsDouble(c.Field, 1); break;
    }
  });
  EXPECT_EQ(error, c.Error);
  EXPECT_EQ(Saved(*p), before) << c.Error;
}
