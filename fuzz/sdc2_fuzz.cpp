// Containers from outside: the reader's index build and its reads raise on bad data, never
// crash, hang or take memory out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> container(data, data + size);
  try {
    TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
    TDecompressStream reader(source, -1, 1 + static_cast<int>(size % 3));
    std::vector<uint8_t> buffer(65536);
    // Forward in pieces, then a jump back: parts are decoded, dropped and decoded again.
    while (reader.Read(buffer.data(), static_cast<int32_t>(buffer.size())) > 0) {
    }
    reader.Seek(reader.GetSize() / 3, TSeekOrigin::soBeginning);
    reader.Read(buffer.data(), 17);
  } catch (const Exception&) {
  }
  return 0;
}
