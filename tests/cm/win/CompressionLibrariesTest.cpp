#include "CompressionLibraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../core/CompressionTestData.h"
#include "FailureText.h"
#include "Objects.h"

namespace {

using qlz_vectors::Bytes;
using qlz_vectors::Container;
using qlz_vectors::ReadBack;

std::string ModuleFolder() { return ExtractPathPart(GetModuleFileNameChecked(nullptr)); }

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A folder of the test's own, made the current folder and put first on the path.
class TStrayFolder {
 public:
  TStrayFolder() : dir_(GetTempDirectory() + "cm_codecs_" + std::to_string(GetCurrentProcessId()) + "\\") {
    CreateDirectoryChecked(dir_);
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    cwd_ = cwd;
    std::vector<wchar_t> path(32768);
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    path_.assign(path.begin(), path.end());
    SetCurrentDirectoryW(Wide(dir_).c_str());
    SetEnvironmentVariableW(L"PATH", (Wide(dir_) + L";" + path_).c_str());
  }
  ~TStrayFolder() {
    SetCurrentDirectoryW(cwd_.c_str());
    SetEnvironmentVariableW(L"PATH", path_.c_str());
    for (const std::string& file : files_) DeleteFileW(Wide(dir_ + file).c_str());
    RemoveDirectoryW(Wide(dir_).c_str());
  }
  void Copy(const std::string& from, const std::string& name) {
    ASSERT_TRUE(CopyFileW(Wide(from).c_str(), Wide(dir_ + name).c_str(), FALSE));
    files_.push_back(name);
  }

 private:
  std::string dir_;
  std::wstring cwd_, path_;
  std::vector<std::string> files_;
};

TEST(CompressionLibrariesTest, LookedForBesideTheModuleAndInTheSystemFolderOnly) {
  EXPECT_EQ(FindCompressionLibrary("QuickLZ131.dll"), ModuleFolder() + "QuickLZ131.dll");
  EXPECT_EQ(FindCompressionLibrary("kernel32.dll"), SystemValues().SystemDirectory + "kernel32.dll");

  TStrayFolder stray;
  stray.Copy(ModuleFolder() + "QuickLZ.dll", "CmStrayCodec.dll");
  EXPECT_EQ(FindCompressionLibrary("CmStrayCodec.dll"), "");
  EXPECT_EQ(FailureText([] { LoadCompressionLibrary("CmStrayCodec.dll", "QuickLZ library not found: %s"); }),
            "QuickLZ library not found: CmStrayCodec.dll");
  EXPECT_EQ(FailureText([] { LoadCompressionLibrary("CmStrayCodec.dll", "MiniLZO library not found: %s"); }),
            "MiniLZO library not found: CmStrayCodec.dll");

  // A folder by the library's name is no library.
  const std::string folder = ModuleFolder() + "CmFolderCodec.dll";
  CreateDirectoryChecked(folder);
  EXPECT_EQ(FindCompressionLibrary("CmFolderCodec.dll"), "");
  RemoveDirectoryW(Wide(folder).c_str());
}

TEST(CompressionLibrariesTest, EveryEntryPointIsBoundByItsExportedName) {
  const TCompressionLibraries& loaded = LoadedCompressionLibraries();
  const TLzoFunctions& lzo = loaded.Lzo();
  EXPECT_TRUE(lzo.Lzo1x1Compress && lzo.Lzo1xDecompress && lzo.Lzo1xDecompressSafe);
  const TQuickLz120Functions& q120 = loaded.QuickLz120();
  EXPECT_TRUE(q120.SizeDecompressed && q120.SizeSource && q120.Compress && q120.Decompress);
  const TQuickLz131Functions& q131 = loaded.QuickLz131();
  EXPECT_TRUE(q131.Plain.SizeDecompressed && q131.Plain.SizeCompressed && q131.Plain.Compress &&
              q131.Plain.Decompress && q131.Plain.GetSetting);
  // Our library has no streaming set: those stay unbound.
  EXPECT_FALSE(q131.Streaming.Compress || q131.Streaming.Decompress || q131.Streaming.GetSetting);
  EXPECT_EQ(q131.Plain.GetSetting(1), 32784);
  EXPECT_EQ(q131.Plain.GetSetting(2), 16);

  // The 32-bit libraries export the decorated stdcall names, the 64-bit ones plain names.
  const bool decorated = sizeof(void*) == 4;
  struct Export {
    const char* library;
    const char* name;
    int bytes;
  } exports[] = {
      {"MiniLZO.dll", "lzo1x_1_compress", 20},     {"MiniLZO.dll", "lzo1x_decompress", 20},
      {"MiniLZO.dll", "lzo1x_decompress_safe", 20}, {"QuickLZ.dll", "qlz_size_decompressed", 4},
      {"QuickLZ.dll", "qlz_size_source", 4},        {"QuickLZ.dll", "qlz_compress", 12},
      {"QuickLZ.dll", "qlz_decompress", 8},         {"QuickLZ131.dll", "qlz_size_decompressed", 4},
      {"QuickLZ131.dll", "qlz_size_compressed", 4}, {"QuickLZ131.dll", "qlz_compress", 16},
      {"QuickLZ131.dll", "qlz_decompress", 12},     {"QuickLZ131.dll", "qlz_get_setting", 4},
  };
  for (const Export& e : exports) {
    const HMODULE module = GetModuleHandleA(e.library);
    ASSERT_TRUE(module) << e.library;
    const std::string name = decorated ? "_" + std::string(e.name) + "@" + std::to_string(e.bytes) : e.name;
    EXPECT_TRUE(GetProcAddress(module, name.c_str())) << e.library << " " << name;
  }
}

class CompressionThroughLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override { UseLoadedCompressionLibraries(); }
  void TearDown() override { SetCompressionLibraries(nullptr); }
};

