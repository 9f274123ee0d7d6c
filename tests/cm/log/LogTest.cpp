// The log file, seen from outside: each test starts the writer program (a
// copy in a folder of its own) with the environment and registry level it
// needs, then reads the log it left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Classes.h"
#include "FolderLink.h"
#include "Log.h"
#include "Objects.h"
#include "Paths.h"
#include "ProductInfo.h"
#include "Strings.h"
#include "TestCaseFolder.h"
#include "WineStart.h"

namespace {

// A caption of the tests' own keeps their registry level away from other programs of the machine.
constexpr const char* kTestCaption = "Velloran LogTest";
constexpr const char* kTestKeyRoot = "SOFTWARE\\Tovmar\\Velloran LogTest";
constexpr const char* kTestKey = "SOFTWARE\\Tovmar\\Velloran LogTest\\Log";
// The product's own key, which a program without info.dat reads: the machine may hold a level there.
constexpr const wchar_t* kDefaultKey = L"SOFTWARE\\Tovmar\\Velloran\\Log";
const std::string kStamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3})";

std::string TestBinDir() { return ExtractPathPart(GetModuleFileNameChecked(nullptr)); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(text.substr(start, p - start));
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated rest
  return lines;
}

// The bytes a cut leaves behind must be recognisable wherever they are cut.
std::string Filler(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

class LogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestCaseFolder("cm_log_", "log test");
    DeleteRegistryLevel();
    PutAsideDefaultLevel();
    SetEnv("TovmarLogInstance", std::nullopt);
  }

  void TearDown() override {
    DeleteRegistryLevel();
    RestoreDefaultLevel();
    SetEnv("TovmarLogInstance", std::nullopt);
    DeleteFiles(dir_, "*", false, false);
    RemoveDirectoryW(W(AnsiToWide(dir_)));
    RemoveDirectoryW(W(AnsiToWide(ExtractPathPart(RemoveTrailingBackslash(dir_)))));  // when the last test is done
  }

  static void DeleteRegistryLevel() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, W(AnsiToWide(kTestKeyRoot))); }

  // The machine's level under the product's own key leaves for the test and comes back after it.
  void PutAsideDefaultLevel() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDefaultKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"Level", nullptr, &savedType_, nullptr, &size) == ERROR_SUCCESS) {
      savedLevel_.emplace(size, 0);
      if (RegQueryValueExW(key, L"Level", nullptr, &savedType_, savedLevel_->data(), &size) == ERROR_SUCCESS &&
          RegDeleteValueW(key, L"Level") == ERROR_SUCCESS)
        savedLevel_->resize(size);
      else
        savedLevel_.reset();
    }
    RegCloseKey(key);
  }
  void RestoreDefaultLevel() {
    if (!savedLevel_) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDefaultKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      RegSetValueExW(key, L"Level", 0, savedType_, savedLevel_->data(), static_cast<DWORD>(savedLevel_->size()));
      RegCloseKey(key);
    }
    savedLevel_.reset();
  }

  // The writer as dir_\<exe>.exe, with info.dat naming the tests' caption unless defaultCaption.
  void InstallWriter(const std::string& exe = "w", bool defaultCaption = false) {
    exe_ = exe;
    ASSERT_TRUE(CopyFileW(W(AnsiToWide(TestBinDir() + "cm_log_writer.exe")), W(AnsiToWide(dir_ + exe + ".exe")), FALSE));
    if (defaultCaption) {
      DeleteFileW(W(AnsiToWide(dir_ + "info.dat")));
    } else {
      TProductInformationPacket info;
      info.ProductCaption = kTestCaption;
      TMemoryStream s;
      info.SaveToStream(s);
      WriteFileBytes(dir_ + "info.dat", std::string(static_cast<const char*>(s.Memory()), s.GetSize()));
    }
  }

  static void SetLevelValue(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(AnsiToWide(kTestKey)), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Level", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetLevel(DWORD level) { SetLevelValue(REG_DWORD, &level, sizeof level); }

  std::string Command(const std::string& args) const {
    return EncloseInQuotes(dir_ + exe_ + ".exe") + " " + args;
  }

  // Starts the writer; the caller waits.
  TProcessInformation Start(const std::string& args) const {
    TProcessInformation pi;
    const std::string command = Command(args);
    StartOnceMoreOnWineFailure(command, [&] { return RunProcess(command, false, 0, "", &pi); });
    return pi;
  }

  static DWORD Finish(TProcessInformation& pi) {
    WaitForSingleObject(pi.Process, 120000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.Process, &code);
    CloseHandle(pi.Process);
    CloseHandle(pi.Thread);
    return code;
  }

  // Runs the writer to its end; its process identifier into pid.
  void Run(const std::string& args, uint32_t* pid = nullptr) const {
    TProcessInformation pi = Start(args);
    ASSERT_NE(pi.Process, nullptr);
    if (pid) *pid = pi.ProcessId;
    ASSERT_EQ(Finish(pi), 0u) << args;
  }

  std::string LogPath(const std::string& name = {}) const {
    return dir_ + "Logs\\" + (name.empty() ? exe_ + ".log" : name);
  }
  std::string Log() const { return ReadFileBytes(LogPath()); }
  bool LogExists() const { return FileExistsNotDir(LogPath()); }
  // Files and folders directly in folder.
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    EnumerateFiles(folder, feIncludeFolders, "*", [&](const TFileEnumInfo& e) { names.push_back(e.Name); });
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string exe_ = "w";
  std::optional<std::vector<BYTE>> savedLevel_;
  DWORD savedType_ = 0;
};

