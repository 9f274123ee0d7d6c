#include "FolderLink.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Paths.h"
#include "Strings.h"

#ifndef FSCTL_SET_REPARSE_POINT
#define FSCTL_SET_REPARSE_POINT CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 41, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)
#endif

namespace {

std::wstring Wide(const std::string& s) {
  std::u16string w = AnsiToWide(s);
  return std::wstring(w.begin(), w.end());
}

}  // namespace

bool RunHostCommand(std::initializer_list<std::string> args) {
  using UnixNameFn = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  std::wstring cmd;
  for (const std::string& arg : args) {
    std::string hostArg = arg;
    if (arg.size() > 2 && arg[1] == ':') {
      // The parent is known to the host, the last part may not exist yet.
      char* parent = unixName(Wide(RemoveTrailingBackslash(ExtractPathPart(arg))).c_str());
      if (!parent) return false;
      hostArg = std::string(parent) + "/" + ExtractFileNamePart(arg);
      HeapFree(GetProcessHeap(), 0, parent);
    }
    if (!cmd.empty()) cmd += L' ';
    cmd += L'"' + Wide(hostArg) + L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring program = L"Z:" + Wide(*args.begin());
  std::replace(program.begin(), program.end(), L'/', L'\\');
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool MakeFolderLink(const std::string& link, const std::string& target, std::string& how) {
  const std::wstring linkW = Wide(link), targetW = Wide(target);
  auto isLink = [&] {
    DWORD attr = GetFileAttributesW(linkW.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (attr & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (CreateDirectoryW(linkW.c_str(), nullptr)) {
    HANDLE h = CreateFileW(linkW.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // The mount-point reparse buffer: tag, length, reserved, then substitute and print names.
      const std::wstring substitute = L"\\??\\" + targetW;
      const WORD subBytes = static_cast<WORD>(substitute.size() * 2), printBytes = static_cast<WORD>(targetW.size() * 2);
      std::vector<uint8_t> buffer(8 + 8 + subBytes + 2 + printBytes + 2);
      auto put16 = [&](size_t at, WORD v) { std::memcpy(buffer.data() + at, &v, 2); };
      const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
      std::memcpy(buffer.data(), &tag, 4);
      put16(4, static_cast<WORD>(buffer.size() - 8));
      put16(8, 0);
      put16(10, subBytes);
      put16(12, static_cast<WORD>(subBytes + 2));
      put16(14, printBytes);
      std::memcpy(buffer.data() + 16, substitute.data(), subBytes);
      std::memcpy(buffer.data() + 16 + subBytes + 2, targetW.data(), printBytes);
      DWORD returned = 0;
      BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                0, &returned, nullptr);
      CloseHandle(h);
      if (ok && isLink()) {
        how = "junction";
        return true;
      }
    }
    RemoveDirectoryW(linkW.c_str());
  }
  if (CreateSymbolicLinkW(linkW.c_str(), targetW.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged create */) &&
      isLink()) {
    how = "symbolic link";
    return true;
  }
  // Wine makes neither, but shows a host symbolic link to a folder as a
  // folder with the reparse-point attribute: make one with the host's ln.
  if (!RunHostCommand({"/bin/ln", "-s", target, link})) return false;
  // A host program's end is not seen through its handle: watch for the link.
  for (int i = 0; i < 100 && !isLink(); ++i) Sleep(50);
  if (!isLink()) return false;
  how = "host symbolic link seen through Wine";
  return true;
}

void RemoveHostLink(const std::string& link) {
  RunHostCommand({"/bin/rm", link});
  for (int i = 0; i < 100 && GetFileAttributesW(Wide(link).c_str()) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
}
