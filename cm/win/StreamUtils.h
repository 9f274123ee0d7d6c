// File streams: a file stream that words its failures and retries locked files,
// a stream through cached mapped views, whole-file copy, compare and map, and
// checked wrappers of the file handle and mapping calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "HandleStream.h"
#include "VirtualStream.h"

// Open modes. fmCreate creates; any other value: access in bits 0-1, sharing in bits 4-7.
constexpr uint16_t fmCreate = 0xFFFF;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// Flags of TFileStreamEx and TMappedFileStream.
constexpr uint16_t sfForceDirectories = 0x0001;  // missing path: create its folders once, retry at once
constexpr uint16_t sfWriteThrough = 0x0002;
constexpr uint16_t sfNoBuffering = 0x0004;
constexpr uint16_t sfSequentialScan = 0x0008;
constexpr uint16_t sfDeleteOnClose = 0x0010;
constexpr uint16_t sfTemporary = 0x0020;          // temporary-file attribute
constexpr uint16_t sfOverlapped = 0x0040;
constexpr uint16_t sfNoFileSize = 0x0080;         // mapped: start at size 0, never set the file's size
constexpr uint16_t sfNotOwnHandle = 0x0100;       // the handle is not closed on release
constexpr uint16_t sfWritableMapping = 0x0200;    // mapped: writable (set from the mode)
constexpr uint16_t sfRandomAccess = 0x0400;
constexpr uint16_t sfShareDelete = 0x0800;
constexpr uint16_t sfCreateAlways = 0x1000;       // an open creates or truncates the file
constexpr uint16_t sfOpenAlways = 0x2000;         // an open opens or creates the file
constexpr uint16_t sfGrowFileWithMapping = 0x4000;  // mapped: set the file's size when the mapping grows

// Kinds of MapWholeFile and MapFileByName.
constexpr int fmkReadOnly = 0;
constexpr int fmkReadWrite = 1;
constexpr int fmkCopyOnWrite = 2;

// Owns a mapped view: unmapped when the owner goes.
class TMappedView {
 public:
  TMappedView() = default;
  explicit TMappedView(void* view) : view_(view) {}
  TMappedView(TMappedView&& other) noexcept : view_(other.Release()) {}
  TMappedView& operator=(TMappedView&& other) noexcept;
  TMappedView(const TMappedView&) = delete;
  TMappedView& operator=(const TMappedView&) = delete;
  ~TMappedView() { Reset(); }

  void* Get() const { return view_; }
  explicit operator bool() const { return view_ != nullptr; }
  void* Release() { void* v = view_; view_ = nullptr; return v; }  // the caller unmaps it
  void Reset(void* view = nullptr);

 private:
  void* view_ = nullptr;
};

// Owns a kernel handle (0 or the all-ones value mean none): closed when the owner goes.
class TOwnedHandle {
 public:
  TOwnedHandle() = default;
  explicit TOwnedHandle(HANDLE handle) : handle_(handle) {}
  TOwnedHandle(TOwnedHandle&& other) noexcept : handle_(other.Release()) {}
  TOwnedHandle& operator=(TOwnedHandle&& other) noexcept;
  TOwnedHandle(const TOwnedHandle&) = delete;
  TOwnedHandle& operator=(const TOwnedHandle&) = delete;
  ~TOwnedHandle() { Reset(); }

  HANDLE Get() const { return handle_; }
  explicit operator bool() const;
  HANDLE Release() { HANDLE h = handle_; handle_ = nullptr; return h; }
  void Reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_ = nullptr;
};

class TFileStreamEx : public THandleStream {
 public:
  // Opens or creates fileName; a failed open is retried every 50 ms for retrySeconds
  // unless the file, path or drive is missing. Every failure is an EWin32Error.
  TFileStreamEx(const std::string& fileName, uint16_t mode, int retrySeconds = 0, uint16_t flags = 0);
  // Releases the stream; failures are lost here, call Close() to see them.
  ~TFileStreamEx() override;