TEST_F(CompressionThroughLibrariesTest, EveryMethodComesBack) {
  Bytes content;
  for (const auto& v : qlz_vectors::All()) content.insert(content.end(), v.Input.begin(), v.Input.end());
  ASSERT_FALSE(content.empty()) << "vectors not found in " << qlz_vectors::Folder();
  while (content.size() < 2 * static_cast<size_t>(kCompressionPartSize) + 1000) {
    const Bytes copy = content;
    content.insert(content.end(), copy.begin(), copy.end());
  }
  for (int method : {kCompressionLzo, kCompressionQuickLz120, kCompressionQuickLz131}) {
    SCOPED_TRACE(method);
    const Bytes container = Container(content, method);
    EXPECT_LT(container.size(), content.size());
    EXPECT_EQ(ReadBack(container), content);
  }
}

TEST_F(CompressionThroughLibrariesTest, QuickLzLibrariesMakeTheOriginalBlocks) {
  const auto all = qlz_vectors::All();
  ASSERT_FALSE(all.empty()) << "vectors not found in " << qlz_vectors::Folder();
  for (const auto& c : qlz_vectors::BlockCases(all)) {
    SCOPED_TRACE(c.Name());
    const Bytes container = Container(c.Vector->Input, c.Method);
    EXPECT_EQ(Bytes(container.begin() + 20, container.end()), *c.Block);
    EXPECT_EQ(ReadBack(container), c.Vector->Input);
  }
}

TEST_F(CompressionThroughLibrariesTest, DamagedLzoBlocksAreRefused) {
  Bytes content(100000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * i >> 7);
  Bytes block(static_cast<size_t>(CompressedBlockBound(100000, kCompressionLzo)));
  int32_t size = static_cast<int32_t>(block.size());
  CompressBlock(content.data(), 100000, block.data(), kCompressionLzo, size);
  Bytes out(100000);
  EXPECT_TRUE(StartsWith(FailureText([&] { DecompressBlock(block.data(), size - 1, out.data(), kCompressionLzo, 100000); }),
                         "Decompression error: "));
  block[size] = 0;
  EXPECT_EQ(FailureText([&] { DecompressBlock(block.data(), size + 1, out.data(), kCompressionLzo, 100000); }),
            "Decompression error: Input underrun. Data is corrupted.");
  DecompressBlock(block.data(), size, out.data(), kCompressionLzo, 100000);
  EXPECT_EQ(out, content);
}

TEST(CompressionLinkedLibrariesTest, TheWindowsBuildLinksNoLzo) {
  EXPECT_EQ(FailureText([] { LinkedCompressionLibraries().Lzo(); }),
            "Failed to initialize MiniLZO.dll library.\r\nMiniLZO library not found: MiniLZO.dll");
}

}  // namespace
