// The Windows builds link no LZO: "MiniLZO.dll" is loaded by the Windows library's loaders.
#include "Compression.h"

const TLzoFunctions& LinkedLzoFunctions() {
  throw Exception("Failed to initialize MiniLZO.dll library.\r\nMiniLZO library not found: MiniLZO.dll");
}
