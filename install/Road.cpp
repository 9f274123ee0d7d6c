#include "Road.h"

#include <windows.h>

#include <memory>

#include "Classes.h"
#include "Log.h"
#include "ModuleExplorerWin.h"
#include "Objects.h"
#include "Paths.h"
#include "ProductInfo.h"
#include "Resources.h"
#include "RoadCaption.h"
#include "RoadFiles.h"
#include "SetupPackets.h"
#include "StreamUtils.h"
#include "Strings.h"
#include "SysUtils.h"
#include "WaitDialog.h"

bool g_ConsoleMode = false;

namespace {

constexpr int kPackageResource = 1000;
constexpr int kMetadataResource = 1001;
constexpr int kDecoderResource = 1002;
constexpr uint32_t kMetadataSize = 5;
// Written through a mapped file stream, with the temporary-file attribute.
constexpr uint16_t kUnpackFlags = sfTemporary;
// Hidden window, new console, no error boxes of the system around the start.
constexpr uint32_t kDecoderRunOptions = 0x40009;

struct TRoadState {
  std::string metadata;
  std::string folder;
  std::string decoderPath, setupPath, compressedPath, packagePath, infoPath;
  std::string productCaption;
  std::string setupCommandLine;
  std::string commandLineTail;
};

TRoadState g_Road;
// The setup message read from the package lives until the process ends.
std::unique_ptr<TSetupPacket> g_SetupPackage;
// Open from the start of the road until the setup program starts or the clean-up ends it.
std::unique_ptr<TWaitDialog> g_WaitWindow;

void ConsoleWrite(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
      return;
    text.remove_prefix(written);
  }
}

void LoadMetadata(uint32_t& setupSize, bool& compressed) {
  g_Road.metadata = LoadResourceString(nullptr, MAKEINTRESOURCEW(kMetadataResource), RT_RCDATA);
  if (g_Road.metadata.empty()) throw Exception("Failed to load setup metadata resource.");
  if (g_Road.metadata.size() < kMetadataSize)
    throw Exception(Format("Invalid setup metadata resource: %d bytes instead of %d.",
                           {static_cast<int>(g_Road.metadata.size()), static_cast<int>(kMetadataSize)}));
  const auto* bytes = reinterpret_cast<const unsigned char*>(g_Road.metadata.data());
  setupSize = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  compressed = bytes[4] != 0;
}

void MakeFolder() {
  g_Road.folder = AddTrailingBackslash(
      CombinePath(GetTempDirectory(), "Tovmar_Setup_" + UIntToStr(GetCurrentProcessId())));
  CreatePrivateFolder(g_Road.folder);
  g_Road.decoderPath = g_Road.folder + "lzma.exe";
  g_Road.setupPath = g_Road.folder + "Setup.exe";
  g_Road.compressedPath = g_Road.folder + "Setup.lzma";
  g_Road.packagePath = g_Road.folder + "Setup.pak";
  g_Road.infoPath = g_Road.folder + "info.dat";
}

void Unpack(bool compressed) {
  if (!compressed) {
    SaveResourceToFile(nullptr, MAKEINTRESOURCEW(kPackageResource), RT_RCDATA, g_Road.packagePath, kUnpackFlags);
    StepProgress();
    return;
  }
  SaveResourceToFile(nullptr, MAKEINTRESOURCEW(kDecoderResource), RT_RCDATA, g_Road.decoderPath, kUnpackFlags);
  TFileHold decoderHold(g_Road.decoderPath);
  StepProgress();
  SaveResourceToFile(nullptr, MAKEINTRESOURCEW(kPackageResource), RT_RCDATA, g_Road.compressedPath, kUnpackFlags);
  TFileHold compressedHold(g_Road.compressedPath);
  StepProgress();
  std::string commandLine = EncloseInQuotes(g_Road.decoderPath) + " d " + EncloseInQuotes(g_Road.compressedPath) +
                            " " + EncloseInQuotes(g_Road.packagePath);
  int32_t code = RunProcess(commandLine, true, kDecoderRunOptions);
  StepProgress();
  if (code != 0) throw Exception("Decompression failed. Tool returned code: " + IntToStr(code));
}

// Copies the setup program off the package's end; the package keeps its full length.
void CutSetupProgram(uint32_t setupSize) {
  auto package = std::make_unique<TFileStreamEx>(g_Road.packagePath, fmOpenRead | fmShareDenyWrite, 0, 0);
  int64_t packageSize = package->GetSize();
  if (setupSize == 0) throw Exception("Invalid setup metadata: the setup program size is 0.");
  if (setupSize > packageSize)
    throw Exception(Format("Invalid setup metadata: the setup program size (%u bytes) exceeds the package size (%d bytes).",
                           {setupSize, static_cast<long long>(packageSize)}));
  package->Seek(-static_cast<int64_t>(setupSize), TSeekOrigin::soEnd);
  {
    // Released first: its release writes the file's final size.
    auto setup = std::make_unique<TMappedFileStream>(g_Road.setupPath, fmCreate, 0, kUnpackFlags);
    setup->CopyFrom(*package, setupSize);
    setup->Close();
  }
}

