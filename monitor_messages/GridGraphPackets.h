// Graph definitions, graph sets and samples of the build monitor.
#pragma once

#include <cstdint>
#include <string>

#include "PacketFields.h"

// A graph's colour; the drawing program gives the values their meaning.
enum class TGraphColor : uint8_t {};

// One graph of a set.
class TGraphDefPacket : public TPacketT<TGraphDefPacket> {
  CM_PACKET(TGraphDefPacket, TPacket, "{7818CC3F-04D2-4DA8-A00D-4BD7916AD414}")
 public:
  std::string DisplayName;
  std::string Description;
  std::string Units;
  int32_t DivideBy = 0;
  int32_t DefaultScale = 0;
  TGraphColor Color{};
  TSetBytes<1> Flags;

  static constexpr auto Fields() {
    using P = TGraphDefPacket;
    return FieldTable(Field(&P::DisplayName, "DisplayName", wString),
                      Field(&P::Description, "Description", wString),
                      Field(&P::Units, "Units", wString),
                      Field(&P::DivideBy, "DivideBy", wFixed),
                      Field(&P::DefaultScale, "DefaultScale", wFixed),
                      Field(&P::Color, "Color", wSized),
                      Field(&P::Flags, "Flags", wSized));
  }
};

class TGraphDefPacketList : public TTypedPacketList<TGraphDefPacket> {};

// A numbered set of graphs; samples name it by SetID.
class TGraphSetDefPacket : public TPacketT<TGraphSetDefPacket> {
  CM_PACKET(TGraphSetDefPacket, TPacket, "{AB4749D3-69EA-4EB1-B96E-20BACE20CFF4}")
 public:
  int32_t SetID = 0;
  std::string DisplayName;
  TGraphDefPacketList Graphs;
  TSetBytes<1> Flags;

  static constexpr auto Fields() {
    using P = TGraphSetDefPacket;
    return FieldTable(Field(&P::SetID, "SetID", wFixed),
                      Field(&P::DisplayName, "DisplayName", wString),
                      Field(&P::Graphs, "Graphs", wMessageList),
                      Field(&P::Flags, "Flags", wSized));
  }
};

// One sample of a set: a value per graph, in list order.
class TGraphSamplePacket : public TPacketT<TGraphSamplePacket> {
  CM_PACKET(TGraphSamplePacket, TPacket, "{F161EDA3-3C2E-47C2-936F-7F1C930F1103}")
 public:
  int32_t SetID = 0;
  TIntegerList Values;

  static constexpr auto Fields() {
    using P = TGraphSamplePacket;
    return FieldTable(Field(&P::SetID, "SetID", wFixed),
                      Field(&P::Values, "Values", wListBlock));
  }
};

// The family's registration, in declaration order; the module's start-up step.
void RegisterGridGraphPackets();
