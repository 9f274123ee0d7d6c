/*
 * Wraps Win32 calls for the rest of the library: checks that turn a failed call into a raised
 * Win32 error, GUID text, file and folder tests, directory creation, the temporary directory, a
 * folder walk that can also delete, process starts, an exit-code override, code patching, module
 * lookups and a shared security descriptor. Paths come in as ANSI text and go to the wide system
 * calls. The wide form is carried through recursion and loops so names outside the code page stay
 * reachable. SystemValues and the shared security block are function statics, built on first use
 * and kept to the end of the process; the exit-code override lives in two atomics.
 */
#include "Objects.h"

#include <rpc.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "Strings.h"

namespace {

// Joins the two 32-bit halves into one 64-bit count by shifting the high half up 32 bits; high 1
// and low 5 give 0x100000005.
uint64_t FileTimeValue(const FILETIME& t) { return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

// Gives INVALID_FILE_ATTRIBUTES when the path is missing or unreadable, so every caller tests for
// that value before looking at any bit.
DWORD AttributesOf(const std::u16string& path) { return GetFileAttributesW(W(path)); }

// Closes the search on every way out of EnumerateIn, including an exception thrown by the
// callback; a failed search's INVALID_HANDLE_VALUE is never passed to FindClose.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// Skips both null and INVALID_HANDLE_VALUE, because CreateFileW reports failure with the latter
// while other calls use null.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// The wide forms keep names outside the code page workable inside the enumeration.
uint32_t LinkCount(const std::u16string& path, const std::string& pathText, bool raiseOnError) {
  // Read and write sharing let a file that another process holds open for writing still be opened
  // here. Without raiseOnError a failure gives 0, which a comparison with 1 treats as not
  // single-linked, so such a file is left alone.
  OwnedHandle file(CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    if (raiseOnError) RaiseLastWin32ErrorFmt("Cannot open file for getting file information: %s", {pathText});
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) {
    if (raiseOnError) RaiseLastWin32ErrorFmt("Cannot get file information: %s", {pathText});
    return 0;
  }
  return info.nNumberOfLinks;
}

// Without force, a missing path or a folder is skipped silently and only a real file reaches
// DeleteFileW; with force, DeleteFileW's own error is raised for those too.
void DeleteFileWide(const std::u16string& path, const std::string& pathText, bool force) {
  if (!force) {
    DWORD attr = AttributesOf(path);
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return;
  }
  if (DeleteFileW(W(path))) return;
  // Taken before AttributesOf runs, since that call can replace the thread's last error.
  DWORD error = GetLastError();
  // A format whose %s is filled with pathText by RaiseWin32Error; the read-only hint is appended
  // only when access was denied and the attribute is set.
  std::string text = "Failed to delete file '%s'";
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attr = AttributesOf(path);
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY)) text += "\r\nCannot delete a read-only file";
  }
  RaiseWin32Error(text, {pathText}, error);
}

