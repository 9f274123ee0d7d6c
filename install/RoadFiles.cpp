#include "RoadFiles.h"

#include <sddl.h>

#include <memory>

#include "Objects.h"
#include "Paths.h"
#include "Strings.h"

namespace {

std::u16string WidePath(const std::string& path) { return AnsiToWide(path); }
// "D:P..." granting full access to the system, administrators and the current user;
// empty when the user's SID cannot be had (the folder then takes the default security).
std::wstring PrivateFolderSddl() {
  std::wstring sddl;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sddl;
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
      sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;";
      sddl += sid;
      sddl += L")";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

}  // namespace

TFileHold::TFileHold(const std::string& path) {
  handle_ = CreateFileW(W(WidePath(path)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
}

TFileHold::~TFileHold() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool IsLinkOrJunction(const std::string& path) {
  DWORD attributes = GetFileAttributesW(W(WidePath(RemoveTrailingBackslash(path))));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void CreatePrivateFolder(const std::string& folder) {
  std::string dir = RemoveTrailingBackslash(folder);
  ForceDirectoryPath(ExtractPathPart(dir), "");
  if (DirectoryExistsAttr(dir) || IsLinkOrJunction(dir)) DeleteFolder(folder, "*.*", false);

  std::wstring sddl = PrivateFolderSddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!sddl.empty())
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  std::unique_ptr<void, decltype(&LocalFree)> owner(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  CreateDirectoryChecked(dir, descriptor ? &attributes : nullptr, true);
}

void DeleteFolder(const std::string& dir, const std::string& mask, bool onlySingleLinkFiles) {
  std::string path = RemoveTrailingBackslash(dir);
  if (!IsLinkOrJunction(path)) DeleteFiles(dir, mask, onlySingleLinkFiles, false);
  RemoveDirectoryW(W(WidePath(path)));
}
