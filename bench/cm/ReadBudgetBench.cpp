// What the small inputs that would build gigabytes cost to read at the default read budget: CPU
// time per read, and per input byte (the "in/s" counter's inverse); each read fails with the
// budget's error or (a buffer within the budget) reads whole. The plain shapes are kept at 64 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "ReadShapes.h"

namespace {

struct TShape {
  const char* name;
  std::string bytes;
  TPacketClass read;
  bool context;
  TPacketOptions options;
};

const std::vector<TShape>& Shapes() {
  static const std::vector<TShape> shapes = [] {
    PacketsInitialize();
    RegisterTestPackets();
    read_shapes::RegisterShapePackets();
    using namespace read_shapes;
    const TPacketClass strings = TBudgetStrings::StaticClass(), list = TBudgetList::StaticClass(),
                       bytes = TBudgetBytes::StaticClass(), many = TAllKindsPacket::StaticClass();
    const int32_t big = (1 << 28) - 4096;  // decoded: just within the content limit
    const int32_t manyStrings = 1 << 26;  // within a string list's most entries
    TBudgetBytes buffer;
    buffer.Content.SetSize(250000000);  // within the content limit
    TVirtualStream packed;
    buffer.SaveToStream(packed, nullptr, poCompress);
    return std::vector<TShape>{
        {"claimed count", ClaimedCount(strings, 134217727), strings, false, poDecompress},
        {"empty strings, 64 KB", EmptyStrings(strings, 65000), strings, false, 0},
        {"empty strings, QuickLZ 1.20", Compressed(EmptyStrings(strings, manyStrings), kCompressionQuickLz120), strings, false,
         poDecompress},
        {"empty strings, QuickLZ 1.31", Compressed(EmptyStrings(strings, manyStrings), kCompressionQuickLz131), strings, false,
         poDecompress},
        {"empty strings, LZO", Compressed(EmptyStrings(strings, manyStrings), kCompressionLzo), strings, false, poDecompress},
        {"fieldless context list, 64 KB", ContextList(list, many, 65000, ""), list, true, 0},
        {"fieldless context list, QuickLZ 1.31", Compressed(ContextList(list, many, big, ""), kCompressionQuickLz131),
         list, true, poDecompress},
        {"empty buffers in a context, QuickLZ 1.20",
         Compressed(ContextList(list, bytes, big / 2, std::string(1, '\0')), kCompressionQuickLz120), list, true,
         poDecompress},
        {"one 250 MB buffer, QuickLZ 1.31",
         std::string(static_cast<const char*>(packed.Memory()), static_cast<size_t>(packed.GetSize())), bytes, false,
         poDecompress},
    };
  }();
  return shapes;
}

// Read through a stream that is not in memory where the shape allows, else from memory.
void ReadShape(benchmark::State& state) {
  const TShape& shape = Shapes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(shape.name);
  std::string failure;
  for (auto _ : state) {
    TPointerStream memory(shape.bytes.data(), static_cast<int64_t>(shape.bytes.size()));
    TStreamingContext context;
    try {
      std::unique_ptr<TPacket> p = TPacket::CreateFromStream(memory, shape.context ? &context : nullptr, shape.options);
      benchmark::DoNotOptimize(p.get());
      failure = "read";
    } catch (const Exception& e) {
      failure = e.Message();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.bytes.size()));
  state.counters["input"] = static_cast<double>(shape.bytes.size());
  state.counters["built"] = static_cast<double>(PacketReadBuilt());
  state.counters["refused"] = failure == "read" ? 0 : 1;
  if (failure != "read" && failure.rfind("Cannot load packet: the message builds more than", 0) != 0 &&
      failure.rfind("Decompression error", 0) != 0)
    state.SkipWithError(failure.c_str());
}

}  // namespace

BENCHMARK(ReadShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(2);
