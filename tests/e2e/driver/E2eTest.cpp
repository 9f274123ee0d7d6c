// End to end: real installers made during the run, started under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "Installer.h"
#include "WineRun.h"

namespace e2e {
namespace {

const std::string kClearLine = "\r" + std::string(78, ' ') + "\r";

class InstallerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::path(CM_BINARY_DIR) / "e2e" / (std::string(info->name()) + "_" + std::to_string(counter++));
    fs::remove_all(work_);
    fs::create_directories(work_ / "tmp");
    fs::create_directories(work_ / "app dir");
  }

  // Builds an installer at "app dir\install.exe" (a folder with a blank, as downloads often are).
  fs::path Make(const TInstallerSpec& spec, const std::string& name = "install.exe") {
    fs::path out = work_ / "app dir" / name;
    MakeTestInstaller(spec, out);
    return out;
  }

  TRunResult Run(const fs::path& installer, const std::string& commandLine, int setupExitCode = 0) {
    // On a virtual desktop: a window that goes costs no wait for a window manager there.
    return RunWindowsProgram(installer, commandLine, work_ / "tmp",
                             {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                              {"VL_TEST_EXIT_CODE", std::to_string(setupExitCode)},
                              {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())}});
  }

  std::map<std::string, std::string> Record() { return ParseRecord(ReadFile(work_ / "record.txt")); }
  bool TempIsEmpty() { return fs::is_empty(work_ / "tmp"); }
  std::string Quoted(const fs::path& p) { return "\"" + WindowsPath(p) + "\""; }

  fs::path work_;
};

TEST_F(InstallerRoad, PlainPackageRunsSetupAndPassesItsExitCodeOn) {
  fs::path installer = Make({.compressed = false});
  TRunResult r = Run(installer, Quoted(installer), 3010);
  EXPECT_EQ(r.exitCode, 3010);
  EXPECT_EQ(r.output, "");
  auto rec = Record();
  std::string folder = rec["self"].substr(0, rec["self"].rfind('\\') + 1);
  // The temporary folder, "Tovmar_Setup_" and the process id of install.
  EXPECT_EQ(folder, WindowsPath(work_ / "tmp") + "\\Tovmar_Setup_" + r.values["pid"] + "\\");
  EXPECT_EQ(rec["cmdline"], "\"" + folder + "Setup.exe\" /installer_filename=" + Quoted(installer) + " ");
  // The plain road writes the package and the setup program only.
  EXPECT_EQ(rec["file"].find("lzma.exe"), std::string::npos);
  EXPECT_EQ(rec["file"].find("Setup.lzma"), std::string::npos);
  EXPECT_NE(rec["file"].find("Setup.pak"), std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, CompressedPackageInTheConsoleBuild) {
  fs::path installer = Make({.compressed = true, .console = true});
  TRunResult r = Run(installer, Quoted(installer) + " /quiet", 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Please wait...." "..." + kClearLine);
  auto rec = Record();
  EXPECT_NE(rec["file"].find("lzma.exe"), std::string::npos);
  EXPECT_NE(rec["file"].find("Setup.lzma"), std::string::npos);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, PlainPackageInTheConsoleBuildShowsTwoSteps) {
  fs::path installer = Make({.compressed = false, .console = true});
  TRunResult r = Run(installer, Quoted(installer), 7);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.output, "Please wait..." ".." + kClearLine);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, UserArgumentsPassOnUnchanged) {
  fs::path installer = Make({.compressed = true});
  struct Case {
    std::string tail;      // after the program's own name, as typed
    std::string expected;  // what follows the installer path on the setup command line
  } cases[] = {
      {" /quiet \"C:\\folder with blank\"", " /quiet \"C:\\folder with blank\""},
      {"   /a   b  \t", " /a   b"},
      {"", " "},
  };
  for (const Case& c : cases) {
    TRunResult r = Run(installer, Quoted(installer) + c.tail);
    EXPECT_EQ(r.exitCode, 0) << c.tail;
    std::string cmd = Record()["cmdline"];
    std::string prefix = "/installer_filename=" + Quoted(installer) + " ";
    auto at = cmd.find(prefix);
    ASSERT_NE(at, std::string::npos) << cmd;
    EXPECT_EQ(cmd.substr(at + prefix.size() - 1), c.expected == " " ? " " : c.expected) << c.tail;
  }
  // An unquoted program name ends at the first blank.
  TRunResult r = Run(installer, WindowsPath(work_ / "x.exe") + " /passive");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Record()["cmdline"].ends_with(Quoted(installer) + " /passive"));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, SetupRunsInTheCallersCurrentFolder) {
  fs::path installer = Make({.compressed = false});
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 0);
  // The launcher starts install in its own current folder, which the setup program keeps.
  EXPECT_EQ(Record()["curdir"].find("Tovmar_Setup_"), std::string::npos);
}