// One folder: dirText and dirWide end with a backslash. The wide path goes
// down the recursion so that names outside the code page stay reachable.
bool EnumerateIn(const std::string& dirText, const std::u16string& dirWide, uint16_t flags,
                 const std::u16string& mask, const TFileEnumCallback& callback) {
  WIN32_FIND_DATAW data;
  // The mask filters folders as well as files, so with a mask such as *.tmp a subfolder named sub
  // is neither listed nor entered.
  FindHandle find(FindFirstFileExW(W(dirWide + mask), FindExInfoStandard, &data, FindExSearchNameMatch,
                                   nullptr, SystemValues().FindFirstFileExFlags));
  // A folder that does not exist and a folder where nothing matches the mask both end here with
  // false.
  if (find.Get() == INVALID_HANDLE_VALUE) return false;
  // The continue statements below jump to the loop's condition, so FindNextFileW still advances
  // past a skipped entry.
  do {
    // Any name starting with a dot counts, not only the two navigation entries: .git is skipped as
    // well unless feIncludeDotNames is set.
    const bool dotName = data.cFileName[0] == L'.';
    if (dotName && !(flags & feIncludeDotNames)) continue;
    const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A junction or symbolic link leads out of the tree: never entered.
    const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const std::u16string pathWide = dirWide + reinterpret_cast<const char16_t*>(data.cFileName);
    // The ANSI name may lose characters the code page lacks; it serves the callback and messages
    // only, while every system call below uses pathWide.
    const std::string name = Ansi(data.cFileName);
    const std::string pathText = dirText + name;

    // Descending before the entry itself is handled makes deletion depth-first: a folder's
    // contents are gone before RemoveDirectoryW is tried on it. The nested call's result is not
    // used.
    if (isFolder && (flags & feRecursive) && !dotName && !isLink)
      EnumerateIn(pathText + '\\', pathWide + u'\\', flags, mask, callback);
    // Folders pass only with feIncludeFolders and files are dropped under feFoldersOnly;
    // EnumerateFiles adds feIncludeFolders whenever feFoldersOnly is set.
    if (isFolder ? !(flags & feIncludeFolders) : (flags & feFoldersOnly) != 0) continue;

    // Deleting never reaches the callback, and dot-named entries are neither deleted nor reported.
    if ((flags & feDelete) && !dotName) {
      if (isFolder) {
        // This fails while the folder still holds anything, for example a file kept back because
        // it had more than one link; the failure is raised only under feRaiseErrors.
        if (!RemoveDirectoryW(W(pathWide)) && (flags & feRaiseErrors))
          RaiseLastWin32ErrorFmt("Failed to remove directory \"%s\"", {pathText});
      } else if (!(flags & feOnlySingleLinkFiles) || LinkCount(pathWide, pathText, false) == 1) {
        if (flags & feRaiseErrors)
          DeleteFileWide(pathWide, pathText, false);
        else
          DeleteFileW(W(pathWide));
      }
      continue;
    }
    // With no callback and no feDelete the walk still runs and only the true or false result is
    // returned.
    if (!callback) continue;
    TFileEnumInfo info;
    info.Name = (flags & feLowerCase) ? LowerCase(name) : name;
    if (flags & feFullPath) info.FullPath = (flags & feLowerCase) ? LowerCase(pathText) : pathText;
    if (flags & feShortName) {
      std::string shortName = Ansi(data.cAlternateFileName);
      info.ShortName = (flags & feLowerCase) ? LowerCase(shortName) : shortName;
    }
    info.Size = data.nFileSizeLow;
    info.Attributes = data.dwFileAttributes;
    // The three times are raw FILETIME counts in 100-nanosecond units, joined by FileTimeValue.
    info.CreationTime = FileTimeValue(data.ftCreationTime);
    info.LastAccessTime = FileTimeValue(data.ftLastAccessTime);
    info.LastWriteTime = FileTimeValue(data.ftLastWriteTime);
    info.IsFolder = isFolder;
    callback(info);
  } while (FindNextFileW(find.Get(), &data));
  return true;
}

// Restores the caller's error mode when the starts are over, also after a failure.
class ErrorModeScope {
 public:
  explicit ErrorModeScope(bool active) : active_(active) {
    // SetErrorMode returns the mode it replaced; keeping it lets the destructor put back exactly
    // what the caller had.
    if (active_) previous_ = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  }
  ~ErrorModeScope() {
    if (active_) SetErrorMode(previous_);
  }
  ErrorModeScope(const ErrorModeScope&) = delete;
  ErrorModeScope& operator=(const ErrorModeScope&) = delete;

 private:
  bool active_;
  UINT previous_ = 0;
};

// OverrideExitCode writes the code before this flag, so a reader that sees the flag set also sees
// the code.
std::atomic<bool> g_exitCodeStored{false};
std::atomic<int32_t> g_exitCode{0};

// Runs once, from SystemValues; the result is cached for the life of the process.
TSystemValues ReadSystemValues() {
  TSystemValues v;
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  v.ProcessorArchitecture = si.wProcessorArchitecture;
  v.PageSize = si.dwPageSize;
  v.MinimumApplicationAddress = si.lpMinimumApplicationAddress;
  v.MaximumApplicationAddress = si.lpMaximumApplicationAddress;
  SYSTEM_INFO native{};
  GetNativeSystemInfoSafe(native);
  v.NativeProcessorArchitecture = native.wProcessorArchitecture;
  // Uses the native architecture because a 32-bit process under WOW64 is told x86 by
  // GetSystemInfo.
  v.Is64BitWindows = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
                     native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                     native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA32_ON_WIN64 ||
                     native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;

  // The native call tells the true version; the documented one answers what
  // the program's manifest allows.
  OSVERSIONINFOW os{};
  os.dwOSVersionInfoSize = sizeof os;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  // Falls back when ntdll lacks the export or the call returns a non-zero status; the structure is
  // cleared first so nothing of the failed call remains.
  if (!rtlGetVersion || rtlGetVersion(&os) != 0) {
    os = OSVERSIONINFOW{};
    os.dwOSVersionInfoSize = sizeof os;
    GetVersionExW(&os);
  }
  v.MajorVersion = os.dwMajorVersion;
  v.MinorVersion = os.dwMinorVersion;
  v.BuildNumber = os.dwBuildNumber;
  v.PlatformId = os.dwPlatformId;
  v.IsWindowsNT = os.dwPlatformId == VER_PLATFORM_WIN32_NT;

  std::u16string sysDir(MAX_PATH, u'\0');
  UINT n = GetSystemDirectoryW(WMutable(sysDir), static_cast<UINT>(sysDir.size()));
  // A buffer too small makes the call return the size it needs, terminator included, so the second
  // call gets exactly that; a path of 19 characters returns 19 and is trimmed to it below.
  if (n >= sysDir.size()) {
    sysDir.assign(n, u'\0');
    n = GetSystemDirectoryW(WMutable(sysDir), static_cast<UINT>(sysDir.size()));
  }
  // When the call fails (0) or the second call is still too small, the string is emptied instead
  // of keeping zeros.
  sysDir.resize(n < sysDir.size() ? n : 0);
  v.SystemDirectory = AddTrailingBackslash(WideToAnsi(sysDir));

  // The large-fetch flag is passed only from version 6.1 on; a 6.0 system gets 0.
  bool from61 = v.MajorVersion > 6 || (v.MajorVersion == 6 && v.MinorVersion >= 1);
  v.FindFirstFileExFlags = from61 ? FIND_FIRST_EX_LARGE_FETCH : 0;
  return v;
}

