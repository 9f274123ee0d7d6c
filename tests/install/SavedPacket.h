// A memory stream's bytes, and a message as SaveToStream stores it.
#pragma once

#include <string>

#include "Packet.h"
#include "VirtualStream.h"

inline std::string Bytes(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

inline std::string Saved(const TPacket& p, TStreamingContext* context = nullptr) {
  TMemoryStream s;
  p.SaveToStream(s, context);
  return Bytes(s);
}