  // Short reads (other than at the end of the file) and short writes raise Exception
  // "Failed to read from/write to file '<name>' (<count> bytes at position <pos>): <system text>".
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;

  virtual void Flush();
  // The file's size is size and its bytes equal buffer.
  virtual bool SameContent(const void* buffer, int64_t size);
  // Releases the stream: closes the handle unless sfNotOwnHandle. Safe to call twice.
  virtual void Close();

  BY_HANDLE_FILE_INFORMATION GetFileInformation();
  FILETIME GetLastWriteTime();
  void SetLastWriteTime(const FILETIME& fileTime);
  // Copies the whole file into a new file fileName.
  void CopyToFile(const std::string& fileName);

  const std::string& FileName() const { return fileName_; }
  uint16_t Flags() const { return flags_; }

 protected:
  std::string fileName_;
  uint16_t flags_;
};

// Most recently used first, at most MaxViews views of ViewSize bytes, each at a multiple
// of ViewSize. The cache owns its views.
class TMappedViewCache {
 public:
  // Maps `size` bytes at `offset` (a multiple of ViewSize) and answers the address; raises on failure.
  using TMapViewRoutine = std::function<void*(int64_t offset, uint32_t size)>;

  TMappedViewCache(int viewBits, int maxViews, TMapViewRoutine mapView);
  ~TMappedViewCache() { Clear(); }
  TMappedViewCache(const TMappedViewCache&) = delete;
  TMappedViewCache& operator=(const TMappedViewCache&) = delete;

  // The address of position in a view; count may be cut at the end of that view.
  // Count 0 gives null; position and count outside [0, streamSize] raise Exception.
  void* GetView(int32_t& count, int64_t streamSize, int64_t position);
  // Unmaps every view.
  void Clear();

  int ViewBits() const { return viewBits_; }
  uint32_t ViewSize() const { return viewSize_; }
  uint32_t ViewMask() const { return viewSize_ - 1; }
  int MaxViews() const { return maxViews_; }
  size_t ViewCount() const { return views_.size(); }

 private:
  struct TView {
    int64_t index;
    TMappedView view;
  };
  int viewBits_;
  uint32_t viewSize_;
  int maxViews_;
  TMapViewRoutine mapView_;
  std::vector<TView> views_;  // most recently used first
};

// A file stream whose reads and writes go through two cached views of 256 KiB, with a
// 64-bit position and size. A writable stream grows its mapping in whole views and its
// release cuts the file to Size.
class TMappedFileStream : public TFileStreamEx {
 public:
  static constexpr int kViewBits = 18;
  static constexpr int kMaxViews = 2;

  TMappedFileStream(const std::string& fileName, uint16_t mode, int retrySeconds = 0, uint16_t flags = 0);
  ~TMappedFileStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // No bounds check: a position outside the stream fails at the next read or write.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override { SetSize64(newSize); }
  void SetSize64(int64_t newSize);
  int64_t GetSize() override { return size_; }

  void Flush() override;
  // Unmaps, closes the mapping, cuts a written file to Size, then closes the handle.
  // Failures: "Failed to close mapped file: <name>" and the inner failure.
  void Close() override;

  bool Writable() const { return (flags_ & sfWritableMapping) != 0; }
  int64_t Position() const { return position_; }
  uint64_t MappingSize() const { return mappingSize_; }
  HANDLE Mapping() const { return mapping_.Get(); }
  bool AllowLarge() const { return allowLarge_; }
  void SetAllowLarge(bool allow) { allowLarge_ = allow; }
  // Called with the stream after each size change.
  std::function<void(TMappedFileStream&)> OnSize;
  TMappedViewCache& ViewCache() { return *viewCache_; }

 private:
  void AdjustMapping();
  void* MapView(int64_t offset, uint32_t size);
  void ReleaseMapping();

