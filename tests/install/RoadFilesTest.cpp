// The unpack folder's safety: made new, never reusing or entering what stood there, files held
// from their writing until they run.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "FolderLink.h"
#include "Objects.h"
#include "RoadFiles.h"
#include "Strings.h"

namespace {

TWidePath Wide(const std::string& s) { return AnsiToWide(s); }
std::string Narrow(const TWidePath& s) { return WideToAnsi(s); }

void WriteText(const TWidePath& path, const std::string& text, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE h = CreateFileW(WidePtr(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

bool Exists(const TWidePath& path) { return GetFileAttributesW(WidePtr(path)) != INVALID_FILE_ATTRIBUTES; }

// True when another program could rename the folder; it is then put back.
bool CanBeMoved(const TWidePath& dir) {
  const TWidePath moved = dir + u"_moved";
  if (!MoveFileExW(WidePtr(dir), WidePtr(moved), 0)) return false;
  MoveFileExW(WidePtr(moved), WidePtr(dir), 0);
  return true;
}

void WriteHeld(const TWidePath& path) {
  TFileWriter writer(path);
  writer.Write("ours", 4);
  TFileHold hold = writer.Hold("ours");
}

class RoadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // A name outside every 8-bit code page: the road's files must not care.
    base_ = GetTempDirectoryW() + u"road_files_\u65E5\u672C_" + Wide(std::to_string(GetCurrentProcessId())) + u"_" +
            Wide(std::to_string(n++)) + u"\\";
    ASSERT_TRUE(CreateDirectoryW(WidePtr(base_), nullptr));
    name_ = base_ + u"Tovmar_Setup_1234";
  }
  void TearDown() override { DeleteFolder(base_); }
  TWidePath base_, name_;
};

TEST_F(RoadFiles, FreeNameIsTakenAndMadePrivate) {
  TRoadFolder held = CreateRoadFolder(base_, 1234);
  const TWidePath& folder = held.Path();
  EXPECT_EQ(folder, name_ + u"\\");
  WriteText(folder + u"Setup.pak", "ours");
  EXPECT_TRUE(Exists(folder + u"Setup.pak"));
}

// Held from the moment it exists: neither it nor a folder above it can be renamed or removed, and
// the road's files are made in it through its handle.
TEST_F(RoadFiles, TheFolderIsHeldUntilTheCleanUpRemovesIt) {
  TRoadFolder held = CreateRoadFolder(base_, 1234);
  ASSERT_TRUE(held.Held());
  const TWidePath dir = name_, moved = base_ + u"moved";
  const TWidePath parent = base_.substr(0, base_.size() - 1);
  EXPECT_FALSE(MoveFileExW(WidePtr(dir), WidePtr(moved), 0));
  EXPECT_FALSE(RemoveDirectoryW(WidePtr(dir)));
  EXPECT_FALSE(CanBeMoved(parent)) << "the folder above the road's was renamed";
  WriteHeld(held.Path() + u"Setup.pak");
  EXPECT_TRUE(Exists(held.Path() + u"Setup.pak"));
  // Others may still look inside: list it, read what is in it.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WidePtr(held.Path() + u"*"), &found);
  EXPECT_NE(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  held.Remove();
  EXPECT_FALSE(held.Held());
  EXPECT_FALSE(Exists(dir));
  // Let go of, the folders above can be renamed again.
  EXPECT_TRUE(CanBeMoved(parent));
}

// Whatever form the temporary folder's path takes, the road's folder is named from its final
// path and every folder above it is held: with a prefix on the path, none of them was.
TEST_F(RoadFiles, EverySpellingOfTheTemporaryFolderHoldsTheFoldersAbove) {
  const TWidePath parent = base_.substr(0, base_.size() - 1);
  const TWidePath top = parent.substr(0, parent.find_last_of(u'\\'));
  for (const char16_t* prefix : {u"", u"\\\\?\\", u"\\\\.\\"}) {
    SCOPED_TRACE(Narrow(prefix));
    TRoadFolder held = CreateRoadFolder(prefix + base_, 1234);
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(held.Path(), name_ + u"\\") << Narrow(held.Path());
    EXPECT_FALSE(CanBeMoved(parent)) << "the temporary folder was renamed";
    EXPECT_FALSE(CanBeMoved(top)) << "the folder above the temporary folder was renamed";
    WriteHeld(held.Path() + u"Setup.pak");
    held.Remove();
    EXPECT_FALSE(Exists(name_));
  }
}

// A folder on the way that cannot be held (another program has it open for its deletion or
// renaming) refuses the temporary folder, and says which folder it is.
TEST_F(RoadFiles, AFolderThatCannotBeHeldRefusesTheTemporaryFolder) {
  const TWidePath parent = base_.substr(0, base_.size() - 1);
  HANDLE other = CreateFileW(WidePtr(parent), DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  std::string failure = "<no failure>";
  try {
    CreateRoadFolder(u"\\\\?\\" + base_, 1234);
  } catch (const Exception& e) {
    failure = e.Message();
  }
  CloseHandle(other);
  EXPECT_EQ(failure.rfind("Cannot hold the folder '" + Narrow(parent) + "' above the setup files: ", 0), 0u) << failure;
  EXPECT_TRUE(failure.ends_with(" (32)")) << failure;
  EXPECT_FALSE(Exists(name_));
}

// Whatever the setup program leaves goes, however deep: the clean-up knows no depth limit.
TEST_F(RoadFiles, ATreeOfAnyDepthIsRemoved) {
  TRoadFolder held = CreateRoadFolder(base_, 1234);
  const TWidePath folder = held.Path();
  // Past the classic path limit: made through the long-path prefix.
  TWidePath deep = u"\\\\?\\" + folder.substr(0, folder.size() - 1);
  for (int level = 0; level < 80; ++level) {
    deep += u"\\d";
    ASSERT_TRUE(CreateDirectoryW(WidePtr(deep), nullptr)) << level;
    if (level % 30 == 0) WriteText(deep + u"\\left.txt", "x");
  }
  WriteText(deep + u"\\deepest.txt", "x");
  held.Remove();
  EXPECT_FALSE(Exists(name_));
}

// Whatever stands under the name is not ours: it is neither removed nor entered, and the road
// gets a folder of its own beside it.
TEST_F(RoadFiles, LeftoversUnderTheNameAreLeftAlone) {
  struct Case {
    const char* what;
    void (*make)(const TWidePath& name);
  } cases[] = {
      {"a stale folder with a program", [](const TWidePath& n) {
         CreateDirectoryW(WidePtr(n), nullptr);
         WriteText(n + u"\\Setup.exe", "planted");
       }},
      {"a dot file", [](const TWidePath& n) {
         CreateDirectoryW(WidePtr(n), nullptr);
         WriteText(n + u"\\.keep", "x");
       }},
      {"a read-only file", [](const TWidePath& n) {
         CreateDirectoryW(WidePtr(n), nullptr);
         WriteText(n + u"\\lzma.exe", "x", FILE_ATTRIBUTE_READONLY);
       }},
      {"a file in the folder's place", [](const TWidePath& n) { WriteText(n, "not a folder"); }},
  };
  for (const Case& c : cases) {
    c.make(name_);
    TRoadFolder held = CreateRoadFolder(base_, 1234);
    const TWidePath folder = held.Path();
    EXPECT_NE(folder, name_ + u"\\") << c.what;
    EXPECT_EQ(folder.rfind(name_ + u"_", 0), 0u) << c.what;
    EXPECT_TRUE(Exists(folder)) << c.what;
    EXPECT_TRUE(Exists(name_)) << c.what;
    if (c.make == cases[0].make) EXPECT_TRUE(Exists(name_ + u"\\Setup.exe"));
    // Each run gets a name of its own.
    TRoadFolder second = CreateRoadFolder(base_, 1234);
    EXPECT_NE(second.Path(), folder) << c.what;
    held.Remove();
    second.Remove();
    EXPECT_FALSE(Exists(folder)) << c.what;
    SetFileAttributesW(WidePtr(name_ + u"\\lzma.exe"), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(WidePtr(name_ + u"\\.keep"));
    DeleteFolder(name_);
    DeleteFileW(WidePtr(name_));
    ASSERT_FALSE(Exists(name_)) << c.what;
  }
}

TEST_F(RoadFiles, LinksAreNeverFollowed) {
  // The link helpers take code-page paths: a folder of plain letters.
  const TWidePath base = GetTempDirectoryW() + u"road_links_" + Wide(std::to_string(GetCurrentProcessId())) + u"\\";
  ASSERT_TRUE(CreateDirectoryW(WidePtr(base), nullptr));
  struct TRemoval {
    TWidePath dir;
    ~TRemoval() { DeleteFolder(dir); }
  } removal{base};
  const TWidePath name = base + u"Tovmar_Setup_1234";
  TWidePath outside = base + u"outside";
  ASSERT_TRUE(CreateDirectoryW(WidePtr(outside), nullptr));
  WriteText(outside + u"\\precious.txt", "keep me");
  std::string how;
  if (!MakeFolderLink(Narrow(name), Narrow(outside), how)) GTEST_SKIP() << "no folder links here";
  bool hostLink = how == "host symbolic link seen through Wine";
  EXPECT_TRUE(IsLinkOrJunction(name));
  // A link in the folder's place stays, and nothing is unpacked through it.
  TRoadFolder held = CreateRoadFolder(base, 1234);
  const TWidePath folder = held.Path();
  EXPECT_NE(folder, name + u"\\");
  EXPECT_TRUE(IsLinkOrJunction(name));
  EXPECT_TRUE(Exists(outside + u"\\precious.txt"));

  // Through a link in the temporary folder's path the road's names would follow whatever the link
  // is changed to: they start from the folder the link leads to.
  {
    TRoadFolder through = CreateRoadFolder(name + u"\\", 99);
    EXPECT_NE(through.Path().find(u"\\outside\\Tovmar_Setup_99\\"), TWidePath::npos) << Narrow(through.Path());
    EXPECT_TRUE(Exists(outside + u"\\Tovmar_Setup_99"));
    through.Remove();
    EXPECT_FALSE(Exists(outside + u"\\Tovmar_Setup_99"));
  }

  // A link inside the road's folder is not followed when the folder is removed.
  TWidePath inner = folder + u"inner";
  ASSERT_TRUE(MakeFolderLink(Narrow(inner), Narrow(outside), how));
  WriteText(folder + u"Setup.exe", "x");
  if (hostLink) RemoveHostLink(Narrow(inner));
  held.Remove();
  EXPECT_FALSE(Exists(folder + u"Setup.exe"));
  EXPECT_TRUE(Exists(outside + u"\\precious.txt"));
  if (hostLink) RemoveHostLink(Narrow(name));
}

std::string ReadText(const TWidePath& path) {
  HANDLE h = CreateFileW(WidePtr(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[256];
  DWORD read = 0;
  ReadFile(h, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(h);
  return std::string(buffer, read);
}

// A file link where Windows makes one, else (Wine makes none) a host symbolic link, which Wine
// shows as the file it points to.
bool MakeFileLink(const TWidePath& link, const TWidePath& target, bool& hostLink) {
  hostLink = false;
  if (CreateSymbolicLinkW(WidePtr(link), WidePtr(target), 0x2 /* unprivileged create */) && Exists(link)) return true;
  if (!RunHostCommand({"/bin/ln", "-s", Narrow(target), Narrow(link)})) return false;
  for (int i = 0; i < 100 && !Exists(link); ++i) Sleep(50);
  hostLink = Exists(link);
  return hostLink;
}

// The clean-up removes the folder's entries as entries: what they link to outside keeps its
// attributes and contents, and the road's own files go.
TEST(RoadCleanUp, WhatLinksOutsideIsNeverChanged) {
  const TWidePath base = GetTempDirectoryW() + u"road_clean_" + Wide(std::to_string(GetCurrentProcessId())) + u"\\";
  ASSERT_TRUE(CreateDirectoryW(WidePtr(base), nullptr));
  const TWidePath outside = base + u"outside\\";
  ASSERT_TRUE(CreateDirectoryW(WidePtr(outside), nullptr));
  WriteText(outside + u"read-only.txt", "keep me read-only", FILE_ATTRIBUTE_READONLY);
  WriteText(outside + u"linked.txt", "keep me");
  WriteText(outside + u"linked read-only.txt", "keep me too", FILE_ATTRIBUTE_READONLY);
  std::vector<TWidePath> hostLinks;
  struct TRemoval {
    TWidePath dir;
    std::vector<TWidePath>& hostLinks;
    ~TRemoval() {
      for (const TWidePath& link : hostLinks) RemoveHostLink(Narrow(link));
      for (const char16_t* name : {u"outside\\read-only.txt", u"outside\\linked read-only.txt"})
        SetFileAttributesW(WidePtr(dir + name), FILE_ATTRIBUTE_NORMAL);
      DeleteFolder(dir);
    }
  } removal{base, hostLinks};

  TRoadFolder held = CreateRoadFolder(base, 1234);
  const TWidePath folder = held.Path();
  WriteHeld(folder + u"Setup.pak");
  WriteText(folder + u"left by setup.txt", "x", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(CreateDirectoryW(WidePtr(folder + u"sub"), nullptr));
  WriteText(folder + u"sub\\deep.txt", "x");
  ASSERT_TRUE(CreateHardLinkW(WidePtr(folder + u"twin.txt"), WidePtr(outside + u"read-only.txt"), nullptr));
  bool hostLink = false;
  for (const auto& [name, target] :
       {std::pair{u"link.txt", u"linked.txt"}, std::pair{u"link2.txt", u"linked read-only.txt"}}) {
    if (!MakeFileLink(folder + name, outside + target, hostLink)) GTEST_SKIP() << "no file links here";
    if (hostLink) hostLinks.push_back(folder + name);
  }
  std::string how;
  const bool folderLink =
      MakeFolderLink(Narrow(folder + u"folder link"), Narrow(outside.substr(0, outside.size() - 1)), how);
  if (folderLink && how == "host symbolic link seen through Wine") hostLinks.push_back(folder + u"folder link");

  held.Remove();
  EXPECT_EQ(ReadText(outside + u"read-only.txt"), "keep me read-only");
  EXPECT_EQ(ReadText(outside + u"linked.txt"), "keep me");
  EXPECT_EQ(ReadText(outside + u"linked read-only.txt"), "keep me too");
  EXPECT_EQ(GetFileAttributesW(WidePtr(outside + u"read-only.txt")) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(WidePtr(outside + u"linked read-only.txt")) & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(GetFileAttributesW(WidePtr(outside + u"linked.txt")) & FILE_ATTRIBUTE_READONLY);
  for (const char16_t* name : {u"Setup.pak", u"left by setup.txt", u"sub"})
    EXPECT_FALSE(Exists(folder + name)) << Narrow(name);
  // Where the system cannot unlink a read-only name without changing the file, it stays; a link
  // the system resolves as its target stays too (Wine's host links).
  if (hostLinks.empty()) {
    EXPECT_FALSE(Exists(folder + u"link.txt"));
    EXPECT_FALSE(Exists(folder + u"folder link"));
  }
}

// An entry that cannot be opened (a program that the setup program left running holds it) stays
// and the rest goes; nothing is asked of the handle that the failed open did not give (the system
// would say it is no handle).
TEST_F(RoadFiles, AnEntryThatCannotBeOpenedStays) {
  const TWidePath folder = base_ + u"left running";
  ASSERT_TRUE(CreateDirectoryW(WidePtr(folder), nullptr));
  WriteText(folder + u"\\Setup.exe", "x");
  WriteText(folder + u"\\Setup.pak", "x");
  HANDLE running = CreateFileW(WidePtr(folder + u"\\Setup.exe"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  DeleteFolder(folder);
  EXPECT_TRUE(Exists(folder + u"\\Setup.exe"));
  EXPECT_FALSE(Exists(folder + u"\\Setup.pak"));
  // The folder itself held: it is the last entry the clean-up tries.
  HANDLE held = CreateFileW(WidePtr(folder), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  DeleteFolder(folder);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(Exists(folder + u"\\Setup.exe"));
  CloseHandle(held);
  CloseHandle(running);
}

TEST_F(RoadFiles, DotNamesStayWhenTheFolderIsRemoved) {
  TRoadFolder held = CreateRoadFolder(base_, 1234);
  const TWidePath folder = held.Path();
  WriteText(folder + u".hidden", "x");
  WriteText(folder + u"Setup.exe", "x");
  held.Remove();
  EXPECT_FALSE(Exists(folder + u"Setup.exe"));
  EXPECT_TRUE(Exists(folder + u".hidden"));
  DeleteFileW(WidePtr(folder + u".hidden"));
}

TEST_F(RoadFiles, WrittenFileIsHeldAndCanBeRunButNotChanged) {
  const TRoadFolder held = CreateRoadFolder(base_, 1234);
  const TWidePath& folder = held.Path();
  TWidePath path = folder + u"Setup.exe";
  const std::string bytes(3 * 1024 * 1024 + 17, 'p');
  TFileWriter writer(path);
  writer.Write(bytes.data(), bytes.size());
  // While it is written, nobody else may write it.
  EXPECT_EQ(CreateFileW(WidePtr(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  {
    TFileHold hold = writer.Hold(bytes.data());
    ASSERT_TRUE(hold.Held());
    EXPECT_EQ(hold.Size(), static_cast<int64_t>(bytes.size()));
    HANDLE other = CreateFileW(WidePtr(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(WidePtr(path)));
    EXPECT_FALSE(MoveFileW(WidePtr(path), WidePtr(folder + u"moved.exe")));
    // Reading, as the loader does, stays possible.
    HANDLE reader = CreateFileW(WidePtr(path), GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  EXPECT_TRUE(DeleteFileW(WidePtr(path)));
}

TEST_F(RoadFiles, FilesAreMadeNewAndAChangeIsNoticed) {
  const TRoadFolder held = CreateRoadFolder(base_, 1234);
  const TWidePath& folder = held.Path();
  WriteText(folder + u"lzma.exe", "planted");
  EXPECT_THROW(TFileWriter(folder + u"lzma.exe"), EWin32Error);

  // What is read back must be what was meant: here the memory says otherwise, at the end of the
  // first piece or of the last, or the file is not as long. The check apart from the hold is the
  // stream's, which runs beside the decoder.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  struct Case {
    const char* name;
    std::string written, meant;
    bool checkedApart;
  } cases[] = {
      {"a changed last byte", "abcdef", "abcdeX", false},
      {"a changed last byte, checked apart", "abcdef", "abcdeX", true},
      {"last byte of many pieces", big, big.substr(0, big.size() - 1) + "X", false},
      {"same bytes", big, big, false},
      {"same bytes, checked apart", big, big, true},
      {"one byte short, checked apart", big, big + "b", true},
      {"one byte more, checked apart", big, big.substr(0, big.size() - 1), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFileWriter writer(folder + Wide("Setup" + std::to_string(n++) + ".lzma"));
    writer.Write(c.written.data(), c.written.size());
    std::string failure = "<no failure>";
    try {
      TFileHold hold = c.checkedApart ? writer.HoldUnchecked() : writer.Hold(c.meant.data());
      if (c.checkedApart) CheckHeldFile(hold, c.meant);
      EXPECT_EQ(hold.Size(), static_cast<int64_t>(c.written.size()));
    } catch (const Exception& e) {
      failure = e.Message();
    }
    if (c.written == c.meant) EXPECT_EQ(failure, "<no failure>");
    else EXPECT_NE(failure.find("was changed by another program"), std::string::npos) << failure;
  }
}

TEST(RoadFolderSecurity, AnElevatedRunLeavesTheUserOut) {
  EXPECT_EQ(PrivateFolderSddl(false, L"S-1-5-21-1-2-3-1001"),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(PrivateFolderSddl(true, L"S-1-5-21-1-2-3-1001"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST(RoadText, LookAlikesNeverBecomeSyntax) {
  // A full-width quote and slash have no place in a Western code page: they become "?".
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "a UTF-8 code page has every character";
  EXPECT_EQ(WideToAnsi(u"Velloran\uFF02 \uFF0Fquiet"), "Velloran? ?quiet");
  EXPECT_EQ(WideToAnsi(u"\uFF02x\uFF0F"), "?x?");
  EXPECT_THROW(WideToAnsiChecked(u"C:\\\u0442\u043C\u043F"), EConvertError);
  EXPECT_EQ(WideToAnsiChecked(u"C:\\plain"), "C:\\plain");
}

}  // namespace
