/*
 * Tests the Win32 helper library. Areas covered are raised errors with system text and codes, GUID
 * text, file and folder checks and creation, enumeration and deletion, process starts with their
 * options, the exit-code override, code patching, module lookups, system values and shared
 * security. File tests run in a fresh folder made by the TempFolder fixture and emptied
 * afterwards. Process tests start a child program whose commands (exit, write, echo, cwd, env,
 * choose, loops) make it report what it saw through files or its exit code. Failures are read
 * through FailureText, which returns the raised text and, when asked, the Win32 code.
 */
#include "Objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "FailureText.h"
#include "FolderLink.h"
#include "Strings.h"

namespace {

std::wstring Wide(const std::string& s) {
  // AnsiToWide yields UTF-16, and copying it unit by unit into a wstring holds because wchar_t is
  // 16 bits on Windows.
  std::u16string w = AnsiToWide(s);
  return std::wstring(w.begin(), w.end());
}

std::string ReadFileText(const std::string& path) {
  // Reading in binary keeps line ends as written, and a missing file leaves an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh folder under the temporary folder, removed afterwards.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id, the tick count and a per-process counter, so two tests
    // in one run and two runs side by side get different folders.
    ObjectsInitialize();
    static int counter = 0;
    dir_ = GetTempDirectory() + "cm_objects_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(GetTickCount64()) + "_" + std::to_string(++counter);
    ASSERT_TRUE(CreateDirectoryTree(dir_, ""));
  }
  void TearDown() override {
    // Clear must empty the folder first, because RemoveDirectoryW removes only an empty folder.
    Clear(dir_);
    RemoveDirectoryW(Wide(dir_).c_str());
  }
  // Every file below dir (dot files and read-only ones too), then the folders.
  static void Clear(const std::string& dir) {
    EnumerateFiles(dir, feFullPath | feRecursive | feIncludeFolders | feIncludeDotNames, "*",
                   [](const TFileEnumInfo& info) {
                     if (info.Name == "." || info.Name == "..") return;
                     // The read-only attribute is cleared before each delete, since DeleteFileW
                     // fails on a read-only file.
                     SetFileAttributesW(Wide(info.FullPath).c_str(), FILE_ATTRIBUTE_NORMAL);
                     if (!info.IsFolder) DeleteFileW(Wide(info.FullPath).c_str());
                   });
    // Only folders remain at this point, and DeleteFiles takes them away.
    DeleteFiles(dir, "*", false, false);
  }
  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Errors

TEST(Win32Errors, SystemTextWithInsertComesOutLiterally) {
  // The system text for ERROR_BAD_EXE_FORMAT holds a %1 insert, and the trimmed text ends without
  // a period or whitespace.
  const std::string sys = TrimmedSystemErrorText(ERROR_BAD_EXE_FORMAT);
  ASSERT_NE(sys.find("%1"), std::string::npos) << sys;
  EXPECT_TRUE(sys.back() != '.' && static_cast<unsigned char>(sys.back()) > ' ') << sys;
  uint32_t code = 0;
  // The caller's format is filled first, with %% becoming %, and the system text is appended
  // unformatted. So its %1 survives and the argument's "%1" is not expanded. 193 is the code of
  // ERROR_BAD_EXE_FORMAT.
  std::string text = FailureText([] { RaiseWin32Error("Cannot start '%s' (%d%%)", {"a%1.exe", 2}, 193); }, &code);
  EXPECT_EQ(code, 193u);
  EXPECT_EQ(text, "Cannot start 'a%1.exe' (2%): " + sys + " (193)");
}

TEST(Win32Errors, LastErrorAndChecks) {
  uint32_t code = 0;
  SetLastError(ERROR_ACCESS_DENIED);
  // The code comes from GetLastError at the time of the raise.
  EXPECT_EQ(FailureText([] { RaiseLastWin32ErrorFmt("Op %s", {"x"}); }, &code),
            "Op x: " + TrimmedSystemErrorText(5) + " (5)");
  EXPECT_EQ(code, 5u);

  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_NO_THROW(Win32Check(true, "never %s", {"x"}));
  EXPECT_NO_THROW(Win32CheckMsg(true, "never"));
  // The last error is set again because the calls in between may have changed it.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FailureText([] { Win32Check(false, "Open %s", {"f"}); }, &code),
            "Open f: " + TrimmedSystemErrorText(2) + " (2)");
  EXPECT_EQ(code, 2u);
  SetLastError(ERROR_FILE_NOT_FOUND);
  // Win32CheckMsg uses its text as it is, so "100% %s" is not treated as a format.
  EXPECT_EQ(FailureText([] { Win32CheckMsg(false, "100% %s"); }, &code),
            "100% %s: " + TrimmedSystemErrorText(2) + " (2)");
}

