/*
 * Tests TCrossRegistry against real keys under HKEY_CURRENT_USER, writing values through the Win32
 * API so that their raw type and byte size are known exactly. The RegistryKey fixture creates a
 * unique key for each test and lets tests store raw values. Open then opens that key in a
 * TCrossRegistry by a root-relative path, and TearDown removes the whole tree through DeleteTree.
 * Read failures are compared by their message text through FailureText. Two tests use the machine
 * root, and one of them writes to both the 32-bit and the 64-bit view.
 */
#include "Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FailureText.h"
#include "Objects.h"
#include "Strings.h"
#include "SysUtils.h"

namespace {

// Removes a key and everything below it, through the given view.
void DeleteTree(HKEY root, const std::u16string& path, REGSAM view) {
  HKEY key = nullptr;
  // A key that cannot be opened, a missing one included, ends the recursion without error.
  if (RegOpenKeyExW(root, W(path), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
  std::vector<std::u16string> children;
  wchar_t name[256];
  // All child names are gathered before anything is deleted, so the enumeration indices are not
  // shifted by deletes.
  for (DWORD i = 0;; ++i) {
    // len must be reset on each pass because RegEnumKeyExW overwrites it with the name length; a
    // name too long for 256 wide characters fails the call and ends the loop.
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(reinterpret_cast<const char16_t*>(name), len);
  }
  RegCloseKey(key);
  for (const auto& child : children) DeleteTree(root, path + u"\\" + child, view);
  // The children are gone by now, so the key can be deleted; view selects the 32- or 64-bit tree,
  // and 0 selects the default.
  RegDeleteKeyExW(root, W(path), view, 0);
}

std::string UniqueName() {
  // The counter makes names unique within a process and the process id makes them unique across
  // processes, for example 4120_1 and then 4120_2.
  static int counter = 0;
  return std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

// A fresh key HKEY_CURRENT_USER\Software\VelloranTests\<unique> with values written raw.
class RegistryKey : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "Software\\VelloranTests\\" + UniqueName();
    // Full access lets tests write values and create children directly through key_.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, W(AnsiToWide(path_)), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    DeleteTree(HKEY_CURRENT_USER, AnsiToWide(path_), 0);
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelloranTests");  // only when no other run still uses it
  }
  void SetRaw(const std::string& name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, W(AnsiToWide(name)), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  // Wide text with its terminator, as programs normally store it.
  void SetText(const std::string& name, const std::u16string& text, DWORD type = REG_SZ) {
    // The size counts the terminator in bytes: u"abc" gives (3 + 1) * 2 = 8.
    SetRaw(name, type, text.c_str(), (text.size() + 1) * 2);
  }
  void SetDword(const std::string& name, uint32_t value) { SetRaw(name, REG_DWORD, &value, 4); }
  // The leading backslash makes the path start from the root instead of from any open key.
  void Open(TCrossRegistry& reg) { ASSERT_TRUE(reg.OpenKey("\\" + path_, false)); }

  std::string path_;
  HKEY key_ = nullptr;
};

TEST(CrossRegistry, StartsWithTheClassLibraryDefaults) {
  TCrossRegistry reg;
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
  EXPECT_TRUE(reg.LazyWrite());
  EXPECT_EQ(reg.CurrentPath(), "");
  EXPECT_FALSE(reg.CloseRootKey());
  // 0xF003F is the value of KEY_ALL_ACCESS.
  EXPECT_EQ(reg.Access(), static_cast<REGSAM>(0xF003F));
  EXPECT_FALSE(reg.Use64BitView());
  EXPECT_FALSE(reg.Use32BitView());
}

TEST(CrossRegistry, ViewFlagsJoinTheAccessOn64BitWindows) {
  TCrossRegistry reg;
  reg.SetAccess(KEY_READ);
  EXPECT_EQ(reg.EffectiveAccess(), static_cast<REGSAM>(KEY_READ));
  reg.SetUse32BitView(true);
  // 0x200 is KEY_WOW64_32KEY, and 0x300 adds KEY_WOW64_64KEY; on 32-bit Windows neither flag is
  // added.
  const REGSAM extra32 = Is64BitWindows() ? 0x200 : 0;
  EXPECT_EQ(reg.EffectiveAccess(), KEY_READ | extra32);
  reg.SetUse64BitView(true);
  EXPECT_EQ(reg.EffectiveAccess(), KEY_READ | (Is64BitWindows() ? 0x300 : 0));
}

TEST_F(RegistryKey, OpenKeyTracksThePathAndRootRelativeKeys) {
  HKEY child = nullptr;
  // Creates A\B under the test key so that the relative opens below have targets.
  ASSERT_EQ(RegCreateKeyExW(key_, L"A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
  RegCloseKey(child);

  TCrossRegistry reg;
  // A failed open with no key open leaves CurrentKey null.
  EXPECT_FALSE(reg.OpenKey("\\" + path_ + "\\Missing", false));
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  ASSERT_TRUE(reg.OpenKey("\\" + path_, false));
  EXPECT_EQ(reg.CurrentPath(), path_);
  // A path without a leading backslash is appended to the current path.
  ASSERT_TRUE(reg.OpenKey("A", false));
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\A");
  // A failed open keeps the current key.
  HKEY before = reg.CurrentKey();
  EXPECT_FALSE(reg.OpenKey("Nothing", false));
  EXPECT_EQ(reg.CurrentKey(), before);
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\A");
  // "\" starts from the root although a key is open.
  ASSERT_TRUE(reg.OpenKey("\\" + path_ + "\\A\\B", false));
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\A\\B");
  // A key relative to nothing is relative to the root.
  reg.CloseKey();
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.CurrentPath(), "");
  ASSERT_TRUE(reg.OpenKey(path_ + "\\A", false));
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\A");
  // An empty key opens the current key again, even with canCreate.
  ASSERT_TRUE(reg.OpenKey("", true));
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\A");
}

TEST_F(RegistryKey, OpenKeyCreatesOnlyWhenAsked) {
  TCrossRegistry reg;
  Open(reg);
  EXPECT_FALSE(reg.OpenKey("New\\Deeper", false));
  ASSERT_TRUE(reg.OpenKey("New\\Deeper", true));
  EXPECT_EQ(reg.CurrentPath(), path_ + "\\New\\Deeper");
  HKEY check = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, L"New\\Deeper", 0, KEY_READ, &check), ERROR_SUCCESS);
  RegCloseKey(check);
}

TEST_F(RegistryKey, SetRootKeyClosesTheCurrentKeyOnlyWhenChanged) {
  TCrossRegistry reg;
  Open(reg);
  reg.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_NE(reg.CurrentKey(), nullptr);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  EXPECT_EQ(reg.CurrentPath(), "");
  EXPECT_EQ(reg.RootKey(), HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.OpenKey("\\" + path_, false));  // the test key lives under the user's root
}

TEST_F(RegistryKey, ClosingWithoutLazyWriteFlushesAndStillReleasesTheKey) {
  TCrossRegistry reg;
  reg.SetLazyWrite(false);
  Open(reg);
  HKEY handle = reg.CurrentKey();
  reg.CloseKey();
  EXPECT_EQ(reg.CurrentKey(), nullptr);
  DWORD values = 0;
  // The handle taken before CloseKey must now be invalid, so querying it fails, which shows the
  // key was released with lazy write off.
  EXPECT_NE(RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
}

TEST_F(RegistryKey, DataInfoReportsTypesAndConvertedSizes) {
  SetText("Str", u"abc");
  SetText("Exp", u"%TEMP%\\x", REG_EXPAND_SZ);
  SetDword("Int", 7);
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  SetRaw("Bin", REG_BINARY, bytes, sizeof(bytes));
  SetRaw("Multi", REG_MULTI_SZ, u"a\0bc\0", 12);
  const uint64_t q = 1;
  SetRaw("Qword", REG_QWORD, &q, 8);
  SetText("Umlaut", u"\u00e4\u00f6");  // counted in code page bytes, not UTF-16 bytes

  TCrossRegistry reg;
  Open(reg);
  // Strings are sized in narrow characters plus a terminator: "abc" gives 4 and "%TEMP%\x" gives
  // 9. Multi-string data is also halved, 12 bytes to 6. Binary, DWORD and QWORD data keep their
  // byte counts.
  struct Case {
    const char* name;
    TRegDataType type;
    int32_t size;
  } cases[] = {
      {"Str", rdString, 4},  {"Exp", rdExpandString, 9}, {"Int", rdInteger, 4},   {"Bin", rdBinary, 5},
      {"Multi", rdUnknown, 6}, {"Qword", rdUnknown, 8},   {"Umlaut", rdString, static_cast<int32_t>(WideToAnsi(u"\u00e4\u00f6").size() + 1)},
  };
  // GetDataSize must agree with GetDataInfo in every case.
  for (const auto& c : cases) {
    TRegDataInfo info;
    ASSERT_TRUE(reg.GetDataInfo(c.name, info)) << c.name;
    EXPECT_EQ(info.RegData, c.type) << c.name;
    EXPECT_EQ(info.DataSize, c.size) << c.name;
    EXPECT_EQ(reg.GetDataSize(c.name), c.size) << c.name;
  }
  TRegDataInfo info;
  EXPECT_FALSE(reg.GetDataInfo("Absent", info));
  // A missing value yields -1 instead of an exception.
  EXPECT_EQ(reg.GetDataSize("Absent"), -1);
}

TEST_F(RegistryKey, GetDataFillsTheBufferOrRaises) {
  const uint8_t bytes[] = {9, 8, 7};
  SetRaw("Bin", REG_BINARY, bytes, sizeof(bytes));
  SetText("Str", u"hello");
  TCrossRegistry reg;
  Open(reg);

  uint8_t buffer[16] = {};
  TRegDataType type = rdUnknown;
  // The result is the byte count: 3 for the binary data, and 6 for "hello", which is five narrow
  // characters plus the terminator.
  EXPECT_EQ(reg.GetData("Bin", buffer, type, sizeof(buffer)), 3);
  EXPECT_EQ(type, rdBinary);
  EXPECT_EQ(std::memcmp(buffer, bytes, 3), 0);
  EXPECT_EQ(reg.GetData("Str", buffer, type, sizeof(buffer)), 6);
  EXPECT_EQ(type, rdString);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "hello");

  EXPECT_EQ(FailureText([&] { reg.GetData("Absent", buffer, type, sizeof(buffer)); }),
            "Failed to get data for 'Absent'");
  // A buffer that is too small is never overrun.
  std::memset(buffer, 0xCC, sizeof(buffer));
  // "Str" needs 6 bytes, so a size of 3 fails, and buffer[0] keeping its fill of 0xCC shows that
  // nothing was copied.
  EXPECT_EQ(FailureText([&] { reg.GetData("Str", buffer, type, 3); }), "Failed to get data for 'Str'");
  EXPECT_EQ(buffer[0], 0xCC);
  EXPECT_THROW(reg.GetData("Absent", buffer, type, sizeof(buffer)), ERegistryException);
}

TEST_F(RegistryKey, ReadStringEndsAtTheFirstNulAndCopesWithBadTerminators) {
  SetText("Plain", u"value");
  // Six bytes hold the three characters with no terminator.
  SetRaw("NoTerminator", REG_SZ, u"abc", 6);
  SetRaw("OddSize", REG_SZ, u"abc", 5);  // the half character is dropped
  // These 12 bytes hold a, b, NUL, c, d, NUL, and reading stops at the first NUL.
  SetRaw("Embedded", REG_SZ, u"ab\0cd", 12);
  // Zero-length data must read as an empty string.
  SetRaw("Empty", REG_SZ, u"", 0);
  SetText("Expand", u"%PATH%", REG_EXPAND_SZ);
  SetDword("Int", 5);
  SetRaw("Multi", REG_MULTI_SZ, u"a\0b\0", 10);
  SetText("Wide", u"\u00e9t\u00e9");

  TCrossRegistry reg;
  Open(reg);
  const std::pair<const char*, std::string> good[] = {
      {"Plain", "value"}, {"NoTerminator", "abc"}, {"OddSize", "ab"}, {"Embedded", "ab"},
      {"Empty", ""},      {"Expand", "%PATH%"},     {"Absent", ""},    {"Wide", WideToAnsi(u"\u00e9t\u00e9")},
  };
  // An absent value reads as empty instead of failing, an expand string comes back unexpanded, and
  // wide text is compared after code page conversion.
  for (const auto& [name, expected] : good) EXPECT_EQ(reg.ReadString(name), expected) << name;
  for (const char* name : {"Int", "Multi"})
    EXPECT_EQ(FailureText([&] { reg.ReadString(name); }), std::string("Invalid data type for '") + name + "'");
}

TEST_F(RegistryKey, ReadIntegerWantsFourBytesOfIntegerType) {
  SetDword("Int", 0xFFFFFFFE);
  // The type is right but only two bytes are stored.
  SetRaw("Short", REG_DWORD, "\x01\x02", 2);
  const uint8_t four[] = {1, 0, 0, 0};
  SetRaw("Bin4", REG_BINARY, four, 4);
  const uint64_t q = 3;
  SetRaw("Qword", REG_QWORD, &q, 8);
  SetText("Text", u"12");

  TCrossRegistry reg;
  Open(reg);
  // 0xFFFFFFFE taken as a signed 32-bit value is -2.
  EXPECT_EQ(reg.ReadInteger("Int"), -2);
  // Binary data and text fail on their type alone, even when their size would fit.
  for (const char* name : {"Short", "Bin4", "Text"})
    EXPECT_EQ(FailureText([&] { reg.ReadInteger(name); }), std::string("Invalid data type for '") + name + "'");
  // Too large for four bytes, or absent: the data cannot be got.
  for (const char* name : {"Qword", "Absent"})
    EXPECT_EQ(FailureText([&] { reg.ReadInteger(name); }), std::string("Failed to get data for '") + name + "'");
}

TEST_F(RegistryKey, ReadIntegerDefAcceptsNumbersStoredAsText) {
  SetText("Twelve", u"12");
  // The lowest int32 parses, while "TooLarge" below is one past the largest and fails.
  SetText("Negative", u"-2147483648");
  SetText("Expand", u"42", REG_EXPAND_SZ);
  SetDword("Int", 77);
  SetText("Word", u"twelve");
  SetText("Hex", u"$1F");
  SetText("Blank", u"");
  SetText("TooLarge", u"2147483648");
  SetText("Spaced", u" 12");
  const uint8_t bytes[] = {12, 0, 0, 0};
  SetRaw("Bin", REG_BINARY, bytes, 4);
  SetRaw("Multi", REG_MULTI_SZ, u"1\0", 6);

  TCrossRegistry reg;
  Open(reg);
  EXPECT_EQ(reg.ReadIntegerDef("Absent", -5), -5);
  EXPECT_EQ(reg.ReadIntegerDef("Twelve", 0), 12);
  EXPECT_EQ(reg.ReadIntegerDef("Negative", 0), INT32_MIN);
  EXPECT_EQ(reg.ReadIntegerDef("Expand", 0), 42);
  EXPECT_EQ(reg.ReadIntegerDef("Int", 0), 77);
  // Text must be plain decimal, so a word, a $ hex prefix, empty text, overflow and a leading
  // space all fail, with a message naming the full path and value.
  for (const char* name : {"Word", "Hex", "Blank", "TooLarge", "Spaced"})
    EXPECT_EQ(FailureText([&] { reg.ReadIntegerDef(name, 0); }),
              "Invalid registry integer value at: " + path_ + "\\" + name);
  // Binary and multi-string values are rejected by their type, with a different message from text
  // that does not parse.
  for (const char* name : {"Bin", "Multi"})
    EXPECT_EQ(FailureText([&] { reg.ReadIntegerDef(name, 0); }),
              "Unexpected registry value type at: " + path_ + "\\" + name);
}

TEST(CrossRegistry, ReadsTheMachineRoot) {
  TCrossRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.SetAccess(KEY_READ);
  // Read access is enough for the reads done here.
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", false));
  const std::string version = reg.ReadString("CurrentVersion");
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version.find('.'), std::string::npos) << version;
  // A missing value returns the default, just as under the user root.
  EXPECT_EQ(reg.ReadIntegerDef("NoSuchValueHere", 3), 3);
}

// The 32-bit view of the machine's software key is a separate tree on 64-bit Windows.
TEST(CrossRegistry, ThirtyTwoAndSixtyFourBitViewsSeeDifferentTrees) {
  if (!Is64BitWindows()) GTEST_SKIP() << "one view only";
  const std::u16string path = u"Software\\VelloranTests\\" + AnsiToWide(UniqueName());
  HKEY key = nullptr;
  // The key is created through the 32-bit view, and the test is skipped when the machine root
  // cannot be written.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(path), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    GTEST_SKIP() << "the machine root cannot be written here";
  const DWORD value = 32;
  RegSetValueExW(key, L"Bits", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);

  const std::string openPath = "\\" + WideToAnsi(path);
  {
    TCrossRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.SetAccess(KEY_READ);
    reg.SetUse32BitView(true);
    ASSERT_TRUE(reg.OpenKey(openPath, false));
    EXPECT_EQ(reg.ReadInteger("Bits"), 32);
  }
  {
    TCrossRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.SetAccess(KEY_READ);
    reg.SetUse64BitView(true);
    // The 64-bit view cannot see a key that exists only in the 32-bit tree.
    EXPECT_FALSE(reg.OpenKey(openPath, false));
  }
  {
    // The view also applies to keys the object creates.
    TCrossRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.SetUse64BitView(true);
    // No SetAccess call here, so the default full access permits creation, and the new key goes to
    // the 64-bit tree, which the check below confirms.
    ASSERT_TRUE(reg.OpenKey(openPath + "\\Made64", true));
  }
  HKEY check = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(path + u"\\Made64"), 0, KEY_READ | KEY_WOW64_64KEY, &check),
            ERROR_SUCCESS);
  if (check) RegCloseKey(check);
  // Both trees are cleaned because the test wrote to both; the shared parent is deleted in each
  // view only when it has no subkeys left.
  DeleteTree(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY);
  DeleteTree(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\VelloranTests", view, 0);
}

}  // namespace
