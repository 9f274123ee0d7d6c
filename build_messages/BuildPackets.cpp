/*
 * Gives each build message class its single definition and hands every one of them to the packet
 * registry. The CM_PACKET_DEFINE lines and the list inside RegisterBuildPackets name the same
 * classes, in the order the header declares them. None of the list types, such as
 * TMetaBuildPacketList, is defined or registered here.
 */
#include "BuildPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TBuildCommandProjectPacket)
CM_PACKET_DEFINE(TBuildCommandPacket)
CM_PACKET_DEFINE(TMetaBuildAttachmentPacket)
CM_PACKET_DEFINE(TMetaBuildPacket)
CM_PACKET_DEFINE(TMetaBuildCachePacket)
CM_PACKET_DEFINE(TExecuteSearchReplacePacket)
CM_PACKET_DEFINE(TExecuteSearchReplaceFilePacket)
CM_PACKET_DEFINE(TExecuteIncrementalFilePacket)
CM_PACKET_DEFINE(TExecuteDirContentPacket)
CM_PACKET_DEFINE(TExecuteCommonDirPacket)
CM_PACKET_DEFINE(TExecuteOutputFilePacket)
CM_PACKET_DEFINE(TExecuteResultPacket)
CM_PACKET_DEFINE(TParentProcessIDPacket)
CM_PACKET_DEFINE(TBuildStatusPacket)
CM_PACKET_DEFINE(TAttachToBuildPacket)

void RegisterBuildPackets() {
  // The classes are gathered in one braced list and passed one at a time to RegisterPacketClass. A
  // class left out of this list is never handed to RegisterPacketClass. Nothing here guards
  // against a second call, so calling RegisterBuildPackets again hands every class over again.
  for (TPacketClass c : {TBuildCommandProjectPacket::StaticClass(), TBuildCommandPacket::StaticClass(),
                         TMetaBuildAttachmentPacket::StaticClass(), TMetaBuildPacket::StaticClass(),
                         TMetaBuildCachePacket::StaticClass(), TExecuteSearchReplacePacket::StaticClass(),
                         TExecuteSearchReplaceFilePacket::StaticClass(), TExecuteIncrementalFilePacket::StaticClass(),
                         TExecuteDirContentPacket::StaticClass(), TExecuteCommonDirPacket::StaticClass(),
                         TExecuteOutputFilePacket::StaticClass(), TExecuteResultPacket::StaticClass(),
                         TParentProcessIDPacket::StaticClass(), TBuildStatusPacket::StaticClass(),
                         TAttachToBuildPacket::StaticClass()})
    RegisterPacketClass(c);
}