std::string HeaderPattern(const std::string& title, char fill) {
  const std::string f = fill == '-' ? "\\-" : std::string(1, fill);
  const size_t middle = title.size() < 30 ? 30 - title.size() : 0;
  const size_t used = 10 + title.size() + middle + 23;
  const size_t tail = used < 79 ? 79 - used : 0;
  auto run = [&](size_t n) { return n ? f + "{" + std::to_string(n) + "}" : std::string(); };
  return run(10) + std::regex_replace(title, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + run(middle) + kStamp +
         run(tail);
}

MATCHER_P2(IsHeader, title, fill, "") { return std::regex_match(arg, std::regex(HeaderPattern(title, fill))); }

// A call trace rebuilt: the marker and each site's full address with its count.
struct TDecodedTrace {
  uint64_t marker = 0;
  std::vector<std::pair<uint64_t, uint32_t>> sites;
};

// None when the text is not a well-formed trace.
std::optional<TDecodedTrace> DecodeCallTrace(const std::string& text) {
  const std::string digits = std::to_string(kCallTraceDigits);
  const std::string site = "[0-9A-F]{1," + digits + "}(\\*\\d+)?";
  std::smatch m;
  if (!std::regex_match(text, m,
                        std::regex(R"(\(\$CALLTRACE:([0-9A-F]{)" + digits + "}):((" + site + "(," + site + ")*)?)\\)")))
    return std::nullopt;
  TDecodedTrace trace;
  trace.marker = std::stoull(m[1], nullptr, 16);
  // Each site shares its leading digits with the one before.
  std::string previous(kCallTraceDigits, '0');
  std::stringstream list(m[2].str());
  for (std::string item; std::getline(list, item, ',');) {
    const size_t star = item.find('*');
    const std::string tail = item.substr(0, star);
    const std::string full = previous.substr(0, previous.size() - tail.size()) + tail;
    const uint32_t count = star == std::string::npos ? 1 : static_cast<uint32_t>(std::stoul(item.substr(star + 1)));
    trace.sites.emplace_back(std::stoull(full, nullptr, 16), count);
    previous = full;
  }
  return trace;
}

// ---------------------------------------------------------------------------
// Level

struct TLevelCase {
  const char* name;
  std::optional<DWORD> level;  // none: no key at all
  bool on;
};

TEST_F(LogProcess, LevelDecidesOrdinaryLinesAndTheStartAndStopLines) {
  const TLevelCase cases[] = {{"missing", std::nullopt, false}, {"0", 0, false}, {"1", 1, true}, {"7", 7, true}};
  for (const TLevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstallWriter(std::string("level_") + c.name);
    DeleteRegistryLevel();
    if (c.level) SetLevel(*c.level);
    Run("write 0 ordinary write 2 always");
    std::vector<std::string> lines = Lines(Log());
    if (!c.on) {
      EXPECT_EQ(Log(), "always\r\n");
      continue;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[0], IsHeader("Started", '-'));
    EXPECT_EQ(lines[2], "ordinary");
    EXPECT_EQ(lines[3], "always");
    EXPECT_THAT(lines[4], ::testing::StartsWith("----------Stopped (PID="));
  }
}

TEST_F(LogProcess, LevelAsTextCountsAndDefaultCaptionReadsItsOwnKey) {
  InstallWriter("text");
  SetLevelValue(REG_SZ, L"3", 4);
  Run("write 0 ordinary");
  EXPECT_THAT(Log(), ::testing::HasSubstr("\r\nordinary\r\n"));

  // Without info.dat the caption is the product's name: the tests' key is not read.
  InstallWriter("plain", true);
  Run("write 0 ordinary");
  EXPECT_FALSE(LogExists());
  EXPECT_TRUE(DirectoryExistsAttr(dir_ + "Logs"));  // made at start-up whatever the level
}

TEST_F(LogProcess, StartBlockAndStopLineIdentifyTheProcess) {
  InstallWriter();
  SetLevel(1);
  uint32_t pid = 0;
  Run("", &pid);
  std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_EQ(lines[0].size(), 79u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("-{10}Started-{23}" + kStamp + "-{16}"))) << lines[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Build=1496   PID=(\d+)   TID=(\d+)   Computer=(.+))")))
      << lines[1];
  EXPECT_EQ(m[1], std::to_string(pid));
  EXPECT_EQ(lines[2].size(), 79u);
  EXPECT_THAT(lines[2], IsHeader("Stopped (PID=" + std::to_string(pid) + ")", '-'));
}

