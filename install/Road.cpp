#include "Road.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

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
// Hidden window, new console, no error boxes of the system around the start.
constexpr uint32_t kDecoderRunOptions = 0x40009;
// What CreateProcessW takes, without the terminating null.
constexpr size_t kCommandLineLimit = 32766;
// The longest folder name the road may make ("Tovmar_Setup_", ten digits, "_" and eight hex
// digits), a backslash and its longest file name ("Setup.lzma").
constexpr size_t kLongestInFolder = 32 + 1 + 10;

struct TRoadState {
  std::string metadata;
  TWidePath folder;
  TWidePath decoderPath, setupPath, compressedPath, packagePath, infoPath;
  std::string productCaption;
  std::u16string setupCommandLine;
};

TRoadState g_Road;
// Held from its making until the clean-up removes it.
TRoadFolder g_Folder;
// The road's files, each held from its writing on (the package from the decoder's end on),
// until the clean-up.
std::deque<TFileHold> g_Holds;  // a deque: pointers into it stay valid
TFileHold* g_PackageHold = nullptr;
// A read-only view of the held package, mapped once for the cut and the load.
TSharedMemoryRef g_PackageView;
// The setup message read from the package: its entries' contents point into the package's
// mapped view, which it holds until the clean-up frees it, so that the folder can go.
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

std::u16string Quoted(const std::u16string& s) { return u"\"" + s + u"\""; }

// A resource of the program's own image where it lies; empty when it is missing. Every resource
// is written from these pages: they are the file that was started, as the loader mapped it,
// while the file under the program's name may since have been renamed and replaced.
std::string_view ResourceBytes(int id) {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL data = info ? LoadResource(nullptr, info) : nullptr;
  const void* bytes = data ? LockResource(data) : nullptr;
  if (!bytes) return {};
  return std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, info));
}

TFileHold& Keep(TFileHold hold) {
  g_Holds.push_back(std::move(hold));
  return g_Holds.back();
}

TFileHold& WriteHeldFile(const TWidePath& path, std::string_view bytes, uint64_t fileTime = 0) {
  TFileWriter writer(path);
  writer.Write(bytes.data(), bytes.size());
  if (fileTime != 0) writer.SetWriteTime(fileTime);
  return Keep(writer.Hold(bytes.data()));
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

// Past the classic path limit neither the files nor the programs in them would open.
void CheckTempLength(const TWidePath& temp) {
  if (temp.size() + kLongestInFolder >= MAX_PATH)
    throw Exception(Format("The temporary folder's path is too long for the setup files (%d characters, at most %d): %s",
                           {static_cast<int>(temp.size()), static_cast<int>(MAX_PATH - 1 - kLongestInFolder),
                            WideToAnsi(temp)}));
}

void MakeFolder() {
  TWidePath temp = GetTempDirectoryW();
  CheckTempLength(temp);
  g_Folder = CreateRoadFolder(temp, GetCurrentProcessId());
  // The folder's path starts from the temporary folder's final path, which can be longer (a short
  // name written out); the clean-up removes the folder when it is.
  const TWidePath& made = g_Folder.Path();
  CheckTempLength(made.substr(0, made.find_last_of(u'\\', made.size() - 2) + 1));
  g_Road.folder = g_Folder.Path();
  g_Road.decoderPath = g_Road.folder + u"lzma.exe";
  g_Road.setupPath = g_Road.folder + u"Setup.exe";
  g_Road.compressedPath = g_Road.folder + u"Setup.lzma";
  g_Road.packagePath = g_Road.folder + u"Setup.pak";
  g_Road.infoPath = g_Road.folder + u"info.dat";
}

// A job that ends its processes when install ends, however it ends; null when the system has none.
HANDLE MakeDecoderJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// The decoder tool gets 8-bit arguments: where the folder has a character the code page lacks,
// it is told the files by name inside the folder, its current folder.
std::u16string DecoderCommandLine() {
  std::u16string tool = Quoted(g_Road.decoderPath);
  try {
    WideToAnsiChecked(g_Road.folder);
  } catch (const EConvertError&) {
    return tool + u" d \"Setup.lzma\" \"Setup.pak\"";
  }
  return tool + u" d " + Quoted(g_Road.compressedPath) + u" " + Quoted(g_Road.packagePath);
}

// The size an LZMA-Alone stream announces for its decoded data; false when it announces none.
bool AnnouncedSize(std::string_view stream, uint64_t& size) {
  if (stream.size() < 13) return false;
  size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<unsigned char>(stream[5 + i])) << (8 * i);
  return size != ~uint64_t{0};
}

