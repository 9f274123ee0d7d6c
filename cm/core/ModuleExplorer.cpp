#include "ModuleExplorer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "SysUtils.h"

static_assert(std::endian::native == std::endian::little, "PE fields are read in place as little-endian values");

namespace {

// Assertion failures of this module carry the module's own name.
#define MODULE_EXP_ASSERT(cond) \
  do { if (!(cond)) ::RaiseAssertion("ModuleExp", __LINE__); } while (0)

template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The range [offset, offset + count) lies in [0, size); 64-bit sums never wrap here.
bool InRange(uint64_t offset, uint64_t count, uint64_t size) { return offset <= size && count <= size - offset; }

}  // namespace

// ---------------------------------------------------------------------------
// TPEFormatStrategy

TPEFormatStrategy::TPEFormatStrategy(uint8_t* optionalHeader, uint32_t directoryCount, bool readOnly)
    : header_(optionalHeader), directoryCount_(directoryCount), readOnly_(readOnly) {}

uint16_t TPEFormatStrategy::Read16(uint32_t offset) const { return Load<uint16_t>(header_ + offset); }
uint32_t TPEFormatStrategy::Read32(uint32_t offset) const { return Load<uint32_t>(header_ + offset); }
uint64_t TPEFormatStrategy::Read64(uint32_t offset) const { return Load<uint64_t>(header_ + offset); }

void TPEFormatStrategy::Write16(uint32_t offset, uint16_t value) {
  MODULE_EXP_ASSERT(!readOnly_);
  std::memcpy(header_ + offset, &value, sizeof value);
}

void TPEFormatStrategy::Write32(uint32_t offset, uint32_t value) {
  MODULE_EXP_ASSERT(!readOnly_);
  std::memcpy(header_ + offset, &value, sizeof value);
}

const TImageDataDirectory* TPEFormatStrategy::DirectoryAt(uint32_t tableOffset, uint32_t index) const {
  if (index >= directoryCount_) return nullptr;
  return reinterpret_cast<const TImageDataDirectory*>(header_ + tableOffset) + index;
}

uint32_t TPEFormatStrategy::GetFileAlignment() const { return Read32(36); }
uint32_t TPEFormatStrategy::GetSectionAlignment() const { return Read32(32); }
uint32_t TPEFormatStrategy::GetSizeOfHeaders() const { return Read32(60); }
uint32_t TPEFormatStrategy::GetSizeOfImage() const { return Read32(56); }
uint16_t TPEFormatStrategy::GetSubsystem() const { return Read16(kOptionalHeaderSubsystemOffset); }
uint32_t TPEFormatStrategy::GetCheckSum() const { return Read32(64); }
void TPEFormatStrategy::SetCheckSum(uint32_t value) { Write32(64, value); }
void TPEFormatStrategy::SetSizeOfImage(uint32_t value) { Write32(56, value); }
void TPEFormatStrategy::SetSubsystem(uint16_t value) { Write16(kOptionalHeaderSubsystemOffset, value); }

// ---------------------------------------------------------------------------
// TPE32Format

uint64_t TPE32Format::GetImageBase() const { return Read32(28); }
const TImageDataDirectory* TPE32Format::GetDataDirectory(uint32_t index) const {
  return DirectoryAt(kDataDirectoryOffset, index);
}
uint32_t TPE32Format::GetThunkValue(const void* thunk) const { return Load<uint32_t>(thunk); }
bool TPE32Format::IsImportByName(const void* thunk) const { return (Load<uint32_t>(thunk) & 0x80000000u) == 0; }
bool TPE32Format::IsThunkSet(const void* thunk) const { return Load<uint32_t>(thunk) != 0; }
const void* TPE32Format::NextThunk(const void* thunk) const { return static_cast<const uint8_t*>(thunk) + 4; }
void TPE32Format::AddToAddress(uint64_t& result, uint64_t a, uint64_t b) const {
  result = static_cast<uint32_t>(a + b);
}

