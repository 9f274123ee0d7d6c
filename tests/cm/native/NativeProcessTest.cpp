// The session step and the exception watcher, seen from outside: each case
// runs in a child process of its own and the test reads what it left (its
// exit code, its output file, its log).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "NativeObjects.h"
#include "Objects.h"
#include "OtherUsersSecurity.h"
#include "Paths.h"
#include "Strings.h"
#include "TestCaseFolder.h"
#include "TextUtils.h"
#include "WineStart.h"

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
    const std::string command = EncloseInQuotes(dir_ + "c.exe") + " " + args;
    return static_cast<uint32_t>(StartOnceMoreOnWineFailure(command, [&] { return RunProcess(command, true, 0); }));
  }
  std::string Log() const { return ReadFileBytes(dir_ + "Logs\\c.log"); }
  std::string Output() const { return ReadFileBytes(dir_ + "out.txt"); }
  std::string OutPath() const { return EncloseInQuotes(dir_ + "out.txt"); }

  std::string dir_;
};

// Wine's failed start (EWin32Error 1359) is tried once more, and then the child really starts;
// any other failure, and a second 1359, reach the test as they are.
TEST_F(ChildProcess, OnlyWinesFailedStartIsTriedOnceMore) {
  struct Case {
    const char* what;
    std::vector<uint32_t> failures;  // the starts' errors before a real start
    const char* program;
    size_t starts;
    uint32_t error;  // what reaches the test; 0: the child's exit code (100 for its usage)
  } cases[] = {
      {"1359 once", {1359}, "c.exe", 2, 0},
      {"1359 twice", {1359, 1359}, "c.exe", 2, 1359},
      {"1359, then another", {1359, 5}, "c.exe", 2, 5},
      {"another", {5}, "c.exe", 1, 5},
      {"a real start's", {}, "no_such_program.exe", 1, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = EncloseInQuotes(dir_ + c.program) + " usage";
    size_t starts = 0;
    uint32_t error = 0;
    int32_t code = -1;
    ::testing::internal::CaptureStderr();
    try {
      code = StartOnceMoreOnWineFailure(command, [&] {
        if (starts++ < c.failures.size())
          RaiseWin32ErrorCode("Failed to create process: ; " + command, c.failures[starts - 1]);
        return RunProcess(command, true, 0);
      });
    } catch (const EWin32Error& e) {
      error = e.ErrorCode;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(code, c.error ? -1 : 100);
    const std::string line =
        "Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR): trying it once more: " + command + "\n";
    EXPECT_EQ(said, c.starts == 2 ? line : "");
  }
}

// ---------------------------------------------------------------------------
// The session block

class SessionProcess : public ChildProcess {
 protected:
  // The block under name refused with status: install's step maps a block of its own and says
  // why, the other programs' step ends the process and says why.
  void ExpectPrivateBlockOnlyWhenAsked(const std::string& name, const std::string& status, const std::string& code) {
    EXPECT_EQ(Run("session " + name + " 1 " + OutPath()), 0u);
    EXPECT_EQ(Output(), "00000000 private " + std::string(kSessionDataSize * 2, '0'));
    EXPECT_THAT(Log(), ::testing::EndsWith("a private block stands in: " + status + " (" + code + ")\r\n"));
    EXPECT_EQ(Run("session " + name + " 0 " + OutPath()), kStatusNotClientSession);
    EXPECT_THAT(Log(), ::testing::EndsWith("Failed to open/create session data: " + status + "\r\n"));
  }
};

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

// Memory runs short in the session step: the log says so in the library's words.
TEST_F(SessionProcess, AllocationFailureEndsTheProcessWithTheOutOfMemoryMessage) {
  EXPECT_EQ(Run("session-short " + TestObjectName("short")), kStatusNotClientSession);
  EXPECT_EQ(Log(), "FATAL ERROR: Failed to initialize session: Out of memory\r\n");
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

  ExpectPrivateBlockOnlyWhenAsked(name, "STATUS_ACCESS_DENIED", "0xC0000022");
  CloseHandle(section);
}

// A symbolic link object under the block's name whose target does not exist (any user may make
// one): the section call fails on the way there. Install maps a block of its own and says why,
// the other programs end.
TEST_F(SessionProcess, DanglingLinkFallsBackOnlyWhenAsked) {
  using TNtCreateSymbolicLinkObject = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, UNICODE_STRING*);
  const auto createLink = reinterpret_cast<TNtCreateSymbolicLinkObject>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
  ASSERT_NE(createLink, nullptr);
  const std::string name = TestObjectName("link");
  TNtObjectAttributes attributes;
  InitObjectAttributes(attributes, ("\\BaseNamedObjects\\" + GlobalObjectName(name)).c_str(), nullptr);
  TNtObjectAttributes target;
  InitObjectAttributes(target, ("\\BaseNamedObjects\\" + TestObjectName("missing")).c_str(), nullptr);
  HANDLE link = nullptr;
  ASSERT_EQ(createLink(&link, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &attributes.Attributes, &target.Name), 0);

  ExpectPrivateBlockOnlyWhenAsked(name, "STATUS_OBJECT_PATH_NOT_FOUND", "0xC000003A");
  CloseNtHandle(link);
}

// A block that a program of another user made: owned by that user, under the product's shared
// access list, which grants every user what the block is used with and no change of its security.
// This user's programs share it, install as every other.
TEST_F(SessionProcess, BlockOfAnotherUserIsShared) {
  const std::string name = TestObjectName("user");
  TOtherUsersSecurity security(SharedAcl());
  ASSERT_NE(security.Attributes(), nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                      kSessionDataSize, W(AnsiToWide(GlobalObjectName(name))));
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(OpenFileMappingW(WRITE_DAC, FALSE, W(AnsiToWide(GlobalObjectName(name)))), nullptr)
      << "this user may take the block over";
  auto* byte = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, kSessionDataSize));
  ASSERT_NE(byte, nullptr);
  *byte = 0xCD;
  for (const char* fallback : {"0", "1"}) {
    DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
    EXPECT_EQ(Run("session " + name + " " + fallback + " " + OutPath()), 0u) << fallback;
    EXPECT_EQ(Output(), "40000000 shared CD" + std::string(kSessionDataSize * 2 - 2, '0')) << fallback;
    EXPECT_EQ(Log(), "") << fallback;
  }
  UnmapViewOfFile(byte);
  CloseHandle(section);
}

