// The system's own resource lookup on images stamped by the PE tools: the final proof that the
// stamped tree is what Windows reads.
#include <windows.h>
#include <imagehlp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "PeTools.h"

using petools::Resource;

namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Fnv1a(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string Found(const std::string& spec, std::string_view data) {
  return spec + " size=" + std::to_string(data.size()) + " fnv=" + Fnv1a(data);
}

Resource Rc(uint16_t name, std::string data) { return Resource{petools::kRtRcData, name, 0, std::move(data)}; }

struct ProbeRun {
  DWORD exitCode = 0;
  std::map<std::string, std::string> lines;  // by the spec at the start of each line
};

class Loader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    dir_ = std::string(temp) + "cm_petools_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(dir_.c_str(), nullptr);
  }
  static void TearDownTestSuite() {
    for (const std::string& f : files_) DeleteFileA(f.c_str());
    RemoveDirectoryA(dir_.c_str());
  }

  static std::string Probe() { return petools::ReadFileBytes("pe_probe.exe"); }

  static std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + name;
    petools::WriteFileBytes(path, bytes);
    files_.push_back(path);
    return path;
  }

  // Starts the program with its standard output on a pipe and waits for it.
  static ProbeRun Run(const std::string& path, const std::vector<std::string>& specs) {
    ProbeRun result;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + path + "\"";
    for (const std::string& s : specs) command += " " + s;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write);
    if (!started) {
      ADD_FAILURE() << "cannot start " << path << ": error " << GetLastError();
      CloseHandle(read);
      return result;
    }
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n) out.append(buffer, n);
    CloseHandle(read);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &result.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t key = line.find_first_of(" =");
      result.lines[line.substr(0, key)] = line;
      at = end + 1;
    }
    return result;
  }

  static inline std::string dir_;
  static inline std::vector<std::string> files_;
};

const std::vector<std::string> kSpecs = {"10:1000", "10:1001", "10:1002", "10:1003", "24:1", "10:HELLO", "CUSTOM:5", "10:7"};

TEST_F(Loader, StampedResourcesAreFoundBesideTheWindresOnes) {
  const std::string package = Bytes(200000, 1), tool = Bytes(4096, 2);
  const std::string meta("\x10\x27\0\0\1", 5);
  const std::string image = petools::StampResources(Probe(), {Rc(1000, package), Rc(1001, meta), Rc(1002, tool)});
  const ProbeRun run = Run(Save("stamped.exe", image), kSpecs);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.lines.at("subsystem"), "subsystem=2");
  EXPECT_EQ(run.lines.at("10:1000"), Found("10:1000", package));
  EXPECT_EQ(run.lines.at("10:1001"), Found("10:1001", meta));
  EXPECT_EQ(run.lines.at("10:1002"), Found("10:1002", tool));
  EXPECT_EQ(run.lines.at("10:1003"), "10:1003 missing");
  EXPECT_EQ(run.lines.at("24:1"), Found("24:1", *petools::FindResourceData(image, 24, 1)));
  EXPECT_EQ(run.lines.at("10:HELLO"), Found("10:HELLO", std::string("hello from windres\0", 19)));
  EXPECT_EQ(run.lines.at("CUSTOM:5"), Found("CUSTOM:5", "custom"));
  EXPECT_EQ(run.lines.at("10:7"), Found("10:7", "seven"));
}

TEST_F(Loader, CheckSumAgreesWithImagehlp) {
  const std::string image = petools::StampResources(Probe(), {Rc(1000, Bytes(33333, 3))});
  const std::string path = Save("checksum.exe", image);
  DWORD header = 0, computed = 0;
  ASSERT_EQ(MapFileAndCheckSumA(path.c_str(), &header, &computed), CHECKSUM_SUCCESS);
  EXPECT_EQ(header, petools::ParseImage(image).checkSum);
  EXPECT_EQ(computed, header);
}

TEST_F(Loader, ConsoleCopyRunsAndReadsSubsystem3) {
  const std::string stamped = petools::StampResources(Probe(), {Rc(1000, "package"), Rc(1001, "meta!")});
  const ProbeRun run = Run(Save("console.exe", petools::SetSubsystem(stamped, petools::kSubsystemConsole)), kSpecs);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.lines.at("subsystem"), "subsystem=3");
  EXPECT_EQ(run.lines.at("10:1000"), Found("10:1000", "package"));
}

TEST_F(Loader, RestampedAndRemovedEntriesAsTheSystemSeesThem) {
  const std::string once = petools::StampResources(Probe(), {Rc(1000, Bytes(100000, 4)), Rc(1001, "meta!")});
  const std::string twice = petools::StampResources(once, {Rc(1000, "replaced")});
  const std::string removed = petools::RemoveResource(twice, 10, 1001);
  ASSERT_EQ(petools::ParseImage(removed).sections.size(), petools::ParseImage(once).sections.size());
  const ProbeRun run = Run(Save("restamped.exe", removed), kSpecs);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.lines.at("10:1000"), Found("10:1000", "replaced"));
  EXPECT_EQ(run.lines.at("10:1001"), "10:1001 missing");
  EXPECT_EQ(run.lines.at("10:7"), Found("10:7", "seven"));
}

TEST_F(Loader, NamesLanguagesAndEmptyResources) {
  const std::string image = petools::StampResources(
      Probe(), {Resource{petools::kRtRcData, 2000, 0x409, "english"}, Resource{petools::kRtRcData, 2000, 0x407, "german"},
                Resource{petools::kRtRcData, 2002, 0x407, "only german"}, Rc(2001, ""),
                Resource{petools::ResName(u"mytype"), petools::ResName(u"lower"), 0, "named"}});
  const ProbeRun run = Run(Save("languages.exe", image),
                           {"10:2000:1033", "10:2000:1031", "10:2000:1036", "10:2002", "10:2001", "mytype:lower", "MyType:LOWER"});
  EXPECT_EQ(run.lines.at("10:2000:1033"), Found("10:2000:1033", "english"));
  EXPECT_EQ(run.lines.at("10:2000:1031"), Found("10:2000:1031", "german"));
  EXPECT_EQ(run.lines.at("10:2000:1036"), "10:2000:1036 missing");
  // Without a language the lookup falls back to the only one there is.
  EXPECT_EQ(run.lines.at("10:2002"), Found("10:2002", "only german"));
  EXPECT_EQ(run.lines.at("10:2001"), Found("10:2001", ""));
  // The system upper-cases the name it is asked for; the stamp stored it upper-cased.
  EXPECT_EQ(run.lines.at("mytype:lower"), Found("mytype:lower", "named"));
  EXPECT_EQ(run.lines.at("MyType:LOWER"), Found("MyType:LOWER", "named"));
}

TEST_F(Loader, DataFileLoadFindsTheStampedResource) {
  const std::string package = Bytes(5000, 5);
  const std::string path = Save("datafile.exe", petools::StampResources(Probe(), {Rc(1000, package)}));
  for (DWORD flags : {DWORD{LOAD_LIBRARY_AS_DATAFILE}, DWORD{LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE}}) {
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, flags);
    ASSERT_NE(module, nullptr) << flags;
    HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(1000), MAKEINTRESOURCEA(10));
    ASSERT_NE(r, nullptr) << flags;
    const void* p = LockResource(LoadResource(module, r));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(p), SizeofResource(module, r)), package) << flags;
    FreeLibrary(module);
  }
}

}  // namespace