// The descriptor points into acl and attributes points to the descriptor, so the block must never
// move; it is built once on the heap and kept for the process.
struct SharedSecurity {
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  std::vector<uint8_t> sid;
  std::vector<uint8_t> acl;
};

SharedSecurity* MakeSharedSecurity() {
  // Gives null on non-NT systems, and the two public getters pass that null on to their callers.
  if (!SystemValues().IsWindowsNT) return nullptr;
  auto s = std::make_unique<SharedSecurity>();
  {
    // Starts with the largest possible SID; CreateWellKnownSid writes the real length back into
    // sidSize.
    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    s->sid.resize(sidSize);
    Win32CheckMsg(CreateWellKnownSid(WinWorldSid, nullptr, s->sid.data(), &sidSize) != FALSE,
                  "Failed to create shared security descriptor");
    // Room for the ACL header and one ACE: sizeof(DWORD) is taken off because ACCESS_ALLOWED_ACE
    // already counts the first DWORD of the SID that follows it.
    DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(s->sid.data());
    s->acl.resize(aclSize);
    auto acl = reinterpret_cast<PACL>(s->acl.data());
    // Use (wait, signal, map, read, write), but no change of owner or security.
    Win32CheckMsg(InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION,
                                                                                      GENERIC_READ | GENERIC_WRITE |
                                                                                          GENERIC_EXECUTE | SYNCHRONIZE,
                                                                                      s->sid.data()) &&
                      InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                      SetSecurityDescriptorDacl(&s->descriptor, TRUE, acl, FALSE),
                  "Failed to create shared security descriptor");
  }
  s->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  s->attributes.lpSecurityDescriptor = &s->descriptor;
  s->attributes.bInheritHandle = FALSE;
  // Ownership passes to the static pointer in TheSharedSecurity; the block is never freed.
  return s.release();  // kept until the process ends
}

SharedSecurity* TheSharedSecurity() {
  // The static is set once even with several threads; if MakeSharedSecurity throws, the next call
  // tries again.
  static SharedSecurity* const shared = MakeSharedSecurity();
  return shared;
}

// The module's path, growing the buffer past the classic 260 characters; false when the system fails.
bool ModuleFileNameW(HMODULE module, std::u16string& path) {
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    // A truncated name returns the buffer's full size, which the next test tells apart from a
    // fitting name.
    DWORD n = GetModuleFileNameW(module, WMutable(buffer), static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    if (n < buffer.size()) {
      buffer.resize(n);
      path = std::move(buffer);
      return true;
    }
    if (buffer.size() >= 32768) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    // The buffer doubles from 260 through 520, 1040 and so on to 33280; a name that still does not
    // fit at that size stops the loop above with ERROR_INSUFFICIENT_BUFFER for the caller's error
    // text.
    buffer.resize(buffer.size() * 2);
  }
}

