// The message reader on outside bytes, in every read path and within a streaming context:
// a clear exception or a message, never a crash, hang or huge allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "AgentWrapperPackets.h"
#include "BuildPackets.h"
#include "CommPackets.h"
#include "CoordServicePackets.h"
#include "GridGraphPackets.h"
#include "GridServicePackets.h"
#include "MonitorPackets.h"
#include "NetworkConfigPackets.h"
#include "PacketTestClasses.h"
#include "ReadShapes.h"
#include "PdbForwarderPackets.h"
#include "ReportAgentPackets.h"
#include "VEPackets.h"

namespace {

// A stream that is not in memory, so reads take the buffered or field-by-field path.
class TPlainStream : public TStream {
 public:
  TPlainStream(const uint8_t* data, size_t size) : data_(data), size_(static_cast<int64_t>(size)) {}
  int32_t Read(void* buffer, int32_t count) override {
    int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, size_ - pos_));
    if (n > 0) std::memcpy(buffer, data_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? pos_ + offset : size_ + offset;
    return pos_;
  }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

template <class Fn>
void Try(Fn&& fn) {
  try {
    fn();
  } catch (const Exception&) {
  }
}

// Reads messages one after another until the stream fails or ends.
void ReadAll(TStream& stream, TStreamingContext* context) {
  for (int i = 0; i < 16 && stream.GetPosition() < stream.GetSize(); ++i) {
    std::unique_ptr<TPacket> p = TPacket::CreateFromStream(stream, context);
    TVirtualStream again;
    p->SaveToStream(again, nullptr);  // what was read can be written and dumped
    TStringListEx lines;
    p->DumpToStrings(lines);
  }
}

// What a read gives: the message written again, or nothing when the read fails.
template <class Load>
std::optional<std::string> Answer(Load&& load) {
  try {
    std::unique_ptr<TPacket> p = load();
    TVirtualStream again;
    p->SaveToStream(again, nullptr);
    return std::string(static_cast<const char*>(again.Memory()), static_cast<size_t>(again.GetSize()));
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// The input's first message with 64 KiB of unknown trailing bytes more in its body, so that a
// stream reads it field by field: the memory path and that path must give the same answer.
void CompareFieldByField(const uint8_t* data, size_t size) {
  uint32_t claimed = 0;
  if (size < sizeof(TPacketHeader)) return;
  std::memcpy(&claimed, data + 4, 4);
  if (claimed < sizeof(TPacketHeader) || claimed > size) return;
  std::string bytes(reinterpret_cast<const char*>(data), claimed);
  bytes.append(BufferedBodyLimit, '\0');
  const uint32_t stretched = claimed + BufferedBodyLimit;
  std::memcpy(bytes.data() + 4, &stretched, 4);
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  auto create = [&](TStream& stream) { return TPacket::CreateFromStream(stream); };
  auto load = [&](TStream& stream) -> std::unique_ptr<TPacket> {
    auto p = std::make_unique<TAllKindsPacket>();
    p->LoadFromStream(stream);
    return p;
  };
  for (int kind = 0; kind < 2; ++kind) {
    TPointerStream memory(at, static_cast<int64_t>(bytes.size()));
    TPlainStream plain(at, bytes.size());
    std::optional<std::string> fromMemory = Answer([&] { return kind ? load(memory) : create(memory); });
    std::optional<std::string> fromFields = Answer([&] { return kind ? load(plain) : create(plain); });
    if (fromMemory != fromFields) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterTestPackets();
  read_shapes::RegisterShapePackets();
  RegisterCoordServicePackets();
  RegisterCommPackets();
  RegisterCommRarSupportPackets();
  RegisterPdbForwarderPackets();
  RegisterVEPackets();
  RegisterBuildPackets();
  RegisterGridServicePackets();
  RegisterNetworkConfigPackets();
  RegisterReportAgentPackets();
  RegisterAgentWrapperPackets();
  RegisterGridGraphPackets();
  RegisterMonitorPackets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Try([&] {
    TPointerStream memory(data, static_cast<int64_t>(size));
    ReadAll(memory, nullptr);
  });
  Try([&] {
    TPlainStream plain(data, size);
    ReadAll(plain, nullptr);
  });
  Try([&] {
    TPointerStream memory(data, static_cast<int64_t>(size));
    TStreamingContext context;
    ReadAll(memory, &context);
  });
  Try([&] {
    TPlainStream plain(data, size);
    TStreamingContext context;
    ReadAll(plain, &context);
  });
  Try([&] {
    TPointerStream memory(data, static_cast<int64_t>(size));
    TAllKindsPacket p;
    p.LoadFromStream(memory);
  });
  CompareFieldByField(data, size);
  Try([&] {
    TPlainStream plain(data, size);
    TMetaBuildPacket p;
    p.LoadFromStream(plain);
  });
  return 0;
}