TEST_F(InstallerRoad, UnbalancedQuoteFails) {
  fs::path installer = Make({.compressed = false, .console = true});
  TRunResult r = Run(installer, "\"" + WindowsPath(installer) + " /quiet");
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.output, "Please wait..." ".." "Fatal Error: Closing quotation mark not found.\r\n");
  EXPECT_FALSE(fs::exists(work_ / "record.txt"));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, DecoderFailureIsReported) {
  fs::path installer = Make({.compressed = true, .console = true, .damageCompressed = true});
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.output, "Please wait..." "..." "Fatal Error: Decompression failed. Tool returned code: 1\r\n");
  EXPECT_FALSE(fs::exists(work_ / "record.txt"));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, BadMetadataFailsBeforeOrAfterUnpacking) {
  struct Case {
    TInstallerSpec spec;
    std::string output;
  } cases[] = {
      {{.console = true, .noMetadata = true},
       "Please wait...Fatal Error: Failed to load setup metadata resource.\r\n"},
      {{.console = true, .metadata = "\x01\x02\x03"},
       "Please wait...Fatal Error: Invalid setup metadata resource: 3 bytes instead of 5.\r\n"},
      {{.console = true, .metadata = std::string("\0\0\0\0\0", 5)},
       "Please wait...." "Fatal Error: Invalid setup metadata: the setup program size is 0.\r\n"},
      {{.console = true, .metadata = std::string("\xff\xff\xff\x0f\0", 5)},
       "Please wait...." "Fatal Error: Invalid setup metadata: the setup program size (268435455 bytes) exceeds the "
       "package size ("},
  };
  for (const Case& c : cases) {
    fs::path installer = Make(c.spec);
    TRunResult r = Run(installer, Quoted(installer));
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    EXPECT_TRUE(r.output.ends_with("\r\n"));
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(InstallerRoad, WindowBuildReportsFailureInAnErrorBox) {
  fs::path installer = Make({.noMetadata = true});
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.values["box_title"], " Setup");
  EXPECT_EQ(r.values["box_text"], "Failed to load setup metadata resource.");
}

TEST_F(InstallerRoad, CaptionFromThePackage) {
  mkinstaller::SetupPackageSpec withCaption{.info = true, .caption = "Velloran Build Accelerator"};
  struct Case {
    mkinstaller::SetupPackageSpec package;
    std::string ending;  // of the setup program's command line
  } cases[] = {
      {withCaption, " /quiet /ProductCaption=Velloran Build Accelerator"},
      // A caption cannot add arguments of its own.
      {{.info = true, .caption = "X\" /installer_filename=\"C:\\evil.exe"},
       " /quiet /ProductCaption=X installer_filename=C:\\evil.exe"},
  };
  for (const Case& c : cases) {
    fs::path installer = Make({.compressed = true, .package = c.package});
    TRunResult r = Run(installer, Quoted(installer) + " /quiet");
    EXPECT_EQ(r.exitCode, 0);
    std::string cmd = Record()["cmdline"];
    EXPECT_TRUE(cmd.ends_with(c.ending)) << cmd;
    EXPECT_NE(Record()["file"].find("info.dat"), std::string::npos);
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(InstallerRoad, UpperCaseEntryIsWrittenAsInfoDatWithTheSetupDate) {
  mkinstaller::SetupPackageSpec package{.info = false,
                                        .setupDate = mkinstaller::ParseSetupDate("2013-05-01T12:00:00"),
                                        .entries = {{"INFO.DAT", mkinstaller::ProductInfoBytes("Dated")}}};
  fs::path installer = Make({.package = package});
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 0);
  auto rec = Record();
  EXPECT_TRUE(rec["cmdline"].ends_with(" /ProductCaption=Dated")) << rec["cmdline"];
  // 2013-05-01 12:00:00 UTC: (1367409600 + 11644473600) seconds of 10^7 ticks since 1601.
  EXPECT_NE(rec["mtime"].find("info.dat 130118832000000000"), std::string::npos) << rec["mtime"];
}

TEST_F(InstallerRoad, ProductInformationBesideInstallWins) {
  fs::path installer = Make({.package = {.info = true, .caption = "Unpacked"}});
  WriteFile(work_ / "app dir" / "info.dat", mkinstaller::ProductInfoBytes("Beside"));
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Record()["cmdline"].ends_with(" /ProductCaption=Beside")) << Record()["cmdline"];
}

TEST_F(InstallerRoad, DamagedProductInformationBesideInstallIsReported) {
  fs::path installer = Make({.console = true, .package = {.info = true}});
  WriteFile(work_ / "app dir" / "info.dat", "not product information");
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 6);
  std::string head = "Fatal Error: Failed to load packet TProductInformationPacket from file ";
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  EXPECT_FALSE(fs::exists(work_ / "record.txt"));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, CorruptPackageFailsWithTheLoadError) {
  for (std::string bad : {std::string("not a setup message"), mkinstaller::SetupMessageBytes({}).substr(0, 40)}) {
    fs::path installer = Make({.console = true, .rawPackageHead = bad});
    TRunResult r = Run(installer, Quoted(installer));
    EXPECT_EQ(r.exitCode, 6);
    std::string head = "Please wait...." ".Fatal Error: Failed to load packet TSetupPacket from file ";
    EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
    EXPECT_FALSE(fs::exists(work_ / "record.txt"));
    EXPECT_TRUE(TempIsEmpty());
  }
}