// ---------------------------------------------------------------------------
// TPE32PlusFormat

uint64_t TPE32PlusFormat::GetImageBase() const { return Read64(24); }
const TImageDataDirectory* TPE32PlusFormat::GetDataDirectory(uint32_t index) const {
  return DirectoryAt(kDataDirectoryOffset, index);
}
uint32_t TPE32PlusFormat::GetThunkValue(const void* thunk) const {
  return static_cast<uint32_t>(Load<uint64_t>(thunk));
}
bool TPE32PlusFormat::IsImportByName(const void* thunk) const {
  return (Load<uint64_t>(thunk) & 0x8000000000000000ull) == 0;
}
bool TPE32PlusFormat::IsThunkSet(const void* thunk) const { return Load<uint64_t>(thunk) != 0; }
const void* TPE32PlusFormat::NextThunk(const void* thunk) const { return static_cast<const uint8_t*>(thunk) + 8; }
void TPE32PlusFormat::AddToAddress(uint64_t& result, uint64_t a, uint64_t b) const { result = a + b; }

// ---------------------------------------------------------------------------
// Search strategies

const uint8_t* TOSLoadedPESearchStrategy::RVAToPointer(uint32_t rva, uint32_t size) const {
  if (!InRange(rva, std::max<uint32_t>(size, 1), owner_.ImageSize())) return nullptr;
  return owner_.Base() + rva;
}

const uint8_t* TOSLoadedPESearchStrategy::DirectoryPointer(uint32_t, const TImageDataDirectory& entry) {
  return RVAToPointer(entry.VirtualAddress, entry.Size);
}

const uint8_t* TInMemoryPESearchStrategy::RVAToPointer(uint32_t rva, uint32_t size) const {
  const uint64_t count = std::max<uint32_t>(size, 1);
  const TImageSectionHeader* sections = owner_.Sections();
  for (uint32_t i = 0, n = owner_.SectionCount(); i < n; ++i) {
    const uint64_t va = sections[i].VirtualAddress;
    if (rva < va || rva >= va + sections[i].VirtualSize) continue;
    // Only bytes that the section has in the file are here.
    const uint64_t inSection = rva - va;
    if (!InRange(inSection, count, sections[i].SizeOfRawData)) return nullptr;
    const uint64_t offset = sections[i].PointerToRawData + inSection;
    if (!InRange(offset, count, owner_.ImageSize())) return nullptr;
    return owner_.Base() + offset;
  }
  return nullptr;
}

const uint8_t* TInMemoryPESearchStrategy::DirectoryPointer(uint32_t index, const TImageDataDirectory& entry) {
  if (index >= kCachedDirectories) return RVAToPointer(entry.VirtualAddress, entry.Size);
  const uint32_t bit = 1u << index;
  if ((cached_ & bit) == 0) {
    cache_[index] = RVAToPointer(entry.VirtualAddress, entry.Size);
    cached_ |= bit;
  }
  return cache_[index];
}

// ---------------------------------------------------------------------------
// TCustomModuleExplorer

TCustomModuleExplorer::TCustomModuleExplorer(const void* data, size_t size, uint8_t mode) {
  switch (mode) {
    case mxLaidOut: OpenLaidOut(data, size); break;
    case mxMapped: OpenRawView(data, size, false); break;
    case mxRawCopy: {
      auto stream = std::make_unique<TVirtualStream>(0);
      stream->WriteBuffer(data, static_cast<int64_t>(size));
      OpenRawStream(std::move(stream));
      break;
    }
    default: MODULE_EXP_ASSERT(false);
  }
}

TCustomModuleExplorer::~TCustomModuleExplorer() = default;

void TCustomModuleExplorer::OpenLoadedImage(const void* base, size_t size) {
  Open(static_cast<const uint8_t*>(base), size, mxLaidOut, false);
}