bool ModuleFileName(HMODULE module, std::string& path) {
  std::u16string wide;
  if (!ModuleFileNameW(module, wide)) return false;
  // The conversion may lose characters the code page lacks; GetModuleFileNameCheckedW keeps the
  // exact form.
  path = WideToAnsi(wide);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

void RaiseLastWin32ErrorFmt(std::string_view format, TVarRecs args) { RaiseWin32Error(format, args, GetLastError()); }

// Takes a format and its arguments; Win32CheckMsg below takes fixed text and reports the last
// error code with it.
void Win32Check(bool success, std::string_view format, TVarRecs args) {
  if (!success) RaiseLastWin32ErrorFmt(format, args);
}

void Win32CheckMsg(bool success, std::string_view text) {
  if (!success) RaiseWin32ErrorCode(text, GetLastError());
}

// ---------------------------------------------------------------------------
// GUID text

std::string GUIDToPlainText(const TGUID& g) {
  UUID uuid;
  // Copied byte for byte, so TGUID must have the layout of the system's UUID.
  std::memcpy(&uuid, &g, sizeof uuid);
  RPC_CSTR text = nullptr;
  // The RPC runtime allocates the text; on failure the raise comes first and there is nothing to
  // free, otherwise the text is copied before RpcStringFreeA releases it.
  RPC_STATUS status = UuidToStringA(&uuid, &text);
  if (status != RPC_S_OK) RaiseWin32ErrorCode("Failed to convert GUID to string", static_cast<uint32_t>(status));
  std::string result(reinterpret_cast<const char*>(text));
  RpcStringFreeA(&text);
  return UpperCase(result);
}

// The plain text in braces, upper case, as GUIDToPlainText gives it.
std::string GUIDToText(const TGUID& g) {
  std::string text(1, '{');
  text += GUIDToPlainText(g);
  text += '}';
  return text;
}

// ---------------------------------------------------------------------------
// Files and folders

bool FileExistsNotDir(const std::string& path) {
  DWORD attr = AttributesOf(AnsiToWide(path));
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExistsAttr(const std::string& path) {
  DWORD attr = AttributesOf(AnsiToWide(path));
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReadOnlyFile(const std::string& path) {
  DWORD attr = AttributesOf(AnsiToWide(path));
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY);
}

// True when the folder was made, false when it existed already and failIfExists is false; every
// other outcome is raised, including a file standing under the name.
bool CreateDirectoryChecked(const std::string& dir, SECURITY_ATTRIBUTES* securityAttributes, bool failIfExists) {
  if (CreateDirectoryW(W(AnsiToWide(dir)), securityAttributes)) return true;
  DWORD error = GetLastError();
  // Only a folder counts as existing: a file of that name is a failure.
  if (error == ERROR_ALREADY_EXISTS && !failIfExists && DirectoryExistsAttr(dir)) return false;
  RaiseWin32Error("Cannot create directory '%s'", {dir}, error);
}

// True only when this call made the last level. Parents are made first by recursion, which ends at
// a level that exists, one shorter than three characters such as a bare drive, or one that is its
// own parent.
bool CreateDirectoryTree(const std::string& dirIn, const std::string& purpose) {
  if (dirIn.empty()) return false;
  const std::string dir = RemoveTrailingBackslash(dirIn);
  try {
    if (DirectoryExistsAttr(dir)) return false;
    const std::string parent = ExtractPathPart(dir);
    if (dir.size() < 3 || dir == parent) return false;
    // A parent that existed gives false here, which is expected; only a failure matters, and it
    // comes as an exception.
    CreateDirectoryTree(parent, purpose);
    CreateDirectoryChecked(dir, nullptr, false);
    return true;
  } catch (...) {
    if (!purpose.empty()) ReraiseWithContextFmt("Failed to create directory (%s): %s", {purpose, dir});
    ReraiseWithContextFmt("Failed to create directory: %s", {dir});
  }
}

bool ForceDirectoryPath(const std::string& dir, const std::string& purpose) { return CreateDirectoryTree(dir, purpose); }

std::string GetTempDirectory() {
  // The wide call has already made the folder, so ForceDirectoryPath normally finds it and returns
  // false.
  std::string dir = WideToAnsiChecked(GetTempDirectoryW());
  ForceDirectoryPath(dir, "temporary directory");
  return dir;
}

std::u16string GetTempDirectoryW() {
  // MAX_PATH + 1 is the largest size the call needs, terminator included.
  std::u16string buffer(MAX_PATH + 1, u'\0');
  // The system may fail without a code of its own (a TEMP of blanks): the thread's last error is
  // then another call's.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), WMutable(buffer));
  // A return at or above the buffer's size is the size needed, terminator included, so the second
  // call gets one more than that.
  if (n >= buffer.size()) {
    buffer.assign(n + 1, u'\0');
    SetLastError(ERROR_SUCCESS);
    n = GetTempPathW(static_cast<DWORD>(buffer.size()), WMutable(buffer));
  }
  // Zero is a failure; a size still too large means the path grew between the two calls.
  if (n == 0 || n >= buffer.size()) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) RaiseWin32ErrorCode("Failed to get temporary directory", error);
    throw Exception("Failed to get temporary directory: the system names none and gives no reason (TMP and TEMP "
                    "must name a folder's path)");
  }
  buffer.resize(n);
  // Missing levels are made one by one. Only the folder itself must exist in the end: the first
  // levels of a network path (server, share) are no folders to make. On a failure the levels
  // made here are removed again, the deepest first.
  std::u16string level;
  std::vector<std::u16string> made;
  DWORD error = ERROR_SUCCESS;  // the last level's create, when it failed
  for (size_t at = buffer.find(u'\\', 3); at != std::u16string::npos; at = buffer.find(u'\\', at + 1)) {
    level = buffer.substr(0, at);
    const DWORD found = GetFileAttributesW(W(level));
    // Reset for every level, so only the last level's failure is left when the loop ends.
    error = ERROR_SUCCESS;
    // A file under a level's name fails its create too, with the system's own code for it.
    if (found == INVALID_FILE_ATTRIBUTES || !(found & FILE_ATTRIBUTE_DIRECTORY)) {
      if (CreateDirectoryW(W(level), nullptr)) made.push_back(level);
      else error = GetLastError();
    }
  }
  // No level at all means a bare root such as C:\, which is taken as an existing folder.
  const DWORD attributes = level.empty() ? FILE_ATTRIBUTE_DIRECTORY : GetFileAttributesW(W(level));
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Read before anything else: the removals and the message's conversions may reset it.
    if (error == ERROR_SUCCESS) error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
    // Deepest first, because a folder cannot be removed while a level made inside it is still
    // there.
    for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(W(*it));
    RaiseWin32ErrorCode("Cannot create directory '" + WideToAnsi(level) + "' (temporary directory)", error);
  }
  return buffer;
}

