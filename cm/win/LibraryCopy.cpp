#include "LibraryCopy.h"

#include <vector>

#include "HandleStream.h"
#include "Objects.h"
#include "StreamUtils.h"
#include "Strings.h"

namespace {

// The folder as a full path with a trailing backslash: the copy must never be looked up.
std::string FullFolderPath(const std::string& folder) {
  const std::u16string wide = AnsiToWide(folder);
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n = GetFullPathNameW(W(wide), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFullPathNameW(W(wide), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  }
  if (n == 0 || n >= buffer.size()) RaiseLastWin32ErrorFmt("Cannot get full path of folder '%s'", {folder});
  std::string full = AddTrailingBackslash(
      WideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), n)));
  const bool drive = full.size() >= 3 && full[1] == ':' && full[2] == '\\';
  const bool unc = full.size() >= 2 && full[0] == '\\' && full[1] == '\\';
  if (!drive && !unc) throw Exception(Format("Not a full path for a library copy: %s", {full}));
  return full;
}

// Makes the candidate as a copy of the library. False when it could not be made; a file that
// someone else made meanwhile counts as made (its bytes are compared next).
bool MakeCopy(TFileStreamEx& library, const std::string& candidate) {
  const std::u16string wide = AnsiToWide(candidate);
  TOwnedHandle file(CreateFileW(W(wide), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  }
  try {
    THandleStream stream(file.Get());
    CopyHandleToStream(library.Handle(), stream);
    CloseHandleChecked(file.Release());
    return true;
  } catch (const Exception&) {
    // A part copy would only be skipped later: it goes now.
    file.Reset();
    DeleteFileW(W(wide));
    return false;
  }
}

}  // namespace

HMODULE LoadLibraryViaTempCopy(const std::string& libraryPath) {
  return LoadLibraryViaCopyInFolder(libraryPath, GetTempDirectory());
}

HMODULE LoadLibraryViaCopyInFolder(const std::string& libraryPath, const std::string& folder, int maxTries) {
  const std::string dir = FullFolderPath(folder);
  ForceDirectoryPath(dir, "");
  TFileStreamEx library(libraryPath, fmOpenRead | fmShareDenyWrite, 4);
  const std::string base = ExtractFileBaseName(libraryPath);
  const std::string ext = ExtractExtension(libraryPath);
  for (int n = 1; n <= maxTries; ++n) {
    const std::string candidate = dir + base + "." + IntToStr(n) + ext;
    if (!FileExistsNotDir(candidate) && !MakeCopy(library, candidate)) continue;
    // Held with read sharing only until the load: nobody may change, rename or delete it.
    const std::u16string wide = AnsiToWide(candidate);
    TOwnedHandle held(
        CreateFileW(W(wide), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) continue;
    bool same = false;
    try {
      same = SameFileContent(library.Handle(), held.Get());
    } catch (const Exception&) {
      // A file that cannot be compared is no copy to use.
    }
    if (!same) continue;
    library.Close();
    HMODULE module = LoadLibraryExW(W(wide), nullptr, 0);
    if (!module) RaiseLastWin32ErrorFmt("Cannot load library '%s'", {candidate});
    return module;
  }
  throw Exception(Format("Failed to assign temporary filename for library: %s", {libraryPath}));
}