void Unpack(bool compressed) {
  if (!compressed) {
    g_PackageHold = &WriteHeldFile(g_Road.packagePath, ResourceBytes(kPackageResource));
    StepProgress();
    return;
  }
  WriteHeldFile(g_Road.decoderPath, ResourceBytes(kDecoderResource));
  StepProgress();
  std::string_view packed = ResourceBytes(kPackageResource);
  int32_t code = 0;
  {
    TFileWriter writer(g_Road.compressedPath);
    writer.Write(packed.data(), packed.size());
    const TFileHold& written = Keep(writer.HoldUnchecked());
    StepProgress();
    // The stream is held, writers denied, before the decoder starts: its check runs beside the
    // decoder, and the decoder's output counts only once the check has passed too.
    std::exception_ptr changed;
    std::jthread check([&] {
      try {
        CheckHeldFile(written, packed);
      } catch (...) {
        changed = std::current_exception();
      }
    });
    std::unique_ptr<void, decltype(&CloseHandle)> job(MakeDecoderJob(), &CloseHandle);
    code = RunProcessW(DecoderCommandLine(), true, kDecoderRunOptions, g_Road.folder, job.get(), g_Road.decoderPath);
    check.join();
    if (changed) std::rethrow_exception(changed);
  }
  StepProgress();
  if (code != 0) throw Exception("Decompression failed. Tool returned code: " + IntToStr(code));
  // Held before anything reads it; a decoder that did not finish leaves less than it announced.
  g_PackageHold = &Keep(TFileHold(g_Road.packagePath));
  uint64_t announced = 0;
  if (AnnouncedSize(packed, announced) && static_cast<uint64_t>(g_PackageHold->Size()) != announced)
    throw Exception(Format("Decompression failed. The package has %d bytes instead of %d.",
                           {static_cast<long long>(g_PackageHold->Size()), static_cast<long long>(announced)}));
}

// The hold keeps writers out: the view's bytes cannot change while it lives.
TSharedMemory& PackageView() {
  if (!g_PackageView) g_PackageView = MapSharedFile(g_PackageHold->Handle());
  return *g_PackageView;
}

// An image held in memory and edited there.
class TSetupImage : public TCustomModuleExplorer {
 public:
  explicit TSetupImage(std::unique_ptr<TVirtualStream> bytes) { OpenRawStream(std::move(bytes)); }
  using TCustomModuleExplorer::EditableImageStream;
};

// Copies the setup program off the package's end; the package keeps its full length. The
// console build's setup program is a console program too: only its Subsystem field changes,
// before it is written.
void CutSetupProgram(uint32_t setupSize) {
  const TFileHold& package = *g_PackageHold;
  int64_t packageSize = package.Size();
  if (setupSize == 0) throw Exception("Invalid setup metadata: the setup program size is 0.");
  if (setupSize > packageSize)
    throw Exception(Format("Invalid setup metadata: the setup program size (%u bytes) exceeds the package size (%d bytes).",
                           {setupSize, static_cast<long long>(packageSize)}));
  const char* data = reinterpret_cast<const char*>(PackageView().Memory()) + (packageSize - setupSize);
  std::unique_ptr<TSetupImage> image;
  if (g_ConsoleMode) {
    try {
      // A stream of its own: the edit must not reach the package.
      auto bytes = std::make_unique<TVirtualStream>();
      bytes->WriteBuffer(data, setupSize);
      image = std::make_unique<TSetupImage>(std::move(bytes));
      image->Format().SetSubsystem(IMAGE_SUBSYSTEM_WINDOWS_CUI);
    } catch (...) {
      ReraiseWithContextFmt("Failed to load image from file: %s", {WideToAnsi(g_Road.setupPath)});
    }
    data = static_cast<const char*>(image->EditableImageStream().Memory());
  }
  TFileWriter writer(g_Road.setupPath);
  writer.Write(data, setupSize);
  Keep(writer.Hold(data));
}