TEST_F(TempFolder, ReraiseWithContextKeepsAccessDeniedCode) {
  const std::string file = Path("locked.txt");
  WriteFileText(file, "x");
  ASSERT_TRUE(SetFileAttributesW(Wide(file).c_str(), FILE_ATTRIBUTE_READONLY));
  // Deleting a read-only file fails with code 5, and the message has the file line on top and the
  // cause below.
  const std::string inner = "Failed to delete file '" + file + "'\r\nCannot delete a read-only file: " +
                            TrimmedSystemErrorText(5) + " (5)";
  uint32_t code = 0;
  EXPECT_EQ(FailureText([&] { DeleteFileChecked(file, false); }, &code), inner);
  EXPECT_EQ(code, 5u);
  try {
    try {
      DeleteFileChecked(file, false);
    } catch (...) {
      // ReraiseWithContext, called inside a catch, adds its line above the message and keeps both
      // the EWin32Error type and code 5.
      ReraiseWithContext("Cleaning up");
    }
    FAIL();
  } catch (const EWin32Error& e) {
    EXPECT_EQ(e.ErrorCode, 5u);
    EXPECT_EQ(e.Message(), "Cleaning up\r\n" + inner);
  }
  EXPECT_TRUE(FileExistsNotDir(file));
}

// ---------------------------------------------------------------------------
// GUID text