TEST_F(InstallerRoad, ConsoleBuildMarksTheSetupProgram) {
  fs::path installer = Make({.compressed = true, .console = true, .package = {.info = true}});
  fs::path copy = work_ / "setup-copy.exe";
  TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                   {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                    {"VL_TEST_COPY_SELF", WindowsPath(copy)},
                                    {"VL_TEST_SAY", "setup program speaking"}});
  EXPECT_EQ(r.exitCode, 0);
  std::string original = ReadFile(Win64Dir() / "tests" / "e2e" / "test_setup.exe");
  std::string marked = ReadFile(copy);
  ASSERT_EQ(marked.size(), original.size());
  uint32_t peOffset;
  std::memcpy(&peOffset, original.data() + 0x3C, 4);
  size_t subsystem = peOffset + 24 + 68;
  EXPECT_EQ(original[subsystem], 2);
  EXPECT_EQ(marked[subsystem], 3);
  marked[subsystem] = original[subsystem];
  EXPECT_TRUE(marked == original) << "only the Subsystem field may change";
  // It runs as a console program in the console of install.
  EXPECT_NE(r.output.find("setup program speaking\r\n"), std::string::npos) << r.output;
}

TEST_F(InstallerRoad, ErrorBoxTitledWithTheCaption) {
  fs::path installer = Make({.package = {.info = true, .caption = "Velloran"}, .setupProgram = std::string(4096, 'x')});
  TRunResult r = Run(installer, Quoted(installer));
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.values["box_title"], "Velloran Setup");
  EXPECT_EQ(r.values["box_text"].rfind("Failed to create process: ; ", 0), 0u) << r.values["box_text"];
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(InstallerRoad, SetupProgramThatIsNoProgram) {
  // The console build fails at the marking, the window build at the start.
  fs::path console = Make({.console = true, .setupProgram = std::string(4096, 'x')});
  TRunResult r = Run(console, Quoted(console));
  EXPECT_EQ(r.exitCode, 6);
  std::string head = "Please wait....Fatal Error: Failed to load image from file: ";
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  EXPECT_TRUE(TempIsEmpty());

  fs::path window = Make({.setupProgram = std::string(4096, 'x')}, "window.exe");
  r = Run(window, Quoted(window));
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.values["box_title"], " Setup");
  EXPECT_EQ(r.values["box_text"].rfind("Failed to create process: ; \"", 0), 0u) << r.values["box_text"];
  EXPECT_TRUE(TempIsEmpty());
}

// install's main thread pumps no messages while it waits, yet owns hidden windows: a setup
// program's broadcast must not wait for them.
TEST_F(InstallerRoad, SetupProgramThatBroadcastsEnds) {
  fs::path installer = Make({.compressed = false});
  TRunningProgram running = StartWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                                {{"VL_TEST_BROADCAST", "1"},
                                                 {"VL_TEST_EXIT_CODE", "42"},
                                                 {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())}});
  TRunResult r = FinishWindowsProgram(running, 60000);
  EXPECT_EQ(r.exitCode, 42);
  EXPECT_TRUE(TempIsEmpty());
}

