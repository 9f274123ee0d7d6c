// The library's Windows layer: checked system calls, GUID text, files and
// folders, file enumeration and deletion, child processes, the exit code,
// code patching, modules, machine-wide object names and shared security, and
// the values about the system that the start-up step keeps.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Paths.h"
#include "Strings.h"

// Wide strings as the system's wide calls take them (both are UTF-16 here).
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline wchar_t* WMutable(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }
// A system wide text in the code page.
inline std::string Ansi(const wchar_t* s) { return WideToAnsi(reinterpret_cast<const char16_t*>(s)); }

// ---------------------------------------------------------------------------
// Errors with the calling thread's last Windows error

[[noreturn]] void RaiseLastWin32ErrorFmt(std::string_view format, TVarRecs args);
// Raise the last Windows error with the text when success is false.
void Win32Check(bool success, std::string_view format, TVarRecs args);
void Win32CheckMsg(bool success, std::string_view text);

// ---------------------------------------------------------------------------
// GUID text

// 36 upper-case characters through the RPC run time; EWin32Error
// "Failed to convert GUID to string" with the RPC status.
std::string GUIDToPlainText(const TGUID& g);
// "{" + GUIDToPlainText + "}".
std::string GUIDToText(const TGUID& g);

// ---------------------------------------------------------------------------
// Files and folders (paths in the system code page)

// The library's file-exists test: false for folders.
bool FileExistsNotDir(const std::string& path);
bool DirectoryExistsAttr(const std::string& path);
bool IsReadOnlyFile(const std::string& path);
// True when it created the folder; an existing folder is accepted unless
// failIfExists. EWin32Error "Cannot create directory '%s'".
bool CreateDirectoryChecked(const std::string& dir, SECURITY_ATTRIBUTES* securityAttributes = nullptr,
                            bool failIfExists = false);
// Creates dir with its missing parents; true when it created one. Failures
// carry one line of context per folder level.
bool CreateDirectoryTree(const std::string& dir, const std::string& purpose);
bool ForceDirectoryPath(const std::string& dir, const std::string& purpose);
// The user's temporary folder with its trailing backslash, created when missing; a failure
// removes the levels it made, and a system that names no folder without a code of its own gets an
// Exception of this module's wording. The 8-bit form fails with EConvertError when the path has a
// character the code page lacks.
std::string GetTempDirectory();
std::u16string GetTempDirectoryW();
// The file's number of links; 0 when it cannot be opened (or EWin32Error
// "Cannot open file for getting file information: %s" with raiseOnError).
uint32_t GetFileLinkCount(const std::string& path, bool raiseOnError);
// Unless force, a path that is no existing file is left alone.
// EWin32Error "Failed to delete file '%s'".
void DeleteFileChecked(const std::string& path, bool force);

// EnumerateFiles flags.
constexpr uint16_t feLowerCase = 0x0001;          // names in the record in lower case (ASCII)
constexpr uint16_t feFullPath = 0x0002;           // the record carries the full path
constexpr uint16_t feShortName = 0x0004;          // the record carries the 8.3 name
constexpr uint16_t feDelete = 0x0008;             // delete matching files and folders instead of reporting
constexpr uint16_t feIncludeFolders = 0x0010;
constexpr uint16_t feFoldersOnly = 0x0020;        // implies feIncludeFolders
constexpr uint16_t feRecursive = 0x0040;          // enter each matching folder first
constexpr uint16_t feIncludeDotNames = 0x0080;    // report names beginning with "." (never entered or deleted)
constexpr uint16_t feOnlySingleLinkFiles = 0x0100;  // delete mode: only files with one link
constexpr uint16_t feRaiseErrors = 0x0200;        // delete mode: failures raise

struct TFileEnumInfo {
  std::string Name;
  std::string ShortName;  // feShortName only
  std::string FullPath;   // feFullPath only
  uint32_t Size = 0;      // low half of the file size
  uint32_t Attributes = 0;
  uint64_t CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0;  // file times
  bool IsFolder = false;
};
using TFileEnumCallback = std::function<void(const TFileEnumInfo&)>;

// Lists AddTrailingBackslash(dir) + mask. A folder that is a link (reparse
// point) is never entered; delete mode removes the link itself. True when the
// listing found an entry. An empty dir, ".", "/" or "\" does nothing.
bool EnumerateFiles(const std::string& dir, uint16_t flags, const std::string& mask,
                    const TFileEnumCallback& callback);
// Deletes the files and subfolders of dir that match mask (dir itself stays).
bool DeleteFiles(const std::string& dir, const std::string& mask, bool onlySingleLinkFiles, bool raiseErrors);

// ---------------------------------------------------------------------------
// Processes

// RunProcess options.
constexpr uint32_t roHideWindow = 0x00000001;
constexpr uint32_t roMaximizeWindow = 0x00000002;  // wins over roHideWindow
constexpr uint32_t roInheritHandles = 0x00000004;
constexpr uint32_t roNewConsole = 0x00000008;
constexpr uint32_t roNewProcessGroup = 0x00000010;
constexpr uint32_t roSuspended = 0x00000020;
constexpr uint32_t roNormalPriority = 0x00000200;
constexpr uint32_t roBelowNormalPriority = 0x00000400;  // normal before Windows 2000
constexpr uint32_t roAboveNormalPriority = 0x00000800;  // normal before Windows 2000
constexpr uint32_t roIdlePriority = 0x00001000;
constexpr uint32_t roHighPriority = 0x00002000;
constexpr uint32_t roRealtimePriority = 0x00004000;
// Through the command interpreter when the command line holds "<" or ">" and
// no application is named; also retries a failed direct start through it.
constexpr uint32_t roShellForRedirection = 0x00010000;
constexpr uint32_t roAlwaysShell = 0x00020000;
constexpr uint32_t roNoErrorBoxes = 0x00040000;  // error mode 0x8003 around the start
constexpr uint32_t roUnicodeEnvironment = 0x00100000;
constexpr uint32_t roCrtStdHandles = 0x00200000;  // C run-time handle block for the child
constexpr uint32_t roBreakawayFromJob = 0x10000000;

