#include "RoadFiles.h"

#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Log.h"
#include "Objects.h"
#include "Paths.h"
#include "Strings.h"
#include "SysUtils.h"

extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);  // RtlGenRandom, advapi32

namespace {

constexpr uint32_t kPiece = 1 << 20;

std::u16string Wide(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

[[noreturn]] void RaiseChanged(const TWidePath& path) {
  throw Exception(Format("The file %s was changed by another program.", {WideToAnsi(path)}));
}

[[noreturn]] void RaiseFileError(const char* format, const TWidePath& path, DWORD code) {
  RaiseWin32ErrorCode(Format(format, {WideToAnsi(path)}), code);
}

bool TokenIsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
}

// The security of a new road folder; empty when the token cannot be read (the folder then takes
// the default security of temp, which is the user's own).
std::wstring RoadFolderSddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring sddl;
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
      sddl = PrivateFolderSddl(TokenIsElevated(token), sid);
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

std::u16string RandomSuffix() {
  uint32_t value = 0;
  if (!SystemFunction036(&value, sizeof value)) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    value = static_cast<uint32_t>(now.QuadPart) ^ GetTickCount();
  }
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string s;
  for (int shift = 28; shift >= 0; shift -= 4) s += kHex[(value >> shift) & 0xF];
  return s;
}

// ntdll is in every process from its start: looked up there, never imported.
template <class T>
T NtRoutine(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

struct TNtFiles {
  using TNtCreateFile = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                     ULONG, ULONG, ULONG, void*, ULONG);
  using TRtlNtStatusToDosError = ULONG(NTAPI*)(LONG);
  using TRtlDosPathNameToNtPathName = BOOLEAN(NTAPI*)(const wchar_t*, UNICODE_STRING*, wchar_t**, void*);
  using TRtlFreeUnicodeString = void(NTAPI*)(UNICODE_STRING*);
  TNtCreateFile NtCreateFile = NtRoutine<TNtCreateFile>("NtCreateFile");
  TRtlNtStatusToDosError RtlNtStatusToDosError = NtRoutine<TRtlNtStatusToDosError>("RtlNtStatusToDosError");
  TRtlDosPathNameToNtPathName RtlDosPathNameToNtPathName_U =
      NtRoutine<TRtlDosPathNameToNtPathName>("RtlDosPathNameToNtPathName_U");
  TRtlFreeUnicodeString RtlFreeUnicodeString = NtRoutine<TRtlFreeUnicodeString>("RtlFreeUnicodeString");

  bool Ready() const {
    return NtCreateFile && RtlNtStatusToDosError && RtlDosPathNameToNtPathName_U && RtlFreeUnicodeString;
  }
};

const TNtFiles& NtFiles() {
  static const TNtFiles api;
  return api;
}

constexpr ULONG kFileOpen = 1, kFileCreate = 2;
constexpr ULONG kFileDirectoryFile = 0x1, kFileSynchronousIo = 0x20, kFileNonDirectoryFile = 0x40,
                kFileOpenForBackup = 0x4000, kFileOpenReparsePoint = 0x200000;

