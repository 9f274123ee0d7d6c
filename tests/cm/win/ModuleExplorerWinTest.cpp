#include "ModuleExplorerWin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FailureText.h"
#include "Objects.h"
#include "Strings.h"

namespace fs = std::filesystem;

namespace {

std::string Hex(const void* p) { return IntToHex(reinterpret_cast<uintptr_t>(p), 1); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message ends with "0x0" and an address in hexadecimal.
bool EndsWithAddress(const std::string& message, const std::string& before) {
  return StartsWith(message, before) && message.size() > before.size() &&
         message.find_first_not_of("0123456789ABCDEF", before.size()) == std::string::npos;
}

std::string OwnPath() { return GetModuleFileNameChecked(nullptr); }

// The first imported DLL's name, through the image's own strategy.
std::string FirstImportName(TCustomModuleExplorer& e) {
  const uint8_t* imports = e.GetDirectoryData(kImageDirectoryEntryImport, 20);
  if (!imports) return "<no imports>";
  uint32_t nameRva;
  std::memcpy(&nameRva, imports + 12, 4);
  const char* name = reinterpret_cast<const char*>(e.Search().RVAToPointer(nameRva, 4));
  return name ? std::string(name, strnlen(name, 260)) : "<no name>";
}

// ---------------------------------------------------------------------------
// Loaded modules

TEST(ModuleExplorerWinTest, TheRunningProgramAsALoadedModule) {
  HMODULE self = GetModuleHandleW(nullptr);
  std::unique_ptr<TModuleExplorer> e = TModuleExplorer::CreateFromModule(self);
  EXPECT_EQ(e->Base(), reinterpret_cast<const uint8_t*>(self));
  EXPECT_EQ(e->Mode(), mxLaidOut);
  EXPECT_FALSE(e->IsMapped());
  EXPECT_EQ(e->ImageStream(), nullptr);
  EXPECT_TRUE(e->Format().ReadOnly());
  EXPECT_EQ(e->IsPE32Plus(), sizeof(void*) == 8);
  EXPECT_NE(dynamic_cast<TOSLoadedPESearchStrategy*>(&e->Search()), nullptr);
  EXPECT_GE(e->ImageSize(), e->Format().GetSizeOfImage());

  // The test program is a console program.
  EXPECT_EQ(e->Format().GetSubsystem(), kImageSubsystemWindowsCui);
  EXPECT_TRUE(TModuleExplorer::IsConsoleSubsystem());
  EXPECT_NE(LowerCase(FirstImportName(*e)).find(".dll"), std::string::npos) << FirstImportName(*e);

  // The two lowest bits of the handle (data-file and image-resource loads) are not the base's.
  for (uintptr_t bits : {1, 2, 3}) {
    auto tagged = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(self) | bits);
    EXPECT_EQ(TModuleExplorer::CreateFromModule(tagged)->Base(), reinterpret_cast<const uint8_t*>(self));
  }
}

TEST(ModuleExplorerWinTest, AHandleThatIsNoModuleFailsWithoutReadingPastItsMemory) {
  // Address space that holds no memory at all.
  void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  auto tagged = reinterpret_cast<HMODULE>(static_cast<uint8_t*>(reserved) + 1);
  EXPECT_EQ(FailureText([&] { TModuleExplorer::CreateFromModule(tagged); }),
            "Invalid module at base address 0x" + Hex(tagged) + "\r\nInvalid module DOS header at 0x0" + Hex(reserved));
  VirtualFree(reserved, 0, MEM_RELEASE);

  // One page that says "MZ" and puts its NT header past its end.
  auto* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  page[0] = 'M';
  page[1] = 'Z';
  const uint32_t lfanew = 0xFF0;  // the signature fits, the file header does not
  std::memcpy(page + 60, &lfanew, 4);
  std::memcpy(page + lfanew, "PE\0\0", 4);
  auto module = reinterpret_cast<HMODULE>(page);
  EXPECT_EQ(FailureText([&] { TModuleExplorer::CreateFromModule(module); }),
            "Invalid module at base address 0x" + Hex(page) + "\r\nInvalid module NT header at 0x0" + Hex(page));
  VirtualFree(page, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------
// Files

class ModuleExplorerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("cm_modexp_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A copy of the test program with the given subsystem, made through the reader itself.
  std::string CopyWithSubsystem(const std::string& name, uint16_t subsystem) {
    const std::string path = Path(name);
    fs::copy_file(OwnPath(), path);
    TModuleExplorer e(path, mxRawCopy);
    e.Format().SetSubsystem(subsystem);
    e.SaveImageToFile(path);
    return path;
  }

  fs::path dir_;
};

TEST_F(ModuleExplorerFilesTest, TheProgramsFileInEachMode) {
  std::unique_ptr<TModuleExplorer> loaded = TModuleExplorer::CreateFromModule(GetModuleHandleW(nullptr));
  const std::string path = OwnPath();
  for (uint8_t mode : {mxLaidOut, mxMapped, mxRawCopy}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TModuleExplorer e(path, mode);
    EXPECT_EQ(e.Mode(), mode);
    EXPECT_EQ(e.IsMapped(), mode == mxMapped);
    EXPECT_EQ(e.ImageStream() != nullptr, mode != mxMapped);
    EXPECT_EQ(e.Format().ReadOnly(), mode == mxMapped);
    EXPECT_EQ(e.IsPE32Plus(), loaded->IsPE32Plus());
    EXPECT_EQ(e.Format().GetSubsystem(), kImageSubsystemWindowsCui);
    EXPECT_EQ(e.Format().GetSizeOfImage(), loaded->Format().GetSizeOfImage());
    // The loader leaves the section table as the file has it.
    ASSERT_EQ(e.SectionCount(), loaded->SectionCount());
    EXPECT_EQ(std::memcmp(e.Sections(), loaded->Sections(), sizeof(TImageSectionHeader) * e.SectionCount()), 0);
    EXPECT_EQ(FirstImportName(e), FirstImportName(*loaded));
    if (mode != mxLaidOut) {
      // The raw layout has no pointer for an RVA inside the headers.
      EXPECT_EQ(e.Search().RVAToPointer(0), nullptr);
      EXPECT_EQ(e.Search().RVAToPointer(0x40), nullptr);
      EXPECT_EQ(e.ImageSize(), fs::file_size(path));
    } else {
      EXPECT_EQ(e.Search().RVAToPointer(0), e.Base());
    }
  }
}

TEST_F(ModuleExplorerFilesTest, FailuresCarryTheFileName) {
  const std::string missing = Path("missing.exe");
  const std::string notPE = Path("notpe.exe");
  std::string bytes(0x200, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = 0x40;  // e_lfanew points at zeros
  WriteFile(notPE, bytes);
  const std::string empty = Path("empty.exe");
  WriteFile(empty, "");

  for (uint8_t mode : {mxLaidOut, mxMapped, mxRawCopy}) {
    SCOPED_TRACE(static_cast<int>(mode));
    uint32_t code = 0;
    const std::string m1 = FailureText([&] { TModuleExplorer(missing, mode); }, &code);
    EXPECT_TRUE(StartsWith(m1, "Failed to load image from file: " + missing + "\r\n")) << m1;
    EXPECT_EQ(code, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    const std::string m2 = FailureText([&] { TModuleExplorer(notPE, mode); }, &code);
    EXPECT_TRUE(EndsWithAddress(m2, "Failed to load image from file: " + notPE + "\r\nInvalid module NT header at 0x0"))
        << m2;
    EXPECT_EQ(code, 0xFFFFFFFFu);

    const std::string m3 = FailureText([&] { TModuleExplorer(empty, mode); });
    EXPECT_TRUE(EndsWithAddress(m3, "Failed to load image from file: " + empty + "\r\nInvalid module DOS header at 0x0"))
        << m3;
  }
  EXPECT_EQ(FailureText([&] { TModuleExplorer(notPE, 7); }),
            "Failed to load image from file: " + notPE + "\r\nInvalid image mode: 7");
}

TEST_F(ModuleExplorerFilesTest, SaveImageToFileChangesOnlyTheSubsystemBytes) {
  const std::string original = ReadFile(OwnPath());
  const std::string path = CopyWithSubsystem("gui.exe", kImageSubsystemWindowsGui);
  const std::string saved = ReadFile(path);
  ASSERT_EQ(saved.size(), original.size());

  TModuleExplorer raw(OwnPath(), mxMapped);
  const size_t at = static_cast<size_t>(raw.Format().OptionalHeader() - raw.Base()) + kOptionalHeaderSubsystemOffset;
  uint16_t subsystem;
  std::memcpy(&subsystem, saved.data() + at, 2);
  EXPECT_EQ(subsystem, kImageSubsystemWindowsGui);
  for (size_t i = 0; i < saved.size(); ++i) {
    if (i != at && i != at + 1) {
      ASSERT_EQ(saved[i], original[i]) << "offset " << i;
    }
  }

  // Only the raw copy is saved; the file stays as it was.
  for (uint8_t mode : {mxLaidOut, mxMapped}) {
    TModuleExplorer e(path, mode);
    EXPECT_TRUE(StartsWith(FailureText([&] { e.SaveImageToFile(Path("other.exe")); }),
                           "Assertion failure (ModuleExp, line "));
    EXPECT_FALSE(fs::exists(Path("other.exe")));
  }
  EXPECT_EQ(ReadFile(path), saved);
}

TEST_F(ModuleExplorerFilesTest, AWindowCopyOfTheProgramIsNoConsoleProgram) {
  const std::string gui = CopyWithSubsystem("gui.exe", kImageSubsystemWindowsGui);

  // Mapped by the system as a data file: the handle carries a low bit.
  HMODULE data = LoadLibraryExW(reinterpret_cast<LPCWSTR>(AnsiToWide(gui).c_str()), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  {
    std::unique_ptr<TModuleExplorer> e = TModuleExplorer::CreateFromModule(data);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->Base()) & 3, 0u);
    EXPECT_EQ(e->Format().GetSubsystem(), kImageSubsystemWindowsGui);
    EXPECT_FALSE(e->IsConsoleImage());
  }
  FreeLibrary(data);

  // The copy asks itself, as the bootstrap does at its start.
  const std::string report = Path("report.txt");
  SetEnvironmentVariableA("CM_MODULE_EXPLORER_REPORT", report.c_str());
  const int32_t code =
      RunProcess(EncloseInQuotes(gui) + " --gtest_brief=1 --gtest_filter=ModuleExplorerChild.ReportsOwnSubsystem", true, roNoErrorBoxes);
  SetEnvironmentVariableA("CM_MODULE_EXPLORER_REPORT", nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(report), "window");
}

// Run by the test above in a copy of this program.
TEST(ModuleExplorerChild, ReportsOwnSubsystem) {
  const char* report = std::getenv("CM_MODULE_EXPLORER_REPORT");
  if (!report || !*report) GTEST_SKIP() << "runs in a copy of the test program";
  WriteFile(report, TModuleExplorer::IsConsoleSubsystem() ? "console" : "window");
}

}  // namespace