// ---------------------------------------------------------------------------
// Lines

TEST_F(LogProcess, HeaderLinesFillToSeventyNineCharacters) {
  InstallWriter();
  const std::string titles[] = {"Started", "", std::string(29, 'a'), std::string(30, 'b'), std::string(40, 'c'),
                                std::string(70, 'd')};
  std::string args;
  for (const std::string& t : titles) args += "header \"" + t + "\" = 2 ";
  Run(args);
  std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), std::size(titles));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    EXPECT_THAT(lines[i], IsHeader(titles[i], '='));
    EXPECT_EQ(lines[i].size(), std::max<size_t>(79, 10 + std::max<size_t>(30, titles[i].size()) + 23));
  }
}

TEST_F(LogProcess, TheTimeStampTakesTheUsersSeparators) {
  InstallWriter();
  wchar_t date[8] = {}, time[8] = {};
  ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDATE, date, 8), 0);
  ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, time, 8), 0);
  ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDATE, L"-"));
  ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, L"."));
  Run("header Dotted = 2");
  SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDATE, date);
  SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, time);
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(=+Dotted=+\d\d-\d\d-\d{4} \d\d\.\d\d\.\d\d\.\d{3}=+)")))
      << lines[0];
}

TEST_F(LogProcess, WarningsAreWrittenWhateverTheLevel) {
  InstallWriter();
  uint32_t pid = 0;
  Run("warning plain report traced threadfail boom", &pid);
  std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 8u) << Log();
  EXPECT_THAT(lines[0], IsHeader("Warning", '='));
  EXPECT_EQ(lines[1], "plain");

  // The warning hook: who warned, the text, the call trace.
  EXPECT_THAT(lines[2], IsHeader("Warning", '-'));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("PID=" + std::to_string(pid) + R"( TID=\d+ \[Main Thread\] Build=1496)")))
      << lines[3];
  EXPECT_EQ(lines[4], "traced");
  const std::optional<TDecodedTrace> trace = DecodeCallTrace(lines[5]);
  ASSERT_TRUE(trace && !trace->sites.empty()) << lines[5];
  // Rebuilt, the writer's own code lies near the marker routine.
  bool nearMarker = false;
  for (const auto& [address, count] : trace->sites)
    if (address + 0x1000000 > trace->marker && address < trace->marker + 0x1000000) nearMarker = true;
  EXPECT_TRUE(nearMarker) << lines[5];

  // A failing thread body reaches the log through the thread seam.
  EXPECT_THAT(lines[6], IsHeader("Thread Error", '-'));
  EXPECT_EQ(lines[7], "boom");
}

// ---------------------------------------------------------------------------
// File name

struct TSuffixCase {
  std::optional<std::string> value;
  const char* file;
};

TEST_F(LogProcess, InstanceSuffixNamesAFileInsideTheLogsFolder) {
  const TSuffixCase cases[] = {
      {"2", "x_2.log"},
      {std::nullopt, "x.log"},
      {"", "x.log"},
      {"v1.2", "x_v1.2.log"},
      {"..\\up", "x____up.log"},
      {"\\..\\..\\evil", "x________evil.log"},
      {"../a/b", "x____a_b.log"},
      {"C:\\Temp\\y", "x_C__Temp_y.log"},
      {"a*b?<c>|\"", "x_a_b__c___.log"},
  };
  InstallWriter("x", true);
  for (const TSuffixCase& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "<unset>");
    SetEnv("TovmarLogInstance", c.value);
    Run("write 2 line");
    EXPECT_EQ(ReadFileBytes(LogPath(c.file)), "line\r\n");
    EXPECT_THAT(Entries(dir_ + "Logs"), ::testing::ElementsAre(c.file));
    EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("Logs", "x.exe"));
    DeleteFiles(dir_ + "Logs", "*", false, false);
  }
  SetEnv("TovmarLogInstance", std::nullopt);
  EXPECT_THAT(Entries(ExtractPathPart(RemoveTrailingBackslash(dir_))), ::testing::Not(::testing::Contains("evil.log")));
}

