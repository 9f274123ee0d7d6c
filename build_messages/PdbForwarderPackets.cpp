#include "PdbForwarderPackets.h"

void RegisterPdbForwarderPackets() {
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