  int64_t position_ = 0;
  int64_t size_ = 0;
  uint64_t mappingSize_ = 0;
  TOwnedHandle mapping_;
  bool allowLarge_ = false;
  bool closed_ = false;
  std::unique_ptr<TMappedViewCache> viewCache_;
};

// True for fmCreate or an access part of write or read-and-write.
bool IsWriteOpenMode(uint16_t mode);

// Creates fileName, writes all of stream into it, sets the last-write time when
// fileTime (a 64-bit file time) is not 0, and closes it.
void SaveMemoryStreamToFile(TCustomMemoryStream& stream, const std::string& fileName, uint16_t flags = 0,
                            uint64_t fileTime = 0);

// Told the bytes done before each view of the copy and the total.
using TCopyProgress = std::function<void(int64_t done, int64_t total)>;
// Copies the whole file behind handle into stream at its position, in mapped views of 1 MiB.
void CopyHandleToStream(HANDLE handle, TStream& stream, const TCopyProgress& progress = {});
// Creates fileName (a mapped stream, temporary attribute, sequential scan) and copies into it.
void CopyHandleToFile(HANDLE handle, const std::string& fileName, const TCopyProgress& progress = {});
// Equal sizes and bytes; two empty files are equal.
bool SameFileContent(HANDLE handle1, HANDLE handle2);
// Opens both files for reading (others may read) and compares them.
bool SameFiles(const std::string& fileName1, const std::string& fileName2);
// Maps the whole file once (kind fmkReadOnly, fmkReadWrite or fmkCopyOnWrite). An empty file
// gives an empty view; failures give an empty view unless raiseOnError.
TMappedView MapWholeFile(HANDLE handle, int kind, bool raiseOnError = true);
// Opens fileName, maps it whole and closes it; the view outlives the file handle.
TMappedView MapFileByName(const std::string& fileName, int kind, BY_HANDLE_FILE_INFORMATION* info = nullptr);
// The whole file behind handle mapped read-only as shared memory, which keeps a duplicate of the
// handle open while it lives: with a handle that keeps writers out, its bytes cannot change.
TSharedMemoryRef MapSharedFile(HANDLE handle);

// Checked file handle and mapping calls: each raises EWin32Error with the last error.
void CloseHandleChecked(HANDLE handle);
// A null time is left unchanged.
void SetFileTimeChecked(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                        const FILETIME* lastWrite);
void GetFileInformationChecked(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);
// Moves the file pointer (method FILE_BEGIN, FILE_CURRENT or FILE_END); the new position.
int64_t SetFilePointerChecked(HANDLE handle, int64_t distance, DWORD method);
// -1 on failure without raiseOnError.
int64_t GetFileSize64(HANDLE handle, bool raiseOnError = true);
void SetEndOfFileChecked(HANDLE handle);
void FlushFileBuffersChecked(HANDLE handle);
// handle INVALID_HANDLE_VALUE: backed by the paging file; an empty name: unnamed.
// 0 on failure without raiseOnError.
HANDLE CreateFileMappingChecked(HANDLE handle, SECURITY_ATTRIBUTES* security, DWORD protection, bool raiseOnError,
                                std::string_view name, uint64_t size);
// size 0 maps to the end of the mapping. Null on failure without raiseOnError.
void* MapViewOfFileChecked(HANDLE mapping, DWORD access, uint64_t offset, size_t size, bool raiseOnError = true);

// Clear the variable, then close or unmap without checking; nothing for 0.
void CloseHandleAndZero(HANDLE& handle);
void CloseHandleAndZeroChecked(HANDLE& handle);
void UnmapViewAndNil(void*& view);
// The all-ones value.
bool IsInvalidHandle(HANDLE handle);

// Tests only: replaces the 50 ms wait between open tries (null restores Sleep); answers the old one.
using TOpenRetryWait = void (*)(uint32_t milliseconds);
TOpenRetryWait SetFileOpenRetryWait(TOpenRetryWait wait);