TEST(GUIDText, UpperCaseGroups) {
  // Data1 prints as 8 hex digits and Data2 and Data3 as 4 each, followed by the first two bytes
  // and then the remaining six. All digits are upper case with leading zeros, so 0x0000abcd prints
  // as 0000ABCD.
  const TGUID g{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  EXPECT_EQ(GUIDToPlainText(g), "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(GUIDToText(g), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(GUIDToText(TGUID{}), "{00000000-0000-0000-0000-000000000000}");
  const TGUID h{0x0000abcd, 0x00ef, 0x0001, {0xfa, 0xce, 0, 0, 0, 0, 0, 0x0f}};
  EXPECT_EQ(GUIDToText(h), "{0000ABCD-00EF-0001-FACE-00000000000F}");
}

// ---------------------------------------------------------------------------
// Files and folders

TEST_F(TempFolder, AttributeTests) {
  WriteFileText(Path("f.txt"), "x");
  WriteFileText(Path("ro.txt"), "x");
  SetFileAttributesW(Wide(Path("ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY);
  struct Case {
    std::string path;
    bool file, folder, readOnly;
  };
  // A trailing backslash still names the folder, and a missing path counts as neither a file, a
  // folder nor read-only.
  const Case cases[] = {
      {Path("f.txt"), true, false, false},
      {Path("ro.txt"), true, false, true},
      {dir_, false, true, false},
      {dir_ + "\\", false, true, false},
      {Path("missing"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsNotDir(c.path), c.file) << c.path;
    EXPECT_EQ(DirectoryExistsAttr(c.path), c.folder) << c.path;
    EXPECT_EQ(IsReadOnlyFile(c.path), c.readOnly) << c.path;
  }
}

TEST_F(TempFolder, CreateDirectoryChecked) {
  // The call returns true when it made the folder and false when the folder already existed. With
  // the third argument true it raises instead, with code 183 (ERROR_ALREADY_EXISTS).
  EXPECT_TRUE(CreateDirectoryChecked(Path("a")));
  EXPECT_FALSE(CreateDirectoryChecked(Path("a")));
  uint32_t code = 0;
  EXPECT_EQ(FailureText([&] { CreateDirectoryChecked(Path("a"), nullptr, true); }, &code),
            "Cannot create directory '" + Path("a") + "': " + TrimmedSystemErrorText(183) + " (183)");
  EXPECT_EQ(code, 183u);
  // A file of that name is no folder.
  WriteFileText(Path("f"), "x");
  // A file in the folder's place raises even without that argument.
  EXPECT_THROW(CreateDirectoryChecked(Path("f")), EWin32Error);
}

TEST_F(TempFolder, CreateDirectoryTreeCreatesParents) {
  // Missing parents are created and a trailing backslash is accepted. The call returns false when
  // there was nothing to create.
  EXPECT_TRUE(CreateDirectoryTree(Path("a\\b\\c\\"), "cache"));
  EXPECT_TRUE(DirectoryExistsAttr(Path("a\\b\\c")));
  EXPECT_FALSE(CreateDirectoryTree(Path("a\\b\\c"), "cache"));
  EXPECT_TRUE(ForceDirectoryPath(Path("a\\b\\d"), ""));
  EXPECT_FALSE(ForceDirectoryPath(Path("a\\b\\d"), ""));
  // Empty paths, drive names and roots create nothing and return false.
  for (const char* trivial : {"", "C:", "C:\\", "\\", "x:"}) EXPECT_FALSE(CreateDirectoryTree(trivial, "")) << trivial;
}

TEST_F(TempFolder, CreateDirectoryTreeAddsOneLinePerLevel) {
  WriteFileText(Path("f"), "x");  // a file where a folder has to go
  const std::string cause = "Cannot create directory '" + Path("f") + "': " + TrimmedSystemErrorText(183) + " (183)";
  uint32_t code = 0;
  // Every level that fails adds its own line, from the deepest path up to the level where the file
  // stands, and the cause comes last with the cause's code. The label shows in parentheses, and an
  // empty label leaves the parentheses out.
  EXPECT_EQ(FailureText([&] { CreateDirectoryTree(Path("f\\x\\y\\"), "cache"); }, &code),
            "Failed to create directory (cache): " + Path("f\\x\\y") + "\r\n" +
                "Failed to create directory (cache): " + Path("f\\x") + "\r\n" +
                "Failed to create directory (cache): " + Path("f") + "\r\n" + cause);
  EXPECT_EQ(code, 183u);
  EXPECT_EQ(FailureText([&] { ForceDirectoryPath(Path("f\\x"), ""); }),
            "Failed to create directory: " + Path("f\\x") + "\r\nFailed to create directory: " + Path("f") + "\r\n" +
                cause);
}

TEST(Folders, TempDirectory) {
  std::string dir = GetTempDirectory();
  ASSERT_FALSE(dir.empty());
  // The trailing backslash lets names be appended directly, as TempFolder does.
  EXPECT_EQ(dir.back(), '\\');
  EXPECT_TRUE(DirectoryExistsAttr(dir));
}

TEST_F(TempFolder, LinkCountAndDeleteFileChecked) {
  WriteFileText(Path("one"), "x");
  // The count rises from 1 to 2 with the hard link. A missing file gives 0 when the second
  // argument is false and raises with code 2 when it is true.
  EXPECT_EQ(GetFileLinkCount(Path("one"), true), 1u);
  ASSERT_TRUE(CreateHardLinkW(Wide(Path("two")).c_str(), Wide(Path("one")).c_str(), nullptr));
  EXPECT_EQ(GetFileLinkCount(Path("one"), false), 2u);
  EXPECT_EQ(GetFileLinkCount(Path("missing"), false), 0u);
  uint32_t code = 0;
  EXPECT_TRUE(StartsWith(FailureText([&] { GetFileLinkCount(Path("missing"), true); }, &code),
                         "Cannot open file for getting file information: " + Path("missing") + ": "));
  EXPECT_EQ(code, 2u);

  // DeleteFileChecked ignores a missing file unless its second argument is true, and it leaves a
  // folder of the given name alone.
  DeleteFileChecked(Path("two"), false);
  EXPECT_FALSE(FileExistsNotDir(Path("two")));
  EXPECT_NO_THROW(DeleteFileChecked(Path("missing"), false));
  EXPECT_EQ(FailureText([&] { DeleteFileChecked(Path("missing"), true); }, &code),
            "Failed to delete file '" + Path("missing") + "': " + TrimmedSystemErrorText(2) + " (2)");
  CreateDirectoryChecked(Path("folder"));
  EXPECT_NO_THROW(DeleteFileChecked(Path("folder"), false));
  EXPECT_TRUE(DirectoryExistsAttr(Path("folder")));
}

// ---------------------------------------------------------------------------
// Enumeration and deletion

class Enumeration : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // The tree holds a plain file, a dot file and a subfolder two levels deep, each level with one
    // file.
    WriteFileText(Path("B.TXT"), "12345");
    WriteFileText(Path(".hidden"), "x");
    CreateDirectoryChecked(Path("Sub"));
    WriteFileText(Path("Sub\\c.txt"), "1");
    CreateDirectoryChecked(Path("Sub\\Deep"));
    WriteFileText(Path("Sub\\Deep\\d.txt"), "1");
  }
  std::set<std::string> Names(uint16_t flags, const std::string& mask = "*") {
    std::set<std::string> names;
    EnumerateFiles(dir_, flags, mask, [&](const TFileEnumInfo& info) {
      // Full paths are collected when feFullPath is set and bare names otherwise.
      names.insert((flags & feFullPath) ? info.FullPath : info.Name);
    });
    return names;
  }
};

TEST_F(Enumeration, TrivialFoldersDoNothing) {
  int calls = 0;
  for (const char* dir : {"", ".", "/", "\\"}) {
    // An empty, "." or root-only folder returns false without calling back, even with feDelete. A
    // missing folder also returns false, while an existing one returns true with no callback.
    EXPECT_FALSE(EnumerateFiles(dir, feIncludeFolders | feDelete, "*", [&](const TFileEnumInfo&) { ++calls; })) << dir;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(EnumerateFiles(Path("missing"), 0, "*", nullptr));
  EXPECT_TRUE(EnumerateFiles(dir_, 0, "*", nullptr));
}

TEST_F(Enumeration, FlagChecks) {
  // feRecursive needs feFullPath, and feRaiseErrors alone trips an assertion.
  EXPECT_EQ(FailureText([&] { EnumerateFiles(dir_, feRecursive, "*", nullptr); }),
            "Invalid file enumeration flags: 'recursive' specified without 'full path'");
  EXPECT_THROW(EnumerateFiles(dir_, feRaiseErrors, "*", nullptr), EAssertionFailed);
}

TEST_F(Enumeration, ReportedRecords) {
  // Without flags only files come back, and dot names are left out.
  EXPECT_EQ(Names(0), (std::set<std::string>{"B.TXT"}));
  EXPECT_EQ(Names(feIncludeFolders | feLowerCase), (std::set<std::string>{"b.txt", "sub"}));
  EXPECT_EQ(Names(feFoldersOnly), (std::set<std::string>{"Sub"}));
  // "." and ".." come too where the system lists them.
  std::set<std::string> withDots = Names(feIncludeDotNames);
  withDots.erase(".");
  withDots.erase("..");
  EXPECT_EQ(withDots, (std::set<std::string>{".hidden", "B.TXT"}));
  const std::string lower = LowerCase(dir_);
  EXPECT_EQ(Names(feFullPath | feRecursive | feLowerCase),
            (std::set<std::string>{lower + "\\b.txt", lower + "\\sub\\c.txt", lower + "\\sub\\deep\\d.txt"}));
  // With the mask *.txt the recursive walk reports only the top-level B.TXT, and no file inside
  // Sub.
  EXPECT_EQ(Names(feFullPath | feRecursive, "*.txt"), (std::set<std::string>{Path("B.TXT")}));

  std::vector<TFileEnumInfo> infos;
  EnumerateFiles(dir_, feIncludeFolders | feShortName, "*", [&](const TFileEnumInfo& i) { infos.push_back(i); });
  ASSERT_EQ(infos.size(), 2u);
  for (const TFileEnumInfo& i : infos) {
    // FullPath stays empty without feFullPath, while the size, write time and attributes are
    // filled.
    EXPECT_TRUE(i.FullPath.empty());
    EXPECT_NE(i.LastWriteTime, 0u);
    if (i.Name == "B.TXT") {
      EXPECT_EQ(i.Size, 5u);
      EXPECT_FALSE(i.IsFolder);
    } else {
      EXPECT_TRUE(i.IsFolder);
      EXPECT_TRUE(i.Attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
  }
}

TEST_F(Enumeration, DeleteFilesEmptiesTheFolder) {
  // A name outside the code page, deep down.
  HANDLE h = CreateFileW((Wide(Path("Sub\\Deep\\")) + L"\u0436\u4e2d.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Everything is removed except the dot file and the folder itself.
  EXPECT_TRUE(DeleteFiles(dir_, "*.*", false, true));
  std::set<std::string> left = Names(feIncludeFolders | feIncludeDotNames);
  left.erase(".");
  left.erase("..");
  EXPECT_EQ(left, (std::set<std::string>{".hidden"}));
  EXPECT_TRUE(DirectoryExistsAttr(dir_));
}

TEST_F(Enumeration, DotFileKeepsItsFolder) {
  WriteFileText(Path("Sub\\.keep"), "x");
  // Without raising, the failure to remove Sub, which the dot file keeps non-empty, is passed over
  // while everything else goes.
  EXPECT_NO_THROW(DeleteFiles(dir_, "*.*", false, false));
  EXPECT_TRUE(FileExistsNotDir(Path("Sub\\.keep")));
  EXPECT_TRUE(DirectoryExistsAttr(Path("Sub")));
  EXPECT_FALSE(FileExistsNotDir(Path("Sub\\c.txt")));
  EXPECT_FALSE(DirectoryExistsAttr(Path("Sub\\Deep")));

  uint32_t code = 0;
  // With raising, the same failure reports Sub with ERROR_DIR_NOT_EMPTY.
  std::string text = FailureText([&] { DeleteFiles(dir_, "*.*", false, true); }, &code);
  EXPECT_TRUE(StartsWith(text, "Failed to remove directory \"" + Path("Sub") + "\": ")) << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_DIR_NOT_EMPTY));
}

TEST_F(Enumeration, LinkedAndReadOnlyFiles) {
  ASSERT_TRUE(CreateHardLinkW(Wide(Path("Sub\\twin")).c_str(), Wide(Path("B.TXT")).c_str(), nullptr));
  // With the third argument true, a file that has another hard link stays, so twin, still linked
  // to B.TXT, survives.
  DeleteFiles(Path("Sub"), "*", true, false);
  EXPECT_TRUE(FileExistsNotDir(Path("Sub\\twin")));
  EXPECT_FALSE(FileExistsNotDir(Path("Sub\\c.txt")));

  SetFileAttributesW(Wide(Path("Sub\\twin")).c_str(), FILE_ATTRIBUTE_READONLY);
  // A read-only file survives either way, and raising mode adds a line naming the cause.
  EXPECT_NO_THROW(DeleteFiles(Path("Sub"), "*", false, false));
  EXPECT_TRUE(FileExistsNotDir(Path("Sub\\twin")));
  std::string text = FailureText([&] { DeleteFiles(Path("Sub"), "*", false, true); });
  EXPECT_NE(text.find("\r\nCannot delete a read-only file: "), std::string::npos) << text;
}

TEST_F(Enumeration, LinkToAFolderOutsideIsRemovedNotFollowed) {
  const std::string outside = dir_ + "_outside";
  ASSERT_TRUE(CreateDirectoryTree(outside, ""));
  WriteFileText(outside + "\\precious.txt", "keep me");
  const std::string link = Path("Sub\\link");
  std::string how;
  // MakeFolderLink reports in how what kind of link it made.
  const bool made = MakeFolderLink(link, outside, how);
  bool hostLinkLeft = false;
  if (made) {
    std::cout << "[          ] folder link made as a " << how << "\n";
    EXPECT_EQ(ReadFileText(link + "\\precious.txt"), "keep me");
    // Listed as a folder, never entered.
    EXPECT_EQ(Names(feFullPath | feRecursive | feIncludeFolders),
              (std::set<std::string>{Path("B.TXT"), Path("Sub"), Path("Sub\\c.txt"), Path("Sub\\Deep"),
                                     Path("Sub\\Deep\\d.txt"), link}));
    // Deletion removes the link itself and never the files it points to, which is checked after
    // the if.
    EXPECT_NO_THROW(DeleteFiles(dir_, "*.*", false, false));
    EXPECT_FALSE(FileExistsNotDir(Path("Sub\\c.txt")));
    EXPECT_FALSE(DirectoryExistsAttr(Path("Sub\\Deep")));
    if (GetFileAttributesW(Wide(link).c_str()) != INVALID_FILE_ATTRIBUTES) {
      // Windows removes a junction with RemoveDirectory; Wine 8 cannot remove a
      // host link at all, and says so when asked to raise.
      hostLinkLeft = true;
      EXPECT_EQ(how, "host symbolic link seen through Wine");
      std::string text = FailureText([&] { DeleteFiles(dir_, "*.*", false, true); });
      EXPECT_TRUE(StartsWith(text, "Failed to remove directory \"" + link + "\": ")) << text;
    } else {
      EXPECT_FALSE(DirectoryExistsAttr(Path("Sub")));
    }
  }
  EXPECT_EQ(ReadFileText(outside + "\\precious.txt"), "keep me");
  if (hostLinkLeft) {
    RemoveHostLink(link);
  }
  DeleteFileW(Wide(outside + "\\precious.txt").c_str());
  // The outside folder is cleaned up before the skip, since GTEST_SKIP returns from the test.
  RemoveDirectoryW(Wide(outside).c_str());
  if (!made) GTEST_SKIP() << "this system makes neither junctions nor folder symbolic links";
}

// ---------------------------------------------------------------------------
// Processes

// The child program is built beside the test program; CM_WIN_CHILD names it otherwise.
std::string ChildPath() {
  char value[MAX_PATH];
  // The function returns 0 when the variable is unset and the needed size when the buffer is too
  // small, and both cases fall back to the path beside the test program. That path is then stored
  // in the environment for later calls.
  DWORD n = GetEnvironmentVariableA("CM_WIN_CHILD", value, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    std::string path = ExtractPathPart(GetModuleFileNameChecked(nullptr)) + "cm\\win\\child\\cm_win_child.exe";
    SetEnvironmentVariableA("CM_WIN_CHILD", path.c_str());
    return path;
  }
  return std::string(value, n);
}

class Processes : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    child_ = ChildPath();
    ASSERT_TRUE(FileExistsNotDir(child_)) << child_;
  }
  // The path is quoted because the build folder may contain spaces.
  std::string Child(const std::string& args) const { return EncloseInQuotes(child_) + " " + args; }
  std::string child_;
};

// The exit code of a child the caller owns the handles of; the handles are closed.
DWORD WaitAndClose(TProcessInformation& pi) {
  // 0xDEAD stays when the child has not ended within 30 s. Both handles are closed either way.
  DWORD code = 0xDEAD;
  if (WaitForSingleObject(pi.Process, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.Process, &code);
  CloseHandle(pi.Thread);
  CloseHandle(pi.Process);
  return code;
}

TEST_F(Processes, ExitCodeAndNoWait) {
  // With waiting, the exit code comes back signed, so an exit of -5 reads -5.
  EXPECT_EQ(RunProcess(Child("exit 3010"), true, 0), 3010);
  EXPECT_EQ(RunProcess(Child("exit -5"), true, 0), -5);

  TProcessInformation pi;
  // Without waiting, the call returns -1 and fills pi, and the caller owns and must close its
  // handles.
  EXPECT_EQ(RunProcess(Child("exit 7"), false, 0, "", &pi), -1);
  ASSERT_NE(pi.Process, nullptr);
  EXPECT_NE(pi.ProcessId, 0u);
  EXPECT_EQ(WaitAndClose(pi), 7u);
}

TEST_F(Processes, WindowConsoleAndPriorityOptionsStart) {
  const uint32_t options[] = {roHideWindow,          roMaximizeWindow,      roHideWindow | roMaximizeWindow,
                              roNewConsole,          roHideWindow | roNewConsole | roNoErrorBoxes,
                              roNewProcessGroup,     roNormalPriority,      roBelowNormalPriority,
                              roAboveNormalPriority, roIdlePriority,        roHighPriority,
                              roCrtStdHandles,       roInheritHandles,      0x00080000 /* no meaning */};
  // Each option, alone or combined, must still start the child and get its exit code back.
  for (uint32_t o : options) EXPECT_EQ(RunProcess(Child("exit 0"), true, o), 0) << std::hex << o;
}

// A thread that ran a message loop leaves thread-local state that the run time frees as the
// thread ends; under Wine's heap checks a read of freed memory there crashes the process (or
// hangs it under the loader lock).
TEST_F(Processes, ThreadsThatRanAMessageLoopEndCleanly) {
  // The variable is in place only while the child is created, since the child inherits the
  // environment at that moment.
  SetEnvironmentVariableA("WINEDEBUG", "warn+heap");
  TProcessInformation pi;
  RunProcess(Child("loops 4"), false, 0, "", &pi);
  SetEnvironmentVariableA("WINEDEBUG", nullptr);
  ASSERT_NE(pi.Process, nullptr);
  // A hung child is ended with 0xDEAD, so the check fails instead of blocking.
  if (WaitForSingleObject(pi.Process, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.Process, 0xDEAD);
  EXPECT_EQ(WaitAndClose(pi), 0u);
}

TEST_F(Processes, SuspendedChildWaitsForItsThread) {
  TProcessInformation pi;
  RunProcess(Child("exit 12"), false, roSuspended, "", &pi);
  // A suspended child cannot end until its main thread resumes, so the 200 ms wait times out.
  EXPECT_EQ(WaitForSingleObject(pi.Process, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ResumeThread(pi.Thread);
  EXPECT_EQ(WaitAndClose(pi), 12u);
}

TEST_F(Processes, CommandInterpreter) {
  // Directly started, the child sees ">" as an argument.
  EXPECT_EQ(RunProcess(Child("write " + EncloseInQuotes(Path("direct")) + " a > b"), true, 0), 0);
  EXPECT_EQ(ReadFileText(Path("direct")), "a > b");
  // Through "cmd /c", the interpreter redirects.
  EXPECT_EQ(RunProcess(Child("echo hello > " + EncloseInQuotes(Path("shell17"))), true, roAlwaysShell), 0);
  EXPECT_EQ(ReadFileText(Path("shell17")), "hello\n");
  // roShellForRedirection goes through the interpreter only because the command line contains ">".
  EXPECT_EQ(RunProcess(Child("echo again > " + EncloseInQuotes(Path("shell16"))), true, roShellForRedirection), 0);
  EXPECT_EQ(ReadFileText(Path("shell16")), "again\n");
  // Bit 16 without "<" or ">" starts directly.
  EXPECT_EQ(RunProcess(Child("write " + EncloseInQuotes(Path("plain16")) + " x"), true, roShellForRedirection), 0);
  EXPECT_EQ(ReadFileText(Path("plain16")), "x");
}

TEST_F(Processes, FailedStart) {
  uint32_t code = 0;
  std::string text = FailureText([] { RunProcess("no_such_program_xyz.exe /a", true, 0); }, &code);
  // The message gives the application name, which is empty here, then "; " and the command line.
  // Code 2 means the file was not found.
  EXPECT_EQ(text, "Failed to create process: ; no_such_program_xyz.exe /a: " + TrimmedSystemErrorText(code) + " (" +
                      std::to_string(code) + ")");
  EXPECT_EQ(code, 2u);
  text = FailureText([] { RunProcess("x", true, 0, "", nullptr, nullptr, nullptr, nullptr, "C:\\no\\such.exe"); });
  EXPECT_TRUE(StartsWith(text, "Failed to create process: C:\\no\\such.exe; x: ")) << text;
  // Bit 16 retries through the interpreter, which starts and reports the failure in its exit code.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The interpreter's error text goes to an inheritable NUL handle, which keeps it out of the test
  // output.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
  const TStdHandles quiet{nul, nul, nul};
  int32_t result = -1;
  EXPECT_NO_THROW(result = RunProcess("no_such_program_xyz.exe", true, roShellForRedirection | roInheritHandles, "",
                                      nullptr, nullptr, &quiet));
  EXPECT_NE(result, 0);
  CloseHandle(nul);
}

TEST_F(Processes, ErrorModeRestoredAfterStarts) {
  // roNoErrorBoxes changes the error mode only for the start. The caller's mode comes back both
  // after a success and after a start that raises.
  const UINT before = SetErrorMode(SEM_NOOPENFILEERRORBOX);
  EXPECT_EQ(RunProcess(Child("exit 0"), true, roNoErrorBoxes), 0);
  EXPECT_EQ(GetErrorMode(), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
  EXPECT_THROW(RunProcess("no_such_program_xyz.exe", true, roNoErrorBoxes), EWin32Error);
  EXPECT_EQ(GetErrorMode(), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
  SetErrorMode(before);
}

TEST_F(Processes, CurrentFolderAndEnvironment) {
  EXPECT_EQ(RunProcess(Child("cwd " + EncloseInQuotes(Path("cwd"))), true, 0, dir_), 0);
  // The child's folder is compared case-insensitively and without the trailing backslash.
  EXPECT_TRUE(SameTextAscii(RemoveTrailingBackslash(ReadFileText(Path("cwd"))), dir_)) << ReadFileText(Path("cwd"));

  // An environment block ends with two nulls, one closing the last string and one closing the
  // block.
  const std::string ansiEnv = std::string("CM_TEST_VAR=plain value") + '\0' + '\0';
  EXPECT_EQ(RunProcess(Child("env CM_TEST_VAR " + EncloseInQuotes(Path("env1"))), true, 0, "", nullptr,
                       ansiEnv.data()),
            0);
  EXPECT_EQ(ReadFileText(Path("env1")), "plain value");

  // A UTF-16 block is read correctly only with roUnicodeEnvironment.
  const std::u16string wideEnv = u"CM_TEST_VAR=wide value" + std::u16string(2, u'\0');
  EXPECT_EQ(RunProcess(Child("env CM_TEST_VAR " + EncloseInQuotes(Path("env2"))), true, roUnicodeEnvironment, "",
                       nullptr, wideEnv.data()),
            0);
  EXPECT_EQ(ReadFileText(Path("env2")), "wide value");
}

TEST_F(Processes, StandardHandles) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  for (uint32_t options : {roInheritHandles, roInheritHandles | roCrtStdHandles}) {
    // The option value in the file name keeps the two runs apart.
    const std::string out = Path("out" + std::to_string(options));
    // The handle is made inheritable through sa and passed as both output and error. The child
    // writes through it with and without roCrtStdHandles.
    HANDLE file = CreateFileW(Wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    TStdHandles handles{file, GetStdHandle(STD_INPUT_HANDLE), file};
    EXPECT_EQ(RunProcess(Child("echo through the handle"), true, options, "", nullptr, nullptr, &handles), 0);
    CloseHandle(file);
    EXPECT_EQ(ReadFileText(out), "through the handle\n") << std::hex << options;
  }
}

TEST(ProcessOptions, CreationFlags) {
  // Each process option maps to its one creation flag, and priority bits pass through together
  // without one being picked. Window, inheritance, shell, error-box and CRT-handle options add
  // nothing, and neither does the bit with no meaning.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {roHideWindow | roMaximizeWindow | roInheritHandles, 0},
      {roNewConsole, CREATE_NEW_CONSOLE},
      {roNewProcessGroup, CREATE_NEW_PROCESS_GROUP},
      {roSuspended, CREATE_SUSPENDED},
      {roNormalPriority, NORMAL_PRIORITY_CLASS},
      {roBelowNormalPriority, BELOW_NORMAL_PRIORITY_CLASS},
      {roAboveNormalPriority, ABOVE_NORMAL_PRIORITY_CLASS},
      {roIdlePriority | roHighPriority, IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS},
      {roRealtimePriority, REALTIME_PRIORITY_CLASS},
      {roUnicodeEnvironment, CREATE_UNICODE_ENVIRONMENT},
      {roBreakawayFromJob, CREATE_BREAKAWAY_FROM_JOB},
      {roShellForRedirection | roAlwaysShell | roNoErrorBoxes | roCrtStdHandles | 0x00080000, 0},
  };
  for (const auto& [options, flags] : cases) EXPECT_EQ(RunProcessCreationFlags(options), flags) << std::hex << options;
}

TEST(ProcessOptions, CrtHandleBlockLayout) {
  const TStdHandles handles{reinterpret_cast<HANDLE>(0x22), reinterpret_cast<HANDLE>(0x11),
                            reinterpret_cast<HANDLE>(0x33)};
  std::vector<uint8_t> block = BuildCrtHandleBlock(&handles);
  // The block holds a 4-byte count, one flag byte per handle and then the handles packed with no
  // padding, which makes 4 + 3 + 3 * 8 = 31 bytes on 64-bit.
  ASSERT_EQ(block.size(), 4 + 3 + 3 * sizeof(HANDLE));
  uint32_t count = 0;
  std::memcpy(&count, block.data(), 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(block[4], 0xC1);
  EXPECT_EQ(block[5], 0xC1);
  EXPECT_EQ(block[6], 0xC1);
  HANDLE stored[3];
  std::memcpy(stored, block.data() + 7, sizeof stored);  // unaligned: input, output, error
  EXPECT_EQ(stored[0], handles.Input);
  EXPECT_EQ(stored[1], handles.Output);
  EXPECT_EQ(stored[2], handles.Error);

  // A null argument fills the block with this process's own standard handles.
  block = BuildCrtHandleBlock(nullptr);
  std::memcpy(stored, block.data() + 7, sizeof stored);
  EXPECT_EQ(stored[0], GetStdHandle(STD_INPUT_HANDLE));
  EXPECT_EQ(stored[1], GetStdHandle(STD_OUTPUT_HANDLE));
  EXPECT_EQ(stored[2], GetStdHandle(STD_ERROR_HANDLE));
}

// ---------------------------------------------------------------------------
// Exit code: the child stores codes and ends with the chosen one, as the entry point does.

TEST_F(Processes, OverriddenExitCode) {
  // The first number is the code passed at exit, and the rest are stored in order. A negative
  // stored code wins over any passed one, as the last two cases show.
  const std::pair<const char*, int32_t> cases[] = {
      {"choose 0 3 6", 6},   // the later call replaces the code
      {"choose 9", 9},       // nothing stored: the passed code
      {"choose -2 5", -2},   // a negative passed code wins over a non-negative stored one
      {"choose -2 -4", -4},
      {"choose 1 -4", -4},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(RunProcess(Child(args), true, 0), expected) << args;
}

// ---------------------------------------------------------------------------
// Code patching

// Long enough (beyond 16 bytes) that a patch stays inside it.
__attribute__((noinline)) int PatchTarget(int x) {
  // The volatile steps keep the body long and unfolded, and 5 gives 15, 22 and then 22 - 5 + 1 =
  // 18.
  volatile int a = x;
  volatile int b = a * 3;
  volatile int c = b + 7;
  return c - a + 1;
}

__attribute__((noinline)) int PatchReplacement(int x) { return -x; }

TEST(CodePatching, JumpToReplacementAndBack) {
  // Calling through a volatile pointer stops the compiler from folding or inlining the call, so
  // the patched bytes really run.
  int (*volatile call)(int) = &PatchTarget;
  auto target = reinterpret_cast<void*>(&PatchTarget);
  auto replacement = reinterpret_cast<const void*>(&PatchReplacement);
  ASSERT_EQ(call(5), 18);
  for (bool pushReturn : {false, true}) {
    TCodeBackup saved{};
    // The target's first bytes are saved and overwritten so that a call lands in the replacement.
    // RestoreCode writes them back, after which the bytes match the saved ones and 5 gives 18
    // again.
    PatchCode(target, replacement, pushReturn, saved);
    EXPECT_EQ(call(5), -5) << pushReturn;
    EXPECT_EQ(std::memcmp(saved.data(), target, 1) != 0, true);
    RestoreCode(target, saved);
    EXPECT_EQ(call(5), 18) << pushReturn;
    EXPECT_EQ(std::memcmp(saved.data(), target, saved.size()), 0);
  }
}

TEST(CodePatching, ChangeProtection) {
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(page, nullptr);
  // The previous protection is returned, so the second call gets back PAGE_READONLY.
  EXPECT_EQ(ChangeProtection(page, 16, PAGE_READONLY), static_cast<uint32_t>(PAGE_READWRITE));
  EXPECT_EQ(ChangeProtection(page, 16, PAGE_READWRITE), static_cast<uint32_t>(PAGE_READONLY));
  VirtualFree(page, 0, MEM_RELEASE);
  // A null address raises, and the address is printed as hex padded to pointer width.
  std::string text = FailureText([] { ChangeProtection(nullptr, 16, PAGE_READWRITE); });
  EXPECT_TRUE(StartsWith(text, "Failed to change protection of 16 bytes at 0x" + std::string(2 * sizeof(void*), '0') +
                                   ": "))
      << text;
}

// ---------------------------------------------------------------------------
// Modules, object names and shared security

TEST(Modules, CheckedLookups) {
  HMODULE kernel = GetModuleHandleChecked("kernel32.dll");
  EXPECT_NE(kernel, nullptr);
  EXPECT_NE(GetProcAddressChecked(kernel, "ExitProcess"), nullptr);
  EXPECT_NE(LoadLibraryChecked("rpcrt4.dll"), nullptr);
  uint32_t code = 0;
  // A failed lookup raises with the name and the system's code, ERROR_MOD_NOT_FOUND or
  // ERROR_PROC_NOT_FOUND.
  EXPECT_TRUE(StartsWith(FailureText([] { GetModuleHandleChecked("no_such_module.dll"); }, &code),
                         "Cannot get handle of module 'no_such_module.dll': "));
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_TRUE(StartsWith(FailureText([&] { GetProcAddressChecked(kernel, "NoSuchProc"); }, &code),
                         "Cannot get address of procedure 'NoSuchProc': "));
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(StartsWith(FailureText([] { LoadLibraryChecked("no_such_library.dll"); }, &code),
                         "Cannot load library 'no_such_library.dll': "));
}

TEST(Modules, FileNames) {
  std::string self = GetModuleFileNameChecked(nullptr);
  EXPECT_TRUE(SameTextAscii(ExtractFileNamePart(self), "cm_win_tests.exe")) << self;
  EXPECT_EQ(GetModuleFileNameStr(nullptr), self);
  EXPECT_TRUE(SameTextAscii(ExtractFileNamePart(GetModuleFileNameStr(GetModuleHandleChecked("kernel32.dll"))),
                            "kernel32.dll"));
  auto bogus = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x1230));
  // For a handle naming no module the plain form returns an empty string, while the checked form
  // raises with the handle in hex.
  EXPECT_EQ(GetModuleFileNameStr(bogus), "");
  EXPECT_TRUE(StartsWith(FailureText([&] { GetModuleFileNameChecked(bogus); }), "Cannot get filename of module 0x01230: "));
}

TEST(SystemValuesTest, ReadAtStartUp) {
  ObjectsInitialize();
  const TSystemValues& v = SystemValues();
  EXPECT_TRUE(v.IsWindowsNT);
  EXPECT_GE(v.MajorVersion, 5u);
  EXPECT_EQ(v.PageSize, 4096u);
  EXPECT_NE(v.MaximumApplicationAddress, nullptr);
  ASSERT_FALSE(v.SystemDirectory.empty());
  EXPECT_EQ(v.SystemDirectory.back(), '\\');
  EXPECT_TRUE(FileExistsNotDir(v.SystemDirectory + "cmd.exe"));
  // The flag value depends only on the version, changing at 6.1.
  EXPECT_EQ(v.FindFirstFileExFlags, v.MajorVersion > 6 || (v.MajorVersion == 6 && v.MinorVersion >= 1) ? 2u : 0u);
  EXPECT_EQ(GlobalObjectName("Tovmar_SessionData_0"), "Global\\Tovmar_SessionData_0");
}

TEST(SharedSecurity, EveryoneMayUseNoOneMayRewrite) {
  // One shared, non-inheritable attributes object is returned each time, and its descriptor is
  // valid.
  SECURITY_ATTRIBUTES* sa = GetSharedSecurityAttributes();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, GetSharedSecurityAttributes());
  EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_FALSE(sa->bInheritHandle);
  EXPECT_EQ(sa->lpSecurityDescriptor, GetSharedSecurityDescriptor());
  EXPECT_TRUE(IsValidSecurityDescriptor(GetSharedSecurityDescriptor()));

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(GetSharedSecurityDescriptor(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  // The DACL holds a single ace for the world SID, granting SYNCHRONIZE but none of WRITE_DAC,
  // WRITE_OWNER or GENERIC_ALL.
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER | GENERIC_ALL), 0u);
  EXPECT_TRUE(ace->Mask & SYNCHRONIZE);
  EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, WinWorldSid));

  const std::string name = "cm_objects_test_mutex_" + std::to_string(GetCurrentProcessId());
  HANDLE mutex = CreateMutexA(sa, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // A mutex created with these attributes can be opened again by name with synchronize and
  // modify-state rights.
  HANDLE again = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  EXPECT_NE(again, nullptr);
  if (again) CloseHandle(again);
  CloseHandle(mutex);
}

}  // namespace
