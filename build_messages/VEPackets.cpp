#include "VEPackets.h"

const char* const VERequestKindNames[kVERequestKindCount] = {
    "File Synchronization",           "Directory Synchronization",      "Registry Key Synchronization",
    "Registry Subkeys Synchronization", "Memory Reservation Requirement", "Exception",
    "Missing Assembly",               "Wait Request",                   "CryptUnprotectData",
};

void RegisterVEPackets() {
  RegisterPacketClass(TVEContextPacket::StaticClass());
  RegisterPacketClass(TVEReservePacket::StaticClass());
  RegisterPacketClass(TVEPatchPacket::StaticClass());
  RegisterPacketClass(TVEPatchFilePacket::StaticClass());
  RegisterPacketClass(TVESessionPacket::StaticClass());
  RegisterPacketClass(TVEHandlePacket::StaticClass());
  RegisterPacketClass(TVEProcessPacket::StaticClass());
  RegisterPacketClass(TVEPreloadPacket::StaticClass());
  RegisterPacketClass(TVEFileCachePacket::StaticClass());
  RegisterPacketClass(TVEFileInfoPacket::StaticClass());
  RegisterPacketClass(TVEDirInfoPacket::StaticClass());
}
