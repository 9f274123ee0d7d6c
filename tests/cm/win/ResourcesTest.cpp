#include "Resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "StreamUtils.h"

namespace fs = std::filesystem;

namespace {

// The bytes of resource 31021 of ResourcesTest.rc.
const std::string kHello("Hello\0World\x01\x02", 13);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ResourceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cm_resources_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

}  // namespace

TEST(ResourcesTest, LoadResourceStringGivesTheBytesExactly) {
  struct Case {
    TResourceName name;
    TResourceName type;
    std::string bytes;
  } cases[] = {
      {31021, RT_RCDATA, kHello},
      {"#31021", RT_RCDATA, kHello},
      {std::string("STREAMTEST_NAMED"), 10, "named bytes"},
      {"streamtest_named", RT_RCDATA, "named bytes"},  // names are found without regard to case
      {31022, "STREAMTEST_TYPE", "typed"},
      {31022, RT_RCDATA, ""},    // wrong type
      {31029, RT_RCDATA, ""},    // missing
      {31023, RT_RCDATA, ""},    // empty
  };
  for (const auto& c : cases) EXPECT_EQ(LoadResourceString(nullptr, c.name, c.type), c.bytes);
  // Another module's resources are its own.
  EXPECT_EQ(LoadResourceString(::GetModuleHandleW(L"kernel32.dll"), 31021, RT_RCDATA), "");
}

TEST(ResourcesTest, WriteResourceToStreamWritesAtThePositionOrNothing) {
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  stream.SetPosition(4);
  EXPECT_TRUE(WriteResourceToStream(nullptr, 31021, RT_RCDATA, stream));
  EXPECT_EQ(stream.GetPosition(), 4 + 13);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize())),
            "0123" + kHello);

  const int64_t size = stream.GetSize();
  EXPECT_FALSE(WriteResourceToStream(nullptr, 31029, RT_RCDATA, stream));
  EXPECT_FALSE(WriteResourceToStream(nullptr, 31023, RT_RCDATA, stream));
  EXPECT_EQ(stream.GetSize(), size);
  EXPECT_EQ(stream.GetPosition(), 4 + 13);
}

TEST_F(ResourceFilesTest, SaveResourceToFileThroughBothStreams) {
  for (uint16_t flags : {uint16_t{0}, uint16_t{sfTemporary}, uint16_t{sfForceDirectories}}) {
    const std::string path = Path("sub\\saved" + std::to_string(flags) + ".bin");
    if (flags != sfForceDirectories) fs::create_directories(dir_ / "sub");
    EXPECT_TRUE(SaveResourceToFile(nullptr, 31021, RT_RCDATA, path, flags));
    EXPECT_EQ(ReadFile(path), kHello) << flags;
  }
}

TEST_F(ResourceFilesTest, MissingResourceLeavesAnEmptyFile) {
  for (uint16_t flags : {uint16_t{0}, uint16_t{sfTemporary}}) {
    const std::string path = Path("missing" + std::to_string(flags) + ".bin");
    std::ofstream(path, std::ios::binary) << "old contents";
    EXPECT_FALSE(SaveResourceToFile(nullptr, 31029, RT_RCDATA, path, flags));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  EXPECT_THROW(SaveResourceToFile(nullptr, 31021, RT_RCDATA, Path("no\\folder\\x.bin")), EWin32Error);
}
