#include "BuildPackets.h"

void RegisterBuildPackets() {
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
