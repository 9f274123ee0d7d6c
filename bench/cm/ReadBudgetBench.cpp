// What the small inputs that would build gigabytes cost to read at the default read budget: CPU
// time per read, and per input byte (the "in/s" counter's inverse). Each shape says what is to
// end its read (the budget's error, the content limit's, the container's, or none: read whole),
// and any other end fails the benchmark. The plain shapes are kept at 64 KB. ReadFloor is what
// each compressed shape's read is held to: a fresh block of the content limit on plain pages,
// filled once.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/install/NotInMemoryStream.h"
#include "ReadShapes.h"

namespace {

using namespace read_shapes;

// What a message of the shapes' classes holds, and in what: its strings, listed messages or buffer
// bytes.
std::pair<int64_t, const char*> ItemsOf(TPacket& p) {
  using namespace read_shapes;
  if (auto* s = dynamic_cast<TBudgetStrings*>(&p)) return {s->Strings.Count(), "strings"};
  if (auto* l = dynamic_cast<TBudgetList*>(&p)) return {l->Items.GetCount(), "messages"};
  if (auto* b = dynamic_cast<TBudgetBytes*>(&p)) return {b->Content.GetSize(), "bytes"};
  if (auto* t = dynamic_cast<TBudgetText*>(&p)) return {static_cast<int64_t>(t->Text.size()), "bytes"};
  if (auto* w = dynamic_cast<TBudgetWideText*>(&p)) return {static_cast<int64_t>(w->Text.size()), "units"};
  if (auto* n = dynamic_cast<TBudgetNumbers*>(&p)) return {n->Numbers.Count(), "integers"};
  if (auto* l = dynamic_cast<TBudgetLines*>(&p)) return {l->Lines.Count(), "lines"};
  if (auto* f = dynamic_cast<TBudgetForward*>(&p)) {
    int64_t depth = 0;
    for (TPacket* at = f; auto* next = dynamic_cast<TBudgetForward*>(at); at = &next->Carried.Get()) ++depth;
    return {depth, "forwarding messages"};
  }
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

// First, outside the timing, one read into a message of the shape's class through a stream that
// is not in memory, which shows where the read stopped: what the message held then ("items"),
// what the budget counted ("built") and how far into the input the reader got ("input_read"; for
// a container also the parts it reached, the one it stopped in included, and their content:
// "parts_reached" of "parts", "content_reached" of "content"). It also has the system back the
// memory that the timed reads take: on a virtual machine that gives idle memory back to its host,
// the first touch of such memory costs the host's faults, which are not the read's. Then the CPU
// of a read from memory into a new message; the label: the shape's name, what ended the read,
// what "items" counts.
void ReadShape(benchmark::State& state) {
  const TShape& shape = Shapes().at(static_cast<size_t>(state.range(0)));
  const std::string& input = shape.Bytes();
  TPointerStream source(input.data(), static_cast<int64_t>(input.size()));
  std::string again;
  const char* unit = "?";
  {
    TNotInMemory plain(source);
    TStreamingContext context;
    std::unique_ptr<TPacket> target = shape.read->Create();
    try {
      target->LoadFromStream(plain, shape.context ? &context : nullptr, shape.options);
    } catch (const Exception& e) {
      again = e.Message();
    }
    state.counters["built"] = static_cast<double>(PacketReadBuilt());
    const auto [items, what] = ItemsOf(*target);
    state.counters["items"] = static_cast<double>(items);
    unit = what;
  }
  const int64_t at = source.GetPosition();

  std::string failure;
  for (auto _ : state) {
    TPointerStream memory(input.data(), static_cast<int64_t>(input.size()));
    TStreamingContext context;
    try {
      std::unique_ptr<TPacket> p = TPacket::CreateFromStream(memory, shape.context ? &context : nullptr, shape.options);
      benchmark::DoNotOptimize(p.get());
      failure.clear();
    } catch (const Exception& e) {
      failure = e.Message();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  const TEnd end = EndOf(failure);
  state.counters["input"] = static_cast<double>(input.size());
  state.counters["ended"] = end;
  state.counters["expected"] = shape.ends;
  state.SetLabel(std::string(shape.name) + " | " + (failure.empty() ? "read whole" : failure) + " | " + unit);
  state.counters["input_read"] = static_cast<double>(at);
  if (shape.options & poDecompress) {
    const auto ends = PartEnds(input);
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
  } else if (end == kReadWhole && at != static_cast<int64_t>(input.size())) {
    state.SkipWithError("a read that ended well stopped short of its input's end");
  }
}

// A fresh block of the content limit on plain pages (as a block of the heap's gets them), filled
// once and given back.
void ReadFloor(benchmark::State& state) {
  const auto size = static_cast<size_t>(DecompressedPacketLimit());
  for (auto _ : state) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    madvise(block, size, MADV_NOHUGEPAGE);
    std::memset(block, 0x5A, size);
    benchmark::DoNotOptimize(block);
    munmap(block, size);
  }
  state.counters["input"] = static_cast<double>(size);
}

}  // namespace

constexpr int kShapeCount = 17;
BENCHMARK(ReadShape)->DenseRange(0, kShapeCount - 1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(ReadFloor)->Unit(benchmark::kMillisecond)->Iterations(2);
