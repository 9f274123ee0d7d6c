#include "ModuleExplorerWin.h"

#include <cstdint>

#include "Paths.h"

namespace {

bool IsReadable(const MEMORY_BASIC_INFORMATION& info) {
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return info.State == MEM_COMMIT && (info.Protect & kReadable) != 0 && (info.Protect & PAGE_GUARD) == 0;
}

// Bytes from base on that are committed and readable in base's own allocation: the headers of a
// handle that is no module are then read only where memory is.
size_t ReadableExtent(const uint8_t* base) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(base, &info, sizeof info) != sizeof info || !IsReadable(info)) return 0;
  const void* allocation = info.AllocationBase;
  const uint8_t* end = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
  while (VirtualQuery(end, &info, sizeof info) == sizeof info && info.AllocationBase == allocation &&
         info.RegionSize != 0 && IsReadable(info))
    end = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
  return static_cast<size_t>(end - base);
}

size_t FileSizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > SIZE_MAX) throw Exception("File too large to map");
  return static_cast<size_t>(size);
}

}  // namespace

TModuleExplorer::TModuleExplorer(const std::string& fileName, uint8_t mode) {
  try {
    switch (mode) {
      case mxLaidOut: {
        BY_HANDLE_FILE_INFORMATION info;
        TMappedView view = MapFileByName(fileName, fmkReadOnly, &info);
        OpenLaidOut(view.Get(), FileSizeOf(info));
        break;
      }
      case mxMapped: {
        BY_HANDLE_FILE_INFORMATION info;
        view_ = MapFileByName(fileName, fmkReadOnly, &info);
        OpenRawView(view_.Get(), FileSizeOf(info), true);
        break;
      }
      case mxRawCopy: {
        TMappedFileStream file(fileName, fmOpenRead | fmShareDenyWrite, 0, sfSequentialScan);
        auto image = std::make_unique<TVirtualStream>(0);
        const int64_t size = file.GetSize();
        image->SetSize(size);
        file.ReadBuffer(image->Memory(), size);
        file.Close();
        OpenRawStream(std::move(image));
        break;
      }
      default: throw Exception(::Format("Invalid image mode: %d", {mode}));
    }
  } catch (...) {
    ReraiseWithContextFmt("Failed to load image from file: %s", {fileName});
  }
}

TModuleExplorer::TModuleExplorer(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t{3});
  OpenLoadedImage(base, ReadableExtent(base));
}

TModuleExplorer::~TModuleExplorer() = default;

std::unique_ptr<TModuleExplorer> TModuleExplorer::CreateFromModule(HMODULE module) {
  try {
    return std::unique_ptr<TModuleExplorer>(new TModuleExplorer(module));
  } catch (...) {
    ReraiseWithContextFmt("Invalid module at base address 0x%x",
                          {static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module))});
  }
}

bool TModuleExplorer::IsConsoleSubsystem() { return CreateFromModule(GetModuleHandleW(nullptr))->IsConsoleImage(); }

void TModuleExplorer::SaveImageToFile(const std::string& fileName) {
  SaveMemoryStreamToFile(EditableImageStream(), fileName, 0, 0);
}