void TCustomModuleExplorer::OpenRawView(const void* data, size_t size, bool mapped) {
  Open(static_cast<const uint8_t*>(data), size, mxMapped, false);
  mapped_ = mapped;
}

void TCustomModuleExplorer::OpenLaidOut(const void* data, size_t size) {
  TCustomModuleExplorer(data, size, mxMapped).LayOutInto(*this);
  Open(static_cast<const uint8_t*>(imageStream_->Memory()), static_cast<size_t>(imageStream_->GetSize()), mxLaidOut,
       true);
}

void TCustomModuleExplorer::OpenRawStream(std::unique_ptr<TVirtualStream> stream) {
  CM_ASSERT(stream);
  const auto* base = static_cast<const uint8_t*>(stream->Memory());
  const auto bytes = static_cast<size_t>(stream->GetSize());
  imageStream_ = std::move(stream);
  Open(base, bytes, mxRawCopy, true);
}

void TCustomModuleExplorer::Open(const uint8_t* base, size_t size, uint8_t mode, bool writable) {
  base_ = base;
  size_ = size;
  mode_ = mode;
  ParseHeaders(writable);
}

void TCustomModuleExplorer::RaiseHeaderError(const char* format) const {
  throw Exception(::Format(format, {static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base_))}));
}

void TCustomModuleExplorer::ParseHeaders(bool writable) {
  constexpr const char* kDosError = "Invalid module DOS header at 0x0%x";
  constexpr const char* kNtError = "Invalid module NT header at 0x0%x";
  if (size_ < sizeof(TImageDosHeader)) RaiseHeaderError(kDosError);
  const auto* dos = reinterpret_cast<const TImageDosHeader*>(base_);
  if (dos->e_magic != kImageDosSignature) RaiseHeaderError(kDosError);

  // Signature, file header and the optional header's magic.
  const uint64_t nt = dos->e_lfanew;
  const uint64_t fileHeaderAt = nt + 4;
  const uint64_t optionalAt = fileHeaderAt + sizeof(TImageFileHeader);
  if (!InRange(nt, 4 + sizeof(TImageFileHeader), size_) || Load<uint32_t>(base_ + nt) != kImageNtSignature)
    RaiseHeaderError(kNtError);
  const auto* fileHeader = reinterpret_cast<const TImageFileHeader*>(base_ + fileHeaderAt);
  const uint32_t optionalSize = fileHeader->SizeOfOptionalHeader;
  if (optionalSize < 2 || !InRange(optionalAt, optionalSize, size_)) RaiseHeaderError(kNtError);

  const uint16_t magic = Load<uint16_t>(base_ + optionalAt);
  uint32_t fixedSize, countOffset;
  if (magic == kImageNtOptionalHdr32Magic) {
    fixedSize = TPE32Format::kDataDirectoryOffset;
    countOffset = TPE32Format::kNumberOfRvaAndSizesOffset;
  } else if (magic == kImageNtOptionalHdr64Magic) {
    fixedSize = TPE32PlusFormat::kDataDirectoryOffset;
    countOffset = TPE32PlusFormat::kNumberOfRvaAndSizesOffset;
  } else {
    RaiseHeaderError("Unknown format of module at 0x0%x");
  }
  // The fields the format reads and the section table behind the optional header.
  const uint64_t sectionsAt = optionalAt + optionalSize;
  if (optionalSize < fixedSize ||
      !InRange(sectionsAt, uint64_t{fileHeader->NumberOfSections} * sizeof(TImageSectionHeader), size_))
    RaiseHeaderError(kNtError);

  // Directory entries past the optional header's end are not there, whatever the count says.
  auto* optional = const_cast<uint8_t*>(base_ + optionalAt);
  const uint32_t directories =
      std::min<uint32_t>(Load<uint32_t>(optional + countOffset), (optionalSize - fixedSize) / sizeof(TImageDataDirectory));
  if (magic == kImageNtOptionalHdr32Magic)
    format_ = std::make_unique<TPE32Format>(optional, directories, !writable);
  else
    format_ = std::make_unique<TPE32PlusFormat>(optional, directories, !writable);
  fileHeader_ = fileHeader;
  sections_ = reinterpret_cast<const TImageSectionHeader*>(base_ + sectionsAt);
  if (mode_ == mxLaidOut)
    search_ = std::make_unique<TOSLoadedPESearchStrategy>(*this);
  else
    search_ = std::make_unique<TInMemoryPESearchStrategy>(*this);
}