std::unique_ptr<TSetupPacket> LoadSetupPackage() {
  auto packet = std::make_unique<TSetupPacket>();
  try {
    packet->LoadFromSharedMemory(PackageView());
  } catch (...) {
    ReraiseWithContextFmt("Failed to load packet %s from file %s",
                          {packet->ClassName(), WideToAnsi(g_PackageHold->Path())});
  }
  return packet;
}

// Writes "info.dat" out of the package and reads the caption from it. A product information
// file beside install, which the start-up loader found, wins over the unpacked one.
void ReadProductCaption() {
  g_SetupPackage = LoadSetupPackage();
  int index = g_SetupPackage->Files.IndexOfFilename("info.dat", false);
  if (index < 0) return;
  uint64_t fileTime = 0;
  SetupDateTimeToFileTime(*g_SetupPackage, fileTime);
  TVirtualStream& content = g_SetupPackage->Files.GetItem(index)->Content;
  WriteHeldFile(g_Road.infoPath,
                std::string_view(static_cast<const char*>(content.Memory()), static_cast<size_t>(content.GetSize())),
                fileTime);
  try {
    content.SetPosition(0);
    g_Road.productCaption = TProductInfoLoader::Instance(WideToAnsi(g_Road.infoPath), content)->ProductCaption();
  } catch (const Exception&) {
    // An unreadable product information file leaves the loader's default caption.
    g_Road.productCaption = TProductInformationPacket().ProductCaption;
  }
}

// What follows the program's own name on install's command line, as the system gave it.
std::u16string CommandLineTail() {
  std::u16string line = reinterpret_cast<const char16_t*>(GetCommandLineW());
  size_t end;
  if (!line.empty() && line[0] == u'"') {
    end = line.find(u'"', 1);
    if (end == std::u16string::npos) throw Exception("Closing quotation mark not found.");
    ++end;
  } else {
    end = std::min(line.find(u' '), line.size());
  }
  line.erase(0, end);
  size_t first = 0;
  while (first < line.size() && line[first] <= u' ') ++first;
  size_t last = line.size();
  while (last > first && line[last - 1] <= u' ') --last;
  return line.substr(first, last - first);
}

std::u16string SetupCommandLine() {
  std::u16string line = Quoted(g_Road.setupPath) + u" /installer_filename=" +
                        Quoted(GetModuleFileNameCheckedW(nullptr)) + u" " + CommandLineTail();
  if (line.size() > kCommandLineLimit)
    throw Exception(Format("The setup program's command line is too long: %d characters, the system takes at most %d.",
                           {static_cast<int>(line.size()), static_cast<int>(kCommandLineLimit)}));
  if (g_Road.productCaption.empty()) return line;
  std::u16string withCaption = line + u" /ProductCaption=" + AnsiToWide(CaptionForCommandLine(g_Road.productCaption));
  if (withCaption.size() <= kCommandLineLimit) return withCaption;
  LogWarning("The product caption is left off the setup program's command line: it would pass the system's limit.");
  return line;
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
  StepProgress();
  ReadProductCaption();
  g_Road.setupCommandLine = SetupCommandLine();

  CloseWaitWindow();
  if (g_ConsoleMode) ConsoleWrite("\r" + std::string(78, ' ') + "\r");
  // Closed for good: from here on the road writes nothing to the log.
  CloseLog(true);
  int32_t code = RunProcessW(g_Road.setupCommandLine, true, 0);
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

bool RunOrReport(void (*what)()) noexcept {
  try {
    try {
      what();
      return true;
    } catch (const Exception& e) {
      ReportFatalError(e.Message());
    } catch (const std::bad_alloc&) {
      ReportFatalError(kOutOfMemoryMessage);
    }
  } catch (...) {
    // Anything else, or a report that fails itself, goes unsaid; the exit code stands.
  }
  OverrideExitCode(6);
  return false;
}

namespace {

// Always, after the road or a failure on it: the folder goes first, then the wait window;
// nothing in it may fail the road.
void CleanUp() {
  g_SetupPackage.reset();
  g_PackageView.reset();
  g_PackageHold = nullptr;
  // The road's files go as entries of the held folder once their holds are closed: a hold that
  // could delete would make every reader share deletion, which the decoder does not.
  g_Holds.clear();
  g_Folder.Remove();
  CloseWaitWindow();
}

}  // namespace

void RunMainRoad() {
  RunOrReport([] {
    try {
      Road();
    } catch (...) {
      CleanUp();
      throw;
    }
    CleanUp();
  });
}