// The size the system gives a section of its own, as the session step reads it.
LONGLONG SectionSize(HANDLE section) {
  struct {
    void* BaseAddress;
    ULONG Attributes;
    LARGE_INTEGER Size;
  } info{};
  using TNtQuerySection = LONG(NTAPI*)(HANDLE, ULONG, void*, SIZE_T, SIZE_T*);
  const auto query = reinterpret_cast<TNtQuerySection>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  return query(section, 0, &info, sizeof(info), nullptr) == 0 ? info.Size.QuadPart : -1;
}

// A section smaller than the block under its name, made before the program starts. A view of
// the whole block is refused where the system keeps the section's size (Windows; Wine for a
// section of a file): install maps a block of its own and says so, the other programs end. Wine
// gives a section of the paging file whole pages, and grants the view: both find the squatter's
// block.
TEST_F(SessionProcess, SectionSmallerThanTheBlockServesOnlyWhenItHoldsAView) {
  struct Case {
    const char* what;
    DWORD size;
    bool file;  // else the paging file's
  } cases[] = {{"small1", 1, false}, {"small8", 8, false}, {"file8", 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = TestObjectName(c.what);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (c.file) {
      file = CreateFileW(W(AnsiToWide(dir_ + c.what)), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file, std::string(c.size, '\0').data(), c.size, &written, nullptr));
    }
    HANDLE section =
        CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, c.size, W(AnsiToWide(GlobalObjectName(name))));
    ASSERT_NE(section, nullptr);
    auto* byte = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, c.size));
    ASSERT_NE(byte, nullptr);
    *byte = 0xAB;
    const LONGLONG held = SectionSize(section);
    ASSERT_GE(held, static_cast<LONGLONG>(c.size));
    if (held >= static_cast<LONGLONG>(kSessionDataSize)) {
      for (const char* fallback : {"1", "0"}) {
        DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
        EXPECT_EQ(Run("session " + name + " " + fallback + " " + OutPath()), 0u) << fallback;
        EXPECT_EQ(Output(), "40000000 shared AB" + std::string(kSessionDataSize * 2 - 2, '0')) << fallback;
        EXPECT_EQ(Log().find("private block"), std::string::npos) << Log();
      }
    } else {
      ExpectPrivateBlockOnlyWhenAsked(name, "STATUS_INVALID_VIEW_SIZE", "0xC000001F");
    }
    UnmapViewOfFile(byte);
    CloseHandle(section);
    if (c.file) CloseHandle(file);
  }
}

