#include "StreamUtils.h"

#include <algorithm>
#include <cstring>

#include "Objects.h"
#include "Paths.h"
#include "Strings.h"
#include "Sync.h"

namespace {

constexpr int64_t kWholeFileViewSize = 1 << 20;  // copies and comparisons map 1 MiB at a time
constexpr int kTriesPerSecond = 20;
constexpr uint32_t kRetryWaitMs = 50;

TOpenRetryWait g_openRetryWait = nullptr;

void WaitBeforeRetry() {
  if (g_openRetryWait)
    g_openRetryWait(kRetryWaitMs);
  else
    ::Sleep(kRetryWaitMs);
}

// For "0x0%x" texts.
uint64_t HandleValue(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

DWORD AttributesFromFlags(uint16_t flags) {
  if (flags == 0) return FILE_ATTRIBUTE_NORMAL;
  DWORD attributes = 0;
  if (flags & sfWriteThrough) attributes |= FILE_FLAG_WRITE_THROUGH;
  if (flags & sfNoBuffering) attributes |= FILE_FLAG_NO_BUFFERING;
  if (flags & sfSequentialScan) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  if (flags & sfDeleteOnClose) attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  if (flags & sfTemporary) attributes |= FILE_ATTRIBUTE_TEMPORARY;
  if (flags & sfOverlapped) attributes |= FILE_FLAG_OVERLAPPED;
  if (flags & sfRandomAccess) attributes |= FILE_FLAG_RANDOM_ACCESS;
  return attributes;
}

// Access and sharing of an open mode; false for a mode outside the table.
bool DecodeOpenMode(uint16_t mode, DWORD& access, DWORD& share) {
  switch (mode & 3) {
    case 0: access = GENERIC_READ; break;
    case 1: access = GENERIC_WRITE; break;
    case 2: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return false;
  }
  switch ((mode >> 4) & 0xF) {
    case 0:
    case 1: share = 0; break;
    case 2: share = FILE_SHARE_READ; break;
    case 3: share = FILE_SHARE_WRITE; break;
    case 4: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: return false;
  }
  return true;
}

// Calls visit(view, offset, size) for each view of at most 1 MiB of the first `size`
// bytes of the file; stops early when visit answers false. Answers false then.
template <class Visit>
bool ForEachFileView(HANDLE file, int64_t size, Visit visit) {
  if (size <= 0) return true;
  TOwnedHandle mapping(CreateFileMappingChecked(file, nullptr, PAGE_READONLY, true, {},
                                                static_cast<uint64_t>(size)));
  for (int64_t offset = 0; offset < size; offset += kWholeFileViewSize) {
    const size_t piece = static_cast<size_t>(std::min(kWholeFileViewSize, size - offset));
    TMappedView view(MapViewOfFileChecked(mapping.Get(), FILE_MAP_READ, static_cast<uint64_t>(offset), piece));
    if (!visit(static_cast<const uint8_t*>(view.Get()), offset, piece)) return false;
  }
  return true;
}

}  // namespace

TOpenRetryWait SetFileOpenRetryWait(TOpenRetryWait wait) {
  TOpenRetryWait old = g_openRetryWait;
  g_openRetryWait = wait;
  return old;
}

// ---- owners ----

TMappedView& TMappedView::operator=(TMappedView&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void TMappedView::Reset(void* view) {
  void* old = view_;
  view_ = view;
  if (old && old != view) ::UnmapViewOfFile(old);
}

TOwnedHandle& TOwnedHandle::operator=(TOwnedHandle&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

TOwnedHandle::operator bool() const { return handle_ != nullptr && !IsInvalidHandle(handle_); }

void TOwnedHandle::Reset(HANDLE handle) {
  HANDLE old = handle_;
  handle_ = handle;
  if (old && !IsInvalidHandle(old) && old != handle) ::CloseHandle(old);
}

// ---- checked wrappers ----

bool IsInvalidHandle(HANDLE handle) { return handle == INVALID_HANDLE_VALUE; }

void CloseHandleChecked(HANDLE handle) {
  Win32Check(::CloseHandle(handle) != FALSE, "Failed to close handle 0x0%x", {HandleValue(handle)});
}

void SetFileTimeChecked(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                        const FILETIME* lastWrite) {
  Win32Check(::SetFileTime(handle, creation, lastAccess, lastWrite) != FALSE, "Failed to set file time", {});
}

void GetFileInformationChecked(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  Win32Check(::GetFileInformationByHandle(handle, &info) != FALSE,
             "Failed to get file information for handle 0x0%x", {HandleValue(handle)});
}

int64_t SetFilePointerChecked(HANDLE handle, int64_t distance, DWORD method) {
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER result;
  Win32Check(::SetFilePointerEx(handle, move, &result, method) != FALSE,
             "Failed to set file pointer for handle 0x0%x", {HandleValue(handle)});
  return result.QuadPart;
}

int64_t GetFileSize64(HANDLE handle, bool raiseOnError) {
  LARGE_INTEGER size;
  if (::GetFileSizeEx(handle, &size)) return size.QuadPart;
  if (raiseOnError) RaiseLastWin32ErrorFmt("Failed to get file size for handle 0x0%x", {HandleValue(handle)});
  return -1;
}

void SetEndOfFileChecked(HANDLE handle) {
  Win32Check(::SetEndOfFile(handle) != FALSE, "Failed to set end of file for handle 0x0%x", {HandleValue(handle)});
}

void FlushFileBuffersChecked(HANDLE handle) {
  Win32Check(::FlushFileBuffers(handle) != FALSE, "Failed to flush file buffers", {});
}

HANDLE CreateFileMappingChecked(HANDLE handle, SECURITY_ATTRIBUTES* security, DWORD protection, bool raiseOnError,
                                std::string_view name, uint64_t size) {
  const std::u16string wideName = AnsiToWide(name);
  HANDLE mapping = ::CreateFileMappingW(handle, security, protection, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size),
                                        name.empty() ? nullptr : reinterpret_cast<LPCWSTR>(wideName.c_str()));
  if (mapping) return mapping;
  if (!raiseOnError) return nullptr;
  const DWORD error = ::GetLastError();
  std::string text = IsInvalidHandle(handle)
                         ? std::string("Failed to create file mapping backed by system swapfile")
                         : "Failed to create file mapping for handle 0x" + IntToHex(HandleValue(handle), 8);
  text += " (" + UIntToStr(size) + " bytes)";
  if (!name.empty()) text += ", object name is \"" + std::string(name) + "\"";
  RaiseWin32ErrorCode(text, error);
}

void* MapViewOfFileChecked(HANDLE mapping, DWORD access, uint64_t offset, size_t size, bool raiseOnError) {
  void* view = ::MapViewOfFile(mapping, access, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset), size);
  if (view || !raiseOnError) return view;
  RaiseLastWin32ErrorFmt("Failed to map view of file mapping 0x0%x at position %d:%d (%d bytes)",
                         {HandleValue(mapping), static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset),
                          static_cast<uint64_t>(size)});
}