// The log: with logging asked for, install writes its start block, and closes the log for good
// before the setup program starts, so its stop line is written only when the road failed first.
TEST_F(InstallerRoad, LogClosedBeforeTheSetupProgramStarts) {
  const std::string key = "HKLM\\SOFTWARE\\Tovmar\\Velloran RoadLog\\Log";
  fs::path reg = WinePrefix() / "drive_c" / "windows" / "system32" / "reg.exe";
  auto runReg = [&](const std::string& arguments) {
    return RunWindowsProgram(reg, "reg.exe " + arguments, work_ / "tmp", {}).exitCode;
  };
  ASSERT_EQ(runReg("add \"" + key + "\" /v Level /t REG_DWORD /d 1 /f"), 0);
  struct TKeyRemoval {
    std::function<void()> remove;
    ~TKeyRemoval() { remove(); }
  } removal{[&] { runReg("delete \"" + key + "\" /f"); }};
  WriteFile(work_ / "app dir" / "info.dat", mkinstaller::ProductInfoBytes("Velloran RoadLog"));

  fs::path good = Make({.console = true}, "good.exe");
  TRunResult r = Run(good, Quoted(good));
  EXPECT_EQ(r.exitCode, 0);
  std::string log = ReadFile(work_ / "app dir" / "Logs" / "good.log");
  EXPECT_EQ(log.rfind(std::string(10, '-') + "Started", 0), 0u) << log;
  EXPECT_NE(log.find("   PID=" + r.values["pid"] + "   TID="), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopped"), std::string::npos) << log;

  fs::path bad = Make({.compressed = true, .console = true, .damageCompressed = true}, "bad.exe");
  r = Run(bad, Quoted(bad));
  EXPECT_EQ(r.exitCode, 6);
  log = ReadFile(work_ / "app dir" / "Logs" / "bad.log");
  EXPECT_NE(log.find("Stopped (PID=" + r.values["pid"] + ")"), std::string::npos) << log;
}

// The socket settings block is written at every start, whatever the log level says.
TEST_F(InstallerRoad, SocketSettingsBlockAtEveryStart) {
  const std::string key = "HKLM\\SOFTWARE\\Tovmar\\Velloran SocketLog\\Log";
  fs::path reg = WinePrefix() / "drive_c" / "windows" / "system32" / "reg.exe";
  auto runReg = [&](const std::string& arguments) {
    return RunWindowsProgram(reg, "reg.exe " + arguments, work_ / "tmp", {}).exitCode;
  };
  struct TKeyRemoval {
    std::function<void()> remove;
    ~TKeyRemoval() { remove(); }
  } removal{[&] { runReg("delete \"" + key + "\" /f"); }};
  WriteFile(work_ / "app dir" / "info.dat", mkinstaller::ProductInfoBytes("Velloran SocketLog"));
  const std::regex block(
      "-{10}SocketComm Settings-{11}\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}-{16}\r\n"
      "CloseSocketInMainThread = False\r\n"
      "ZeroWinsockSendBuffer   = False\r\n"
      "ZeroWinsockRecvBuffer   = False\r\n"
      "MaxSendOperationSize    = 32KB\r\n"
      "MaxRecvOperationSize    = 2048KB\r\n");
  struct Case {
    const char* name;
    const char* level;  // null: no value
  };
  const Case cases[] = {{"missing", nullptr}, {"off", "0"}, {"on", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runReg("delete \"" + key + "\" /f");
    if (c.level) ASSERT_EQ(runReg("add \"" + key + "\" /v Level /t REG_DWORD /d " + c.level + " /f"), 0);
    fs::path installer = Make({.console = true}, std::string(c.name) + ".exe");
    for (int start = 1; start <= 2; ++start) {
      TRunResult r = Run(installer, Quoted(installer));
      EXPECT_EQ(r.exitCode, 0);
      const std::string log = ReadFile(work_ / "app dir" / "Logs" / (std::string(c.name) + ".log"));
      const auto found = std::distance(std::sregex_iterator(log.begin(), log.end(), block), std::sregex_iterator());
      EXPECT_EQ(found, start) << log;
      EXPECT_EQ(log.find("Started") != std::string::npos, c.level && std::string(c.level) == "1") << log;
    }
  }
}

// ---------------------------------------------------------------------------
// The road under attack and under faults

// Any user may make an object of another type under the session block's machine-wide name:
// install then maps a block of its own, runs its road and says why in its log.
TEST_F(InstallerRoad, ForeignObjectUnderTheSessionBlockNameStopsNothing) {
  fs::path installer = Make({.compressed = true});
  TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                   {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                    {"VL_TEST_EXIT_CODE", "3010"},
                                    {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())},
                                    {"VL_LAUNCH_EVENT", "Global\\Tovmar_SessionData_0"}});
  ASSERT_EQ(r.values.count("event_error"), 0u) << r.values["event_error"];
  EXPECT_EQ(r.exitCode, 3010);
  EXPECT_EQ(r.values.count("box_title"), 0u) << r.values["box_text"];
  EXPECT_NE(Record()["cmdline"].find("/installer_filename=" + Quoted(installer)), std::string::npos);
  const std::string log = ReadFile(work_ / "app dir" / "Logs" / "install.log");
  EXPECT_NE(log.find("The machine-wide session data cannot be used; a private block stands in: "
                     "STATUS_OBJECT_TYPE_MISMATCH (0xC0000024)\r\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(TempIsEmpty());
}

std::string Utf8Name(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Another program of the same user overwrites every file of the road it can, as fast as it can,
// and tries to move the road's folder away, or the temporary folder with it, to put a folder of
// its own under the name: a swapped program never runs; a run either goes on with its own files
// in its own folder or fails and says so. The folders stay where they are while the road runs.
TEST_F(InstallerRoad, SwappedFilesNeverRun) {
  const fs::path stop = work_ / "stop";
  const fs::path marker = work_ / "swapped_program_ran";
  // A temporary folder of its own: the launcher keeps a program's result beside its temporary folder.
  fs::create_directories(work_ / "racer_tmp");
  TRunningProgram racer = StartWindowsProgram(Win64Dir() / "tests" / "e2e" / "racer.exe", "racer", work_ / "racer_tmp",
                                              {{"VL_RACE_TEMP", WindowsPath(work_ / "tmp")},
                                               {"VL_RACE_STOP", WindowsPath(stop)},
                                               {"VL_RACE_MARKER", WindowsPath(marker)}});
  int ran = 0;
  // The temporary folder in every form its path can take: the road holds the same folders.
  for (const std::string prefix : {"", "\\\\?\\", "\\\\.\\"})
  for (bool compressed : {true, false}) {
    fs::path installer = Make({.compressed = compressed, .console = true}, compressed ? "packed.exe" : "plain.exe");
    for (int round = 0; round < (prefix.empty() ? 4 : 2); ++round) {
      SCOPED_TRACE(prefix + (compressed ? " compressed" : " plain"));
      fs::remove(work_ / "record.txt");
      TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                       {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                        {"VL_RACE_MARKER", WindowsPath(marker)},
                                        {"VL_LAUNCH_TMP", prefix + WindowsPath(work_ / "tmp")}});
      EXPECT_FALSE(fs::exists(marker)) << "the swapped program ran: " << r.output;
      if (r.exitCode == 0) {
        ++ran;
        EXPECT_NE(Record()["cmdline"].find("/installer_filename=" + Quoted(installer)), std::string::npos);
        EXPECT_EQ(Record()["self"].rfind(WindowsPath(work_ / "tmp") + "\\Tovmar_Setup_", 0), 0u) << Record()["self"];
      } else {
        EXPECT_EQ(r.exitCode, 6) << r.output;
        EXPECT_NE(r.output.find("Fatal Error: "), std::string::npos) << r.output;
      }
    }
  }
  WriteFile(stop, "");
  FinishWindowsProgram(racer, 30000);
  RecordProperty("runs_that_reached_the_setup_program", ran);
  long long swaps = -1, folderMoves = -1, tempMoves = -1, emptyMoves = -1;
  std::istringstream(ReadFile(work_ / "stop.swaps")) >> swaps >> folderMoves >> tempMoves >> emptyMoves;
  EXPECT_GE(swaps, 0);
  // The emptied folder is let go of for a moment to be removed: moved then, it stays behind empty,
  // and what is put under its name is left alone.
  RecordProperty("empty_folders_moved_at_the_clean_up", static_cast<int>(emptyMoves));
  EXPECT_EQ(folderMoves, 0) << "a road's folder was moved away while the road ran";
  EXPECT_EQ(tempMoves, 0) << "the temporary folder was moved away with a road's folder in it";
}

// A temporary folder on a small file system: the road reports the full disk and removes what
// it wrote.
TEST_F(InstallerRoad, FullDiskIsReported) {
  const fs::path small = work_ / "small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct TUnmount {
    fs::path at;
    ~TUnmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  std::string noise(2 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  for (bool compressed : {false, true}) {
    fs::path installer = Make({.compressed = compressed, .console = true, .package = {.info = false, .entries = {{"big.bin", noise}}}},
                              compressed ? "packed.exe" : "plain.exe");
    TRunResult r = RunWindowsProgram(installer, Quoted(installer), small, {});
    EXPECT_EQ(r.exitCode, 6) << r.output;
    EXPECT_NE(r.output.find("Fatal Error: Cannot write file "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(112)"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(small)) << compressed;
  }
}

// Process ids are predictable: what stands under the folder's name is left alone, and the road
// makes a folder of its own beside it.
TEST_F(InstallerRoad, LeftoversUnderThePredictableNameAreLeftAlone) {
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "precious.txt", "keep me");
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"a dot file", [](const fs::path& p) { fs::create_directory(p); WriteFile(p / ".keep", ""); }},
      {"a read-only file", [](const fs::path& p) {
         fs::create_directory(p);
         WriteFile(p / "Setup.exe", "planted");
         fs::permissions(p / "Setup.exe", fs::perms::owner_read);
       }},
      {"a file", [](const fs::path& p) { WriteFile(p, "not a folder"); }},
      {"a link", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }},
      {"a device name", [](const fs::path& p) { fs::create_directory(p); WriteFile(p / "nul", ""); }},
  };
  fs::path installer = Make({.compressed = true, .console = true});
  for (const Kind& kind : kinds) {
    // Wine's process ids are multiples of 4 below a few thousand.
    for (int pid = 4; pid < 8192; pid += 4) kind.make(work_ / "tmp" / ("Tovmar_Setup_" + std::to_string(pid)));
    TRunResult r = Run(installer, Quoted(installer));
    ASSERT_EQ(r.exitCode, 0) << kind.what << ": " << r.output;
    const std::string leftover = "Tovmar_Setup_" + r.values["pid"];
    std::string self = Record()["self"];
    std::string expected = WindowsPath(work_ / "tmp" / leftover) + "_";
    EXPECT_EQ(self.rfind(expected, 0), 0u) << kind.what << ": " << self;
    EXPECT_TRUE(fs::exists(fs::symlink_status(work_ / "tmp" / leftover))) << kind.what;
    EXPECT_EQ(ReadFile(outside / "precious.txt"), "keep me");
    for (const auto& entry : fs::directory_iterator(work_ / "tmp")) {
      EXPECT_EQ(entry.path().filename().string().find(leftover + "_"), std::string::npos) << "the road's folder stayed";
      fs::remove_all(entry.path());
    }
  }
}

// Paths and arguments stay UTF-16 from the system to the setup program: look-alikes never turn
// into syntax, and characters outside the code page arrive as they are.
TEST_F(InstallerRoad, WideNamesAndArgumentsArriveUnchanged) {
  const std::string fullWidth = Utf8Name(u8"Velloran\uFF02 \uFF0Fquiet \uFF02x.exe");
  fs::path named = Make({.compressed = true, .console = true}, fullWidth);
  TRunResult r = Run(named, Quoted(named) + " /quiet");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string cmd = Record()["cmdline"];
  EXPECT_TRUE(cmd.ends_with(" /installer_filename=" + Quoted(named) + " /quiet")) << cmd;

  fs::create_directories(work_ / Utf8Name(u8"\u0417\u0430\u0433\u0440\u0443\u0437\u043A\u0438"));
  fs::path inFolder = work_ / Utf8Name(u8"\u0417\u0430\u0433\u0440\u0443\u0437\u043A\u0438") / "install.exe";
  MakeTestInstaller({.console = true}, inFolder);
  for (std::string tail : {Utf8Name(u8"/dir=\uFF02C:\\x y\uFF02"), Utf8Name(u8"/name=\u65E5\u672C \U0001F600")}) {
    r = Run(inFolder, Quoted(inFolder) + " " + tail);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Record()["cmdline"].ends_with(" /installer_filename=" + Quoted(inFolder) + " " + tail))
        << Record()["cmdline"];
  }

  for (const char8_t* name : {u8"\u0442\u043C\u043F", u8"\u65E5\u672C"}) {
    fs::path temp = work_ / "tmp" / Utf8Name(name);
    fs::create_directories(temp);
    r = RunWindowsProgram(named, Quoted(named), temp, {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")}});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Record()["self"].rfind(WindowsPath(temp) + "\\Tovmar_Setup_", 0), 0u) << Record()["self"];
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// The system takes 32,766 characters of command line: a longer one is an error, never cut; a
// caption that would not fit is left off with a warning in the log.
TEST_F(InstallerRoad, LongCommandLinesAreNeverCut) {
  fs::path installer = Make({.console = true, .package = {.info = true, .caption = "Velloran Cut"}}, "long.exe");
  const std::string own = Quoted(installer) + " ";
  TRunResult r = Run(installer, own + std::string(32766 - own.size(), 'a'));
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_NE(r.output.find("Fatal Error: The setup program's command line is too long: "), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(work_ / "record.txt"));

  // Room for the command line with a process id of up to six digits, not for the caption.
  const std::string setupPrefix = "\"" + WindowsPath(work_ / "tmp") + "\\Tovmar_Setup_1234\\Setup.exe\" /installer_filename=" +
                                  Quoted(installer) + " ";
  r = Run(installer, own + std::string(32766 - 12 - setupPrefix.size(), 'b'));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string cmd = Record()["cmdline"];
  EXPECT_TRUE(cmd.ends_with("bbbb")) << cmd.substr(0, 200);
  EXPECT_EQ(cmd.find("/ProductCaption="), std::string::npos);
  EXPECT_NE(ReadFile(work_ / "app dir" / "Logs" / "long.log").find("The product caption is left off"), std::string::npos);
}

// A temporary folder the road cannot use is reported, a failed call with its own code (a text of
// the road's own where the system gives none), and the levels made on the way down go again.
TEST_F(InstallerRoad, UnusableTemporaryFolderIsReported) {
  fs::path tooLong = work_ / "tmp";
  while (WindowsPath(tooLong).size() < 230) tooLong /= "deeper_folder_level";
  fs::create_directories(tooLong);
  const fs::path file = work_ / "tmp" / "a file";
  WriteFile(file, "not a folder");
  // A level with a trailing dot and blank is made without them, and the next level is then not found.
  const std::string partWay = WindowsPath(work_ / "tmp") + "\\made\\mid. \\b";
  const std::string cannot = "Cannot create directory '";
  const std::string noTemp = "Failed to get temporary directory: ";
  struct Case {
    const char* what;
    std::string temp;  // TMP and TEMP as the program gets them
    bool console;
    std::string text;  // how the report begins; any code is its own, never 0
    std::string code;  // " (N)" at its end, where the system's code is known
  } cases[] = {
      {"too long", WindowsPath(tooLong), true,
       "The temporary folder's path is too long for the setup files (", ""},
      {"a file, window build", WindowsPath(file), false, cannot + WindowsPath(file) + "' (temporary directory): ", " (183)"},
      {"a file, console build", WindowsPath(file), true, cannot + WindowsPath(file) + "' (temporary directory): ", " (183)"},
      {"a folder in a file", WindowsPath(file / "sub"), false,
       cannot + WindowsPath(file / "sub") + "' (temporary directory): ", " (3)"},
      // The log's folder is made by the first run: its create's code must not be the report's.
      {"blanks, window build", " ", false, noTemp, ""},
      {"blanks, console build", " ", true, noTemp, ""},
      {"fails part way", partWay, true, cannot + partWay + "' (temporary directory): ", " (3)"},
  };
  fs::path console = Make({.compressed = true, .console = true}, "console.exe");
  fs::path window = Make({.compressed = true}, "window.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path& installer = c.console ? console : window;
    // TEMP named by hand: the launcher's result stays beside the test's own temporary folder.
    TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                     {{"VL_LAUNCH_TMP", c.temp},
                                      {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())}});
    EXPECT_EQ(r.exitCode, 6);
    std::string text = c.console ? r.output : r.values["box_text"];
    if (c.console) {
      const size_t at = text.find("Fatal Error: ");
      ASSERT_NE(at, std::string::npos) << text;
      text = text.substr(at + 13);
      ASSERT_TRUE(text.ends_with("\r\n")) << text;
      text.resize(text.size() - 2);
    }
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_FALSE(text.ends_with(" (0)")) << text;
    if (!c.code.empty()) {
      EXPECT_TRUE(text.ends_with(c.code)) << text;
    } else {
      EXPECT_FALSE(text.ends_with(" (183)")) << text;
    }
    if (c.temp == WindowsPath(tooLong)) {
      EXPECT_NE(text.find(WindowsPath(tooLong)), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(fs::is_directory(work_ / "app dir" / "Logs"));
  EXPECT_TRUE(fs::is_empty(tooLong));
  EXPECT_EQ(ReadFile(file), "not a folder");
  EXPECT_FALSE(fs::exists(work_ / "tmp" / "made")) << "a level made on the way down stayed";
}

// A decoder that stops early (killed from outside it still answers 0 under Wine) leaves less
// than the stream announces.
TEST_F(InstallerRoad, ShortDecodedPackageIsReported) {
  fs::path installer = Make({.console = true, .waitingDecoder = true});
  TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp", {{"VL_DECODER_HALF", "1"}});
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_NE(r.output.find("Fatal Error: Decompression failed. The package has "), std::string::npos) << r.output;
  EXPECT_TRUE(TempIsEmpty());
}

// Another program of the user renames install's file once it has started and puts a copy under
// its name that differs only inside the setup program, neither in the package's first page nor
// in its last: the road writes what was started, and the copy's setup program never runs.
TEST_F(InstallerRoad, RenamedAndReplacedInstallerStillRunsItsOwnBytes) {
  const fs::path e2e = Win64Dir() / "tests" / "e2e";
  // Both programs padded to one size, the padding more than a page.
  std::string own = ReadFile(e2e / "test_setup.exe"), other = ReadFile(e2e / "racer.exe");
  const size_t size = std::max(own.size(), other.size()) + 3 * 4096;
  own.resize(size, '\0');
  other.resize(size, '\0');
  // A setup message longer than a page before the setup program.
  const mkinstaller::SetupPackageSpec package{.info = false, .entries = {{"filler.bin", std::string(3 * 4096, 'f')}}};
  const std::string message = mkinstaller::SetupMessageBytes(package);
  const fs::path marker = work_ / "copy_ran", copies = work_ / "copies";
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    fs::path installer =
        Make({.waitingDecoder = compressed, .package = package, .setupProgram = own}, compressed ? "packed.exe" : "plain.exe");
    const std::string original = ReadFile(installer);
    std::string changed = original;
    const size_t at = changed.find(own);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, size, other);
    const fs::path copy = work_ / "copy.exe";
    WriteFile(copy, changed);
    fs::remove_all(copies);
    fs::create_directories(copies);
    fs::remove(work_ / "record.txt");
    TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                     {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                      {"VL_TEST_COPY_FOLDER", WindowsPath(copies)},
                                      {"VL_RACE_MARKER", WindowsPath(marker)},
                                      {"VL_LAUNCH_SWAP", WindowsPath(copy)},
                                      {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())}});
    ASSERT_EQ(r.values["swap_error"], "0");
    EXPECT_TRUE(ReadFile(installer) == changed) << "the copy stands under the installer's name";
    EXPECT_FALSE(fs::exists(marker)) << "the copy's setup program ran";
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(fs::exists(work_ / "record.txt"));
    EXPECT_TRUE(ReadFile(copies / "Setup.exe") == own);
    EXPECT_TRUE(ReadFile(copies / "Setup.pak") == message + own);
    if (compressed) {
      const std::string stream = ReadFile(copies / "Setup.lzma");  // after the stand-in's 13-byte header
      EXPECT_TRUE(stream.size() > 13 && stream.substr(13) == message + own);
    }
    EXPECT_TRUE(TempIsEmpty());
    fs::remove(marker);
    fs::remove(installer.string() + ".started");
  }
}

// Nothing of the road outlives install: the decoder ends with it, however install ends.
TEST_F(InstallerRoad, DecoderEndsWithInstall) {
  fs::path installer = Make({.console = true, .waitingDecoder = true}, "killme.exe");
  const fs::path started = work_ / "started", go = work_ / "go", finished = work_ / "finished";
  TRunningProgram run = StartWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                            {{"VL_DECODER_STARTED", WindowsPath(started)},
                                             {"VL_DECODER_GO", WindowsPath(go)},
                                             {"VL_DECODER_FINISHED", WindowsPath(finished)}});
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(RunWine({"taskkill", "/F", "/IM", "killme.exe"}, {}, 30000), 0);
  FinishWindowsProgram(run, 30000);
  WriteFile(go, "");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(finished)) << "the decoder ran on after install";
}

