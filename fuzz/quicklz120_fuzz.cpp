// QuickLZ 1.20 blocks from outside: the decoder refuses or decodes, never reading or writing past
// the buffers it is given; what it decodes, and the input itself, make the round trip.
#include "QuickLzFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzQuickLz(data, size, Qlz120Compress, Qlz120Decompress, kQlz120CompressOverhead);
  return 0;
}
