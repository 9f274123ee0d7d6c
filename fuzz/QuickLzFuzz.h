// The body of the QuickLZ fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuickLz.h"

inline void FuzzQuickLz(const uint8_t* data, size_t size, size_t (*compress)(const void*, size_t, void*, size_t),
                        int64_t (*decompress)(const void*, size_t, void*, size_t), size_t overhead) {
  // The block in a buffer of its own size, decoded into exactly what its header claims (bounded).
  const std::vector<uint8_t> block(data, data + size);
  TQlzHeader header;
  size_t room = 64;
  if (QlzReadHeader(block.data(), block.size(), header)) room = header.DecompressedSize < (1u << 22) ? header.DecompressedSize : 64;
  std::vector<uint8_t> out(room);
  const int64_t n = decompress(block.data(), block.size(), out.data(), out.size());
  if (n > static_cast<int64_t>(room)) std::abort();

  // Whatever decodes, and the raw input, must survive the round trip.
  auto roundTrip = [&](const uint8_t* plain, size_t length) {
    std::vector<uint8_t> packed(length + overhead);
    const size_t packedSize = compress(plain, length, packed.data(), packed.size());
    if (packedSize == 0) {
      if (length != 0) std::abort();
      return;
    }
    packed.resize(packedSize);
    std::vector<uint8_t> back(length);
    if (decompress(packed.data(), packed.size(), back.data(), back.size()) != static_cast<int64_t>(length)) std::abort();
    if (length && std::memcmp(back.data(), plain, length) != 0) std::abort();
  };
  if (n >= 0) roundTrip(out.data(), static_cast<size_t>(n));
  roundTrip(block.data(), block.size());
}