// Opens name relative to root (a full path when root is null) with the native call; null and the
// Windows error code when it fails.
HANDLE NtOpen(HANDLE root, const TWidePath& name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
              ULONG attributes, PSECURITY_DESCRIPTOR security, DWORD& error) {
  const TNtFiles& nt = NtFiles();
  if (!nt.Ready()) {
    error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  UNICODE_STRING text{};
  bool converted = false;
  if (root) {
    text.Buffer = const_cast<wchar_t*>(WidePtr(name));
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  } else {
    if (!nt.RtlDosPathNameToNtPathName_U(WidePtr(name), &text, nullptr, nullptr)) {
      error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    converted = true;
  }
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  LONG status = nt.NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                                options | kFileSynchronousIo, nullptr, 0);
  if (converted) nt.RtlFreeUnicodeString(&text);
  if (status < 0) {
    error = nt.RtlNtStatusToDosError(status);
    return nullptr;
  }
  return handle;
}

// The road folders held now: a path directly inside one is opened through its handle.
struct THeldFolder {
  HANDLE handle;
  TWidePath path;  // with its trailing backslash
};
std::mutex g_HeldLock;
std::vector<THeldFolder> g_HeldFolders;

// The held folder that path names a file directly in, and the file's name there; null when none.
HANDLE HeldFolderOf(const TWidePath& path, TWidePath& name) {
  std::lock_guard lock(g_HeldLock);
  for (const THeldFolder& folder : g_HeldFolders) {
    const size_t n = folder.path.size();
    if (path.size() > n && path.compare(0, n, folder.path) == 0 && path.find(u'\\', n) == TWidePath::npos) {
      name = path.substr(n);
      return folder.handle;
    }
  }
  return nullptr;
}

// A file the road makes or holds: inside a held road folder through the folder's handle (a link
// under the name is opened itself, never followed), elsewhere by its path.
HANDLE OpenRoadFile(const TWidePath& path, ACCESS_MASK access, DWORD share, bool create, DWORD attributes,
                    DWORD& error) {
  TWidePath name;
  if (HANDLE folder = HeldFolderOf(path, name)) {
    HANDLE h = NtOpen(folder, name, access, share, create ? kFileCreate : kFileOpen,
                      kFileNonDirectoryFile | (create ? 0 : kFileOpenReparsePoint), attributes, nullptr, error);
    return h ? h : INVALID_HANDLE_VALUE;
  }
  HANDLE h =
      CreateFileW(WidePtr(path), access, share, nullptr, create ? CREATE_NEW : OPEN_EXISTING, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) error = GetLastError();
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Holding and writing

TFileHold::TFileHold(const TWidePath& path) : path_(path) {
  DWORD error = 0;
  handle_ = OpenRoadFile(path, GENERIC_READ, FILE_SHARE_READ, false, FILE_ATTRIBUTE_NORMAL, error);
  if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open file %s", path, error);
}

TFileHold& TFileHold::operator=(TFileHold&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  return *this;
}

void TFileHold::Release() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

int64_t TFileHold::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) RaiseFileError("Cannot get the size of file %s", path_, GetLastError());
  return size.QuadPart;
}

void TFileHold::ReadAt(int64_t offset, void* buffer, uint32_t count) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!ReadFile(handle_, buffer, count, &read, &at)) RaiseFileError("Cannot read file %s", path_, GetLastError());
  if (read != count)
    throw Exception(Format("Cannot read file %s: it ends at %d bytes", {WideToAnsi(path_), offset + read}));
}

TFileWriter::TFileWriter(const TWidePath& path) : path_(path) {
  DWORD error = 0;
  handle_ = OpenRoadFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, true, FILE_ATTRIBUTE_TEMPORARY, error);
  if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError("Cannot create file %s", path, error);
}

TFileWriter::~TFileWriter() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void TFileWriter::Write(const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size, kPiece));
    DWORD written = 0;
    if (!WriteFile(handle_, p, piece, &written, nullptr) || written == 0)
      RaiseFileError("Cannot write file %s", path_, written == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
    p += written;
    size -= written;
    written_ += written;
  }
}

void TFileWriter::SetWriteTime(uint64_t fileTime) {
  FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  if (!SetFileTime(handle_, nullptr, nullptr, &ft)) RaiseFileError("Cannot set the time of file %s", path_, GetLastError());
}

TFileHold TFileWriter::HoldUnchecked() {
  // No flush: a full disk fails the write itself, and the road's files are temporary, read back
  // from the system's cache and removed at the end: nothing needs them on the disk.
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  TFileHold hold(path_);
  if (hold.Size() != written_) RaiseChanged(path_);
  return hold;
}

