// Reader and editor of PE images (PE32 and PE32+) over bytes in memory: header checks, a format
// strategy over the optional header, a search strategy that turns relative virtual addresses into
// pointers for the way the image lies in memory, and the data directories.
//
// Every offset and size that the image states is checked against the bytes the explorer knows to
// be there before it is used: a pointer that the explorer hands out always has the asked-for bytes
// behind it. The Windows-only ways of opening an image (a loaded module, a file) are
// TModuleExplorer in ModuleExplorerWin.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Classes.h"
#include "VirtualStream.h"

// ---------------------------------------------------------------------------
// PE records (the format's own layout; byte-aligned, since an image places them where it likes)

#pragma pack(push, 1)
struct TImageDosHeader {
  uint16_t e_magic;
  uint8_t e_reserved[58];
  uint32_t e_lfanew;  // file offset of the NT header
};

struct TImageFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct TImageDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

struct TImageSectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
#pragma pack(pop)
static_assert(sizeof(TImageDosHeader) == 64 && sizeof(TImageFileHeader) == 20 && sizeof(TImageDataDirectory) == 8 &&
              sizeof(TImageSectionHeader) == 40);

constexpr uint16_t kImageDosSignature = 0x5A4D;    // "MZ"
constexpr uint32_t kImageNtSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kImageNtOptionalHdr32Magic = 0x10B;
constexpr uint16_t kImageNtOptionalHdr64Magic = 0x20B;
constexpr uint16_t kImageSubsystemWindowsGui = 2;
constexpr uint16_t kImageSubsystemWindowsCui = 3;
constexpr uint32_t kImageDirectoryEntryExport = 0;
constexpr uint32_t kImageDirectoryEntryImport = 1;
constexpr uint32_t kImageDirectoryEntryResource = 2;
// Offset of the optional header's Subsystem field (the same in both formats).
constexpr uint32_t kOptionalHeaderSubsystemOffset = 68;

// Modes of an explorer: how the image lies in memory.
constexpr uint8_t mxLaidOut = 0;  // as the system loader lays it out (also a loaded module)
constexpr uint8_t mxMapped = 1;   // the raw file bytes, read-only
constexpr uint8_t mxRawCopy = 2;  // the raw file bytes in an owned, editable stream

// The largest image that mode 0 lays out: a file states its sections' addresses and sizes, and a
// few bytes must not buy gigabytes.
constexpr uint64_t kMaxLaidOutImageSize = 256ull << 20;

class TCustomModuleExplorer;

// ---------------------------------------------------------------------------
// Format strategies: the optional header's fields at the format's own offsets

class TPEFormatStrategy {
 public:
  // directoryCount: the data directory entries that the optional header holds (NumberOfRvaAndSizes
  // cut to its SizeOfOptionalHeader). readOnly: the setters are an assertion failure.
  TPEFormatStrategy(uint8_t* optionalHeader, uint32_t directoryCount, bool readOnly);
  virtual ~TPEFormatStrategy() = default;
  TPEFormatStrategy(const TPEFormatStrategy&) = delete;
  TPEFormatStrategy& operator=(const TPEFormatStrategy&) = delete;

  // In the format's slot order.
  virtual uint32_t GetFileAlignment() const;
  virtual uint64_t GetImageBase() const = 0;
  virtual uint32_t GetSectionAlignment() const;
  virtual uint32_t GetSizeOfHeaders() const;
  virtual uint32_t GetSizeOfImage() const;
  virtual uint16_t GetSubsystem() const;
  virtual uint32_t GetCheckSum() const;
  virtual void SetCheckSum(uint32_t value);
  virtual void SetSizeOfImage(uint32_t value);
  virtual void SetSubsystem(uint16_t value);
  // Entry index of the data directory table; null when the optional header holds none such.
  virtual const TImageDataDirectory* GetDataDirectory(uint32_t index) const = 0;
  // Thunks of an import table: thunk points at ThunkSize() readable bytes (the caller's check).
  virtual uint32_t GetThunkValue(const void* thunk) const = 0;
  virtual bool IsImportByName(const void* thunk) const = 0;
  virtual bool IsThunkSet(const void* thunk) const = 0;
  virtual const void* NextThunk(const void* thunk) const = 0;
  // An address sum at the format's width (32 bits wrap in PE32).
  virtual void AddToAddress(uint64_t& result, uint64_t a, uint64_t b) const = 0;

  virtual uint16_t Magic() const = 0;
  virtual uint32_t ThunkSize() const = 0;
  const uint8_t* OptionalHeader() const { return header_; }
  uint32_t DirectoryCount() const { return directoryCount_; }
  bool ReadOnly() const { return readOnly_; }

