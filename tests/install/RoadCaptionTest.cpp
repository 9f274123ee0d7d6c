// The caption on the setup program's command line, and the package's setup date as a file time.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "RoadCaption.h"
#include "SetupPackets.h"

namespace {

TEST(RoadCaption, BlanksStayButNothingStartsAnArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"Velloran", "Velloran"},
      {"Velloran Build Accelerator", "Velloran Build Accelerator"},
      {"Velloran - Build", "Velloran - Build"},
      {"Velloran 2.0/Pro", "Velloran 2.0/Pro"},
      {"X\" /installer_filename=\"C:\\evil.exe", "X installer_filename=C:\\evil.exe"},
      {"/quiet", "quiet"},
      {"A //x -y --z", "A x y z"},
      {"tab\t/x", "tab x"},
      {"line\r\nbreak", "line  break"},
  };
  for (auto [caption, expected] : cases) EXPECT_EQ(CaptionForCommandLine(caption), expected) << caption;
}

TEST(RoadCaption, SetupDateAsUtcFileTime) {
  TSetupPacket package;
  uint64_t fileTime = 1;
  package.SetupDateTime = EncodeDateTime(2013, 5, 1, 12, 0, 0, 0);
  EXPECT_TRUE(SetupDateTimeToFileTime(package, fileTime));
  EXPECT_EQ(fileTime, 130118832000000000ull);
  package.SetupDateTime = EncodeDateTime(1500, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(SetupDateTimeToFileTime(package, fileTime));
  EXPECT_EQ(fileTime, 0u);
}

}  // namespace
