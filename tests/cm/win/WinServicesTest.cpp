#include "WinServices.h"

#include <gtest/gtest.h>

#include <string>

#include "FailureText.h"
#include "Objects.h"
#include "Strings.h"
#include "SysUtils.h"

namespace {

// A fresh folder under the temporary folder, removed afterwards.
class WinServicesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = GetTempDirectory() + "cm_winservices_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(++counter) + "\\";
    ASSERT_TRUE(CreateDirectoryTree(dir_, ""));
  }
  void TearDown() override {
    DeleteFiles(dir_, "*", false, false);
    RemoveDirectoryW(W(AnsiToWide(dir_)));
  }
  std::string MakeFile(const std::string& name) {
    const std::string path = dir_ + name;
    HANDLE h = CreateFileW(W(AnsiToWide(path)), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return path;
  }
  std::string dir_;
};

// Sets a variable through the wide call for the test's lifetime.
class EnvVar {
 public:
  EnvVar(std::u16string name, const std::u16string* value) : name_(std::move(name)) {
    SetEnvironmentVariableW(W(name_), value ? W(*value) : nullptr);
  }
  ~EnvVar() { SetEnvironmentVariableW(W(name_), nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::u16string name_;
};

// ---------------------------------------------------------------------------
// Wrappers and their failure texts

TEST(WinServices, VirtualQuery) {
  MEMORY_BASIC_INFORMATION info{};
  int local = 0;
  EXPECT_TRUE(VirtualQueryChecked(&local, info, true));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));

  const void* beyond = SystemValues().MaximumApplicationAddress;
  beyond = static_cast<const char*>(beyond) + 0x10000;  // no application memory there
  EXPECT_FALSE(VirtualQueryChecked(beyond, info, false));
  uint32_t code = 0;
  const std::string text = FailureText([&] { VirtualQueryChecked(beyond, info, true); }, &code);
  const std::string address = IntToHex(reinterpret_cast<uintptr_t>(beyond), static_cast<int>(2 * sizeof(void*)));
  EXPECT_TRUE(StartsWith(text, "Failed to query virtual memory at 0x" + address + ": ")) << text;
  EXPECT_NE(code, 0u);
}

TEST_F(WinServicesFolder, FileInformationByName) {
  const std::string path = MakeFile("info.txt");
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInfoByName(path, info, true));
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.nFileSizeLow, 0u);

  const std::string missing = dir_ + "missing.txt";
  EXPECT_FALSE(GetFileInfoByName(missing, info, false));
  uint32_t code = 0;
  const std::string text = FailureText([&] { GetFileInfoByName(missing, info, true); }, &code);
  EXPECT_TRUE(StartsWith(text, "Cannot open file for getting file information: " + missing + ": ")) << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// Identity of the machine and of the logon

TEST(WinServices, NamesOfMachineLogonAndStation) {
  const std::string computer = GetComputerNameStr();
  EXPECT_FALSE(computer.empty());
  EXPECT_EQ(GetComputerNameStr(), computer);  // kept
  EXPECT_EQ(GetComputerNameSafe(), computer);

  // The names agree with what the system gives through its wide calls.
  wchar_t user[1024];
  DWORD size = 1024;
  ASSERT_TRUE(GetUserNameW(user, &size));
  EXPECT_EQ(GetUserNameStr(), WideToAnsi(reinterpret_cast<const char16_t*>(user)));
  EXPECT_FALSE(GetUserNameStr().empty());

  const std::string station = GetWindowStationName();
  EXPECT_FALSE(station.empty());
  EXPECT_EQ(station.find('\0'), std::string::npos);
}

TEST(WinServices, NativeSystemInformation) {
  SYSTEM_INFO native{};
  GetNativeSystemInfoSafe(native);
  EXPECT_GT(native.dwPageSize, 0u);
  EXPECT_EQ(SystemValues().NativeProcessorArchitecture, native.wProcessorArchitecture);
#ifdef _WIN64
  EXPECT_TRUE(Is64BitWindows());  // a 64-bit program runs only there
#endif
  EXPECT_EQ(Is64BitWindows(), SystemValues().Is64BitWindows);
}

// ---------------------------------------------------------------------------
// Environment

TEST(WinServices, EnvironmentRoundTrips) {
  // The names and values stay within the code page: letters outside ASCII go both ways.
  const std::u16string name = u"CM_WINSERVICES_\u00C9T\u00C9";
  struct Case {
    const char* what;
    std::u16string value;
  };
  const Case cases[] = {
      {"short", u"caf\u00E9 cr\u00E8me"},
      {"exactly the first buffer", std::u16string(127, u'a') + u"\u00E9"},
      {"one more than the first buffer", std::u16string(128, u'b') + u"\u00FC"},
      {"long", std::u16string(5000, u'\u00E4') + u"end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar var(name, &c.value);
    const std::string value = GetEnvironmentVariableStr(WideToAnsi(name));
    EXPECT_EQ(value.size(), c.value.size());
    EXPECT_EQ(AnsiToWide(value), c.value);
  }
  EXPECT_EQ(GetEnvironmentVariableStr(WideToAnsi(name)), "");  // removed: absent
  const std::u16string empty;
  EnvVar var(name, &empty);
  EXPECT_EQ(GetEnvironmentVariableStr(WideToAnsi(name)), "");
}

// ---------------------------------------------------------------------------
// Files: search and long names

TEST_F(WinServicesFolder, SearchPath) {
  const std::string path = MakeFile("Findable.dat");
  EXPECT_TRUE(SameText(SearchPathStr(dir_, "findable.dat"), path)) << SearchPathStr(dir_, "findable.dat");
  EXPECT_EQ(SearchPathStr(dir_, "absent.dat"), "");

  const std::string system = SearchPathStr("", "kernel32.dll");
  EXPECT_TRUE(SameText(system, SystemValues().SystemDirectory + "kernel32.dll")) << system;
}

TEST_F(WinServicesFolder, LongFileName) {
  const std::string path = MakeFile("MixedCase Name.txt");
  WIN32_FIND_DATAW data{};
  EXPECT_EQ(GetLongFileName(dir_ + "mixedcase name.TXT", &data, true), path);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.cFileName)), u"MixedCase Name.txt");
  EXPECT_EQ(GetLongFileName(dir_ + "mixedcase name.TXT", nullptr, false), path);

  const std::string missing = dir_ + "absent.txt";
  EXPECT_EQ(GetLongFileName(missing, nullptr, false), missing);
  EXPECT_EQ(FailureText([&] { GetLongFileName(missing, nullptr, true); }), "File not found: " + missing);
  // A mask names no one file.
  EXPECT_EQ(GetLongFileName(dir_ + "*.txt", nullptr, false), dir_ + "*.txt");
}

}  // namespace
