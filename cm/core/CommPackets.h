// The communication messages: the base of the requests and replies that travel between the
// product's programs, the exception message and the transport support message.
#pragma once

#include <cstdint>
#include <string>

#include "PacketFields.h"

// Base of the messages sent between programs. It adds no fields: it answers TPacket's class,
// field count and streaming number, and is never registered by itself.
class TCommPacket : public TPacket {
 public:
  // Reserved for the communication layer; no operation reads, copies, compares or streams it.
  int32_t CommReserved = 0;
};

// An exception carried back to the caller of a request.
class TCommExceptionPacket : public TPacketT<TCommExceptionPacket> {
  CM_PACKET(TCommExceptionPacket, TPacket, "{147D1111-3535-4E71-9695-E35D6011ECDE}")
 public:
  std::string ExceptionMessage;
  std::string ExceptionClass;
  std::string ExceptionMethodName;

  static constexpr auto Fields() {
    using P = TCommExceptionPacket;
    return FieldTable(Field(&P::ExceptionMessage, "ExceptionMessage", wString),
                      Field(&P::ExceptionClass, "ExceptionClass", wString),
                      Field(&P::ExceptionMethodName, "ExceptionMethodName", wString));
  }
};

// Raw bytes of the transport.
class TCommRarSupportPacket : public TPacketT<TCommRarSupportPacket, TCommPacket> {
  CM_PACKET(TCommRarSupportPacket, TCommPacket, "{0BADC9AA-A691-46EA-97E5-158AA50F956A}")
 public:
  TVirtualStream Data;

  static constexpr auto Fields() {
    using P = TCommRarSupportPacket;
    return FieldTable(Field(&P::Data, "Data", wBytes));
  }
};

void RegisterCommPackets();
void RegisterCommRarSupportPackets();