// A read-only section under the name: Wine grants a writable view of it, Windows refuses one,
// as the child's mapper does. Install maps a block of its own and says why; the other programs end.
TEST_F(SessionProcess, RefusedViewFallsBackOnlyWhenAsked) {
  const std::string name = TestObjectName("readonly");
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, kSessionDataSize,
                                      W(AnsiToWide(GlobalObjectName(name))));
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(Run("session " + name + " 1r " + OutPath()), 0u);
  EXPECT_EQ(Output(), "00000000 private " + std::string(kSessionDataSize * 2, '0'));
  EXPECT_THAT(Log(), ::testing::EndsWith("a private block stands in: STATUS_SECTION_PROTECTION (0xC000004E)\r\n"));

  DeleteFileW(W(AnsiToWide(dir_ + "out.txt")));
  DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
  EXPECT_EQ(Run("session " + name + " 0r " + OutPath()), kStatusNotClientSession);
  EXPECT_EQ(Log(),
            "FATAL ERROR: Failed to initialize session: Failed to open/create session data\r\n"
            "View refused\r\n");
  EXPECT_EQ(Output(), "");
  CloseHandle(section);
}

// ---------------------------------------------------------------------------
// The exception watcher

// A run of the child in watch (or plain) mode: what it ended with and left behind.
struct TWatchRun {
  uint32_t ExitCode = 0;
  std::string ProcessId, ThreadId;
  std::string Log, Sink, Errors;
};

constexpr int kAddrDigits = static_cast<int>(sizeof(void*) * 2);

// One text the watcher writes: to the log (with the log's line break after it) and, unless
// it reports a failure of the sink, to the sink (one entry a line).
struct TWrite {
  std::string Text;
  bool ToSink = true;
};

class WatcherProcess : public ChildProcess {
 protected:
  TWatchRun Watch(const std::string& which, bool watcher = true) {
    const std::string errorsPath = dir_ + "err.txt";
    DeleteFileW(W(AnsiToWide(dir_ + "Logs\\c.log")));
    DeleteFileW(W(AnsiToWide(dir_ + "out.txt")));
    SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
    HANDLE errors = CreateFileW(W(AnsiToWide(errorsPath)), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                0, nullptr);
    EXPECT_NE(errors, INVALID_HANDLE_VALUE);
    TStdHandles handles;
    handles.Error = errors;
    TProcessInformation info;
    TWatchRun run;
    const std::string command =
        EncloseInQuotes(dir_ + "c.exe") + (watcher ? " watch " : " plain ") + which + " " + OutPath();
    run.ExitCode = static_cast<uint32_t>(StartOnceMoreOnWineFailure(
        command, [&] { return RunProcess(command, true, roInheritHandles, "", &info, nullptr, &handles); }));
    CloseHandle(info.Process);
    CloseHandle(info.Thread);
    CloseHandle(errors);
    run.ProcessId = std::to_string(info.ProcessId);
    run.ThreadId = std::to_string(info.ThreadId);
    run.Log = Log();
    run.Sink = Output();
    run.Errors = ReadFileBytes(errorsPath);
    return run;
  }