 protected:
  uint16_t Read16(uint32_t offset) const;
  uint32_t Read32(uint32_t offset) const;
  uint64_t Read64(uint32_t offset) const;
  void Write16(uint32_t offset, uint16_t value);
  void Write32(uint32_t offset, uint32_t value);
  const TImageDataDirectory* DirectoryAt(uint32_t tableOffset, uint32_t index) const;

 private:
  uint8_t* header_;
  uint32_t directoryCount_;
  bool readOnly_;
};

// Optional-header magic hex 10B.
class TPE32Format : public TPEFormatStrategy {
 public:
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 92;
  static constexpr uint32_t kDataDirectoryOffset = 96;  // also the size of the fixed part
  using TPEFormatStrategy::TPEFormatStrategy;

  uint64_t GetImageBase() const override;
  const TImageDataDirectory* GetDataDirectory(uint32_t index) const override;
  uint32_t GetThunkValue(const void* thunk) const override;
  bool IsImportByName(const void* thunk) const override;
  bool IsThunkSet(const void* thunk) const override;
  const void* NextThunk(const void* thunk) const override;
  void AddToAddress(uint64_t& result, uint64_t a, uint64_t b) const override;
  uint16_t Magic() const override { return kImageNtOptionalHdr32Magic; }
  uint32_t ThunkSize() const override { return 4; }
};

// Optional-header magic hex 20B.
class TPE32PlusFormat : public TPEFormatStrategy {
 public:
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 108;
  static constexpr uint32_t kDataDirectoryOffset = 112;
  using TPEFormatStrategy::TPEFormatStrategy;

  uint64_t GetImageBase() const override;
  const TImageDataDirectory* GetDataDirectory(uint32_t index) const override;
  uint32_t GetThunkValue(const void* thunk) const override;
  bool IsImportByName(const void* thunk) const override;
  bool IsThunkSet(const void* thunk) const override;
  const void* NextThunk(const void* thunk) const override;
  void AddToAddress(uint64_t& result, uint64_t a, uint64_t b) const override;
  uint16_t Magic() const override { return kImageNtOptionalHdr64Magic; }
  uint32_t ThunkSize() const override { return 8; }
};

// ---------------------------------------------------------------------------
// Search strategies: relative virtual addresses to pointers

class TPEImageSearchStrategy {
 public:
  explicit TPEImageSearchStrategy(const TCustomModuleExplorer& owner) : owner_(owner) {}
  virtual ~TPEImageSearchStrategy() = default;
  TPEImageSearchStrategy(const TPEImageSearchStrategy&) = delete;
  TPEImageSearchStrategy& operator=(const TPEImageSearchStrategy&) = delete;

  // Pointer to the size bytes at rva (at least one), or null when they are not all in the image.
  virtual const uint8_t* RVAToPointer(uint32_t rva, uint32_t size = 1) const = 0;
  // Pointer to the data of data directory entry index (all its Size bytes), or null.
  virtual const uint8_t* DirectoryPointer(uint32_t index, const TImageDataDirectory& entry) = 0;

 protected:
  const TCustomModuleExplorer& owner_;
};

// The image as the system loader lays it out: RVA added to the base.
class TOSLoadedPESearchStrategy : public TPEImageSearchStrategy {
 public:
  using TPEImageSearchStrategy::TPEImageSearchStrategy;
  const uint8_t* RVAToPointer(uint32_t rva, uint32_t size = 1) const override;
  const uint8_t* DirectoryPointer(uint32_t index, const TImageDataDirectory& entry) override;
};

// The raw file layout: an RVA lies in the first section with VirtualAddress <= RVA <
// VirtualAddress + VirtualSize, at its PointerToRawData; bytes that the section has no raw data
// for (and the headers) have no pointer.
class TInMemoryPESearchStrategy : public TPEImageSearchStrategy {
 public:
  static constexpr uint32_t kCachedDirectories = 32;
  using TPEImageSearchStrategy::TPEImageSearchStrategy;
  const uint8_t* RVAToPointer(uint32_t rva, uint32_t size = 1) const override;
  // The first answer for each index below 32 is kept.
  const uint8_t* DirectoryPointer(uint32_t index, const TImageDataDirectory& entry) override;

 private:
  std::array<const uint8_t*, kCachedDirectories> cache_{};
  uint32_t cached_ = 0;  // bit n: cache_[n] holds the answer for index n
};

