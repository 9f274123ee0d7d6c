// The unpack folder's safety: made new, never following links, files held until they run.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

#include "FolderLink.h"
#include "Objects.h"
#include "RoadFiles.h"
#include "Strings.h"

namespace {

std::wstring Wide(const std::string& s) {
  std::u16string w = AnsiToWide(s);
  return std::wstring(w.begin(), w.end());
}

void WriteText(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

class RoadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    base_ = GetTempDirectory() + "road_files_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n++);
    ForceDirectoryPath(base_, "");
    folder_ = base_ + "\\Tovmar_Setup_1234\\";
  }
  void TearDown() override {
    DeleteFolder(base_, "*.*", false);
  }
  std::string base_, folder_;
};

TEST_F(RoadFiles, StaleFolderIsEmptiedAndMadeNew) {
  ASSERT_TRUE(ForceDirectoryPath(folder_ + "sub", ""));
  WriteText(folder_ + "Setup.exe", "planted");
  WriteText(folder_ + "sub\\x.txt", "x");
  CreatePrivateFolder(folder_);
  EXPECT_TRUE(DirectoryExistsAttr(folder_));
  EXPECT_FALSE(FileExistsNotDir(folder_ + "Setup.exe"));
  EXPECT_FALSE(DirectoryExistsAttr(folder_ + "sub"));
  // The folder is usable by its maker.
  WriteText(folder_ + "Setup.pak", "ours");
  EXPECT_TRUE(FileExistsNotDir(folder_ + "Setup.pak"));
}

TEST_F(RoadFiles, FolderThatCannotBeClearedFailsTheRoad) {
  ASSERT_TRUE(ForceDirectoryPath(folder_, ""));
  // A file held open without sharing cannot be deleted, so the old folder stays.
  HANDLE busy = CreateFileW(Wide(folder_ + "busy.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  try {
    CreatePrivateFolder(folder_);
    ADD_FAILURE() << "an old folder was reused";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(e.Message().rfind("Cannot create directory '", 0), 0u) << e.Message();
  }
  CloseHandle(busy);
}

TEST_F(RoadFiles, LinksAreRemovedNeverFollowed) {
  std::string outside = base_ + "\\outside";
  ASSERT_TRUE(ForceDirectoryPath(outside, ""));
  WriteText(outside + "\\precious.txt", "keep me");
  std::string how;
  std::string linkInPlace = base_ + "\\Tovmar_Setup_1234";
  if (!MakeFolderLink(linkInPlace, outside, how)) GTEST_SKIP() << "no folder links here";
  EXPECT_TRUE(IsLinkOrJunction(folder_));
  // A link in the folder's place goes, or, where the system cannot remove it (Wine and a
  // host link), the road fails: it never unpacks through the link.
  bool hostLink = how == "host symbolic link seen through Wine";
  try {
    CreatePrivateFolder(folder_);
    EXPECT_FALSE(IsLinkOrJunction(folder_));
  } catch (const EWin32Error& e) {
    EXPECT_TRUE(hostLink) << e.Message();
    EXPECT_TRUE(IsLinkOrJunction(folder_));
    RemoveHostLink(linkInPlace);
    CreatePrivateFolder(folder_);
  }
  EXPECT_TRUE(FileExistsNotDir(outside + "\\precious.txt"));

  // A link inside the folder is not followed when the folder is removed.
  std::string inner = folder_ + "inner";
  ASSERT_TRUE(MakeFolderLink(inner, outside, how));
  WriteText(folder_ + "Setup.exe", "x");
  DeleteFolder(folder_, "*.*", false);
  EXPECT_FALSE(FileExistsNotDir(folder_ + "Setup.exe"));
  EXPECT_TRUE(FileExistsNotDir(outside + "\\precious.txt"));
  if (hostLink) RemoveHostLink(inner);
  DeleteFolder(folder_, "*.*", false);
  EXPECT_FALSE(DirectoryExistsAttr(folder_));
}

TEST_F(RoadFiles, HeldFileCanBeRunButNotChanged) {
  CreatePrivateFolder(folder_);
  std::string path = folder_ + "Setup.exe";
  WriteText(path, "program");
  {
    TFileHold hold(path);
    ASSERT_TRUE(hold.Held());
    HANDLE writer = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(Wide(path).c_str()));
    EXPECT_FALSE(MoveFileW(Wide(path).c_str(), Wide(folder_ + "moved.exe").c_str()));
    // Reading, as the loader does, stays possible.
    HANDLE reader = CreateFileW(Wide(path).c_str(), GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  EXPECT_TRUE(DeleteFileW(Wide(path).c_str()));
}

}  // namespace