TCustomModuleExplorer::TVirtualBlock::~TVirtualBlock() {
  try {
    FreeVirtual(block_, size_);
  } catch (...) {
    // A failed release leaves the pages behind rather than raise out of a destructor.
  }
}

void TCustomModuleExplorer::TVirtualBlock::Allocate(size_t size) {
  CM_ASSERT(!block_);
  block_ = static_cast<uint8_t*>(AllocVirtual(size));
  size_ = size;
}

void TCustomModuleExplorer::LayOutInto(TCustomModuleExplorer& target) const {
  // Headers first, then each section's raw bytes at its RVA, the image grown to cover each
  // section's virtual size; bytes that nothing is written to are zero, as the loader's are.
  const uint64_t headers = format_->GetSizeOfHeaders();
  if (headers > size_) RaiseHeaderError("Invalid module NT header at 0x0%x");
  uint64_t total = headers;
  for (uint32_t i = 0, n = SectionCount(); i < n; ++i) {
    const TImageSectionHeader& s = sections_[i];
    if (s.SizeOfRawData != 0 && !InRange(s.PointerToRawData, s.SizeOfRawData, size_))
      RaiseHeaderError("Invalid module NT header at 0x0%x");
    const uint32_t virtualSize = s.VirtualSize, rawSize = s.SizeOfRawData;  // packed: no references
    total = std::max(total, uint64_t{s.VirtualAddress} + std::max(virtualSize, rawSize));
  }
  if (total > kMaxLaidOutImageSize) RaiseHeaderError("Invalid module NT header at 0x0%x");

  target.laidOutBlock_.Allocate(static_cast<size_t>(total));
  uint8_t* image = target.laidOutBlock_.Get();
  if (headers != 0) std::memcpy(image, base_, static_cast<size_t>(headers));
  for (uint32_t i = 0, n = SectionCount(); i < n; ++i) {
    const TImageSectionHeader& s = sections_[i];
    if (s.SizeOfRawData != 0) std::memcpy(image + s.VirtualAddress, base_ + s.PointerToRawData, s.SizeOfRawData);
  }
  target.imageStream_ = std::make_unique<TVirtualStream>(0);
  target.imageStream_->SetExternalBuffer(image, static_cast<int64_t>(total), static_cast<int64_t>(total));
}

const uint8_t* TCustomModuleExplorer::GetDirectoryData(uint32_t index, uint32_t minSize, uint32_t* size) {
  if (size) *size = 0;
  const TImageDataDirectory* entry = format_->GetDataDirectory(index);
  if (!entry) return nullptr;
  const TImageDataDirectory copy = *entry;
  if (size) *size = copy.Size;
  if (copy.VirtualAddress == 0 || copy.Size < minSize) return nullptr;
  return search_->DirectoryPointer(index, copy);
}

const uint8_t* TCustomModuleExplorer::GetExportDirectory() { return GetDirectoryData(kImageDirectoryEntryExport, 40); }

TVirtualStream& TCustomModuleExplorer::EditableImageStream() {
  MODULE_EXP_ASSERT(mode_ == mxRawCopy && imageStream_);
  return *imageStream_;
}

void TCustomModuleExplorer::SaveImageToStream(TStream& stream) {
  TVirtualStream& image = EditableImageStream();
  stream.WriteBuffer(image.Memory(), image.GetSize());
}
