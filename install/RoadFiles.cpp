#include "RoadFiles.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

// Creates dir only when nothing stands under its name.
bool CreateNewFolder(const TWidePath& dir, SECURITY_ATTRIBUTES* attributes, DWORD& error) {
  if (CreateDirectoryW(WidePtr(dir), attributes)) return true;
  error = GetLastError();
  return false;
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

}  // namespace

// ---------------------------------------------------------------------------
// Holding and writing

TFileHold::TFileHold(const TWidePath& path) : path_(path) {
  handle_ = CreateFileW(WidePtr(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError("Cannot open file %s", path, GetLastError());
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
  handle_ = CreateFileW(WidePtr(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError("Cannot create file %s", path, GetLastError());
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

TWidePath CreateRoadFolder(const TWidePath& temp, uint32_t processId) {
  std::wstring sddl = RoadFolderSddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!sddl.empty())
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  std::unique_ptr<void, decltype(&LocalFree)> owner(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  SECURITY_ATTRIBUTES* security = descriptor ? &attributes : nullptr;

  const TWidePath name = temp + u"Tovmar_Setup_" + AnsiToWide(UIntToStr(processId));
  DWORD error = 0;
  if (CreateNewFolder(name, security, error)) return name + u"\\";
  // Something stands there (a stale folder, a file, a link): not ours, so left as it is.
  TWidePath candidate = name;
  for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    candidate = name + u"_" + RandomSuffix();
    if (CreateNewFolder(candidate, security, error)) return candidate + u"\\";
  }
  RaiseFileError("Cannot create directory '%s'", candidate, error);
}

bool IsLinkOrJunction(const TWidePath& path) {
  TWidePath p = path;
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  DWORD attributes = GetFileAttributesW(WidePtr(p));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void DeleteFolder(const TWidePath& dir) {
  TWidePath path = dir;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  if (path.empty()) return;
  DWORD attributes = GetFileAttributesW(WidePtr(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(WidePtr(path + u"\\*"), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (found.cFileName[0] == L'.') continue;  // "." and "..", and dot names, which stay
        TWidePath item = path + u"\\" + Wide(found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          DeleteFolder(item);
        } else {
          if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(WidePtr(item), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
          DeleteFileW(WidePtr(item));
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  // A link in the folder's place is removed itself.
  RemoveDirectoryW(WidePtr(path));
}