void CheckHeldFile(const TFileHold& hold, std::string_view expected) {
  const int64_t size = hold.Size();
  if (size != static_cast<int64_t>(expected.size())) RaiseChanged(hold.Path());
  // Read back into one piece that stays in the cache and compared with the memory in place: a
  // mapped view of the file costs more in page faults than the copy of a read.
  std::vector<char> actual(static_cast<size_t>(std::min<int64_t>(size, kPiece)));
  for (int64_t at = 0; at < size; at += kPiece) {
    uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(size - at, kPiece));
    hold.ReadAt(at, actual.data(), piece);
    if (std::memcmp(expected.data() + at, actual.data(), piece) != 0) RaiseChanged(hold.Path());
  }
}

TFileHold TFileWriter::Hold(const void* expected) {
  TFileHold hold = HoldUnchecked();
  CheckHeldFile(hold, std::string_view(static_cast<const char*>(expected), static_cast<size_t>(written_)));
  return hold;
}

// ---------------------------------------------------------------------------
// The folder

std::wstring PrivateFolderSddl(bool elevated, const std::wstring& userSid) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!elevated && !userSid.empty()) sddl += L"(A;OICI;FA;;;" + userSid + L")";
  return sddl;
}

namespace {

// Shared for reading and writing, never for deletion: nobody else may rename or delete it.
constexpr DWORD kHeldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// No deletion among its own rights: every other open of the folder (a listing, a current folder)
// would then have to share deletion, which the system's own opens do not.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// What an entry is opened with for its removal: never a sharing that keeps others out.
constexpr ACCESS_MASK kEntryAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD kEntrySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosix = 0x2, kDispositionIgnoreReadOnly = 0x10;

// The path the system gives for an open file or folder, as a drive or network path ("\\?\" left
// off, "\\?\UNC\" made "\\" again); empty when it gives none.
TWidePath FinalPath(HANDLE h) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buffer.size()) {
      TWidePath path = Wide(std::wstring(buffer.data(), n));
      if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) path.replace(0, 8, u"\\\\");
      else if (path.rfind(u"\\\\?\\", 0) == 0) path.erase(0, 4);
      return path;
    }
    buffer.resize(n + 1);
  }
}

