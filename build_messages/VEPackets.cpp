/*
 * Defines each of the eleven virtual environment message classes once with CM_PACKET_DEFINE, holds
 * the display names of the nine request kinds, and supplies RegisterVEPackets, which passes each
 * class's StaticClass() to RegisterPacketClass. The defines and the registration calls list the
 * same classes, in the order the header declares them.
 */
#include "VEPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TVEContextPacket)
CM_PACKET_DEFINE(TVEReservePacket)
CM_PACKET_DEFINE(TVEPatchPacket)
CM_PACKET_DEFINE(TVEPatchFilePacket)
CM_PACKET_DEFINE(TVESessionPacket)
CM_PACKET_DEFINE(TVEHandlePacket)
CM_PACKET_DEFINE(TVEProcessPacket)
CM_PACKET_DEFINE(TVEPreloadPacket)
CM_PACKET_DEFINE(TVEFileCachePacket)
CM_PACKET_DEFINE(TVEFileInfoPacket)
CM_PACKET_DEFINE(TVEDirInfoPacket)

const char* const VERequestKindNames[kVERequestKindCount] = {
    "File Synchronization",           "Directory Synchronization",      "Registry Key Synchronization",
    "Registry Subkeys Synchronization", "Memory Reservation Requirement", "Exception",
    "Missing Assembly",               "Wait Request",                   "CryptUnprotectData",
};

// Only the message classes are registered here, not the typed list classes that hold them; a
// message class defined above but left out of these calls is not registered by this function.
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
