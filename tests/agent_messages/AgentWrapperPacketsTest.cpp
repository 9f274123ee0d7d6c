// The wrapper status: its tables, its new bytes, the item list and the unsigned sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "AgentPacketTestSupport.h"

namespace {

TEST_F(AgentRecords, WrapperStatusClassesAsTheirTablesGiveThem) {
  const TClassCase cases[] = {
      {TWrapperStatusItemPacket::StaticClass(), "{61A92F45-2142-44C1-819D-34BCE4662CC4}",
       "ProductVersion:2 CompilerPath:1 CompilerLastWriteTime:2 CompilerSize:2 WrapperPath:1 WrapperLastWriteTime:2 WrapperSize:2", 30, {}, {}},
      {TWrapperStatusPacket::StaticClass(), "{16D64F84-9130-4B22-9EBF-EB3A1D92C71F}", "Items:5", 4, {}, {}},
  };
  for (const TClassCase& c : cases) CheckClassCase(c);
}

}  // namespace

namespace {

TEST_F(AgentRecords, WrapperStatusItemsAndSizes) {
  const TPacketClass item = TWrapperStatusItemPacket::StaticClass();
  const TConversionCase cases[] = {
      {item, 3, TSetBy::Integer, "-1", "4294967295", -1, 4294967295.0},
      {item, 6, TSetBy::Double, "4294967295", "4294967295", -1, 4294967295.0},
      {item, 2, TSetBy::Double, "1099511640121", "1099511640121", 12345, 1099511640121.0},
      {item, 0, TSetBy::Integer, "-7", "-7", -7, -7.0},
  };
  for (const TConversionCase& c : cases) CheckConversion(c);
  CheckRefusal({item, 1, TAccess::GetInteger, "Cannot get field as integer: TWrapperStatusItemPacket.CompilerPath"});
  CheckRefusal({TWrapperStatusPacket::StaticClass(), 0, TAccess::GetString, "Cannot get field as string: TWrapperStatusPacket.Items"});

  // An item's body: 28 bytes and its two strings.
  TWrapperStatusItemPacket i;
  i.CompilerPath = "C:\\VC\\bin\\cl.exe";
  i.WrapperPath = "C:\\Velloran\\cl.exe";
  EXPECT_EQ(Body(i).size(), 28 + 1 + i.CompilerPath.size() + 1 + i.WrapperPath.size());

  TWrapperStatusPacket status;
  status.Items.Add(std::make_unique<TWrapperStatusItemPacket>());
  status.Items.GetItem(0)->AssignFrom(i);
  TWrapperStatusPacket other;
  std::vector<int32_t> diffs;
  EXPECT_FALSE(status.CompareFields(other, [&](int32_t f) { diffs.push_back(f); }));
  EXPECT_EQ(diffs, std::vector<int32_t>{0});
  std::string text;
  EXPECT_EQ(status.GetFieldAsText(0, text), ftkMultiLine);
  EXPECT_NE(text.find("TWrapperStatusItemPacket"), std::string::npos);
  EXPECT_EQ(std::get<TCustomPacketList*>(status.GetFieldAsObject(0)), &status.Items);

  // A stream whose header gives no fields leaves Items as it was.
  std::string bytes = Saved(TWrapperStatusPacket());
  bytes.resize(32);
  const uint32_t size = 32, count = 0;
  std::memcpy(bytes.data() + 4, &size, 4);
  std::memcpy(bytes.data() + 8, &count, 4);
  for (bool inMemory : {false, true}) {
    TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
    TNotInMemory plain(memory);
    TWrapperStatusPacket kept;
    kept.Assign(status);
    kept.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
    EXPECT_TRUE(kept.IsEqual(status));
    memory.SetPosition(0);
    TWrapperStatusPacket empty;
    empty.LoadFromStream(inMemory ? static_cast<TStream&>(memory) : plain);
    EXPECT_TRUE(empty.Items.IsEmpty());
  }
  status.Clear();
  EXPECT_TRUE(status.Items.IsEmpty());
}

}  // namespace