// ---------------------------------------------------------------------------
// The explorer

// Header failures raise Exception "Invalid module DOS header at 0x0%x", "Invalid module NT header
// at 0x0%x" or "Unknown format of module at 0x0%x" with the image's address. The NT header
// error also covers an optional header, section table or section raw data that lies outside
// the image.
class TCustomModuleExplorer {
 public:
  // An image file's bytes: mode 0 lays them out as the loader would into an owned stream, mode 1
  // reads them where they are (they must outlive the explorer), mode 2 copies them into an owned,
  // editable stream.
  TCustomModuleExplorer(const void* data, size_t size, uint8_t mode);
  virtual ~TCustomModuleExplorer();
  TCustomModuleExplorer(const TCustomModuleExplorer&) = delete;
  TCustomModuleExplorer& operator=(const TCustomModuleExplorer&) = delete;

  const uint8_t* Base() const { return base_; }
  // The bytes known to be readable from Base on.
  size_t ImageSize() const { return size_; }
  uint8_t Mode() const { return mode_; }
  // A mapped view of the file that the explorer unmaps on release.
  bool IsMapped() const { return mapped_; }
  // The owned image in modes 0 and 2 (null otherwise).
  const TVirtualStream* ImageStream() const { return imageStream_.get(); }
  TPEFormatStrategy& Format() const { return *format_; }
  TPEImageSearchStrategy& Search() const { return *search_; }
  bool IsPE32Plus() const { return format_->Magic() == kImageNtOptionalHdr64Magic; }
  const TImageFileHeader* FileHeader() const { return fileHeader_; }
  // The section table: SectionCount() headers, all inside the image.
  const TImageSectionHeader* Sections() const { return sections_; }
  uint32_t SectionCount() const { return fileHeader_->NumberOfSections; }
  // The Windows character subsystem.
  bool IsConsoleImage() const { return format_->GetSubsystem() == kImageSubsystemWindowsCui; }

  // The data of data directory entry index, or null: no such entry, its RVA 0, its Size below
  // minSize, or its data not wholly in the image. size (when given) receives the entry's Size
  // whenever the entry exists, 0 otherwise.
  const uint8_t* GetDirectoryData(uint32_t index, uint32_t minSize, uint32_t* size = nullptr);
  const uint8_t* GetExportDirectory();

  // Mode 2 only (an assertion failure of "ModuleExp" otherwise): all bytes of the image.
  void SaveImageToStream(TStream& stream);

 protected:
  // For subclasses that open the image themselves with one of the Open... calls.
  TCustomModuleExplorer() = default;
  // A module that the system has loaded at base, readable for size bytes: mode 0, not owned.
  void OpenLoadedImage(const void* base, size_t size);
  // The raw file bytes at data read where they are (mode 1); mapped: unmapped by the subclass.
  void OpenRawView(const void* data, size_t size, bool mapped);
  // The raw file bytes at data laid out into an owned stream (mode 0).
  void OpenLaidOut(const void* data, size_t size);
  // An owned stream that holds the raw file bytes (mode 2).
  void OpenRawStream(std::unique_ptr<TVirtualStream> stream);
  // The owned stream of mode 2 (an assertion failure of "ModuleExp" in another mode).
  TVirtualStream& EditableImageStream();

 private:
  void Open(const uint8_t* base, size_t size, uint8_t mode, bool writable);
  void ParseHeaders(bool writable);
  [[noreturn]] void RaiseHeaderError(const char* format) const;
  // Lays this raw image out into target's block and stream.
  void LayOutInto(TCustomModuleExplorer& target) const;

  // Memory of the laid-out image: fresh virtual memory is zero, so a large image costs only the
  // bytes written into it.
  class TVirtualBlock {
   public:
    TVirtualBlock() = default;
    TVirtualBlock(const TVirtualBlock&) = delete;
    TVirtualBlock& operator=(const TVirtualBlock&) = delete;
    ~TVirtualBlock();
    void Allocate(size_t size);
    uint8_t* Get() const { return block_; }

   private:
    uint8_t* block_ = nullptr;
    size_t size_ = 0;
  };

  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint8_t mode_ = mxLaidOut;
  bool mapped_ = false;
  TVirtualBlock laidOutBlock_;  // outlives the stream over it
  std::unique_ptr<TVirtualStream> imageStream_;
  std::unique_ptr<TPEFormatStrategy> format_;
  std::unique_ptr<TPEImageSearchStrategy> search_;
  const TImageFileHeader* fileHeader_ = nullptr;
  const TImageSectionHeader* sections_ = nullptr;
};
