#include "MonitorPackets.h"

void RegisterMonitorPackets() {
  for (TPacketClass c : {TMonitorEventStartedPacket::StaticClass(), TMonitorEventCompletePacket::StaticClass(),
                         TMonitorEventCountPacket::StaticClass(), TMonitorEventProjectCountPacket::StaticClass(),
                         TMonitorEventMessagePacket::StaticClass(), TMonitorEventOutputPacket::StaticClass(),
                         TMonitorEventProjectOutputPacket::StaticClass(),
                         TMonitorEventProjectCompletePacket::StaticClass(), TMonitorEventProjectPacket::StaticClass(),
                         TMonitorEventProjectListPacket::StaticClass(), TMonitorEventEmployPacket::StaticClass(),
                         TMonitorEventUnemployPacket::StaticClass(), TMonitorEventBeginStepPacket::StaticClass(),
                         TMonitorEventEndStepPacket::StaticClass(), TMonitorEventStepFailedPacket::StaticClass(),
                         TMonitorEventModifyBarHintPacket::StaticClass(), TMonitorEventBeginBarPacket::StaticClass(),
                         TMonitorEventEndBarPacket::StaticClass(), TMonitorEventAddGraphRowPacket::StaticClass(),
                         TMonitorEventAddGraphSetPacket::StaticClass(),
                         TMonitorEventAddGraphSamplePacket::StaticClass(),
                         TMonitorEventCloseBrowseDBPacket::StaticClass()})
    RegisterPacketClass(c);
}
