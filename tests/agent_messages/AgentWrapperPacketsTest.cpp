// The wrapper status: its tables, its new bytes, the item list and the unsigned sizes.
#include <gtest/gtest.h>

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