// Started under its short name, the program still logs under the name the disk stores.
TEST_F(LogProcess, TheLogIsNamedAfterTheProgramsLongName) {
  InstallWriter("LongWriterName", true);
  std::u16string shortPath(MAX_PATH, u'\0');
  const DWORD n = GetShortPathNameW(W(AnsiToWide(dir_ + "LongWriterName.exe")), WMutable(shortPath), MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  shortPath.resize(n);
  TProcessInformation pi;
  RunProcess(EncloseInQuotes(WideToAnsi(shortPath)) + " write 2 line", false, 0, "", &pi);
  ASSERT_NE(pi.Process, nullptr);
  ASSERT_EQ(Finish(pi), 0u);
  EXPECT_THAT(Entries(dir_ + "Logs"), ::testing::ElementsAre("LongWriterName.log"));
  EXPECT_EQ(ReadFileBytes(dir_ + "Logs\\LongWriterName.log"), "line\r\n");
}

// ---------------------------------------------------------------------------
// Sharing and cutting

TEST_F(LogProcess, AHeldLogMutexDropsOnlyTheLinesUntilItIsReleased) {
  InstallWriter();
  const std::string id = std::to_string(GetCurrentProcessId());
  HANDLE dropped = CreateEventA(nullptr, TRUE, FALSE, ("cm_log_tests_dropped_" + id).c_str());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ("cm_log_tests_released_" + id).c_str());
  ASSERT_NE(dropped, nullptr);
  ASSERT_NE(go, nullptr);
  // Another process's hold on the log's mutex, as any user can take it, for 7 seconds.
  HANDLE held = CreateMutexA(nullptr, TRUE, "Tovmar_LogMutex_w");
  ASSERT_NE(held, nullptr);
  const DWORD start = GetTickCount();
  TProcessInformation pi = Start("write 2 first write 0 ordinary write 2 second write 2 third set cm_log_tests_dropped_" +
                                 id + " wait cm_log_tests_released_" + id + " write 2 after write 2 later");
  ASSERT_NE(pi.Process, nullptr);
  // The first line waits 5 s and is dropped; those behind it only try the mutex.
  EXPECT_EQ(WaitForSingleObject(dropped, 60000), WAIT_OBJECT_0);
  const DWORD dropping = GetTickCount() - start;
  EXPECT_GE(dropping, 5000u);
  EXPECT_LT(dropping, 10000u) << "a second line waited for the mutex";
  if (dropping < 7000) Sleep(7000 - dropping);
  const std::string whileHeld = Log();
  ReleaseMutex(held);
  CloseHandle(held);
  SetEvent(go);
  EXPECT_EQ(Finish(pi), 0u);
  CloseHandle(dropped);
  CloseHandle(go);
  EXPECT_EQ(whileHeld, "");
  // The ordinary line is not counted: the level is 0.
  EXPECT_EQ(Log(), "3 log lines were dropped while the log's mutex was held.\r\nafter\r\nlater\r\n");
}

// ---------------------------------------------------------------------------
// A full disk

// What the writer's "lines COUNT 2 TAG" writes, lines first to last.
std::string TaggedLines(const std::string& tag, int first, int last) {
  std::string text;
  for (int n = first; n < last; ++n) text += tag + " " + std::to_string(n) + " " + std::string(80, 'x') + "\r\n";
  return text;
}

std::string UnwrittenText(int count) {
  return std::to_string(count) + (count == 1 ? " log line was" : " log lines were") +
         " dropped while the log file could not be written.\r\n";
}

struct TFullDiskCase {
  const char* name;
  const char* args;
  int kept;  // of the 20 "A" lines
  int lost;
};

TEST_F(LogProcess, ALineTheDiskRefusesLeavesNoPartAndIsCounted) {
  InstallWriter();
  // "A 0".."A 9" take 86 bytes each with their CRLF.
  const TFullDiskCase cases[] = {
      {"the disk fills within a line", "full 500 lines 20 2 A space write 2 after", 5, 15},
      {"the disk fills at a line's end", "full 430 lines 20 2 A space write 2 after", 5, 15},
      {"the count's own write fails", "full 500 lines 20 2 A full 480 write 2 second space write 2 after", 5, 16},
      {"the first line", "full 0 write 2 first space write 2 after", 0, 1},
  };
  for (const TFullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(W(AnsiToWide(LogPath())));
    Run(c.args);
    EXPECT_EQ(Log(), TaggedLines("A", 0, c.kept) + UnwrittenText(c.lost) + "after\r\n");
  }
}