void CloseHandleAndZero(HANDLE& handle) {
  HANDLE old = handle;
  handle = nullptr;
  if (old) ::CloseHandle(old);
}

void CloseHandleAndZeroChecked(HANDLE& handle) {
  HANDLE old = handle;
  handle = nullptr;
  if (old) CloseHandleChecked(old);
}

void UnmapViewAndNil(void*& view) {
  void* old = view;
  view = nullptr;
  if (old) ::UnmapViewOfFile(old);
}

bool IsWriteOpenMode(uint16_t mode) {
  return mode == fmCreate || (mode & 3) == fmOpenWrite || (mode & 3) == fmOpenReadWrite;
}

// ---- TFileStreamEx ----

TFileStreamEx::TFileStreamEx(const std::string& fileName, uint16_t mode, int retrySeconds, uint16_t flags)
    : THandleStream(INVALID_HANDLE_VALUE), fileName_(fileName), flags_(flags) {
  CM_ASSERT(retrySeconds >= 0);
  const bool create = mode == fmCreate;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = 0;  // a created file is shared with nobody until it is closed
  DWORD disposition = CREATE_ALWAYS;
  if (!create) {
    if (!DecodeOpenMode(mode, access, share)) RaiseWin32Error("Cannot open file: %s", {fileName}, ERROR_INVALID_PARAMETER);
    if (flags & sfShareDelete) share |= FILE_SHARE_DELETE;
    disposition = (flags & sfCreateAlways) ? CREATE_ALWAYS : (flags & sfOpenAlways) ? OPEN_ALWAYS : OPEN_EXISTING;
  }
  const DWORD attributes = AttributesFromFlags(flags);
  const std::u16string wideName = AnsiToWide(fileName);

  int64_t budget = static_cast<int64_t>(retrySeconds) * kTriesPerSecond;
  bool foldersTried = false;
  for (;;) {
    HANDLE handle = ::CreateFileW(reinterpret_cast<LPCWSTR>(wideName.c_str()), access, share, nullptr, disposition,
                                  attributes, nullptr);
    if (!IsInvalidHandle(handle)) {
      handle_ = handle;
      return;
    }
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE;
    if (budget > 0 && !missing) {
      WaitBeforeRetry();
      --budget;
      continue;
    }
    if ((flags & sfForceDirectories) && !foldersTried) {
      foldersTried = true;
      if (ForceDirectoryPath(ExtractPathPart(fileName), "")) continue;
    }
    if (error == ERROR_ACCESS_DENIED && (create || (access & GENERIC_WRITE)) && IsReadOnlyFile(fileName))
      RaiseWin32Error(create ? "Cannot overwrite a read-only file: %s" : "Cannot open a read-only file for writing: %s",
                      {fileName}, error);
    RaiseWin32Error(create ? "Cannot create file: %s" : "Cannot open file: %s", {fileName}, error);
  }
}