uint32_t GetFileLinkCount(const std::string& path, bool raiseOnError) {
  return LinkCount(AnsiToWide(path), path, raiseOnError);
}

void DeleteFileChecked(const std::string& path, bool force) { DeleteFileWide(AnsiToWide(path), path, force); }

bool EnumerateFiles(const std::string& dir, uint16_t flags, const std::string& mask,
                    const TFileEnumCallback& callback) {
  // Refuses these names outright, so neither a walk nor a deletion ever starts from them.
  if (dir.empty() || dir == "." || dir == "/" || dir == "\\") return false;
  // Without full paths a callback cannot tell which subfolder a name came from; deletion needs no
  // callback and is allowed.
  if ((flags & feRecursive) && !(flags & (feFullPath | feDelete)))
    throw Exception("Invalid file enumeration flags: 'recursive' specified without 'full path'");
  // Raising errors applies only to deletion.
  CM_ASSERT(!(flags & feRaiseErrors) || (flags & feDelete));
  if (flags & feFoldersOnly) flags |= feIncludeFolders;
  const std::string dirText = AddTrailingBackslash(dir);
  return EnumerateIn(dirText, AnsiToWide(dirText), flags, AnsiToWide(mask), callback);
}

// Removes the matching files and folders below dir, depth-first; dir itself stays, since only
// entries found inside it are removed.
bool DeleteFiles(const std::string& dir, const std::string& mask, bool onlySingleLinkFiles, bool raiseErrors) {
  uint16_t flags = feDelete | feIncludeFolders | feRecursive;
  if (onlySingleLinkFiles) flags |= feOnlySingleLinkFiles;
  if (raiseErrors) flags |= feRaiseErrors;
  return EnumerateFiles(dir, flags, mask, nullptr);
}

// ---------------------------------------------------------------------------
// Processes

uint32_t RunProcessCreationFlags(uint32_t options) {
  // Below- and above-normal classes exist from Windows 2000 on.
  const bool oldPriorities = SystemValues().MajorVersion < 5;
  struct Bit {
    uint32_t option;
    DWORD flag;
  };
  const Bit bits[] = {
      {roNewConsole, CREATE_NEW_CONSOLE},
      {roNewProcessGroup, CREATE_NEW_PROCESS_GROUP},
      {roSuspended, CREATE_SUSPENDED},
      {roNormalPriority, NORMAL_PRIORITY_CLASS},
      {roBelowNormalPriority, oldPriorities ? DWORD{NORMAL_PRIORITY_CLASS} : DWORD{BELOW_NORMAL_PRIORITY_CLASS}},
      {roAboveNormalPriority, oldPriorities ? DWORD{NORMAL_PRIORITY_CLASS} : DWORD{ABOVE_NORMAL_PRIORITY_CLASS}},
      {roIdlePriority, IDLE_PRIORITY_CLASS},
      {roHighPriority, HIGH_PRIORITY_CLASS},
      {roRealtimePriority, REALTIME_PRIORITY_CLASS},
      {roUnicodeEnvironment, CREATE_UNICODE_ENVIRONMENT},
      {roBreakawayFromJob, CREATE_BREAKAWAY_FROM_JOB},
  };
  uint32_t flags = 0;
  // Each option bit adds its flag, so several priority options given together add several class
  // flags.
  for (const Bit& b : bits)
    if (options & b.option) flags |= b.flag;
  return flags;
}

