// LZO blocks of the container from outside: decoded through the container's block routine
// (lzo1x_decompress_safe, built into the fuzz build so that the fuzzer sees inside it) into
// exactly the size the block claims; a bad block raises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> block(data, data + size);
  int32_t claimed = 0;
  if (size >= 4) std::memcpy(&claimed, data, 4);
  // LZO1X makes at most about 255 bytes of one input byte: a claim beyond that cannot decode and
  // gets no buffer of its size.
  const int64_t room = std::min<int64_t>(kCompressionPartSize, 256 * static_cast<int64_t>(size) + 64);
  const int32_t length = claimed >= 0 && claimed <= room ? claimed : 64;
  std::vector<uint8_t> out(static_cast<size_t>(length));
  try {
    DecompressBlock(block.data(), static_cast<int32_t>(size), out.data(), kCompressionLzo, length);
  } catch (const Exception&) {
  }

  // The input as content: compressed and decoded again, it must come back.
  const int32_t n = static_cast<int32_t>(size < static_cast<size_t>(kCompressionPartSize) ? size : kCompressionPartSize);
  std::vector<uint8_t> packed(static_cast<size_t>(CompressedBlockBound(n, kCompressionLzo)));
  int32_t packedSize = static_cast<int32_t>(packed.size());
  CompressBlock(data, n, packed.data(), kCompressionLzo, packedSize);
  std::vector<uint8_t> back(static_cast<size_t>(n));
  DecompressBlock(packed.data(), packedSize, back.data(), kCompressionLzo, n);
  if (n && std::memcmp(back.data(), data, static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
