// The session step and the exception watcher, seen from outside: each case
// runs in a child process of its own and the test reads what it left (its
// exit code, its output file, its log).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "NativeObjects.h"
#include "Objects.h"
#include "Paths.h"
#include "Strings.h"
#include "TestCaseFolder.h"
#include "TextUtils.h"

namespace {

std::string TestBinDir() { return ExtractPathPart(GetModuleFileNameChecked(nullptr)); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A name of this run's own, so that no other program's block is touched.
std::string TestObjectName(const std::string& what) {
  return "cm_native_" + what + "_" + std::to_string(::GetCurrentProcessId());
}

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestCaseFolder("cm_native_", "native test");
    ASSERT_TRUE(CopyFileW(W(AnsiToWide(TestBinDir() + "cm_native_child.exe")), W(AnsiToWide(dir_ + "c.exe")), FALSE));
  }

  void TearDown() override {
    DeleteFiles(dir_, "*", false, false);
    RemoveDirectoryW(W(AnsiToWide(dir_ + "Logs")));
    RemoveDirectoryW(W(AnsiToWide(dir_)));
    RemoveDirectoryW(W(AnsiToWide(ExtractPathPart(RemoveTrailingBackslash(dir_)))));
  }

  uint32_t Run(const std::string& args) const {
    return static_cast<uint32_t>(RunProcess(EncloseInQuotes(dir_ + "c.exe") + " " + args, true, 0));
  }
  std::string Log() const { return ReadFileBytes(dir_ + "Logs\\c.log"); }
  std::string Output() const { return ReadFileBytes(dir_ + "out.txt"); }
  std::string OutPath() const { return EncloseInQuotes(dir_ + "out.txt"); }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// The session block

using SessionProcess = ChildProcess;

TEST_F(SessionProcess, SecondProcessMapsTheSameBlock) {
  SetSessionDataObjectName(TestObjectName("block"));
  auto* bytes = static_cast<uint8_t*>(OpenSessionData());
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(SessionDataStatus(), kStatusSuccess);
  EXPECT_TRUE(SessionDataShared());
  EXPECT_EQ(OpenSessionData(), bytes);  // once per process
  std::string expected;
  for (size_t i = 0; i < kSessionDataSize; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    expected += HexDigits(bytes[i], 2);
  }
  ASSERT_EQ(Run("session " + TestObjectName("block") + " 0 " + OutPath()), 0u);
  EXPECT_EQ(Output(), "40000000 shared " + expected);
  SetSessionDataObjectName("");
}

TEST_F(SessionProcess, FreshBlockIsMadeAndZeroed) {
  ASSERT_EQ(Run("session " + TestObjectName("fresh") + " 0 " + OutPath()), 0u);
  EXPECT_EQ(Output(), "00000000 shared " + std::string(kSessionDataSize * 2, '0'));
}

// An object of another type under the block's name (any user may make one): the product's
// programs end at once, and the log says why; install maps a block of its own and says so.
TEST_F(SessionProcess, ForeignObjectEndsTheProcessUnlessAPrivateBlockMayStandIn) {
  const std::string name = TestObjectName("foreign");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(AnsiToWide(GlobalObjectName(name))));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Run("session " + name + " 0 " + OutPath()), kStatusNotClientSession);
  EXPECT_EQ(Log(),
            "FATAL ERROR: Failed to initialize session: Failed to open/create session data\r\n"
            "Failed to open/create session data: STATUS_OBJECT_TYPE_MISMATCH\r\n");
  EXPECT_EQ(Output(), "");

  DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
  EXPECT_EQ(Run("session " + name + " 1 " + OutPath()), 0u);
  EXPECT_EQ(Output(), "00000000 private " + std::string(kSessionDataSize * 2, '0'));
  EXPECT_THAT(Log(), ::testing::EndsWith("\r\nThe machine-wide session data cannot be used; a private block stands in: "
                                         "STATUS_OBJECT_TYPE_MISMATCH (0xC0000024)\r\n"));
  CloseHandle(event);
}

