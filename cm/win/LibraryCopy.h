// Loading a library through a numbered copy of its file in the temporary folder, so that the
// original file is never held by the loader and can be replaced while the library is in use.
#pragma once

#include <windows.h>

#include <string>

// Loads libraryPath from a copy in the user's temporary folder (GetTempDirectory); see
// LoadLibraryViaCopyInFolder. Answers the module handle.
HMODULE LoadLibraryViaTempCopy(const std::string& libraryPath);

// The library is opened for reading (others may not write; open retried for 4 seconds). For
// n = 1, 2, ... up to maxTries, the candidate is folder, the library's base name, ".", n and its
// extension ("QuickLZ.dll" gives "QuickLZ.1.dll", ...): a missing candidate is made as a copy of
// the library (a failed copy moves on), an existing one is used when it holds exactly the
// library's bytes, else the next n is tried. Copies are never deleted; later calls and processes
// reuse them.
//
// The candidate is opened so that nobody may write, rename or delete it, compared through that
// handle and loaded while the handle is held: the file that was compared is the file that loads.
// It is loaded by its full path only, never through the library search.
//
// Exception "Failed to assign temporary filename for library: %s" when no n serves;
// EWin32Error "Cannot load library '%s'" when the system refuses the copy.
HMODULE LoadLibraryViaCopyInFolder(const std::string& libraryPath, const std::string& folder, int maxTries = 100000);