TFileStreamEx::~TFileStreamEx() { TFileStreamEx::Close(); }

void TFileStreamEx::Close() {
  HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  if (!IsInvalidHandle(handle) && handle && !(flags_ & sfNotOwnHandle)) ::CloseHandle(handle);
}

int32_t TFileStreamEx::Read(void* buffer, int32_t count) {
  ::SetLastError(0);  // a short read with no error is the end of the file
  const int32_t done = THandleStream::Read(buffer, count);
  if (done < count) {
    const DWORD error = ::GetLastError();
    if (error != 0 && error != ERROR_HANDLE_EOF)
      throw Exception(Format("Failed to %s file '%s' (%d bytes at position %d): %s",
                             {"read from", fileName_, count, GetPosition(), TrimmedSystemErrorText(error)}));
  }
  return done;
}

int32_t TFileStreamEx::Write(const void* buffer, int32_t count) {
  ::SetLastError(0);
  const int32_t done = THandleStream::Write(buffer, count);
  if (done < count) {
    const DWORD error = ::GetLastError();
    throw Exception(Format("Failed to %s file '%s' (%d bytes at position %d): %s",
                           {"write to", fileName_, count, GetPosition(), TrimmedSystemErrorText(error)}));
  }
  return done;
}

void TFileStreamEx::Flush() { FlushFileBuffersChecked(handle_); }

bool TFileStreamEx::SameContent(const void* buffer, int64_t size) {
  if (GetFileSize64(handle_, true) != size) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  return ForEachFileView(handle_, size, [bytes](const uint8_t* view, int64_t offset, size_t piece) {
    return std::memcmp(view, bytes + offset, piece) == 0;
  });
}

BY_HANDLE_FILE_INFORMATION TFileStreamEx::GetFileInformation() {
  BY_HANDLE_FILE_INFORMATION info;
  GetFileInformationChecked(handle_, info);
  return info;
}

FILETIME TFileStreamEx::GetLastWriteTime() { return GetFileInformation().ftLastWriteTime; }

void TFileStreamEx::SetLastWriteTime(const FILETIME& fileTime) {
  try {
    SetFileTimeChecked(handle_, nullptr, nullptr, &fileTime);
  } catch (...) {
    ReraiseWithContextFmt("Failed to set file time: %s", {fileName_});
  }
}

