/*
 * Defines the 22 event packet classes declared in MonitorPackets.h, one CM_PACKET_DEFINE each, and
 * registers the same 22 in the same order through RegisterMonitorPackets, the module's start-up
 * step. The project list item is among them, though it only travels inside the list event. The
 * graph set and sample packets that two events nest are not among them: GridGraphPackets.cpp
 * defines and registers those through RegisterGridGraphPackets, a separate step.
 */
#include "MonitorPackets.h"

// The classes of the module, made here once.
CM_PACKET_DEFINE(TMonitorEventStartedPacket)
CM_PACKET_DEFINE(TMonitorEventCompletePacket)
CM_PACKET_DEFINE(TMonitorEventCountPacket)
CM_PACKET_DEFINE(TMonitorEventProjectCountPacket)
CM_PACKET_DEFINE(TMonitorEventMessagePacket)
CM_PACKET_DEFINE(TMonitorEventOutputPacket)
CM_PACKET_DEFINE(TMonitorEventProjectOutputPacket)
CM_PACKET_DEFINE(TMonitorEventProjectCompletePacket)
CM_PACKET_DEFINE(TMonitorEventProjectPacket)
CM_PACKET_DEFINE(TMonitorEventProjectListPacket)
CM_PACKET_DEFINE(TMonitorEventEmployPacket)
CM_PACKET_DEFINE(TMonitorEventUnemployPacket)
CM_PACKET_DEFINE(TMonitorEventBeginStepPacket)
CM_PACKET_DEFINE(TMonitorEventEndStepPacket)
CM_PACKET_DEFINE(TMonitorEventStepFailedPacket)
CM_PACKET_DEFINE(TMonitorEventModifyBarHintPacket)
CM_PACKET_DEFINE(TMonitorEventBeginBarPacket)
CM_PACKET_DEFINE(TMonitorEventEndBarPacket)
CM_PACKET_DEFINE(TMonitorEventAddGraphRowPacket)
CM_PACKET_DEFINE(TMonitorEventAddGraphSetPacket)
CM_PACKET_DEFINE(TMonitorEventAddGraphSamplePacket)
CM_PACKET_DEFINE(TMonitorEventCloseBrowseDBPacket)

void RegisterMonitorPackets() {
  // The braced list holds the same StaticClass values as the definitions above, in the same order,
  // and RegisterPacketClass is called on each in turn. A class that is added to the header and
  // given a CM_PACKET_DEFINE above is still not registered until it is also put in this list.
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
