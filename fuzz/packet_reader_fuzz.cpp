// The message reader on outside bytes, in every read path and within a streaming context:
// a clear exception or a message, never a crash, hang or huge allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "AgentWrapperPackets.h"
#include "BuildPackets.h"
#include "GridServicePackets.h"
#include "NetworkConfigPackets.h"
#include "PacketTestClasses.h"
#include "ReportAgentPackets.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterTestPackets();
  RegisterNetworkConfigPackets();
  RegisterReportAgentPackets();
  RegisterAgentWrapperPackets();
  RegisterBuildPackets();
  RegisterGridServicePackets();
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
  Try([&] {
    TPlainStream plain(data, size);
    TMetaBuildPacket p;
    p.LoadFromStream(plain);
  });
  return 0;
}
