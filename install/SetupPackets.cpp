#include "SetupPackets.h"

#include "Paths.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TSetupEventPacket)
CM_PACKET_DEFINE(TSetupFilePacket)
CM_PACKET_DEFINE(TSetupPacket)

int TSetupFilePacketList::IndexOfFilename(std::string_view name, bool caseSensitive) const {
  for (int i = 0; i < GetCount(); ++i) {
    const std::string& filename = GetItem(i)->Filename;
    if (caseSensitive ? filename == name : SameTextAscii(filename, name)) return i;
  }
  return -1;
}

std::unique_ptr<TSetupPacket> TSetupPacket::LoadSetupPacket(const std::string& fileName, TPacketOptions options) {
  auto packet = std::make_unique<TSetupPacket>();
  // The entries' contents stay in the file's pages instead of being copied out of them.
  packet->LoadFromMappedFile(fileName, options);
  return packet;
}

void RegisterSetupPackets() {
  RegisterPacketClass(TSetupEventPacket::StaticClass());
  RegisterPacketClass(TSetupFilePacket::StaticClass());
  RegisterPacketClass(TSetupPacket::StaticClass());
}