// The block holds the count as 4 bytes, then one flag byte per handle, then the handles: 4 + 3 +
// 24 = 31 bytes in a 64-bit process.
std::vector<uint8_t> BuildCrtHandleBlock(const TStdHandles* stdHandles) {
  HANDLE handles[3];
  if (stdHandles) {
    handles[0] = stdHandles->Input;
    handles[1] = stdHandles->Output;
    handles[2] = stdHandles->Error;
  } else {
    handles[0] = GetStdHandle(STD_INPUT_HANDLE);
    handles[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    handles[2] = GetStdHandle(STD_ERROR_HANDLE);
  }
  const uint32_t count = 3;
  std::vector<uint8_t> block(sizeof count + count + sizeof handles);
  std::memcpy(block.data(), &count, sizeof count);
  std::memset(block.data() + sizeof count, 0xC1, count);
  // The handles follow 7 bytes of header and so sit unaligned; memcpy writes them without needing
  // alignment.
  std::memcpy(block.data() + sizeof count + count, handles, sizeof handles);
  return block;
}

namespace {

// After a start: the exit code when wait (-1 when it cannot be read, and without wait); the
// handles go to processInfo, or are closed.
int32_t FinishStart(PROCESS_INFORMATION& pi, bool wait, TProcessInformation* processInfo) {
  // Stays -1 without wait, and also when the exit code cannot be read.
  int32_t exitCode = -1;
  if (wait) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = static_cast<DWORD>(-1);  // stays when the code cannot be read
    if (GetExitCodeProcess(pi.hProcess, &code)) exitCode = static_cast<int32_t>(code);
  }
  if (processInfo) {
    // The caller now owns both handles and must close them; without processInfo they are closed
    // here.
    processInfo->Process = pi.hProcess;
    processInfo->Thread = pi.hThread;
    processInfo->ProcessId = pi.dwProcessId;
    processInfo->ThreadId = pi.dwThreadId;
  } else {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return exitCode;
}

}  // namespace

int32_t RunProcess(const std::string& commandLine, bool wait, uint32_t options, const std::string& currentDir,
                   TProcessInformation* processInfo, const void* environment, const TStdHandles* stdHandles,
                   HANDLE token, const std::string& applicationName, const std::string& desktop) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Kept in scope until CreateProcess returns, because lpDesktop points into it.
  std::u16string desktopWide = AnsiToWide(desktop);
  if (!desktop.empty()) si.lpDesktop = WMutable(desktopWide);
  if (options & (roHideWindow | roMaximizeWindow)) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    // With both options set, maximize wins.
    si.wShowWindow = (options & roMaximizeWindow) ? SW_SHOWMAXIMIZED : SW_HIDE;
  }
  if (stdHandles) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdOutput = stdHandles->Output;
    si.hStdInput = stdHandles->Input;
    si.hStdError = stdHandles->Error;
  }
  const DWORD creationFlags = RunProcessCreationFlags(options);
  // The system copies the block into the child; ours lives for the starts only.
  std::vector<uint8_t> crtBlock;
  if (options & roCrtStdHandles) {
    crtBlock = BuildCrtHandleBlock(stdHandles);
    // cbReserved2 is a WORD; the block's 19 or 31 bytes fit easily.
    si.cbReserved2 = static_cast<WORD>(crtBlock.size());
    si.lpReserved2 = crtBlock.data();
  }
  const std::u16string currentDirWide = AnsiToWide(currentDir);
  const wchar_t* currentDirArg = currentDir.empty() ? nullptr : W(currentDirWide);
  const BOOL inherit = (options & roInheritHandles) ? TRUE : FALSE;

  PROCESS_INFORMATION pi{};
  bool started = false;
  DWORD lastError = 0;
  std::string failureText;
  // Each attempt overwrites pi, lastError and failureText, so a failure is reported with the last
  // attempt's application, command line and code.
  auto start = [&](const std::string& app, const std::string& cmd) {
    std::u16string appWide = AnsiToWide(app);
    // CreateProcessW may write into the command-line buffer, so a mutable copy is passed; with
    // neither an application nor a command line, a lone space is used.
    std::u16string cmdWide = AnsiToWide(app.empty() && cmd.empty() ? std::string(" ") : cmd);
    const wchar_t* appArg = app.empty() ? nullptr : W(appWide);
    void* env = const_cast<void*>(environment);
    BOOL ok = token ? CreateProcessAsUserW(token, appArg, WMutable(cmdWide), nullptr, nullptr, inherit,
                                           creationFlags, env, currentDirArg, &si, &pi)
                    : CreateProcessW(appArg, WMutable(cmdWide), nullptr, nullptr, inherit, creationFlags, env,
                                     currentDirArg, &si, &pi);
    lastError = ok ? 0 : GetLastError();
    failureText = "Failed to create process: " + app + "; " + cmd;
    return ok != FALSE;
  };

  {
    ErrorModeScope errorMode((options & roNoErrorBoxes) != 0);
    // With roShellForRedirection and no application name, a command line such as dir > out.txt
    // goes straight to cmd /c "dir > out.txt".
    const bool useShell = (options & roAlwaysShell) || ((options & roShellForRedirection) && applicationName.empty() &&
                                                         ContainsAnyChar(commandLine, "<>"));
    if (!useShell) started = start(applicationName, commandLine);
    // With roShellForRedirection a failed direct start is also retried through the shell; the
    // error mode set above covers both attempts.
    if (!started && (useShell || (options & roShellForRedirection)))
      started = start(CombinePath(SystemValues().SystemDirectory, "cmd.exe"), "cmd /c " + EncloseInQuotes(commandLine));
  }
  if (!started) RaiseWin32ErrorCode(failureText, lastError);
  return FinishStart(pi, wait, processInfo);
}