void TFileStreamEx::CopyToFile(const std::string& fileName) { CopyHandleToFile(handle_, fileName); }

// ---- TMappedViewCache ----

TMappedViewCache::TMappedViewCache(int viewBits, int maxViews, TMapViewRoutine mapView)
    : viewBits_(viewBits), viewSize_(uint32_t{1} << viewBits), maxViews_(maxViews), mapView_(std::move(mapView)) {
  CM_ASSERT(viewBits >= 16 && viewBits <= 30 && maxViews >= 1);
}

void TMappedViewCache::Clear() { views_.clear(); }

void* TMappedViewCache::GetView(int32_t& count, int64_t streamSize, int64_t position) {
  if (count == 0) return nullptr;
  if (count < 0 || position < 0 || position > streamSize - count)
    throw Exception(Format("Cannot map view of mapped stream: Invalid position/size requested "
                           "(position = %s, size = %s, stream size = %s)",
                           {IntToStr(position), IntToStr(count), IntToStr(streamSize)}));
  const int64_t index = position >> viewBits_;
  const uint32_t offsetInView = static_cast<uint32_t>(position) & ViewMask();
  if (((position + count - 1) >> viewBits_) != index) count = static_cast<int32_t>(viewSize_ - offsetInView);

  auto found = std::find_if(views_.begin(), views_.end(), [index](const TView& v) { return v.index == index; });
  if (found != views_.end()) {
    std::rotate(views_.begin(), found, found + 1);
  } else {
    while (views_.size() >= static_cast<size_t>(maxViews_)) views_.pop_back();
    TMappedView view(mapView_(index << viewBits_, viewSize_));
    CM_ASSERT(view);
    views_.insert(views_.begin(), TView{index, std::move(view)});
  }
  return static_cast<uint8_t*>(views_.front().view.Get()) + offsetInView;
}

// ---- TMappedFileStream ----

TMappedFileStream::TMappedFileStream(const std::string& fileName, uint16_t mode, int retrySeconds, uint16_t flags)
    : TFileStreamEx(fileName, mode, retrySeconds, flags),
      viewCache_(std::make_unique<TMappedViewCache>(
          kViewBits, kMaxViews, [this](int64_t offset, uint32_t size) { return MapView(offset, size); })) {
  if (IsWriteOpenMode(mode))
    flags_ |= sfWritableMapping;
  else
    flags_ &= static_cast<uint16_t>(~sfWritableMapping);
  if (!(flags_ & sfNoFileSize)) size_ = GetFileSize64(handle_, true);
}

TMappedFileStream::~TMappedFileStream() {
  try {
    Close();
  } catch (...) {
    // Nobody to tell here; Close() reports it.
  }
}

void TMappedFileStream::ReleaseMapping() {
  viewCache_->Clear();
  mapping_.Reset();
  mappingSize_ = 0;
}

void TMappedFileStream::AdjustMapping() {
  uint64_t needed = static_cast<uint64_t>(size_);
  if (Writable()) needed = (needed + viewCache_->ViewMask()) & ~static_cast<uint64_t>(viewCache_->ViewMask());
  if (mappingSize_ < needed) {
    ReleaseMapping();
    if ((flags_ & sfGrowFileWithMapping) && Writable() && !(flags_ & sfNoFileSize)) {
      SetFilePointerChecked(handle_, static_cast<int64_t>(needed), FILE_BEGIN);
      SetEndOfFileChecked(handle_);
    }
  }
  if (!mapping_ && needed > 0) {
    mapping_.Reset(CreateFileMappingChecked(handle_, nullptr, Writable() ? PAGE_READWRITE : PAGE_READONLY, true, {},
                                            needed));
    mappingSize_ = needed;
  }
}

