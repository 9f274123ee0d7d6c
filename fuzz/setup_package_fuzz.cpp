// A setup package from outside, read as the bootstrap reads "Setup.pak": the setup message (its
// setup program's bytes behind it), the "info.dat" entry looked up and read as product
// information. A clear exception or a message, never a crash, hang or huge allocation.
#include <cstddef>
#include <cstdint>

#include "ProductInfo.h"
#include "SetupPackets.h"
#include "../tests/install/NotInMemoryStream.h"

namespace {

void ReadPackage(TStream& stream) {
  TSetupPacket package;
  package.LoadFromStream(stream);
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
  Try([&] { ReadPackage(memory); });
  memory.SetPosition(0);
  TNotInMemory plain(memory);
  Try([&] { ReadPackage(plain); });
  return 0;
}