// The console build's setup program is a console program too: only its Subsystem field changes.
void MarkSetupProgramAsConsole() {
  auto image = std::make_unique<TModuleExplorer>(g_Road.setupPath, 2);
  image->Format().SetSubsystem(IMAGE_SUBSYSTEM_WINDOWS_CUI);
  image->SaveImageToFile(g_Road.setupPath);
}

// Writes "info.dat" out of the package and reads the caption from it. A product information
// file beside install, which the start-up loader found, wins over the unpacked one.
void ReadProductCaption() {
  g_SetupPackage = TSetupPacket::LoadSetupPacket(g_Road.packagePath);
  int index = g_SetupPackage->Files.IndexOfFilename("info.dat", false);
  if (index < 0) return;
  uint64_t fileTime = 0;
  SetupDateTimeToFileTime(*g_SetupPackage, fileTime);
  SaveMemoryStreamToFile(g_SetupPackage->Files.GetItem(index)->Content, g_Road.infoPath, 0, fileTime);
  try {
    g_Road.productCaption = TProductInfoLoader::Instance(g_Road.infoPath)->ProductCaption();
  } catch (const Exception&) {
    // An unreadable product information file leaves the loader's default caption.
    g_Road.productCaption = TProductInformationPacket().ProductCaption;
  }
}

std::string CommandLineTail() {
  std::string commandLine = WideToAnsi(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  std::string first;
  ExtractFirstParam(commandLine, true, first);
  return commandLine;
}

void CloseWaitWindow() noexcept { g_WaitWindow.reset(); }

void Road() {
  if (!g_ConsoleMode) {
    // Four steps on the compressed road (two on the plain one); Cancel disabled.
    g_WaitWindow = TWaitDialog::Create("Extracting setup files...", 4, 0);
  } else {
    ConsoleWrite("Please wait...");
  }
  uint32_t setupSize = 0;
  bool compressed = false;
  LoadMetadata(setupSize, compressed);
  MakeFolder();
  Unpack(compressed);
  CutSetupProgram(setupSize);
  if (g_ConsoleMode) MarkSetupProgramAsConsole();
  TFileHold setupHold(g_Road.setupPath);
  StepProgress();
  ReadProductCaption();

  g_Road.commandLineTail = CommandLineTail();
  g_Road.setupCommandLine = EncloseInQuotes(g_Road.setupPath) + " /installer_filename=" +
                            EncloseInQuotes(GetModuleFileNameChecked(nullptr)) + " " + g_Road.commandLineTail;
  if (!g_Road.productCaption.empty())
    g_Road.setupCommandLine += " /ProductCaption=" + CaptionForCommandLine(g_Road.productCaption);

  CloseWaitWindow();
  if (g_ConsoleMode) ConsoleWrite("\r" + std::string(78, ' ') + "\r");
  // Closed for good: from here on the road writes nothing to the log.
  CloseLog(true);
  int32_t code = RunProcess(g_Road.setupCommandLine, true, 0);
  OverrideExitCode(code);
}

}  // namespace

void StepProgress() {
  if (g_WaitWindow) g_WaitWindow->Step(1);
  if (g_ConsoleMode) ConsoleWrite(".");
}

void ReportFatalError(const std::string& message) {
  if (g_ConsoleMode) {
    ConsoleWrite("Fatal Error: " + message + "\r\n");
    return;
  }
  std::u16string text = AnsiToWide(message);
  std::u16string title = AnsiToWide(g_Road.productCaption + " Setup");
  MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(text.c_str()), reinterpret_cast<LPCWSTR>(title.c_str()),
              MB_OK | MB_ICONERROR);
}

namespace {

// Always, after the road or a failure on it: the folder goes first, then the wait window;
// nothing in it may fail the road.
void CleanUp() {
  if (!g_Road.folder.empty()) {
    try {
      DeleteFolder(g_Road.folder, "*.*", false);
    } catch (...) {
    }
  }
  CloseWaitWindow();
}

}  // namespace

void RunMainRoad() {
  try {
    try {
      Road();
    } catch (...) {
      CleanUp();
      throw;
    }
    CleanUp();
  } catch (const Exception& e) {
    ReportFatalError(e.Message());
    OverrideExitCode(6);
  } catch (const std::bad_alloc&) {
    ReportFatalError("Out of memory");
    OverrideExitCode(6);
  } catch (...) {
    OverrideExitCode(6);
  }
}
