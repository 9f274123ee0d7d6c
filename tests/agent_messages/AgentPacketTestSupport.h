// Helpers of the agent record tests: saved bytes, the registration of the families, and the
// table check of a class against its field list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "AgentWrapperPackets.h"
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
