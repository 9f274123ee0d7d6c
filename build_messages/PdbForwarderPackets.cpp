/*
 * Defines each program-database forwarding message class once and registers it. The
 * CM_PACKET_DEFINE lines and the registration calls follow the header's declaration order, with
 * one call per class. TPdbForwarderFileContextPacketList, the only list type, is neither defined
 * nor registered here.
 */
#include "PdbForwarderPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TPdbForwarderFileContextPacket)
CM_PACKET_DEFINE(TPdbForwarderContextPacket)
CM_PACKET_DEFINE(TPdbQuerySymbolPacket)
CM_PACKET_DEFINE(TPdbOpenInputFilePacket)
CM_PACKET_DEFINE(TPdbSelectInputFilePacket)
CM_PACKET_DEFINE(TPdbBeginInputHeaderPacket)
CM_PACKET_DEFINE(TPdbWritePchInfoPacket)
CM_PACKET_DEFINE(TPdbIntroPchPacket)
CM_PACKET_DEFINE(TPdbCloseInputFilePacket)
CM_PACKET_DEFINE(TPdbInputFileActionAPacket)

void RegisterPdbForwarderPackets() {
  // One direct call per class, with no guard against a second run. A class left out here is never
  // handed to RegisterPacketClass.
  RegisterPacketClass(TPdbForwarderFileContextPacket::StaticClass());
  RegisterPacketClass(TPdbForwarderContextPacket::StaticClass());
  RegisterPacketClass(TPdbQuerySymbolPacket::StaticClass());
  RegisterPacketClass(TPdbOpenInputFilePacket::StaticClass());
  RegisterPacketClass(TPdbSelectInputFilePacket::StaticClass());
  RegisterPacketClass(TPdbBeginInputHeaderPacket::StaticClass());
  RegisterPacketClass(TPdbWritePchInfoPacket::StaticClass());
  RegisterPacketClass(TPdbIntroPchPacket::StaticClass());
  RegisterPacketClass(TPdbCloseInputFilePacket::StaticClass());
  RegisterPacketClass(TPdbInputFileActionAPacket::StaticClass());
}