// DLLs planted beside install under system names are never loaded.
TEST_F(InstallerRoad, PlantedDllsAreNotLoaded) {
  fs::path installer = Make({.compressed = true});
  const fs::path marker = work_ / "planted_dll_loaded";
  for (const char* name : {"version.dll", "imm32.dll", "uxtheme.dll", "dwmapi.dll", "comctl32.dll", "cryptbase.dll"})
    fs::copy_file(Win64Dir() / "tests" / "e2e" / "planted.dll", work_ / "app dir" / name);
  TRunResult r = RunWindowsProgram(installer, Quoted(installer), work_ / "tmp",
                                   {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                    {"VL_PLANTED_MARKER", WindowsPath(marker)},
                                    {"VL_LAUNCH_DESKTOP", "vl_road_" + std::to_string(getpid())}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(fs::exists(marker));
}


// ---------------------------------------------------------------------------
// Wine's failed process start (1359, before any code of the child ran): the harness tries that
// start, or that run, once more and says so; nothing else.

// The launcher's own start: a second 1359 and any other error are the start's.
TEST_F(InstallerRoad, LauncherTriesWinesFailedStartOnceMore) {
  const fs::path setup = Win64Dir() / "tests" / "e2e" / "test_setup.exe", missing = work_ / "no_such_program.exe";
  struct Case {
    const char* what;
    fs::path app;
    const char* failStarts;  // VL_LAUNCH_FAIL_STARTS
    long long exitCode;      // -1: not started
    std::string startError, retriedError;
  } cases[] = {
      {"one failed start", setup, "1", 3, "", "1359"},
      {"two in a row", setup, "2", -1, "1359", "1359"},
      {"another error", missing, "0", -1, "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(work_ / "record.txt");
    ::testing::internal::CaptureStderr();
    TRunResult r = RunWindowsProgram(c.app, Quoted(c.app), work_ / "tmp",
                                     {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                      {"VL_TEST_EXIT_CODE", "3"},
                                      {"VL_LAUNCH_FAIL_STARTS", c.failStarts}});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.values["start_error"], c.startError);
    EXPECT_EQ(r.values["retried_start_error"], c.retriedError);
    EXPECT_EQ(fs::exists(work_ / "record.txt"), c.exitCode == 3);
    const std::string line = "launcher: Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR): trying it once "
                             "more: " + WindowsPath(c.app) + "\r\n";
    EXPECT_EQ(said.find(line) != std::string::npos, !c.retriedError.empty()) << said;
  }
}

// install's report of it, from fake runs: each case lists every run that must happen, and the
// last is the result.
TEST(WineStartFailure, OnlyInstallsReportOfItRunsTheRunOnceMore) {
  const std::string decoder = "Failed to create process: C:\\users\\u\\Temp\\Tovmar_Setup_32\\lzma.exe; "
                              "\"C:\\users\\u\\Temp\\Tovmar_Setup_32\\lzma.exe\" d Setup.lzma Setup.pak";
  const std::string wine = decoder + ": Internal error (1359)";
  auto ended = [](long long exitCode, const std::string& box, const std::string& console) {
    TRunResult r;
    r.exitCode = exitCode;
    if (!box.empty()) r.values["box_text"] = box;
    if (!console.empty()) r.output = "Please wait......" + console;
    return r;
  };
  const TRunResult started = ended(0, "", "");
  TRunResult launcherFailed;
  launcherFailed.values["start_error"] = "1359";
  struct Case {
    const char* what;
    std::vector<TRunResult> runs;
  } cases[] = {
      {"the box, then a start", {ended(6, wine, ""), started}},
      {"the console, then a start", {ended(6, "", "Fatal Error: " + wine + "\r\n"), started}},
      {"the setup program's start",
       {ended(6, "", "\r" + std::string(78, ' ') + "\rFatal Error: Failed to create process: ; \"C:\\T\\Setup.exe\" "
                     "/installer_filename=\"Z:\\i.exe\" : Internal error (1359)\r\n"),
        started}},
      {"twice in a row", {ended(6, wine, ""), ended(6, wine, "")}},
      {"another error code", {ended(6, decoder + ": Access denied (5)", "")}},
      {"another exit code", {ended(1, wine, "")}},
      {"another box", {ended(6, "Failed to load setup metadata resource.", "")}},
      {"another failure with 1359", {ended(6, "", "Fatal Error: Cannot write file x: Internal error (1359)\r\n")}},
      {"more text after the report", {ended(6, "", "Fatal Error: " + wine + "\r\nmore\r\n")}},
      {"no box and no console text", {ended(6, "", "")}},
      {"the launcher's own failed start", {launcherFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t runs = 0;
    ::testing::internal::CaptureStderr();
    const TRunResult r = OnceMoreOnWineStartFailure("the fake's run", [&] {
      return runs < c.runs.size() ? c.runs[runs++] : (++runs, TRunResult{});
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, c.runs.size());
    EXPECT_EQ(r.exitCode, c.runs.back().exitCode);
    EXPECT_EQ(r.values, c.runs.back().values);
    EXPECT_EQ(r.output, c.runs.back().output);
    EXPECT_EQ(said, c.runs.size() == 2 ? "Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR) in the fake's "
                                         "run: trying it once more\n"
                                       : "");
  }
}

}  // namespace
}  // namespace e2e
