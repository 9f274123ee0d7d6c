// Compressed messages from outside, read with poDecompress: a clear exception or a message, never
// a crash, a hang or memory that the container's parts do not bear out (its header's total is
// only a claim), and no content past the limit.
#include <cstddef>
#include <cstdint>

#include "PacketTestClasses.h"
#include "ReadShapes.h"

namespace {

template <class Fn>
void Try(Fn&& fn) {
  try {
    fn();
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterTestPackets();
  read_shapes::RegisterShapePackets();
  // A caller's own limit, low enough that what a read builds from its content (a string list
  // takes some 40 bytes per one-byte string) stays inside the fuzzer's memory bound.
  SetDecompressedPacketLimit(int64_t{16} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Try([&] {
    TPointerStream stream(data, static_cast<int64_t>(size));
    std::unique_ptr<TPacket> p = TPacket::CreateFromStream(stream, nullptr, poDecompress);
    TVirtualStream again;
    p->SaveToStream(again, nullptr, poCompress);  // what was read can be compressed again
  });
  Try([&] {
    TPointerStream stream(data, static_cast<int64_t>(size));
    TAllKindsPacket p;
    p.LoadFromStream(stream, nullptr, poDecompress);
  });
  Try([&] {
    TPointerStream stream(data, static_cast<int64_t>(size));
    TStreamingContext context;
    TPacket::CreateFromStream(stream, &context, poDecompress);
  });
  return 0;
}