  // A catch's address is the return site of the call that its raised block's trace begins with.
  static bool IsReturnSiteOf(const std::string& address, const std::string& callSite) {
    const uint64_t a = std::stoull(address, nullptr, 16), c = std::stoull(callSite, nullptr, 16);
    return a - c == 2 || a - c == 3 || a - c == 5 || a - c == 6;
  }

  // Where the child's Throw throws from, as its catches show it; learned from a plain catch.
  void LearnThrowAddress() {
    const TWatchRun run = Watch("catch");
    std::smatch addr, site;
    ASSERT_TRUE(std::regex_search(run.Log, addr, std::regex("Addr=0x([0-9A-F]{" + std::to_string(kAddrDigits) + "})")))
        << run.Log;
    ASSERT_TRUE(std::regex_search(run.Log, site, std::regex(R"(\(\$CALLTRACE:[0-9A-F]+:([0-9A-F]+))"))) << run.Log;
    sites_[addr[1]] = "<throw>";
    EXPECT_TRUE(IsReturnSiteOf(addr[1], site[1])) << run.Log;
  }

  // Every catch's address that is the throw site of a raised block, as "<thrown MESSAGE>" after
  // that block's message.
  void NameThrowSites(const std::string& log) {
    static const std::regex raised(
        R"(Raised Exception-+[^\r]*\r\n[^\r]*\r\n\r\n([^\r]*)\r\n\r\n\(\$CALLTRACE:[0-9A-F]+:([0-9A-F]+))");
    static const std::regex caught("Addr=0x([0-9A-F]{" + std::to_string(kAddrDigits) + "})");
    for (std::sregex_iterator r(log.begin(), log.end(), raised), end; r != end; ++r)
      for (std::sregex_iterator c(log.begin(), log.end(), caught); c != end; ++c)
        if (IsReturnSiteOf((*c)[1], (*r)[2])) sites_.emplace((*c)[1], "<thrown " + (*r)[1].str() + ">");
  }

  // The time stamps and call traces as "<stamp>" and "<trace>"; addresses by the name of their
  // throw site (see sites_) or as "<addr>" (any other but 0).
  std::string Normalised(const std::string& text) const {
    static const std::regex stamp(R"(\d\d\D\d\d\D\d{4} \d\d\D\d\d\D\d\d\.\d{3})");
    static const std::regex trace(R"(\(\$CALLTRACE:[0-9A-F]+:[0-9A-F,*]*\))");
    static const std::regex address("(Addr=0x|address )([0-9A-F]{" + std::to_string(kAddrDigits) + "})");
    const std::string marked = std::regex_replace(std::regex_replace(text, stamp, "<stamp>"), trace, "<trace>");
    std::string result;
    auto last = marked.cbegin();
    for (std::sregex_iterator m(marked.begin(), marked.end(), address), end; m != end; ++m) {
      result.append(last, (*m)[0].first);
      const std::string digits = (*m)[2];
      const auto site = sites_.find(digits);
      if (digits == std::string(kAddrDigits, '0'))
        result += m->str();
      else
        result += std::string((*m)[1] == "Addr=0x" ? "Addr=" : "address ") +
                  (site != sites_.end() ? site->second : "<addr>");
      last = (*m)[0].second;
    }
    return result.append(last, marked.cend());
  }

  // The whole log and the whole sink record, byte for byte but for stamps, traces and addresses.
  void ExpectWrites(const TWatchRun& run, const std::vector<TWrite>& writes, const std::string& name) const {
    std::string log, sink;
    for (const TWrite& w : writes) {
      log += w.Text + "\r\n";
      if (w.ToSink) sink += w.Text;
    }
    EXPECT_EQ(Normalised(run.Log), log) << name;
    EXPECT_EQ(Normalised(run.Sink), sink) << name;
  }