bool SamePath(const TWidePath& a, const TWidePath& b) {
  return CompareStringOrdinal(WidePtr(a), static_cast<int>(a.size()), WidePtr(b), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

void CloseAll(std::vector<HANDLE>& handles) noexcept {
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) CloseHandle(*it);
  handles.clear();
}

// The length of a final path's root (a drive's, or a network share's with its server); 0 for any
// other form.
size_t RootLength(const TWidePath& path) {
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return 3;
  if (path.rfind(u"\\\\", 0) != 0) return 0;
  const size_t server = path.find(u'\\', 2);
  if (server == TWidePath::npos || server == 2) return 0;
  const size_t share = path.find(u'\\', server + 1);
  if (share == server + 1) return 0;
  return share == TWidePath::npos ? path.size() : share + 1;
}

// Every folder from the volume's root down to dir, whatever form dir's path takes: dir is opened,
// the system's final path for it read (no link, no prefix, no short name on it), and the folders
// of that path are opened from the root down, each by its own name in the one above it while that
// one is held: listed or traversed (either counts for sharing), shared for reading and writing
// only, so that none of them can be renamed or removed while the road runs. The last must be the
// folder that dir named. final is dir's final path; the handles come from the top down, the last
// one dir's. A folder that cannot be held refuses the temporary folder: an EWin32Error, or an
// Exception where a link or an unknown form stands in the way.
std::vector<HANDLE> HoldFoldersDownTo(const TWidePath& dir, TWidePath& final) {
  HANDLE named = CreateFileW(WidePtr(dir), FILE_READ_ATTRIBUTES, kEntrySharing, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open the temporary folder '%s'", dir, GetLastError());
  std::unique_ptr<void, decltype(&CloseHandle)> closeNamed(named, &CloseHandle);
  final = FinalPath(named);
  if (final.empty()) RaiseFileError("Cannot get the final path of the temporary folder '%s'", dir, GetLastError());
  const size_t rootLength = RootLength(final);
  if (rootLength == 0)
    throw Exception(Format("The temporary folder '%s' is on no drive or network share whose folders can be held: %s",
                           {WideToAnsi(dir), WideToAnsi(final)}));
  std::vector<HANDLE> held;
  // Opened by its name in parent (the root by its path when parent is null), never through a
  // link. A reparse point on the final path is a volume's mount point (a link would not be on it):
  // its name is held, and the volume's folder it leads to too, which the system must name by the
  // same path; a link there (a race) refuses the temporary folder.
  auto hold = [&](HANDLE parent, const TWidePath& name, size_t upTo) {
    const TWidePath path = final.substr(0, upTo);
    auto open = [&](ULONG options) {
      DWORD error = 0;
      HANDLE h = NtOpen(parent, name, kFolderAccess, kHeldSharing, kFileOpen, kFileDirectoryFile | options, 0,
                        nullptr, error);
      if (!h && error == ERROR_ACCESS_DENIED)
        h = NtOpen(parent, name, FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kHeldSharing, kFileOpen,
                   kFileDirectoryFile | options, 0, nullptr, error);
      if (!h) RaiseFileError("Cannot hold the folder '%s' above the setup files", path, error);
      held.push_back(h);
      return h;
    };
    HANDLE h = open(parent ? kFileOpenReparsePoint : 0);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (parent && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !SamePath(FinalPath(open(0)), path))
      throw Exception(
          Format("Cannot hold the folder '%s' above the setup files: it is a link", {WideToAnsi(path)}));
  };
  try {
    hold(nullptr, final.substr(0, rootLength), rootLength);
    for (size_t at = rootLength; at < final.size();) {
      const size_t end = std::min(final.find(u'\\', at), final.size());
      if (end > at) hold(held.back(), final.substr(at, end - at), end);
      at = end + 1;
    }
    if (!SameFile(held.back(), named))
      throw Exception(Format("The temporary folder '%s' was moved while its folders were being held", {WideToAnsi(dir)}));
  } catch (...) {
    CloseAll(held);
    throw;
  }
  while (final.size() > rootLength && final.back() == u'\\') final.pop_back();
  return held;
}

void Forget(HANDLE folder) noexcept {
  std::lock_guard lock(g_HeldLock);
  std::erase_if(g_HeldFolders, [folder](const THeldFolder& f) { return f.handle == folder; });
}

bool SetDisposition(HANDLE h, DWORD flags) {
  struct {
    DWORD Flags;
  } ex{flags};  // FILE_DISPOSITION_INFO_EX
  return SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex) != 0;
}

// Marks an open entry for deletion, its attributes left as they are: a name of a file with more
// than one link goes without a change to the file, which the other names share.
bool DeleteUnchanged(HANDLE h) {
  if (SetDisposition(h, kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly)) return true;
  if (SetDisposition(h, kDispositionDelete | kDispositionPosix)) return true;
  FILE_DISPOSITION_INFO plain{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
}

void LogLeft(const TWidePath& path, const char* why) {
  LogWarning(Format("The setup files' clean-up left %s: %s.", {WideToAnsi(path), why}));
}

// Removes one entry of dir, opened as the entry itself: a link is never followed. A folder is
// given back open instead, to be emptied and then removed (DeleteUnchanged); null otherwise.
HANDLE RemoveEntry(HANDLE dir, const TWidePath& dirFinal, const TWidePath& path, const TWidePath& name,
                   DWORD listedAttributes) {
  DWORD error = 0;
  const bool listedFolder = (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  HANDLE h = NtOpen(dir, name, kEntryAccess | (listedFolder ? FILE_LIST_DIRECTORY : 0), kEntrySharing, kFileOpen,
                    kFileOpenReparsePoint | kFileOpenForBackup, 0, nullptr, error);
  // One that cannot be opened (a program still holds it) stays.
  if (!h) return nullptr;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    CloseHandle(h);
    return nullptr;
  }
  const DWORD attributes = tag.FileAttributes | (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Under Wine a link of the host is opened as what it points to: the system then names the
  // entry elsewhere, and removing it would remove that.
  if (!dirFinal.empty()) {
    const TWidePath final = FinalPath(h);
    if (!final.empty() && !SamePath(final, dirFinal + u"\\" + name)) {
      LogLeft(path, "the system resolves it outside the folder");
      CloseHandle(h);
      return nullptr;
    }
  }
  if (link) {
    DeleteUnchanged(h);
  } else if (standard.Directory) {
    return h;
  } else if (!DeleteUnchanged(h)) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
      // Nothing to change: it cannot go now.
    } else if (standard.NumberOfLinks > 1) {
      LogLeft(path, "a read-only file with other links, whose attributes it shares");
    } else {
      // Its only name: the attribute is this file's alone.
      FILE_BASIC_INFO basic{};
      if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) DeleteUnchanged(h);
      }
    }
  }
  CloseHandle(h);
  return nullptr;
}