void* TMappedFileStream::MapView(int64_t offset, uint32_t size) {
  AdjustMapping();
  if (!mapping_) throw Exception("Failed to obtain mapping object handle while mapping view");
  CM_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) < mappingSize_);
  if (Writable()) return MapViewOfFileChecked(mapping_.Get(), FILE_MAP_WRITE, static_cast<uint64_t>(offset), size);
  // A read-only mapping is exactly as long as the file was; the view stops there.
  const uint64_t left = mappingSize_ - static_cast<uint64_t>(offset);
  const size_t viewSize = static_cast<size_t>(std::min<uint64_t>(size, left));
  return MapViewOfFileChecked(mapping_.Get(), FILE_MAP_READ, static_cast<uint64_t>(offset), viewSize);
}

void TMappedFileStream::SetSize64(int64_t newSize) {
  CM_ASSERT(newSize >= 0);
  CM_ASSERT(allowLarge_ || newSize < (int64_t{1} << 31));
  size_ = newSize;
  AdjustMapping();
  if (OnSize) OnSize(*this);
}

int64_t TMappedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  return position_;
}

int32_t TMappedFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const int32_t total = static_cast<int32_t>(std::min<int64_t>(count, size_ - position_));
  const int64_t start = position_;
  try {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int32_t left = total; left > 0;) {
      int32_t piece = left;
      const void* view = viewCache_->GetView(piece, size_, position_);
      CM_ASSERT(piece > 0 && view);
      std::memcpy(out, view, static_cast<size_t>(piece));
      out += piece;
      left -= piece;
      position_ += piece;
    }
  } catch (...) {
    ReraiseWithContextFmt("Failed to read %s bytes at %s from mapped view", {IntToStr(total), IntToStr(start)});
  }
  return total;
}

int32_t TMappedFileStream::Write(const void* buffer, int32_t count) {
  if (!Writable()) throw Exception("Cannot write to a read-only mapped file.");
  if (count <= 0) return 0;
  if (position_ >= 0 && position_ + count > size_) SetSize64(position_ + count);
  const int64_t start = position_;
  try {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (int32_t left = count; left > 0;) {
      int32_t piece = left;
      void* view = viewCache_->GetView(piece, size_, position_);
      CM_ASSERT(piece > 0 && view);
      std::memcpy(view, in, static_cast<size_t>(piece));
      in += piece;
      left -= piece;
      position_ += piece;
    }
  } catch (...) {
    ReraiseWithContextFmt("Failed to write %s bytes at %s to mapped view", {IntToStr(count), IntToStr(start)});
  }
  return count;
}

void TMappedFileStream::Flush() {
  ReleaseMapping();
  TFileStreamEx::Flush();
}

void TMappedFileStream::Close() {
  if (closed_) return;
  closed_ = true;
  try {
    ReleaseMapping();
    if (Writable() && !(flags_ & sfNoFileSize) && !IsInvalidHandle(handle_) && GetFileSize64(handle_, true) != size_) {
      SetFilePointerChecked(handle_, size_, FILE_BEGIN);
      SetEndOfFileChecked(handle_);
    }
    TFileStreamEx::Close();
  } catch (...) {
    TFileStreamEx::Close();
    ReraiseWithContextFmt("Failed to close mapped file: %s", {fileName_});
  }
}

// ---- free routines ----

void SaveMemoryStreamToFile(TCustomMemoryStream& stream, const std::string& fileName, uint16_t flags,
                            uint64_t fileTime) {
  TFileStreamEx file(fileName, fmCreate, 0, flags);
  file.WriteBuffer(stream.Memory(), stream.GetSize());
  if (fileTime != 0) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(fileTime);
    time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    file.SetLastWriteTime(time);
  }
  file.Close();
}

void CopyHandleToStream(HANDLE handle, TStream& stream, const TCopyProgress& progress) {
  const int64_t total = GetFileSize64(handle, true);
  if (total <= 0) return;
  const int64_t position = stream.GetPosition();
  if (stream.GetSize() < position + total) {
    stream.SetSize(position + total);
    stream.SetPosition(position);  // a handle stream's SetSize moves its pointer
  }
  ForEachFileView(handle, total, [&](const uint8_t* view, int64_t offset, size_t piece) {
    stream.WriteBuffer(view, static_cast<int64_t>(piece));
    if (progress) progress(offset, total);
    return true;
  });
}