// The child's standard handles, in this order.
struct TStdHandles {
  HANDLE Output = nullptr;
  HANDLE Input = nullptr;
  HANDLE Error = nullptr;
};

struct TProcessInformation {
  HANDLE Process = nullptr;
  HANDLE Thread = nullptr;
  uint32_t ProcessId = 0;
  uint32_t ThreadId = 0;
};

// The creation flags that the options ask for.
uint32_t RunProcessCreationFlags(uint32_t options);
// The start-up block the Microsoft C run time reads: a 32-bit count (3),
// three flag bytes 0xC1, then the handles input, output, error of pointer
// size, unaligned (19 bytes in the 32-bit build, 31 in the 64-bit one).
// Without a record, the caller's own standard handles.
std::vector<uint8_t> BuildCrtHandleBlock(const TStdHandles* stdHandles);

// Starts commandLine; the child's exit code when wait, else -1 (also -1 when
// the exit code cannot be read). With processInfo the caller owns both handles.
int32_t RunProcess(const std::string& commandLine, bool wait, uint32_t options, const std::string& currentDir = "",
                   TProcessInformation* processInfo = nullptr, const void* environment = nullptr,
                   const TStdHandles* stdHandles = nullptr, HANDLE token = nullptr,
                   const std::string& applicationName = "", const std::string& desktop = "");

// RunProcess with everything wide, as the system gives it (nothing converted), for the options
// roHideWindow, roMaximizeWindow, roNewConsole, roNoErrorBoxes and the priorities. With a job,
// the child belongs to it before it runs its first instruction (where the system can put it
// there). EWin32Error "Failed to create process: %s; %s" as RunProcess.
int32_t RunProcessW(const std::u16string& commandLine, bool wait, uint32_t options,
                    const std::u16string& currentDir = u"", HANDLE job = nullptr,
                    const std::u16string& applicationName = u"");

// ---------------------------------------------------------------------------
// Exit code: stored here, applied by the entry point when the process ends.

void OverrideExitCode(int32_t code);
bool HasOverriddenExitCode();
// The stored code; the passed one when none is stored, or when the passed one
// is negative and the stored one is not.
int32_t ChooseExitCode(int32_t passedCode);

// ---------------------------------------------------------------------------
// Code patching

using TCodeBackup = std::array<uint8_t, 16>;
// Saves the 16 bytes at target and writes a jump to replacement there: a
// 5-byte relative jump, or with usePushReturn a push of the address and a
// return. The 64-bit build writes an absolute jump (14 bytes) instead of the
// push form, and when the relative jump cannot reach.
void PatchCode(void* target, const void* replacement, bool usePushReturn, TCodeBackup& saved);
void RestoreCode(void* target, const TCodeBackup& saved);
// The previous protection. EWin32Error "Failed to change protection of %d bytes at 0x%p".
uint32_t ChangeProtection(void* address, size_t size, uint32_t protection);

// ---------------------------------------------------------------------------
// Modules, object names and shared security

HMODULE GetModuleHandleChecked(const std::string& name);
FARPROC GetProcAddressChecked(HMODULE module, const std::string& name);
HMODULE LoadLibraryChecked(const std::string& name);
// The module's full path; EWin32Error "Cannot get filename of module 0x0%x". The 8-bit form
// fails with EConvertError when the path has a character the code page lacks.
std::string GetModuleFileNameChecked(HMODULE module);
std::u16string GetModuleFileNameCheckedW(HMODULE module);
// The same, or "" when the system fails.
std::string GetModuleFileNameStr(HMODULE module);
// "Global\" in front from Windows 2000 on.
std::string GlobalObjectName(std::string_view name);
// The calling thread's information block.
NT_TIB& CurrentThreadBlock();
// Lets processes of every user open and use a named object, without the right
// to change its security. Made on first request; null before Windows NT.
PSECURITY_DESCRIPTOR GetSharedSecurityDescriptor();
SECURITY_ATTRIBUTES* GetSharedSecurityAttributes();

// ---------------------------------------------------------------------------
// Values about the system, read once by the start-up step

struct TSystemValues {
  bool IsWindowsNT = false;
  uint32_t MajorVersion = 0, MinorVersion = 0, BuildNumber = 0, PlatformId = 0;
  uint16_t ProcessorArchitecture = 0;
  uint32_t PageSize = 0;
  void* MinimumApplicationAddress = nullptr;
  void* MaximumApplicationAddress = nullptr;
  std::string SystemDirectory;  // with a trailing backslash
  uint32_t FindFirstFileExFlags = 0;  // large fetch from Windows 6.1 on
  uint16_t NativeProcessorArchitecture = 0;  // of the system, not of this process
  bool Is64BitWindows = false;
};
// Read on first use when the start-up step has not run yet.
const TSystemValues& SystemValues();
// The native system information where the system offers that call, else the plain one.
void GetNativeSystemInfoSafe(SYSTEM_INFO& info);
// The native processor architecture is Itanium, x64, 32-bit on 64-bit, or ARM64.
bool Is64BitWindows();

// The module's start-up and shut-down steps, called by the entry point.
void ObjectsInitialize();
void ObjectsFinalize();