// An open folder and its entries, listed through its handle; dot names are left out.
struct TListedFolder {
  HANDLE handle;
  TWidePath path, final;
  std::vector<std::pair<TWidePath, DWORD>> entries;
  size_t next = 0;
};

TListedFolder ListFolder(HANDLE dir, const TWidePath& dirPath) {
  TListedFolder listed{dir, dirPath, FinalPath(dir), {}};
  auto& entries = listed.entries;
  std::vector<uint64_t> buffer(2048);  // 16 KiB, aligned as the records are
  const auto bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  for (auto info = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(dir, info, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof buffer[0]));
       info = FileIdBothDirectoryInfo) {
    for (size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (!name.empty() && name[0] != L'.') entries.emplace_back(Wide(name), entry->FileAttributes);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return listed;
}

// Removes the entries of an open folder, and of every folder in it, each folder once it is
// emptied: a loop over a stack of open folders, never a recursion, so that no depth is too deep.
void RemoveEntries(HANDLE dir, const TWidePath& dirPath) noexcept {
  std::vector<TListedFolder> open;
  try {
    open.push_back(ListFolder(dir, dirPath));
    while (!open.empty()) {
      TListedFolder& folder = open.back();
      if (folder.next < folder.entries.size()) {
        const auto& [name, attributes] = folder.entries[folder.next++];
        const TWidePath path = folder.path + u"\\" + name;
        if (HANDLE sub = RemoveEntry(folder.handle, folder.final, path, name, attributes)) {
          try {
            open.push_back(ListFolder(sub, path));
          } catch (...) {
            CloseHandle(sub);
            throw;
          }
        }
        continue;
      }
      if (open.size() > 1) {
        DeleteUnchanged(folder.handle);
        CloseHandle(folder.handle);
      }
      open.pop_back();
    }
  } catch (...) {
    // Out of memory: what is still open is let go of, and stays.
    for (size_t i = 1; i < open.size(); ++i) CloseHandle(open[i].handle);
  }
}

// Removes an entry of dir as RemoveEntry does, a folder with all that is in it.
void RemoveTree(HANDLE dir, const TWidePath& dirFinal, const TWidePath& path, const TWidePath& name,
                DWORD listedAttributes) {
  if (HANDLE h = RemoveEntry(dir, dirFinal, path, name, listedAttributes)) {
    RemoveEntries(h, path);
    DeleteUnchanged(h);
    CloseHandle(h);
  }
}

TWidePath WithoutTrailingBackslash(const TWidePath& path) {
  TWidePath p = path;
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  return p;
}

}  // namespace

TRoadFolder::TRoadFolder(TRoadFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      above_(std::move(other.above_)),
      parent_(std::exchange(other.parent_, nullptr)) {}

TRoadFolder& TRoadFolder::operator=(TRoadFolder&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    above_ = std::move(other.above_);
    parent_ = std::exchange(other.parent_, nullptr);
  }
  return *this;
}

void TRoadFolder::Release() noexcept {
  if (handle_) {
    Forget(handle_);
    CloseHandle(handle_);
    handle_ = nullptr;
  }
  CloseAll(above_);
  parent_ = nullptr;
}