// A block that the user may not open: install maps one of its own and says so, the other
// programs end as before.
TEST_F(SessionProcess, BlockWithoutAccessFallsBackOnlyWhenAsked) {
  const std::string name = TestObjectName("denied");
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL acl;
  ASSERT_TRUE(InitializeAcl(&acl, sizeof(acl), ACL_REVISION));  // empty: nobody may use it
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, kSessionDataSize,
                                      W(AnsiToWide(GlobalObjectName(name))));
  ASSERT_NE(section, nullptr);

  EXPECT_EQ(Run("session " + name + " 1 " + OutPath()), 0u);
  EXPECT_EQ(Output(), "00000000 private " + std::string(kSessionDataSize * 2, '0'));
  EXPECT_THAT(Log(), ::testing::EndsWith("a private block stands in: STATUS_ACCESS_DENIED (0xC0000022)\r\n"));

  EXPECT_EQ(Run("session " + name + " 0 " + OutPath()), kStatusNotClientSession);
  EXPECT_THAT(Log(), ::testing::EndsWith("Failed to open/create session data: STATUS_ACCESS_DENIED\r\n"));
  CloseHandle(section);
}

// ---------------------------------------------------------------------------
// The exception watcher

using WatcherProcess = ChildProcess;

// The separators are the user's (another test may change them for a while).
const std::string kStamp = R"(\d\d\D\d\d\D\d{4} \d\d\D\d\d\D\d\d\.\d{3})";
const std::string kTrace = R"(\(\$CALLTRACE:[0-9A-F]+:[0-9A-F,*]*\))";
const std::string kAddr = "[0-9A-F]{" + std::to_string(sizeof(void*) * 2) + "}";

std::string Header(const std::string& title) {
  return "-{10}" + title + "-{" + std::to_string(30 - title.size()) + "}" + kStamp + "-+\r\n";
}

std::string RaisedBlock(const std::string& className, const std::string& message) {
  return Header("Raised Exception") + className + R"( PID=\d+ TID=\d+ \[Main Thread\] Build=1496\r\n\r\n)" +
         message + R"(\r\n\r\n)" + kTrace + R"(\r\n\r\n)";
}

std::string OfferedBlock(const std::string& className, const std::string& code, const std::string& flags,
                         const std::string& message) {
  return Header("Exception") + className + "   Code=0x" + code + "   Flags=0x" + flags + "   Addr=0x" + kAddr +
         R"(   PID=\d+   TID=\d+ \[Main Thread\]   Build=1496\r\n\r\n)" + message + R"(\r\n\r\n)" + kTrace + R"(\r\n)";
}

TEST_F(WatcherProcess, ThrownAndCaughtObjectsAreLoggedOncePerCatch) {
  struct Case {
    const char* name;
    std::string log;  // the whole log, as a pattern
  };
  const std::string raised = RaisedBlock("Exception", "Test failure");
  const std::string caught = OfferedBlock("Exception", "20474343", "1", "Test failure");
  const Case cases[] = {
      {"catch", raised + caught},
      {"rethrow", raised + caught + caught},
      {"std", RaisedBlock("std::runtime_error", "Standard failure") +
                  OfferedBlock("std::runtime_error", "20474343", "1", "Standard failure")},
      {"abort", ""},
      {"quiet", ""},
      {"sink", raised + "Error writing exception to event log: Sink failure\r\n" + caught +
                   "Error writing exception to event log: Sink failure\r\n"},
  };
  for (const Case& c : cases) {
    DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
    EXPECT_EQ(Run(std::string("watch ") + c.name), 0u) << c.name;
    const std::string log = Log();
    EXPECT_TRUE(std::regex_match(log, std::regex(c.log))) << c.name << ":\n" << log;
  }
}

TEST_F(WatcherProcess, SystemExceptionsCarryTheirCodeClassAndMessage) {
  struct Case {
    const char* name;
    uint32_t code;
    std::string block;
  };
  const Case cases[] = {
      {"access", 0xC0000005,
       OfferedBlock("EAccessViolation", "C0000005", "0",
                    "Access violation at address " + kAddr + ". Write of address " + std::string(sizeof(void*) * 2, '0'))},
      {"divide", 0xC0000094, OfferedBlock("EDivByZero", "C0000094", "0", "Division by zero")},
  };
  for (const Case& c : cases) {
    DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
    EXPECT_EQ(Run(std::string("watch ") + c.name), c.code) << c.name;
    const std::string log = Log();
    EXPECT_TRUE(std::regex_match(log, std::regex(c.block))) << c.name << ":\n" << log;
  }
}

}  // namespace
