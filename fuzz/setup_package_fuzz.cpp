// A setup package from outside, read as the bootstrap reads "Setup.pak": the setup message (its
// setup program's bytes behind it), the "info.dat" entry looked up and read as product
// information. A clear exception or a message, never a crash, hang or huge allocation. Read
// from a stream, from memory, and from shared memory (entries pointing into the input, which a
// change of theirs must never reach).
#include <cstddef>
#include <cstdint>

#include "ProductInfo.h"
#include "SetupPackets.h"
#include "../tests/install/NotInMemoryStream.h"

namespace {

// The fuzzer's input as shared memory; the input stays the fuzzer's.
class TInputMemory : public TSharedMemory {
 public:
  TInputMemory(const uint8_t* data, size_t size) : TSharedMemory(data, static_cast<int64_t>(size)) {}
};

template <class Load>
void ReadPackage(Load&& load) {
  TSetupPacket package;
  load(package);
  TVirtualStream again;
  package.SaveToStream(again);
  for (bool caseSensitive : {false, true}) {
    const int index = package.Files.IndexOfFilename("info.dat", caseSensitive);
    if (index < 0) continue;
    TVirtualStream& content = package.Files.GetItem(index)->Content;
    content.SetPosition(0);
    TProductInformationPacket info;
    info.LoadFromStream(content);
    TStringListEx lines;
    info.DumpToStrings(lines);
    // A change copies first.
    content.SetPosition(0);
    content.WriteBuffer("x", 1);
  }
}

template <class Fn>
void Try(Fn&& fn) {
  try {
    fn();
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PacketsInitialize();
  RegisterProductInformationPackets();
  RegisterSetupPackets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TPointerStream memory(data, static_cast<int64_t>(size));
  Try([&] { ReadPackage([&](TSetupPacket& p) { p.LoadFromStream(memory); }); });
  memory.SetPosition(0);
  TNotInMemory plain(memory);
  Try([&] { ReadPackage([&](TSetupPacket& p) { p.LoadFromStream(plain); }); });
  TSharedMemoryRef shared(new TInputMemory(data, size));
  Try([&] { ReadPackage([&](TSetupPacket& p) { p.LoadFromSharedMemory(*shared); }); });
  return 0;
}