// A tmpfs mounted on a folder for the test's time, where the machine lets it (root).
class TSmallFileSystem {
 public:
  TSmallFileSystem(const std::string& folder, uint64_t size) : folder_(folder) {
    CreateDirectoryW(W(AnsiToWide(folder)), nullptr);
    if (!RunHostCommand({"/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(size), "tmpfs", folder})) return;
    // A host program's end is not seen through its handle: watch for the file system.
    for (int i = 0; i < 100 && !(mounted_ = Total() == size); ++i) Sleep(50);
  }
  ~TSmallFileSystem() {
    if (!mounted_) return;
    const uint64_t size = Total();
    RunHostCommand({"/bin/umount", "-l", folder_});
    for (int i = 0; i < 100 && Total() == size; ++i) Sleep(50);
  }
  bool Mounted() const { return mounted_; }

 private:
  uint64_t Total() const {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(W(AnsiToWide(folder_ + "\\")), &available, &total, &free)) return 0;
    return total.QuadPart;
  }
  std::string folder_;
  bool mounted_ = false;
};

TEST_F(LogProcess, AFullFileSystemLosesOnlyWholeLinesAndTheFirstLineAfterCountsThem) {
  InstallWriter();
  TSmallFileSystem disk(dir_ + "Logs", 8192);
  if (!disk.Mounted()) GTEST_SKIP() << "no file system can be mounted here (not root)";
  // Half the room goes to a file that leaves while the writer waits.
  WriteFileBytes(dir_ + "Logs\\pad", std::string(4096, 'p'));
  const std::string id = std::to_string(GetCurrentProcessId());
  HANDLE full = CreateEventA(nullptr, TRUE, FALSE, ("cm_log_tests_full_" + id).c_str());
  HANDLE space = CreateEventA(nullptr, TRUE, FALSE, ("cm_log_tests_space_" + id).c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(space, nullptr);
  constexpr int kLines = 100;
  TProcessInformation pi = Start("lines " + std::to_string(kLines) + " 2 A set cm_log_tests_full_" + id +
                                 " wait cm_log_tests_space_" + id + " write 2 after");
  ASSERT_NE(pi.Process, nullptr);
  EXPECT_EQ(WaitForSingleObject(full, 60000), WAIT_OBJECT_0);
  const std::string whileFull = Log();
  EXPECT_TRUE(DeleteFileW(W(AnsiToWide(dir_ + "Logs\\pad"))));
  SetEvent(space);
  EXPECT_EQ(Finish(pi), 0u);
  CloseHandle(full);
  CloseHandle(space);
  const std::string log = Log();
  DeleteFileW(W(AnsiToWide(LogPath())));

  // As many whole lines as the room took, then the count of the others with the next line.
  const size_t kept = Lines(whileFull).size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, static_cast<size_t>(kLines));
  EXPECT_EQ(whileFull, TaggedLines("A", 0, static_cast<int>(kept)));
  EXPECT_EQ(log, whileFull + UnwrittenText(kLines - static_cast<int>(kept)) + "after\r\n");
}

TEST_F(LogProcess, TwoProcessesWritingAtOnceLoseAndMixNothingAcrossACut) {
  InstallWriter();
  // Near the limit, so that the writers cut the file while they race.
  const std::string old = Filler(static_cast<size_t>(kMaxLogSize) - 200000) + "\r\n";
  CreateDirectoryW(W(AnsiToWide(dir_ + "Logs")), nullptr);
  WriteFileBytes(LogPath(), old);
  const std::string eventName = "cm_log_tests_go_" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(go, nullptr);
  constexpr int kLines = 3000;
  TProcessInformation a = Start("wait " + eventName + " lines " + std::to_string(kLines) + " 2 A");
  TProcessInformation b = Start("wait " + eventName + " lines " + std::to_string(kLines) + " 2 B");
  Sleep(300);  // both are waiting
  SetEvent(go);
  EXPECT_EQ(Finish(a), 0u);
  EXPECT_EQ(Finish(b), 0u);
  CloseHandle(go);

  const std::string log = Log();
  EXPECT_LE(log.size(), static_cast<size_t>(kMaxLogSize) + 200);
  EXPECT_GE(log.size(), static_cast<size_t>(kLogKeepSize));
  std::vector<std::string> lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  const std::regex shape("([AB]) (\\d+) x{80}");
  // The cut kept every line of both writers: each starts at 0 and goes on without a gap.
  int next[2] = {0, 0};
  size_t i = 1;  // the first kept line may be cut
  for (; i < lines.size() && !std::regex_match(lines[i], shape); ++i) {
  }
  for (; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << "line " << i << ": " << lines[i].substr(0, 100);
    int& expected = next[m[1] == "A" ? 0 : 1];
    const int n = std::stoi(m[2]);
    ASSERT_EQ(n, expected) << m[1];
    expected = n + 1;
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

struct TCutCase {
  size_t oldSize;
  bool cut;
};

TEST_F(LogProcess, AWriteBeyondTheLimitKeepsTheLastPartOfTheFile) {
  InstallWriter();
  const TCutCase cases[] = {{2100000, true}, {2097152, false}, {2097153, true}, {100, false}};
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.oldSize);
    const std::string old = Filler(c.oldSize);
    CreateDirectoryW(W(AnsiToWide(dir_ + "Logs")), nullptr);
    WriteFileBytes(LogPath(), old);
    Run("write 2 NEW");
    const std::string expected = (c.cut ? old.substr(old.size() - kLogKeepSize) : old) + "NEW\r\n";
    const std::string log = Log();
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected);
  }
}

TEST_F(LogProcess, TheStartBlockIsNeverCutButTheNextWriteIs) {
  InstallWriter();
  SetLevel(1);
  const std::string old = Filler(2100000);
  CreateDirectoryW(W(AnsiToWide(dir_ + "Logs")), nullptr);
  WriteFileBytes(LogPath(), old);
  Run("");
  const std::string log = Log();
  const size_t start = log.find("----------Started-");
  ASSERT_NE(start, std::string::npos);
  const size_t stop = log.find("----------Stopped (PID=");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_EQ(stop + 81, log.size());  // the stop line ends the file
  EXPECT_EQ(stop, static_cast<size_t>(kLogKeepSize));
  EXPECT_TRUE(log.compare(0, start, old, old.size() - start, start) == 0);
}

// ---------------------------------------------------------------------------
// Closing and switching off

TEST_F(LogProcess, NothingIsWrittenAfterCloseLog) {
  for (const char* handles : {"1", "0"}) {
    SCOPED_TRACE(handles);
    InstallWriter(std::string("close") + handles);
    SetLevel(1);
    Run(std::string("write 0 before close ") + handles + " write 2 after write 0 ordinary");
    std::vector<std::string> lines = Lines(Log());
    ASSERT_EQ(lines.size(), 3u) << Log();  // start block and "before"; no stop line either
    EXPECT_THAT(lines[0], IsHeader("Started", '-'));
    EXPECT_EQ(lines[2], "before");
  }
  // Closed before the first write: no file at all.
  InstallWriter("unopened");
  DeleteRegistryLevel();
  Run("close 1 write 2 after");
  EXPECT_FALSE(LogExists());
}

TEST_F(LogProcess, TheVirtualEnvironmentLibrarySwitchesTheLogOff) {
  InstallWriter();
  SetLevel(1);
  Run("load " + EncloseInQuotes(TestBinDir() + "__Tovmar_VE__.dll") + " write 2 always report warned");
  EXPECT_FALSE(DirectoryExistsAttr(dir_ + "Logs"));
}

TEST_F(LogProcess, RegistryFailureIsReportedWhenTheLogOpens) {
  struct TCase {
    DWORD type;
    std::u16string data;
    const char* message;
  } cases[] = {
      {REG_SZ, u"twelve", "Invalid registry integer value at: SOFTWARE\\Tovmar\\Velloran LogTest\\Log\\Level"},
      {REG_BINARY, u"\x0101", "Unexpected registry value type at: SOFTWARE\\Tovmar\\Velloran LogTest\\Log\\Level"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    InstallWriter(std::string("reg") + std::to_string(c.type));
    SetLevelValue(c.type, c.data.c_str(), static_cast<DWORD>((c.data.size() + (c.type == REG_SZ)) * 2));
    Run("write 0 ordinary write 2 first write 2 second");
    EXPECT_EQ(Log(), std::string("An error occurred while initializing log.\r\n"
                                 "Failed to access registry information.\r\n") +
                         c.message + "\r\nfirst\r\nsecond\r\n");
  }
}

// ---------------------------------------------------------------------------
// Thread names

TEST_F(LogProcess, ThreadTextShowsTheNewestName) {
  InstallWriter();
  Run("threadtext 2 name First name Second threadtext 2");
  std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ThreadText=\d+ \[Main Thread\])"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ThreadText=\d+ \[Second\])"))) << lines[1];
}