void TRoadFolder::Remove() noexcept {
  if (handle_) {
    Forget(handle_);
    const TWidePath path = WithoutTrailingBackslash(path_);
    RemoveEntries(handle_, path);
    // The hold cannot delete (see kFolderAccess): the emptied folder is opened again as an entry
    // of the folder above it, which is still held, and goes only if it is still the one made.
    BY_HANDLE_FILE_INFORMATION made{}, found{};
    const bool known = GetFileInformationByHandle(handle_, &made);
    CloseHandle(handle_);
    handle_ = nullptr;
    DWORD error = 0;
    const TWidePath name = parent_ ? path.substr(path.find_last_of(u'\\') + 1) : path;
    HANDLE h = NtOpen(parent_, name, DELETE | FILE_READ_ATTRIBUTES, kEntrySharing, kFileOpen,
                      kFileDirectoryFile | kFileOpenReparsePoint | kFileOpenForBackup, 0, nullptr, error);
    if (h) {
      if (known && GetFileInformationByHandle(h, &found) && found.dwVolumeSerialNumber == made.dwVolumeSerialNumber &&
          found.nFileIndexHigh == made.nFileIndexHigh && found.nFileIndexLow == made.nFileIndexLow)
        DeleteUnchanged(h);  // fails, and the folder stays, when a dot name or a left entry is in it
      CloseHandle(h);
    }
  }
  Release();
}

TRoadFolder CreateRoadFolder(const TWidePath& temp, uint32_t processId) {
  std::wstring sddl = RoadFolderSddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!sddl.empty())
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  std::unique_ptr<void, decltype(&LocalFree)> owner(descriptor, &LocalFree);

  TRoadFolder folder;
  // The road's paths start from where the held temporary folder is, as the system names it: no
  // link, whose target could be changed, and no other spelling that could lead elsewhere.
  TWidePath base;
  folder.above_ = HoldFoldersDownTo(temp, base);
  folder.parent_ = folder.above_.back();
  if (base.back() != u'\\') base += u'\\';
  // Made new and opened in one step, its security in force from the start: what stood under the
  // name before is never opened. Its path leads through the held folders only, none of them a link.
  auto create = [&](const TWidePath& dir, DWORD& error) {
    HANDLE h = NtOpen(nullptr, dir, kFolderAccess, kHeldSharing, kFileCreate, kFileDirectoryFile,
                      FILE_ATTRIBUTE_NORMAL, descriptor, error);
    if (!h) return false;
    folder.handle_ = h;
    folder.path_ = dir + u"\\";
    std::lock_guard lock(g_HeldLock);
    g_HeldFolders.push_back({h, folder.path_});
    return true;
  };
  const TWidePath name = base + u"Tovmar_Setup_" + AnsiToWide(UIntToStr(processId));
  DWORD error = 0;
  if (create(name, error)) return folder;
  // Something stands there (a stale folder, a file, a link): not ours, so left as it is.
  TWidePath candidate = name;
  for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    candidate = name + u"_" + RandomSuffix();
    if (create(candidate, error)) return folder;
  }
  RaiseFileError("Cannot create directory '%s'", candidate, error);
}

bool IsLinkOrJunction(const TWidePath& path) {
  DWORD attributes = GetFileAttributesW(WidePtr(WithoutTrailingBackslash(path)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void DeleteFolder(const TWidePath& dir) {
  const TWidePath path = WithoutTrailingBackslash(dir);
  const size_t slash = path.find_last_of(u'\\');
  if (slash == TWidePath::npos || slash + 1 == path.size()) return;
  // Removed as an entry of the folder it is in, as everything inside it is.
  DWORD error = 0;
  HANDLE parent = NtOpen(nullptr, path.substr(0, slash + 1), FILE_LIST_DIRECTORY, kEntrySharing, kFileOpen,
                         kFileDirectoryFile | kFileOpenForBackup, 0, nullptr, error);
  if (!parent) return;
  const DWORD listed = GetFileAttributesW(WidePtr(path));
  if (listed != INVALID_FILE_ATTRIBUTES) {
    try {
      RemoveTree(parent, WithoutTrailingBackslash(FinalPath(parent)), path, path.substr(slash + 1), listed);
    } catch (...) {
    }
  }
  CloseHandle(parent);
}
