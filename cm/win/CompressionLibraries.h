// The loaders of the compression container's libraries on Windows: "MiniLZO.dll" (method 0),
// "QuickLZ.dll" (method 1) and "QuickLZ131.dll" (method 3), each loaded once per process on
// first use and bound by name, decorated names first.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "Compression.h"

// Where a compression library is looked for: beside the running module, then in the system
// folder; never the current folder or the path. Answers the full path, "" when in neither.
std::string FindCompressionLibrary(std::string_view fileName);
// Loads the library found as above (its own dependencies are looked for from its folder).
// Exception notFoundFormat with the file name when in neither; EWin32Error "Cannot load library
// '%s'" when the system refuses it.
HMODULE LoadCompressionLibrary(std::string_view fileName, std::string_view notFoundFormat);

// The loaders' table. A failed load raises "MiniLZO library not found: %s" or "QuickLZ library
// not found: %s" (or the load's or binding's failure) in the context "Failed to initialize
// MiniLZO.dll library." or "Failed to initialize QuickLZ compression library", and is tried
// again on the next use.
const TCompressionLibraries& LoadedCompressionLibraries();
// Start-up step: the container calls the loaded libraries instead of the linked ones.
void UseLoadedCompressionLibraries();
