#include "LibraryCopy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Objects.h"
#include "StreamUtils.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  TFileStreamEx file(path, fmOpenRead | fmShareDenyNone);
  std::string data(static_cast<size_t>(file.GetSize()), '\0');
  file.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  return data;
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  TFileStreamEx file(path, fmCreate);
  file.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  EnumerateFiles(dir, feIncludeFolders, "*", [&](const TFileEnumInfo& info) { names.push_back(info.Name); });
  return names;
}

int Answer(HMODULE module) {
  auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "LibCopyAnswer")));
  return answer ? answer() : -1;
}

// A folder of its own with the test library in "src" and copies going to "copies".
class LibraryCopy : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = GetTempDirectory() + "cm_libcopy_" + IntToStr(GetCurrentProcessId()) + "_" + IntToStr(++counter) + "\\";
    ForceDirectoryPath(dir_ + "src", "");
    const std::string built = ExtractPathPart(GetModuleFileNameChecked(nullptr)) + "cm\\win\\libcopy\\libcopy.dll";
    ASSERT_TRUE(FileExistsNotDir(built)) << built;
    original_ = ReadWholeFile(built);
    library_ = dir_ + "src\\libcopy.dll";
    WriteWholeFile(library_, original_);
    copies_ = dir_ + "copies\\";
    ForceDirectoryPath(copies_, "");
  }

  void TearDown() override {
    for (HMODULE module : loaded_) FreeLibrary(module);
    DeleteFiles(dir_, "*", false, false);
    RemoveDirectoryA(dir_.c_str());
  }

  HMODULE Load(const std::string& library, const std::string& folder, int maxTries = 100000) {
    HMODULE module = LoadLibraryViaCopyInFolder(library, folder, maxTries);
    loaded_.push_back(module);
    return module;
  }

  std::string dir_, library_, copies_, original_;
  std::vector<HMODULE> loaded_;
};

TEST_F(LibraryCopy, ReusesAMatchingCopyAndMakesANewOneForChangedContent) {
  HMODULE first = Load(library_, copies_);
  EXPECT_EQ(GetModuleFileNameChecked(first), copies_ + "libcopy.1.dll");
  EXPECT_EQ(Answer(first), 42);
  const FILETIME made = TFileStreamEx(copies_ + "libcopy.1.dll", fmOpenRead | fmShareDenyNone).GetLastWriteTime();

  // Again, with the first still loaded: the same copy, not copied anew.
  HMODULE second = Load(library_, copies_);
  EXPECT_EQ(second, first);
  EXPECT_EQ(FileNames(copies_), std::vector<std::string>{"libcopy.1.dll"});
  const FILETIME after = TFileStreamEx(copies_ + "libcopy.1.dll", fmOpenRead | fmShareDenyNone).GetLastWriteTime();
  EXPECT_EQ(CompareFileTime(&made, &after), 0);

  // Bytes appended behind the image change the file, not the library.
  WriteWholeFile(library_, original_ + "changed");
  HMODULE changed = Load(library_, copies_);
  EXPECT_NE(changed, first);
  EXPECT_EQ(GetModuleFileNameChecked(changed), copies_ + "libcopy.2.dll");
  EXPECT_EQ(Answer(changed), 42);
  EXPECT_EQ(ReadWholeFile(copies_ + "libcopy.1.dll"), original_);
  EXPECT_EQ(ReadWholeFile(copies_ + "libcopy.2.dll"), original_ + "changed");

  // Back to the first content: the first copy serves again.
  WriteWholeFile(library_, original_);
  EXPECT_EQ(Load(library_, copies_), first);
}

TEST_F(LibraryCopy, SkipsForeignFilesFoldersAndCopiesOthersMayWrite) {
  ForceDirectoryPath(copies_ + "libcopy.2.dll", "");  // a folder
  WriteWholeFile(copies_ + "libcopy.1.dll", "not the library");
  WriteWholeFile(copies_ + "libcopy.3.dll", original_);
  // The right bytes, but open for writing by someone: it could change after the comparison.
  HANDLE writer = CreateFileA((copies_ + "libcopy.3.dll").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  HMODULE module = Load(library_, copies_);
  CloseHandle(writer);
  EXPECT_EQ(GetModuleFileNameChecked(module), copies_ + "libcopy.4.dll");
  EXPECT_EQ(ReadWholeFile(copies_ + "libcopy.1.dll"), "not the library");
  EXPECT_TRUE(DirectoryExistsAttr(copies_ + "libcopy.2.dll"));

  // While it is loaded, the copy can be neither replaced nor deleted.
  EXPECT_FALSE(DeleteFileA((copies_ + "libcopy.4.dll").c_str()));
}

TEST_F(LibraryCopy, FailuresAreWorded) {
  WriteWholeFile(copies_ + "libcopy.1.dll", "foreign");
  try {
    Load(library_, copies_, 1);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to assign temporary filename for library: " + library_);
  }
  const std::string missing = dir_ + "src\\missing.dll";
  try {
    Load(missing, copies_);
    ADD_FAILURE() << "no error";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.Message().rfind("Cannot open file: " + missing, 0), 0u) << e.Message();
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  }
  // A file that is no library: copied, then refused by the system.
  WriteWholeFile(dir_ + "src\\bad.dll", "MZ but nothing more");
  try {
    Load(dir_ + "src\\bad.dll", copies_);
    ADD_FAILURE() << "no error";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.Message().rfind("Cannot load library '" + copies_ + "bad.1.dll'", 0), 0u) << e.Message();
  }
}

TEST_F(LibraryCopy, RelativePathsLoadByTheirFullPath) {
  char saved[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  HMODULE module = nullptr;
  try {
    module = Load("src\\libcopy.dll", "rel");
  } catch (...) {
    SetCurrentDirectoryA(saved);
    throw;
  }
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(GetModuleFileNameChecked(module), dir_ + "rel\\libcopy.1.dll");
}

TEST_F(LibraryCopy, TempCopyGoesToTheTemporaryFolder) {
  // A name of this run alone: copies in the shared folder are never deleted by the routine.
  const std::string name = "cm_libcopy_" + IntToStr(GetCurrentProcessId()) + "_" + IntToStr(GetTickCount());
  const std::string library = dir_ + "src\\" + name + ".dll";
  WriteWholeFile(library, original_);
  HMODULE module = LoadLibraryViaTempCopy(library);
  const std::string path = GetModuleFileNameChecked(module);
  FreeLibrary(module);
  DeleteFileA(path.c_str());
  EXPECT_TRUE(SameText(path, GetTempDirectory() + name + ".1.dll")) << path;
}

}  // namespace