TEST_F(LogProcess, TheOldestThreadNamesGoBeyond128) {
  // The main thread's name is the oldest of 1 + count.
  const std::pair<int, const char*> cases[] = {{127, " [Main Thread]"}, {128, " [Main Thread]"}, {129, ""}};
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    InstallWriter("names" + std::to_string(count));
    Run("names " + std::to_string(count) + " threadtext 2");
    EXPECT_TRUE(std::regex_match(Log(), std::regex(std::string(R"(ThreadText=\d+)") +
                                                   std::regex_replace(expected, std::regex(R"([\[\]])"), R"(\$&)") +
                                                   "\r\n")))
        << Log();
  }
}

// ---------------------------------------------------------------------------
// Formats without a log

TEST(LogFormats, CallTraceDropsTheDigitsASiteSharesWithTheOneBefore) {
  const TCallSite sites[] = {{0x00401000, 1}, {0x00401234, 3}, {0x77001000, 1}, {0x77001001, 1048576}};
  EXPECT_EQ(FormatCallTrace(0x00400ABC, sites, 8), "($CALLTRACE:00400ABC:401000,234*3,77001000,1*1048576)");
  EXPECT_EQ(FormatCallTrace(0x00400ABC, {}, 8), "($CALLTRACE:00400ABC:)");
#if UINTPTR_MAX > 0xFFFFFFFFu
  const TCallSite wide[] = {{0x140001000, 1}, {0x140001010, 2}, {0x7FFA00000000, 1}};
  EXPECT_EQ(FormatCallTrace(0x140000500, wide), "($CALLTRACE:0000000140000500:140001000,10*2,7FFA00000000)");
#endif
}