void CopyHandleToFile(HANDLE handle, const std::string& fileName, const TCopyProgress& progress) {
  TMappedFileStream file(fileName, fmCreate, 0, sfTemporary | sfSequentialScan);
  CopyHandleToStream(handle, file, progress);
  file.Close();
}

bool SameFileContent(HANDLE handle1, HANDLE handle2) {
  const int64_t size = GetFileSize64(handle1, true);
  if (GetFileSize64(handle2, true) != size) return false;
  if (size == 0) return true;
  TOwnedHandle mapping2(CreateFileMappingChecked(handle2, nullptr, PAGE_READONLY, true, {},
                                                 static_cast<uint64_t>(size)));
  return ForEachFileView(handle1, size, [&](const uint8_t* view1, int64_t offset, size_t piece) {
    TMappedView view2(MapViewOfFileChecked(mapping2.Get(), FILE_MAP_READ, static_cast<uint64_t>(offset), piece));
    return std::memcmp(view1, view2.Get(), piece) == 0;
  });
}

bool SameFiles(const std::string& fileName1, const std::string& fileName2) {
  TFileStreamEx file1(fileName1, fmOpenRead | fmShareDenyWrite);
  TFileStreamEx file2(fileName2, fmOpenRead | fmShareDenyWrite);
  return SameFileContent(file1.Handle(), file2.Handle());
}

TMappedView MapWholeFile(HANDLE handle, int kind, bool raiseOnError) {
  DWORD protection;
  DWORD access;
  switch (kind) {
    case fmkReadOnly: protection = PAGE_READONLY; access = FILE_MAP_READ; break;
    case fmkReadWrite: protection = PAGE_READWRITE; access = FILE_MAP_WRITE; break;
    case fmkCopyOnWrite: protection = PAGE_WRITECOPY; access = FILE_MAP_COPY; break;
    default:
      if (raiseOnError) throw Exception("Invalid file map-kind");
      return {};
  }
  const int64_t size = GetFileSize64(handle, raiseOnError);
  if (size <= 0) return {};
  TOwnedHandle mapping(CreateFileMappingChecked(handle, nullptr, protection, raiseOnError, {},
                                                static_cast<uint64_t>(size)));
  if (!mapping) return {};
  // Too large for the address space: map it all (size 0) and let the system refuse.
  const size_t viewSize = static_cast<uint64_t>(size) > SIZE_MAX ? 0 : static_cast<size_t>(size);
  return TMappedView(MapViewOfFileChecked(mapping.Get(), access, 0, viewSize, raiseOnError));
}

namespace {

class TMappedFileMemory : public TSharedMemory {
 public:
  TMappedFileMemory(TOwnedHandle file, TMappedView view, int64_t size)
      : TSharedMemory(view.Get(), size), view_(std::move(view)), file_(std::move(file)) {}

 private:
  // The view goes before the handle.
  TMappedView view_;
  TOwnedHandle file_;
};

}  // namespace

TSharedMemoryRef MapSharedFile(HANDLE handle) {
  TOwnedHandle file(DuplicateHandleSameAccess(GetCurrentProcess(), handle, GetCurrentProcess(), false));
  TMappedView view = MapWholeFile(file.Get(), fmkReadOnly, true);
  const int64_t size = view ? GetFileSize64(file.Get()) : 0;
  return TSharedMemoryRef(new TMappedFileMemory(std::move(file), std::move(view), size));
}

TMappedView MapFileByName(const std::string& fileName, int kind, BY_HANDLE_FILE_INFORMATION* info) {
  uint16_t mode;
  switch (kind) {
    case fmkReadOnly:
    case fmkCopyOnWrite: mode = fmOpenRead | fmShareDenyWrite; break;
    case fmkReadWrite: mode = fmOpenReadWrite | fmShareDenyWrite; break;
    default: throw Exception("Invalid file map-kind");
  }
  TFileStreamEx file(fileName, mode);
  if (info) *info = file.GetFileInformation();
  TMappedView view = MapWholeFile(file.Handle(), kind, true);
  file.Close();
  return view;
}
