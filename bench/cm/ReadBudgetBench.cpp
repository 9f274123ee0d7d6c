// What the small inputs that would build gigabytes cost to read at the default read budget: CPU
// time per read, and per input byte (the "in/s" counter's inverse). Each shape says what is to
// end its read (the budget's error, the content limit's, the container's, or none: read whole),
// and any other end fails the benchmark. The plain shapes are kept at 64 KB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/install/NotInMemoryStream.h"
#include "ReadShapes.h"

namespace {

// What ends a read; the benchmark's "ended" counter.
enum TEnd { kReadWhole = 0, kBudget = 1, kContentLimit = 2, kContainer = 3, kOther = 4 };

TEnd EndOf(const std::string& failure) {
  if (failure.empty()) return kReadWhole;
  auto starts = [&](const char* prefix) { return failure.rfind(prefix, 0) == 0; };
  if (starts("Cannot load packet: the message builds more than")) return kBudget;
  if (starts("Cannot load packet: decompressed content exceeds")) return kContentLimit;
  if (starts("Decompression error") || starts("Unknown compression format")) return kContainer;
  return kOther;
}

struct TShape {
  const char* name;
  std::string bytes;
  TPacketClass read;
  bool context;
  TPacketOptions options;
  TEnd ends;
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
        // Claims 134,217,727 strings where its first part holds 2,064,348 and its other parts only claim
        // their sizes: the read builds what the first part holds (just within the budget) and ends
        // at the second part, which does not decode.
        {"claimed count, one part of content", ClaimedCount(strings, 134217727), strings, false, poDecompress,
         kContainer},
        {"empty strings, 64 KB", EmptyStrings(strings, 65000), strings, false, 0, kReadWhole},
        {"empty strings, QuickLZ 1.20", Compressed(EmptyStrings(strings, manyStrings), kCompressionQuickLz120), strings, false,
         poDecompress, kBudget},
        {"empty strings, QuickLZ 1.31", Compressed(EmptyStrings(strings, manyStrings), kCompressionQuickLz131), strings, false,
         poDecompress, kBudget},
        {"empty strings, LZO", Compressed(EmptyStrings(strings, manyStrings), kCompressionLzo), strings, false, poDecompress,
         kBudget},
        {"fieldless context list, 64 KB", ContextList(list, many, 65000, ""), list, true, 0, kReadWhole},
        {"fieldless context list, QuickLZ 1.31", Compressed(ContextList(list, many, big, ""), kCompressionQuickLz131),
         list, true, poDecompress, kBudget},
        {"empty buffers in a context, QuickLZ 1.20",
         Compressed(ContextList(list, bytes, big / 2, std::string(1, '\0')), kCompressionQuickLz120), list, true,
         poDecompress, kBudget},
        {"one 250 MB buffer, QuickLZ 1.31",
         std::string(static_cast<const char*>(packed.Memory()), static_cast<size_t>(packed.GetSize())), bytes, false,
         poDecompress, kReadWhole},
    };
  }();
  return shapes;
}

// What a message of the shapes' classes holds, and in what: its strings, listed messages or buffer
// bytes.
std::pair<int64_t, const char*> ItemsOf(TPacket& p) {
  using namespace read_shapes;
  if (auto* s = dynamic_cast<TBudgetStrings*>(&p)) return {s->Strings.Count(), "strings"};
  if (auto* l = dynamic_cast<TBudgetList*>(&p)) return {l->Items.GetCount(), "messages"};
  if (auto* b = dynamic_cast<TBudgetBytes*>(&p)) return {b->Content.GetSize(), "bytes"};
  return {-1, "?"};
}

// Where a container's parts end: the bytes of the container and of its content up to the end of
// each part.
std::vector<std::pair<int64_t, int64_t>> PartEnds(const std::string& container) {
  std::vector<std::pair<int64_t, int64_t>> ends;
  int64_t pos = 12, content = 0;
  while (pos + 8 <= static_cast<int64_t>(container.size())) {
    int32_t partSize, blockSize;
    std::memcpy(&partSize, container.data() + pos, 4);
    std::memcpy(&blockSize, container.data() + pos + 4, 4);
    pos += int64_t{4} + partSize;
    content += blockSize;
    ends.emplace_back(pos, content);
  }
  return ends;
}

// The CPU of a read from memory into a new message; the label: the shape's name, what ended the
// read, what "items" counts. Then, outside the timing, one read into a message of the shape's
// class through a stream that is not in memory, which shows where the read stopped: what the
// message held then ("items"), what the budget counted ("built") and how far into the input the
// reader got ("input_read"; for a container also the parts it reached, the one it stopped in
// included, and their content: "parts_reached" of "parts", "content_reached" of "content").
void ReadShape(benchmark::State& state) {
  const TShape& shape = Shapes()[static_cast<size_t>(state.range(0))];
  std::string failure;
  for (auto _ : state) {
    TPointerStream memory(shape.bytes.data(), static_cast<int64_t>(shape.bytes.size()));
    TStreamingContext context;
    try {
      std::unique_ptr<TPacket> p = TPacket::CreateFromStream(memory, shape.context ? &context : nullptr, shape.options);
      benchmark::DoNotOptimize(p.get());
      failure.clear();
    } catch (const Exception& e) {
      failure = e.Message();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.bytes.size()));
  const TEnd end = EndOf(failure);
  state.counters["input"] = static_cast<double>(shape.bytes.size());
  state.counters["ended"] = end;
  state.counters["expected"] = shape.ends;

  TPointerStream memory(shape.bytes.data(), static_cast<int64_t>(shape.bytes.size()));
  TNotInMemory plain(memory);
  TStreamingContext context;
  std::unique_ptr<TPacket> target = shape.read->Create();
  std::string again;
  try {
    target->LoadFromStream(plain, shape.context ? &context : nullptr, shape.options);
  } catch (const Exception& e) {
    again = e.Message();
  }
  state.counters["built"] = static_cast<double>(PacketReadBuilt());
  const auto [items, unit] = ItemsOf(*target);
  state.counters["items"] = static_cast<double>(items);
  state.SetLabel(std::string(shape.name) + " | " + (failure.empty() ? "read whole" : failure) + " | " + unit);
  const int64_t at = memory.GetPosition();
  state.counters["input_read"] = static_cast<double>(at);
  if (shape.options & poDecompress) {
    const auto ends = PartEnds(shape.bytes);
    int reached = 0;
    while (reached < static_cast<int>(ends.size()) && ends[static_cast<size_t>(reached)].first <= at) ++reached;
    state.counters["parts_reached"] = reached;
    state.counters["parts"] = static_cast<double>(ends.size());
    state.counters["content_reached"] = reached ? static_cast<double>(ends[static_cast<size_t>(reached) - 1].second) : 0;
    state.counters["content"] = static_cast<double>(ends.empty() ? 0 : ends.back().second);
  }
  if (end != shape.ends) {
    state.SkipWithError((std::string("ended by \"") + (failure.empty() ? "read whole" : failure) + "\"").c_str());
  } else if (EndOf(again) != end) {
    state.SkipWithError(("the read into a message of its class ended otherwise: \"" + again + "\"").c_str());
  } else if (end == kReadWhole && at != static_cast<int64_t>(shape.bytes.size())) {
    state.SkipWithError("a read that ended well stopped short of its input's end");
  }
}

}  // namespace

BENCHMARK(ReadShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(2);