int32_t RunProcessW(const std::u16string& commandLine, bool wait, uint32_t options, const std::u16string& currentDir,
                    HANDLE job, const std::u16string& applicationName) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (options & (roHideWindow | roMaximizeWindow)) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = (options & roMaximizeWindow) ? SW_SHOWMAXIMIZED : SW_HIDE;
  }
  // Suspended while it joins the job: nothing of it runs outside.
  const DWORD creationFlags = RunProcessCreationFlags(options) | (job ? CREATE_SUSPENDED : 0);
  // Same reason as in RunProcess: a mutable buffer, and a lone space for an empty line.
  std::u16string cmd = commandLine.empty() ? u" " : commandLine;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  {
    ErrorModeScope errorMode((options & roNoErrorBoxes) != 0);
    ok = CreateProcessW(applicationName.empty() ? nullptr : W(applicationName), WMutable(cmd), nullptr, nullptr,
                        FALSE, creationFlags, nullptr, currentDir.empty() ? nullptr : W(currentDir), &si, &pi);
  }
  if (!ok)
    RaiseWin32ErrorCode("Failed to create process: " + WideToAnsi(applicationName) + "; " + WideToAnsi(commandLine),
                        GetLastError());
  if (job) {
    // A system that cannot nest jobs refuses when we run in one already: the child then runs
    // as any child does.
    AssignProcessToJobObject(job, pi.hProcess);
    // Resumed whether or not the assignment succeeded, so the child never stays suspended.
    ResumeThread(pi.hThread);
  }
  return FinishStart(pi, wait, nullptr);
}

// ---------------------------------------------------------------------------
// Exit code

void OverrideExitCode(int32_t code) {
  g_exitCode.store(code);
  g_exitCodeStored.store(true);
}

bool HasOverriddenExitCode() { return g_exitCodeStored.load(); }

// Without an override the passed code wins. With one, the stored code wins unless the passed code
// is negative and the stored one is not: stored 3 with passed 0 gives 3, stored 3 with passed -1
// gives -1, stored -2 with passed -1 gives -2.
int32_t ChooseExitCode(int32_t passedCode) {
  if (!g_exitCodeStored.load()) return passedCode;
  int32_t stored = g_exitCode.load();
  return (passedCode < 0 && stored >= 0) ? passedCode : stored;
}

// ---------------------------------------------------------------------------
// Code patching

uint32_t ChangeProtection(void* address, size_t size, uint32_t protection) {
  // Returns the protection it replaced, so the caller can put it back.
  DWORD previous = 0;
  if (!VirtualProtect(address, size, protection, &previous))
    RaiseLastWin32ErrorFmt("Failed to change protection of %d bytes at 0x%p",
                           {static_cast<int64_t>(size), static_cast<const void*>(address)});
  return previous;
}

namespace {

// Writable for the write, then the previous protection again.
void WriteCode(void* target, const uint8_t* code, size_t size, TCodeBackup* saved) {
  // The whole backup range is made writable, since that range is what is saved here and later
  // written back by RestoreCode.
  uint32_t previous = ChangeProtection(target, sizeof(TCodeBackup), PAGE_EXECUTE_READWRITE);
  // The original bytes are saved before they are overwritten; RestoreCode passes null and saves
  // nothing.
  if (saved) std::memcpy(saved->data(), target, saved->size());
  std::memcpy(target, code, size);
  // Flushed so the processor runs the new bytes rather than stale ones.
  FlushInstructionCache(GetCurrentProcess(), target, sizeof(TCodeBackup));
  ChangeProtection(target, sizeof(TCodeBackup), previous);
}

}  // namespace

// Writes a jump from target to replacement and saves the bytes it replaces in saved; RestoreCode
// writes them back.
void PatchCode(void* target, const void* replacement, bool usePushReturn, TCodeBackup& saved) {
  const auto from = reinterpret_cast<uintptr_t>(target);
  const auto to = reinterpret_cast<uintptr_t>(replacement);
  uint8_t code[sizeof(TCodeBackup)];
  size_t size = 0;
  if constexpr (sizeof(void*) == 4) {
    if (usePushReturn) {
      const uint32_t abs32 = static_cast<uint32_t>(to);
      code[0] = 0x68;  // push imm32; ret
      std::memcpy(code + 1, &abs32, sizeof abs32);
      code[5] = 0xC3;
      size = 6;
    } else {
      // Measured from the end of the 5-byte jump: from 0x1000 to 0x2000 gives 0x2000 - 0x1005 =
      // 0xFFB, and a target below wraps, as 0x1000 from 0x2000 gives 0xFFFFEFFB.
      const uint32_t rel32 = static_cast<uint32_t>(to - (from + 5));  // reaches everywhere modulo 2^32
      code[0] = 0xE9;
      std::memcpy(code + 1, &rel32, sizeof rel32);
      size = 5;
    }
  } else {
    // Unsigned subtraction then cast gives a negative distance for a target below; only a distance
    // that fits in 32 bits may use the short jump.
    const int64_t rel = static_cast<int64_t>(to - (from + 5));
    if (!usePushReturn && rel >= INT32_MIN && rel <= INT32_MAX) {
      const int32_t rel32 = static_cast<int32_t>(rel);
      code[0] = 0xE9;  // jmp rel32
      std::memcpy(code + 1, &rel32, sizeof rel32);
      size = 5;
    } else {
      // A push holds 32 bits only: jmp [rip+0] with the 64-bit address behind it.
      const uint64_t abs64 = static_cast<uint64_t>(to);
      // The zero displacement makes the jump read its 64-bit address from the 8 bytes right after
      // itself, 14 bytes in all.
      const uint8_t jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
      std::memcpy(code, jump, sizeof jump);
      std::memcpy(code + sizeof jump, &abs64, sizeof abs64);
      size = sizeof jump + sizeof abs64;
    }
  }
  WriteCode(target, code, size, &saved);
}