  static std::string Header(const std::string& title) {
    return std::string(10, '-') + title + std::string(30 - title.size(), '-') + "<stamp>" + std::string(16, '-') +
           "\r\n";
  }
  static TWrite Raised(const TWatchRun& run, const std::string& className, const std::string& message) {
    return {Header("Raised Exception") + className + " PID=" + run.ProcessId + " TID=" + run.ThreadId +
            " [Main Thread] Build=1496\r\n\r\n" + message + "\r\n\r\n<trace>\r\n\r\n"};
  }
  static TWrite Offered(const TWatchRun& run, const std::string& className, const std::string& codeAndFlags,
                        const std::string& addr, const std::string& message) {
    return {Header("Exception") + className + "   " + codeAndFlags + "   Addr=" + addr + "   PID=" + run.ProcessId +
            "   TID=" + run.ThreadId + " [Main Thread]   Build=1496\r\n\r\n" + message + "\r\n\r\n<trace>\r\n"};
  }
  static TWrite Caught(const TWatchRun& run, const std::string& className, const std::string& addr,
                       const std::string& message) {
    return Offered(run, className, "Code=0x20474343   Flags=0x1", addr, message);
  }

  // One child run per case: its exit code, and its log and sink whole.
  struct TBlockCase {
    const char* name;
    uint32_t exitCode;
    std::vector<TWrite> (*writes)(const TWatchRun&);
  };
  void ExpectBlocks(std::span<const TBlockCase> cases) {
    for (const TBlockCase& c : cases) {
      const TWatchRun run = Watch(c.name);
      EXPECT_EQ(run.ExitCode, c.exitCode) << c.name;
      ExpectWrites(run, c.writes(run), c.name);
    }
  }

  // Known throw sites by their address digits: "<throw>" for the child's Throw.
  std::map<std::string, std::string> sites_;
};

TEST_F(WatcherProcess, BlocksReachTheLogAndTheSinkWhole) {
  LearnThrowAddress();
  static const TBlockCase cases[] = {
      {"catch", 0,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Raised(r, "Exception", "Test failure"), Caught(r, "Exception", "<throw>", "Test failure")};
       }},
      {"rethrow", 0,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Raised(r, "Exception", "Test failure"), Caught(r, "Exception", "<throw>", "Test failure"),
                 Caught(r, "Exception", "<throw>", "Test failure")};
       }},
      {"std", 0,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Raised(r, "std::runtime_error", "Standard failure"),
                 Caught(r, "std::runtime_error", "<addr>", "Standard failure")};
       }},
      {"abort", 0, [](const TWatchRun&) -> std::vector<TWrite> { return {}; }},
      {"quiet", 0, [](const TWatchRun&) -> std::vector<TWrite> { return {}; }},
      // A throw and catch of its own while the outer exception unwinds: the outer catch still
      // shows where the outer exception came from.
      {"nested", 0,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Raised(r, "Exception", "Test failure"), Raised(r, "Exception", "Nested failure"),
                 Caught(r, "Exception", "<addr>", "Nested failure"),
                 Caught(r, "Exception", "<throw>", "Test failure")};
       }},
      // The sink's failure is thrown and caught inside the report, unreported.
      {"sink", 0,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         const TWrite failure{"Error writing exception to event log: Sink failure", false};
         TWrite raised = Raised(r, "Exception", "Test failure");
         TWrite caught = Caught(r, "Exception", "<throw>", "Test failure");
         raised.ToSink = caught.ToSink = false;
         return {raised, failure, caught, failure};
       }},
      {"no-record", 0,
       [](const TWatchRun&) -> std::vector<TWrite> {
         return {{Header("Exception") + "No exception record available!\r\n"}};
       }},
      {"no-context", 0,
       [](const TWatchRun&) -> std::vector<TWrite> {
         return {{Header("Exception") + "No exception context available!\r\n"}};
       }},
  };
  ExpectBlocks(cases);
}

