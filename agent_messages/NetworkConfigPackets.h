// The agent's network connection record.
#pragma once

#include <cstdint>
#include <string>

#include "PacketFields.h"

// One network connection of an agent's machine.
class TNetworkConnectionInfoPacket : public TPacketT<TNetworkConnectionInfoPacket> {
  CM_PACKET(TNetworkConnectionInfoPacket, TPacket, "{744E97F7-7BD0-4D89-B5BE-708F31869BF2}")
 public:
  int64_t SpeedBitsPerSec = 0;
  uint32_t IP = 0;  // IPv4, the four bytes as the agent stored them
  std::string Name;
  std::string Description;
  std::string PhysicalAddress;

  static constexpr auto Fields() {
    using P = TNetworkConnectionInfoPacket;
    return FieldTable(Field(&P::SpeedBitsPerSec, "SpeedBitsPerSec", wFixed),
                      Field(&P::IP, "IP", wFixed),
                      Field(&P::Name, "Name", wString),
                      Field(&P::Description, "Description", wString),
                      Field(&P::PhysicalAddress, "PhysicalAddress", wString));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterNetworkConfigPackets();
