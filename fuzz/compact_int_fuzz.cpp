// The compact readers take bytes from outside: the stream and memory forms must agree, raise
// EReadError on a short input and never read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CompactInt.h"
#include "VirtualStream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads compact integers (or words) with both forms in step until the input runs out.
template <class StreamRead, class MemoryRead>
void ReadAll(const uint8_t* data, size_t size, StreamRead streamRead, MemoryRead memoryRead, int32_t limit) {
  TPointerStream stream(data, static_cast<int64_t>(size));
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  for (;;) {
    int32_t fromStream = -1;
    int32_t fromMemory = -1;
    bool streamFailed = false;
    bool memoryFailed = false;
    std::string streamText, memoryText;
    try {
      fromStream = streamRead(stream);
    } catch (const EReadError& e) {
      streamFailed = true;
      streamText = e.Message();
    }
    const uint8_t* before = p;
    try {
      fromMemory = memoryRead(p, end);
    } catch (const EReadError& e) {
      memoryFailed = true;
      memoryText = e.Message();
    }
    Check(streamFailed == memoryFailed && streamText == memoryText);
    if (memoryFailed) {
      Check(p == before);
      return;
    }
    Check(fromStream == fromMemory && fromStream >= 0 && fromStream <= limit);
    Check(p - data == stream.GetPosition() && p <= end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size: the sanitizer sees any read past it.
  auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  const uint8_t* bytes = copy.get();

  ReadAll(bytes, size, [](TStream& s) { return ReadCompactInt(s); }, ReadCompactIntFromMemory, INT32_MAX);
  ReadAll(bytes, size, [](TStream& s) { return ReadCompactWord(s); }, ReadCompactWordFromMemory, 32767);

  // Every value read comes back through the writer and reads the same.
  const uint8_t* p = bytes;
  try {
    while (p < bytes + size) {
      const int32_t value = ReadCompactIntFromMemory(p, bytes + size);
      TVirtualStream out;
      WriteCompactInt(out, value);
      Check(out.GetSize() == CompactIntSize(value));
      RewindStream(out);
      Check(ReadCompactInt(out) == value);
    }
  } catch (const EReadError&) {
  }

  // A count read from the input either fits what is left or is refused.
  if (size > 0) {
    const int64_t itemSize = (bytes[0] & 0x0F) + 1;
    TPointerStream stream(bytes + 1, static_cast<int64_t>(size - 1));
    try {
      const int32_t count = ReadCompactCount(stream, itemSize);
      Check(static_cast<int64_t>(count) * itemSize <= StreamBytesLeft(stream));
    } catch (const EReadError&) {
    }
  }
  return 0;
}