// Kept apart from the blocks above: the 32-bit build's emulator turns hardware exceptions into
// others (an access violation into an illegal instruction, a division by zero into an invalid
// floating-point operation), so these run in the 64-bit build only.
TEST_F(WatcherProcess, HardwareExceptionBlocksReachTheLogWhole) {
  static const TBlockCase cases[] = {
      {"access", 0xC0000005,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Offered(r, "EAccessViolation", "Code=0xC0000005   Flags=0x0", "<addr>",
                         "Access violation at address <addr>. Write of address " + std::string(kAddrDigits, '0'))};
       }},
      {"divide", 0xC0000094,
       [](const TWatchRun& r) -> std::vector<TWrite> {
         return {Offered(r, "EDivByZero", "Code=0xC0000094   Flags=0x0", "<addr>", "Division by zero")};
       }},
  };
  ExpectBlocks(cases);
}

// Objects thrown with Exception at offset 0 or behind a first base, by value or by pointer, a
// nested exception, and standard exceptions whose what() breaks its contract, taken by each kind
// of catch: each catch sees what it sees without the watcher, and each block names the thrown
// object's class, its message and its throw site.
TEST_F(WatcherProcess, EveryCatchSeesTheThrownObjectAsWithoutTheWatcher) {
  struct Row {
    const char* name;
    const char* seen;  // what the program's catch block saw
    std::vector<TWrite> (*writes)(const TWatchRun&);
  };
  // The blocks of an object thrown once and caught once.
  static constexpr auto once = [](const TWatchRun& r, const std::string& className,
                                  const std::string& message) -> std::vector<TWrite> {
    return {Raised(r, className, message), Caught(r, className, "<thrown " + message + ">", message)};
  };
  static const Row rows[] = {
      {"single-ref", "ESingle: Single failure", [](const TWatchRun& r) { return once(r, "ESingle", "Single failure"); }},
      {"single-std", "Single failure", [](const TWatchRun& r) { return once(r, "ESingle", "Single failure"); }},
      {"single-value", "Exception: Single failure",
       [](const TWatchRun& r) { return once(r, "ESingle", "Single failure"); }},
      {"single-all", "caught", [](const TWatchRun& r) { return once(r, "ESingle", "Single failure"); }},
      {"single-pointer", "ESingle: Single pointer failure",
       [](const TWatchRun& r) { return once(r, "ESingle", "Single pointer failure"); }},
      {"single-pointer-all", "caught", [](const TWatchRun& r) { return once(r, "ESingle", "Single pointer failure"); }},
      {"multi-pointer", "EMulti: Multi pointer failure",
       [](const TWatchRun& r) { return once(r, "EMulti", "Multi pointer failure"); }},
      {"multi-pointer-all", "caught", [](const TWatchRun& r) { return once(r, "EMulti", "Multi pointer failure"); }},
      // Nothing to describe: the pointer's type, and still where it was thrown.
      {"null-pointer", "null", [](const TWatchRun& r) { return once(r, "Exception*", "No Message"); }},
      {"multi-ref", "EMulti: Multi failure", [](const TWatchRun& r) { return once(r, "EMulti", "Multi failure"); }},
      {"multi-std", "Multi failure", [](const TWatchRun& r) { return once(r, "EMulti", "Multi failure"); }},
      {"multi-value", "Exception: Multi failure", [](const TWatchRun& r) { return once(r, "EMulti", "Multi failure"); }},
      {"multi-all", "caught", [](const TWatchRun& r) { return once(r, "EMulti", "Multi failure"); }},
      // The inner exception caught by catch (...), the outer one through its nested_exception
      // base, and the inner one again as its exception_ptr rethrows it.
      {"nested", "Outer failure around Test failure",
       [](const TWatchRun& r) -> std::vector<TWrite> {
         std::vector<TWrite> writes = once(r, "Exception", "Test failure");
         for (TWrite& w : once(r, "Exception", "Outer failure")) writes.push_back(w);
         writes.push_back(Caught(r, "Exception", "<thrown Test failure>", "Test failure"));
         return writes;
       }},
      // A what() without a text, or one that throws, is described as having no message; each
      // object is thrown once for each of its two catches.
      {"no-what-std", "caught", [](const TWatchRun& r) { return once(r, "ENoWhat", "No Message"); }},
      {"no-what-all", "caught", [](const TWatchRun& r) { return once(r, "ENoWhat", "No Message"); }},
      {"throwing-what-std", "caught", [](const TWatchRun& r) { return once(r, "EThrowingWhat", "No Message"); }},
      {"throwing-what-all", "caught", [](const TWatchRun& r) { return once(r, "EThrowingWhat", "No Message"); }},
      // A throw that what() takes back itself is what()'s own business.
      {"recovering-what-std", "caught",
       [](const TWatchRun& r) { return once(r, "ERecoveringWhat", "Recovered inside what()"); }},
      {"recovering-what-all", "caught",
       [](const TWatchRun& r) { return once(r, "ERecoveringWhat", "Recovered inside what()"); }},
  };
  const TWatchRun plain = Watch("catches", false);
  const TWatchRun run = Watch("catches");
  std::string seen;
  std::vector<TWrite> writes;
  for (const Row& row : rows) {
    seen += std::string(row.name) + ": " + row.seen + "\r\n";
    for (const TWrite& w : row.writes(run)) writes.push_back(w);
  }
  EXPECT_EQ(plain.ExitCode, 0u);
  EXPECT_EQ(plain.Errors, seen);
  EXPECT_EQ(plain.Log, "");
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(run.Errors, seen);
  NameThrowSites(run.Log);
  ExpectWrites(run, writes, "catches");
}

