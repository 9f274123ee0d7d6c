// The unpack folder's safety: made new, never reusing or entering what stood there, files held
// from their writing until they run.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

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
  TWidePath folder = CreateRoadFolder(base_, 1234);
  EXPECT_EQ(folder, name_ + u"\\");
  WriteText(folder + u"Setup.pak", "ours");
  EXPECT_TRUE(Exists(folder + u"Setup.pak"));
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
    TWidePath folder = CreateRoadFolder(base_, 1234);
    EXPECT_NE(folder, name_ + u"\\") << c.what;
    EXPECT_EQ(folder.rfind(name_ + u"_", 0), 0u) << c.what;
    EXPECT_TRUE(Exists(folder)) << c.what;
    EXPECT_TRUE(Exists(name_)) << c.what;
    if (c.make == cases[0].make) EXPECT_TRUE(Exists(name_ + u"\\Setup.exe"));
    // Each run gets a name of its own.
    TWidePath second = CreateRoadFolder(base_, 1234);
    EXPECT_NE(second, folder) << c.what;
    DeleteFolder(folder);
    DeleteFolder(second);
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
  TWidePath folder = CreateRoadFolder(base, 1234);
  EXPECT_NE(folder, name + u"\\");
  EXPECT_TRUE(IsLinkOrJunction(name));
  EXPECT_TRUE(Exists(outside + u"\\precious.txt"));

  // A link inside the road's folder is not followed when the folder is removed.
  TWidePath inner = folder + u"inner";
  ASSERT_TRUE(MakeFolderLink(Narrow(inner), Narrow(outside), how));
  WriteText(folder + u"Setup.exe", "x");
  if (hostLink) RemoveHostLink(Narrow(inner));
  DeleteFolder(folder);
  EXPECT_FALSE(Exists(folder + u"Setup.exe"));
  EXPECT_TRUE(Exists(outside + u"\\precious.txt"));
  if (hostLink) RemoveHostLink(Narrow(name));
}

TEST_F(RoadFiles, DotNamesStayWhenTheFolderIsRemoved) {
  TWidePath folder = CreateRoadFolder(base_, 1234);
  WriteText(folder + u".hidden", "x");
  WriteText(folder + u"Setup.exe", "x");
  DeleteFolder(folder);
  EXPECT_FALSE(Exists(folder + u"Setup.exe"));
  EXPECT_TRUE(Exists(folder + u".hidden"));
}

TEST_F(RoadFiles, WrittenFileIsHeldAndCanBeRunButNotChanged) {
  TWidePath folder = CreateRoadFolder(base_, 1234);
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
  TWidePath folder = CreateRoadFolder(base_, 1234);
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