// Writes back the full backup, so bytes beyond the jump come back exactly as PatchCode saved them.
void RestoreCode(void* target, const TCodeBackup& saved) { WriteCode(target, saved.data(), saved.size(), nullptr); }
// ---------------------------------------------------------------------------
// Modules, object names and shared security

HMODULE GetModuleHandleChecked(const std::string& name) {
  // Finds only a module already loaded in the process and takes no reference on it.
  HMODULE module = GetModuleHandleW(W(AnsiToWide(name)));
  if (!module) RaiseLastWin32ErrorFmt("Cannot get handle of module '%s'", {name});
  return module;
}

FARPROC GetProcAddressChecked(HMODULE module, const std::string& name) {
  // Procedure names are ANSI in the system's interface, so no wide conversion is made.
  FARPROC proc = GetProcAddress(module, name.c_str());
  if (!proc) RaiseLastWin32ErrorFmt("Cannot get address of procedure '%s'", {name});
  return proc;
}

HMODULE LoadLibraryChecked(const std::string& name) {
  HMODULE module = LoadLibraryW(W(AnsiToWide(name)));
  if (!module) RaiseLastWin32ErrorFmt("Cannot load library '%s'", {name});
  return module;
}

std::u16string GetModuleFileNameCheckedW(HMODULE module) {
  std::u16string path;
  if (!ModuleFileNameW(module, path))
    RaiseLastWin32ErrorFmt("Cannot get filename of module 0x0%x", {reinterpret_cast<uintptr_t>(module)});
  return path;
}

std::string GetModuleFileNameChecked(HMODULE module) { return WideToAnsiChecked(GetModuleFileNameCheckedW(module)); }

std::string GetModuleFileNameStr(HMODULE module) {
  // Gives an empty string on any failure instead of raising.
  std::string path;
  return ModuleFileName(module, path) ? path : std::string();
}

std::string GlobalObjectName(std::string_view name) {
  // From version 5 on a name X becomes Global\X; older systems keep it unchanged.
  return SystemValues().MajorVersion > 4 ? "Global\\" + std::string(name) : std::string(name);
}

NT_TIB& CurrentThreadBlock() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"  // the system header reads the thread block at offset 0
  // The thread environment block starts with the NT_TIB, so the block's address is the TIB's
  // address.
  return *reinterpret_cast<NT_TIB*>(::NtCurrentTeb());
#pragma GCC diagnostic pop
}

PSECURITY_DESCRIPTOR GetSharedSecurityDescriptor() {
  // Null on non-NT systems; otherwise a descriptor that lets everyone use the object but not
  // change its owner or security.
  SharedSecurity* s = TheSharedSecurity();
  return s ? &s->descriptor : nullptr;
}

SECURITY_ATTRIBUTES* GetSharedSecurityAttributes() {
  SharedSecurity* s = TheSharedSecurity();
  return s ? &s->attributes : nullptr;
}

// ---------------------------------------------------------------------------
// Start-up values

const TSystemValues& SystemValues() {
  // Read on first call, with a thread-safe one-time initialization; later calls return the same
  // values.
  static const TSystemValues values = ReadSystemValues();
  return values;
}

void GetNativeSystemInfoSafe(SYSTEM_INFO& info) {
  using GetNativeSystemInfoFn = void(WINAPI*)(SYSTEM_INFO*);
  // Resolved once, since older kernels lack GetNativeSystemInfo; the call then falls back to
  // GetSystemInfo.
  static const GetNativeSystemInfoFn native = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<GetNativeSystemInfoFn>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
                  : nullptr;
  }();
  if (native)
    native(&info);
  else
    GetSystemInfo(&info);
}

bool Is64BitWindows() { return SystemValues().Is64BitWindows; }

// Forces the one-time read at start-up instead of at a later first use.
void ObjectsInitialize() { SystemValues(); }

// The cached values stay to the end of the process: later shut-down steps may still read them.
void ObjectsFinalize() {}