// Nothing catches the exception: the run time's way to terminate passes a catch entry without
// an object, which is no catch. The process ends with the code and text it has without the watcher.
TEST_F(WatcherProcess, UncaughtExceptionEndsAsWithoutTheWatcher) {
  LearnThrowAddress();
  for (const char* which : {"uncaught", "uncaught-abort"}) {
    const TWatchRun plain = Watch(which, false);
    EXPECT_NE(plain.ExitCode, 0u) << which;
    EXPECT_NE(plain.Errors, "") << which;
    EXPECT_EQ(plain.Log, "") << which;
    const TWatchRun run = Watch(which);
    EXPECT_EQ(run.ExitCode, plain.ExitCode) << which;
    EXPECT_EQ(run.Errors, plain.Errors) << which;
    std::vector<TWrite> writes;  // an abort is never logged
    // The run time's terminate handler catches the exception once more to print it.
    if (std::string(which) == "uncaught")
      writes = {Raised(run, "Exception", "Test failure"), Caught(run, "Exception", "<throw>", "Test failure")};
    ExpectWrites(run, writes, which);
  }
}

// Memory runs short while the exception is described: the program still catches its own
// exception (its catch block logs it), and the report has what could be had, or nothing,
// without failing again.
TEST_F(WatcherProcess, ReportShortOfMemoryLeavesTheExceptionAsItWas) {
  const TWrite caught{"Caught EShortageOnReport: Thrown as memory runs short", false};
  const TWatchRun lasting = Watch("shortage");
  EXPECT_EQ(lasting.ExitCode, 0u);
  ExpectWrites(lasting, {caught}, "shortage");

  // Only the copy of the class name fails.
  const TWatchRun once = Watch("shortage-once");
  EXPECT_EQ(once.ExitCode, 0u);
  ExpectWrites(once,
               {Raised(once, "Unknown Class", "Thrown as memory runs short"),
                Caught(once, "EShortageOnReport", "<addr>", "Thrown as memory runs short"), caught},
               "shortage-once");
}

}  // namespace