TEST(LogFormats, CallFormsInFrontOfAReturnSite) {
  struct TCase {
    std::vector<uint8_t> code;  // the bytes in front of the return site
    int length;
  } cases[] = {
      {{0xFF, 0xD0}, 2},                          // call eax
      {{0xFF, 0x10}, 2},                          // call [eax]
      {{0xFF, 0x1F}, 2},
      {{0xFF, 0x15}, 0},                          // a disp32 form needs its 4 bytes
      {{0xFF, 0x15, 1, 2, 3, 4}, 6},              // call [abs32] / [rip+disp32]
      {{0xFF, 0x1D, 1, 2, 3, 4}, 6},
      {{0xFF, 0x55, 0x08}, 3},                    // call [ebp+8]
      {{0xE8, 1, 2, 3, 4}, 5},                    // call rel32
      {{0xFF, 0x94, 0x24, 1, 2, 3}, 6},           // call [reg+disp32]
      {{0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, 0},  // no call
      {{0xFF, 0x20}, 0},                          // jmp [eax]
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> bytes(8, 0x00);
    bytes.insert(bytes.end(), c.code.begin(), c.code.end());
    EXPECT_EQ(CallInstructionLength(bytes.data() + bytes.size()), c.length) << ::testing::PrintToString(c.code);
  }
}

// ---------------------------------------------------------------------------
// Call trace of a thread whose thread block names another thread's stack

struct TStackFields {
  void* base = nullptr;
  void* limit = nullptr;
};

// A thread that reports its own stack fields and waits until it is let go.
class TWaitingThread {
 public:
  TWaitingThread() : thread_(&TWaitingThread::Body, this) { fields = reported_.get_future().get(); }
  ~TWaitingThread() {
    release_.set_value();
    thread_.join();
  }
  TStackFields fields;

 private:
  void Body() {
    const NT_TIB& tib = CurrentThreadBlock();
    reported_.set_value({tib.StackBase, tib.StackLimit});
    release_.get_future().wait();
  }
  std::promise<TStackFields> reported_;
  std::promise<void> release_;
  std::thread thread_;  // last: the promises exist before it starts
};

// The trace taken while the thread block's stack fields say fields, its own put back
// straight after the call; fromPosition: from a slot of this frame.
__attribute__((noinline)) std::string TraceUnderStackFields(bool fromPosition, TStackFields fields) {
  volatile NT_TIB& tib = CurrentThreadBlock();
  void* const ownBase = tib.StackBase;
  void* const ownLimit = tib.StackLimit;
  volatile uintptr_t position = 0;
  tib.StackBase = fields.base;
  tib.StackLimit = fields.limit;
  std::string trace = fromPosition ? GetCallTraceFrom(const_cast<uintptr_t*>(&position)) : GetCallTrace();
  tib.StackBase = ownBase;
  tib.StackLimit = ownLimit;
  return trace;
}

struct TTracePair {
  std::string own, foreign;
  uintptr_t callerSite = 0;  // where the test called TraceOwnThenForeign
};

// Both traces from one frame, so that every frame from the caller's outwards is the same
// in both; out lies off the stack, so that the first trace's result is not in them.
__attribute__((noinline)) void TraceOwnThenForeign(bool fromPosition, TStackFields foreign, TTracePair& out) {
  const NT_TIB& tib = CurrentThreadBlock();
  std::string own = TraceUnderStackFields(fromPosition, {tib.StackBase, tib.StackLimit});
  std::string other = TraceUnderStackFields(fromPosition, foreign);
  const auto ret = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  out = {std::move(own), std::move(other), ret - CallInstructionLength(reinterpret_cast<const uint8_t*>(ret))};
}

TEST(LogCallTrace, AThreadBlockNamingAnotherStackStillTracesTheCallersFrames) {
  TWaitingThread other;
  ASSERT_NE(other.fields.base, CurrentThreadBlock().StackBase);
  for (const bool fromPosition : {false, true}) {
    SCOPED_TRACE(fromPosition ? "GetCallTraceFrom" : "GetCallTrace");
    auto pair = std::make_unique<TTracePair>();
    TraceOwnThenForeign(fromPosition, other.fields, *pair);
    const std::optional<TDecodedTrace> own = DecodeCallTrace(pair->own), foreign = DecodeCallTrace(pair->foreign);
    ASSERT_TRUE(own) << pair->own;
    ASSERT_TRUE(foreign) << pair->foreign;
    EXPECT_EQ(foreign->marker, own->marker);
    // From the caller's site outwards the two traces are one.
    auto outer = [&](const TDecodedTrace& t) {
      auto at = std::find_if(t.sites.begin(), t.sites.end(), [&](const auto& s) { return s.first == pair->callerSite; });
      return std::vector<std::pair<uint64_t, uint32_t>>(at, t.sites.end());
    };
    ASSERT_FALSE(outer(*own).empty()) << pair->own;
    EXPECT_EQ(outer(*foreign), outer(*own)) << pair->foreign << "\n" << pair->own;
  }
}

// ---------------------------------------------------------------------------
// Call trace from a position off the stack

// A real return site, planted off the stack: a scan that followed the position would find it
// there and none of the caller's frames.
__attribute__((noinline)) uintptr_t ReturnAddressOfACall() {
  return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

// Virtual memory of the test's own, given back at the end.
struct TVirtualBlock {
  explicit TVirtualBlock(size_t reserved) : size(reserved) {
    base = static_cast<uintptr_t*>(::VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
  }
  ~TVirtualBlock() {
    if (base) ::VirtualFree(base, 0, MEM_RELEASE);
  }
  bool Commit(size_t offset, size_t bytes, DWORD protect) {
    return ::VirtualAlloc(reinterpret_cast<char*>(base) + offset, bytes, MEM_COMMIT, protect) != nullptr;
  }
  uintptr_t* base = nullptr;
  size_t size;
};

// Both traces from one frame, the second from the position given.
__attribute__((noinline)) void TraceOwnThenFrom(const void* position, TTracePair& out) {
  std::string own = GetCallTrace();
  std::string other = GetCallTraceFrom(position);
  const auto ret = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  out = {std::move(own), std::move(other), ret - CallInstructionLength(reinterpret_cast<const uint8_t*>(ret))};
}

// A position off the calling thread's stack (a stack of a program's own making, a corrupted
// pointer) is not followed, whatever lies behind it: a large block of pointers, or a page of
// real return sites that ends at memory that cannot be read. The trace is the caller's, the
// one its own frame gives from the caller's site outwards.
TEST(LogCallTrace, APositionOffTheStackTracesFromTheCallersFrame) {
  const uintptr_t planted = ReturnAddressOfACall();
  const size_t page = 4096;
  // 256 MiB of words that point alternately into two other regions, each word a new memory query.
  const size_t large = size_t{256} << 20;
  TVirtualBlock pointers(large);
  ASSERT_TRUE(pointers.base && pointers.Commit(0, large, PAGE_READWRITE));
  std::vector<uintptr_t> heap(16, planted);
  for (size_t i = 0; i < large / sizeof(uintptr_t); ++i)
    pointers.base[i] = i % 2 ? planted : reinterpret_cast<uintptr_t>(heap.data());
  struct TCase {
    const char* what;
    DWORD next;  // the second page's protection; 0: reserved only
  } cases[] = {{"a guard page", PAGE_READWRITE | PAGE_GUARD},
               {"a no-access page", PAGE_NOACCESS},
               {"a reserved page", 0},
               {"a read-only page", PAGE_READONLY}};
  std::vector<std::unique_ptr<TVirtualBlock>> pages;
  std::vector<std::pair<std::string, const void*>> positions = {{"a block of pointers", pointers.base + 1}};
  for (const TCase& c : cases) {
    auto block = std::make_unique<TVirtualBlock>(2 * page);
    ASSERT_TRUE(block->base && block->Commit(0, page, PAGE_READWRITE)) << c.what;
    std::fill(block->base, block->base + 7, planted);
    if (c.next) ASSERT_TRUE(block->Commit(page, page, c.next)) << c.what;
    positions.emplace_back(std::string("a page of return sites below ") + c.what, block->base);
    pages.push_back(std::move(block));
  }
  for (const auto& [what, position] : positions) {
    SCOPED_TRACE(what);
    auto pair = std::make_unique<TTracePair>();
    TraceOwnThenFrom(position, *pair);
    const std::optional<TDecodedTrace> own = DecodeCallTrace(pair->own), from = DecodeCallTrace(pair->foreign);
    ASSERT_TRUE(own) << pair->own;
    ASSERT_TRUE(from) << pair->foreign;
    auto outer = [&](const TDecodedTrace& t) {
      auto at = std::find_if(t.sites.begin(), t.sites.end(), [&](const auto& s) { return s.first == pair->callerSite; });
      return std::vector<std::pair<uint64_t, uint32_t>>(at, t.sites.end());
    };
    ASSERT_FALSE(outer(*own).empty()) << pair->own;
    EXPECT_EQ(outer(*from), outer(*own)) << pair->foreign << "\n" << pair->own;
  }
}

TEST(LogFormats, NothingHappensBeforeTheStartUpStep) {
  EXPECT_EQ(FormatHeaderLine("Started", '-'), "");
  EXPECT_EQ(LogFileName(), "");
  LogWrite("x", lfAlways);
  LogWarningWithTrace("x");
  EXPECT_EQ(GetThreadText(), std::to_string(GetCurrentThreadId()));
}

}  // namespace
