// The build-environment name tables: their sizes, a few rows byte for byte, and lookups with an
// index from outside.
#include <gtest/gtest.h>

#include <set>

#include "BuildEnvironment.h"

namespace {

// The version and year tables run side by side with eight rows each, so one index picks a version
// and its year, e.g. index 7 gives "12.0" and "2013"; row 0 of both is the empty text.
TEST(BuildEnvironment, TablesHoldTheirRows) {
  EXPECT_EQ(VisualStudioVersions.size(), 8u);
  EXPECT_EQ(VisualStudioYears.size(), 8u);
  EXPECT_EQ(VisualStudioVersions[0], "");
  EXPECT_EQ(VisualStudioYears[0], "");
  EXPECT_EQ(VisualStudioVersions[7], "12.0");
  EXPECT_EQ(VisualStudioYears[7], "2013");
  EXPECT_EQ(VisualStudioYears[3], "2005");
  EXPECT_EQ(IntelToolNames[0], "<unknown>");
  EXPECT_EQ(IntelToolShortCodes[0], "");
  EXPECT_EQ(IntelToolShortCodes[2], "PC");
  EXPECT_EQ(IntelPlatformNames[1], "Win64");
  EXPECT_EQ(TargetPlatformNames.size(), 3u);
  EXPECT_EQ(TargetPlatformNames[2], "itanium");
  ASSERT_EQ(BuildOptionNames.size(), 29u);
  EXPECT_EQ(BuildOptionNames[0], "Attach");
  EXPECT_EQ(BuildOptionNames[14], "NoLink");
  EXPECT_EQ(BuildOptionNames[19], "ForceVelloranlink");
  EXPECT_EQ(BuildOptionNames[28], "BatchBuildMode");
  EXPECT_EQ(DetailLevelNames.size(), 5u);
  EXPECT_EQ(DetailLevelNames[4], "Detailed");
  EXPECT_EQ(PchModeNames.size(), 4u);
  EXPECT_EQ(PchModeNames[3], "Create PCH");
  ASSERT_EQ(CRTAssemblies.size(), 2u);
  EXPECT_EQ(CRTAssemblies[1].Name, "x86_Microsoft.VC90.CRT_1fc8b3b9a1e18e3b_9.0.30729.1_x-ww_6f74963e");

  // The message table is not ordered by code: row 5 holds 3014 and row 7 holds 3006.
  ASSERT_EQ(SystemMessages.size(), 31u);
  EXPECT_EQ(SystemMessages[5].Code, 3014);
  EXPECT_EQ(SystemMessages[7].Code, 3006);
  EXPECT_EQ(SystemMessages[24].Text, "\"Setup and Deployment\" projects are currently not supported");
  EXPECT_EQ(SystemMessages[30].Text, "PDB Forwarding Unavailable.");
  // 31 unique codes within 3001..3032, a range of 32 values, leave exactly one code unused, and
  // the last check shows it is 3030.
  std::set<int32_t> codes;
  int fullStops = 0;
  for (const TSystemMessageRecord& r : SystemMessages) {
    EXPECT_TRUE(codes.insert(r.Code).second) << r.Code;
    EXPECT_GE(r.Code, 3001);
    EXPECT_LE(r.Code, 3032);
    // Only two texts end in a full stop, row 30 among them.
    fullStops += r.Text.back() == '.';
  }
  EXPECT_EQ(fullStops, 2);
  EXPECT_EQ(codes.count(3030), 0u);
}

TEST(BuildEnvironment, LookupsOutsideATableAnswerTheEmptyText) {
  struct Case {
    std::string_view got;
    std::string_view expected;
  };
  // NameAt answers the empty text for any index outside the table: negative, one past the end (8
  // for an eight-row table), INT32_MIN, or 0x100000000, whose low 32 bits are 0 but which still
  // counts as outside. SystemMessageText looks up by code rather than position, so the unused 3030
  // and 0 both give the empty text.
  const Case cases[] = {
      {NameAt(VisualStudioVersions, 5), "10.0"},
      {NameAt(VisualStudioVersions, 8), ""},
      {NameAt(VisualStudioYears, -1), ""},
      {NameAt(IntelToolNames, 1), "Intel Compiler"},
      {NameAt(IntelToolNames, 3), ""},
      {NameAt(IntelPlatformNames, 2), ""},
      {NameAt(TargetPlatformNames, 1), "x64"},
      {NameAt(BuildOptionNames, 29), ""},
      {NameAt(BuildOptionNames, INT32_MIN), ""},
      {NameAt(DetailLevelNames, 0x100000000LL), ""},
      {NameAt(PchModeNames, 2), "Auto PCH"},
      {CRTAssemblyName(0), "x86_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.4053_x-ww_e6967989"},
      {CRTAssemblyName(2), ""},
      {CRTAssemblyName(-1), ""},
      {SystemMessageText(3014), "Auto. precompiled header use is not recommended"},
      {SystemMessageText(3031), "Only Helper machines with Vista OS or higher will participate in build execution."},
      {SystemMessageText(3030), ""},
      {SystemMessageText(0), ""},
  };
  // The case index goes into the failure message so that a mismatch names its row.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << i;
}

// The first IntelToolsInitialize call leaves the lookup list empty, sorted and set to reject
// duplicates; a second call hands back the same list object rather than a new one.
TEST(BuildEnvironment, IntelToolsStartUpMakesOneEmptyLookupList) {
  IntelToolsInitialize();
  const TIntegerPairListEx<void>* list = IntelToolsLookupList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_TRUE(list->Sorted());
  EXPECT_EQ(list->Duplicates(), dupError);
  IntelToolsInitialize();
  EXPECT_EQ(IntelToolsLookupList(), list);
}

}  // namespace
