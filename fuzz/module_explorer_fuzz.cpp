// The PE image reader takes files from outside: every mode either parses the bytes or raises a
// header error, and every pointer it hands out has the asked-for bytes behind it (the input is
// read in place in mode 1, so a read past it shows).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ModuleExplorer.h"
#include "SysUtils.h"
#include "VirtualStream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

volatile uint8_t g_sink;

// Reads the first and the last bytes of [p, p + size) (all of them when few).
void Touch(const uint8_t* p, uint64_t size) {
  if (!p) return;
  constexpr uint64_t kEnds = 4096;
  uint8_t x = 0;
  for (uint64_t i = 0; i < size; i = (i == kEnds && size > 2 * kEnds) ? size - kEnds : i + 1) x ^= p[i];
  g_sink = x;
}

// Null when the bytes are no image; any failure but a header error is a fault.
std::unique_ptr<TCustomModuleExplorer> Open(const uint8_t* data, size_t size, uint8_t mode) {
  try {
    return std::make_unique<TCustomModuleExplorer>(data, size, mode);
  } catch (const EAssertionFailed&) {
    std::abort();
  } catch (const Exception&) {
    return nullptr;
  }
}

void Explore(TCustomModuleExplorer& e) {
  TPEFormatStrategy& f = e.Format();
  g_sink = static_cast<uint8_t>(f.GetFileAlignment() ^ f.GetImageBase() ^ f.GetSectionAlignment() ^
                                f.GetSizeOfHeaders() ^ f.GetSizeOfImage() ^ f.GetSubsystem() ^ f.GetCheckSum());
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t size = 0;
    const uint8_t* p = e.GetDirectoryData(i, 0, &size);
    Touch(p, size);
    Check(e.GetDirectoryData(i, 0) == p);
    if (const TImageDataDirectory* entry = f.GetDataDirectory(i)) Check(entry->Size == size);
  }
  const TPEImageSearchStrategy& s = e.Search();
  for (uint32_t i = 0; i < e.SectionCount(); ++i) {
    const TImageSectionHeader& h = e.Sections()[i];
    Touch(s.RVAToPointer(h.VirtualAddress, h.SizeOfRawData), h.SizeOfRawData);
    Touch(s.RVAToPointer(h.VirtualAddress, h.VirtualSize), h.VirtualSize);
    Touch(s.RVAToPointer(h.VirtualAddress + h.VirtualSize - 1), 1);
    Touch(s.RVAToPointer(h.VirtualAddress + h.SizeOfRawData - 1), 1);
  }
  // Import names and thunks, as a reader of the import table would walk them.
  const uint32_t thunk = f.ThunkSize();
  if (const uint8_t* imports = e.GetDirectoryData(kImageDirectoryEntryImport, 20)) {
    uint32_t names, firstThunk;
    std::memcpy(&names, imports + 12, 4);
    std::memcpy(&firstThunk, imports + 16, 4);
    Touch(s.RVAToPointer(names, 16), 16);
    const uint8_t* t = s.RVAToPointer(firstThunk, thunk);
    for (int n = 0; t && n < 8 && f.IsThunkSet(t); ++n) {
      if (f.IsImportByName(t)) Touch(s.RVAToPointer(f.GetThunkValue(t), 2), 2);
      const uint32_t next = firstThunk + thunk * static_cast<uint32_t>(n + 1);
      t = s.RVAToPointer(next, thunk);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<TCustomModuleExplorer> mapped = Open(data, size, mxMapped);
  std::unique_ptr<TCustomModuleExplorer> copy = Open(data, size, mxRawCopy);
  std::unique_ptr<TCustomModuleExplorer> laidOut = Open(data, size, mxLaidOut);
  // The same bytes parse the same in either raw mode, and a layout needs parsed headers.
  Check((mapped != nullptr) == (copy != nullptr));
  Check(!laidOut || mapped);
  if (!mapped) return 0;

  Explore(*mapped);
  Explore(*copy);
  if (laidOut) {
    Explore(*laidOut);
    Check(laidOut->ImageSize() <= kMaxLaidOutImageSize);
    Check(laidOut->IsPE32Plus() == mapped->IsPE32Plus());
  }
  Check(copy->Format().GetSubsystem() == mapped->Format().GetSubsystem());
  Check(copy->SectionCount() == mapped->SectionCount());

  // The console marking touches the two bytes of the Subsystem field only.
  copy->Format().SetSubsystem(kImageSubsystemWindowsCui);
  TVirtualStream out;
  copy->SaveImageToStream(out);
  Check(out.GetSize() == static_cast<int64_t>(size));
  const auto* saved = static_cast<const uint8_t*>(out.Memory());
  const size_t at = static_cast<size_t>(mapped->Format().OptionalHeader() - mapped->Base()) +
                    kOptionalHeaderSubsystemOffset;
  for (size_t i = 0; i < size; ++i)
    if (i != at && i != at + 1) Check(saved[i] == data[i]);
  return 0;
}
