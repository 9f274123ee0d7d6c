// Message classes of the tests: one of every field kind, declared as the families declare theirs.
#pragma once

#include "PacketFields.h"

// A small message with one fixed and one string field. TAllKindsPacket nests it as a message, as
// an optional message and as a list item.
class TInnerPacket : public TPacketT<TInnerPacket> {
  CM_PACKET(TInnerPacket, TPacket, "{0B5E1C2A-3D4F-4A6B-8C9D-0E1F2A3B4C5D}")
 public:
  int32_t Value = 0;
  std::string Text;
  static constexpr auto Fields() {
    // Each Field pairs a member pointer with its name and a wire kind. Value carries 7 in its
    // entry while the member starts at 0.
    return FieldTable(Field(&TInnerPacket::Value, "Value", wFixed, 7),
                      Field(&TInnerPacket::Text, "Text", wString));
  }
};
CM_PACKET_DEFINE_INLINE(TInnerPacket)
using TInnerPacketList = TTypedPacketList<TInnerPacket>;

enum class TColor : uint8_t { Red, Green, Blue };

// One member for each field kind the tables accept, so one message covers them all.
class TAllKindsPacket : public TPacketT<TAllKindsPacket> {
  CM_PACKET(TAllKindsPacket, TPacket, "{6A1D2E3F-4B5C-4D6E-9F70-8192A3B4C5D6}")
 public:
  bool Flag = false;
  uint8_t ByteValue = 0;
  int8_t ShortIntValue = 0;
  uint16_t WordValue = 0;
  int32_t IntegerValue = 0;
  uint32_t CardinalValue = 0;
  int64_t Int64Value = 0;
  THandleValue Handle;
  double DoubleValue = 0;
  double When = 0;  // TDateTime
  TGUID Guid{};
  TColor Color = TColor::Red;
  TSetBytes<1> SmallSet;
  TSetBytes<4> BigSet;
  TRawRecord<52> Record52;
  TRawRecord<148> Record148;
  std::string Name;
  WideString WideName;
  // Strings and Lines share a type but not a table kind, wStrings against wString.
  TStringListEx Strings;
  TStringListEx Lines;  // travels as one string
  TVirtualStream Buffer;
  TIntegerList Numbers;
  TPointer64IntegerList Keys;
  int32_t CompactValue = 0;
  TInnerPacket Inner;
  TOptionalPacket<TInnerPacket> Extra;
  TInnerPacketList Items;
  TAnyPacket Carried;
  // The macro names TInnerPacket and Extra, so it must follow any change to Extra's type or name.
  CM_OPTIONAL_ACCESSORS(TAllKindsPacket, TInnerPacket, Extra)

  static constexpr auto Fields() {
    using P = TAllKindsPacket;
    // Several entries carry a value after the kind that differs from the member's initializer. The
    // -1 is cast so the value has the member's type, int8_t, rather than int.
    return FieldTable(Field(&P::Flag, "Flag", wFixed, true),
                      Field(&P::ByteValue, "ByteValue", wFixed),
                      Field(&P::ShortIntValue, "ShortIntValue", wFixed, static_cast<int8_t>(-1)),
                      Field(&P::WordValue, "WordValue", wFixed),
                      Field(&P::IntegerValue, "IntegerValue", wFixed, 100),
                      Field(&P::CardinalValue, "CardinalValue", wFixed),
                      Field(&P::Int64Value, "Int64Value", wFixed),
                      Field(&P::Handle, "Handle", wSized),
                      Field(&P::DoubleValue, "DoubleValue", wFixed, 1.5),
                      Field(&P::When, "When", wFixed),
                      Field(&P::Guid, "Guid", wFixed),
                      Field(&P::Color, "Color", wSized, TColor::Blue),
                      Field(&P::SmallSet, "SmallSet", wSized),
                      Field(&P::BigSet, "BigSet", wSized),
                      Field(&P::Record52, "Record52", wFixed),
                      Field(&P::Record148, "Record148", wFixed),
                      Field(&P::Name, "Name", wString, "unnamed"),
                      Field(&P::WideName, "WideName", wWideString),
                      Field(&P::Strings, "Strings", wStrings),
                      Field(&P::Lines, "Lines", wString),
                      Field(&P::Buffer, "Buffer", wBytes),
                      Field(&P::Numbers, "Numbers", wListBlock),
                      Field(&P::Keys, "Keys", wListBlock),
                      Field(&P::CompactValue, "CompactValue", wCompact),
                      Field(&P::Inner, "Inner", wMessage),
                      Field(&P::Extra, "Extra", wOptionalMessage),
                      Field(&P::Items, "Items", wMessageList).Item("Item"),
                      Field(&P::Carried, "Carried", wMessage));
  }
};
CM_PACKET_DEFINE_INLINE(TAllKindsPacket)

// Three strings, as a small message of the product is.
class TThreeStringsPacket : public TPacketT<TThreeStringsPacket> {
  CM_PACKET(TThreeStringsPacket, TPacket, "{7C2E3F40-5D6E-4F70-8A9B-0C1D2E3F4A5B}")
 public:
  std::string A, B, C;
  static constexpr auto Fields() {
    using P = TThreeStringsPacket;
    return FieldTable(Field(&P::A, "A", wString), Field(&P::B, "B", wString), Field(&P::C, "C", wString));
  }
};
CM_PACKET_DEFINE_INLINE(TThreeStringsPacket)

inline void RegisterTestPackets() {
  // PacketsInitialize runs before the registrations. TInnerPacket is registered as well, since it
  // appears in Inner, Extra and Items.
  PacketsInitialize();
  RegisterPacketClass(TInnerPacket::StaticClass());
  RegisterPacketClass(TAllKindsPacket::StaticClass());
  RegisterPacketClass(TThreeStringsPacket::StaticClass());
}
