// QuickLZ 1.31 blocks from outside: as the 1.20 target.
#include "QuickLzFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzQuickLz(data, size, Qlz131Compress, Qlz131Decompress, kQlz131CompressOverhead);
  return 0;
}
