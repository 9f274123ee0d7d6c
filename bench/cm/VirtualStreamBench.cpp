// Sequential writes into TVirtualStream against their standard twins: appends to a
// std::vector<char> and memcpy into a buffer allocated beforehand. Arguments: piece size and
// total bytes; 32 KiB stays on the heap, 4 MiB goes to virtual memory. Each checks, outside its
// timed loop, the bytes its last round wrote.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "VirtualStream.h"

namespace {

const char* Source() {
  static const std::vector<char> data(65536, 'x');
  return data.data();
}

// Checks what the last round wrote: total bytes of the source's.
void Finish(benchmark::State& state, size_t total, const void* written, size_t size) {
  const auto* p = static_cast<const char*>(written);
  if (size != total || !std::all_of(p, p + size, [](char c) { return c == 'x'; }))
    state.SkipWithError("the bytes written differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}

// Fresh: the blocks that released streams keep for reuse are freed before each stream, so its
// virtual blocks come fresh from the system, as the fresh-pages vector's do.
template <uint16_t Flags, bool Fresh = false>
void BM_VirtualStreamWrite(benchmark::State& state) {
  const auto piece = static_cast<int32_t>(state.range(0));
  const auto total = static_cast<size_t>(state.range(1));
  const char* data = Source();
  std::optional<TVirtualStream> s;
  for (auto _ : state) {
    s.reset();  // the last round's stream goes first, as it went at the end of its round
    if (Fresh) {
      state.PauseTiming();
      FreeKeptVirtualBlocks();
      state.ResumeTiming();
    }
    s.emplace(Flags);
    for (size_t done = 0; done < total; done += static_cast<size_t>(piece)) s->WriteBuffer(data, piece);
    benchmark::DoNotOptimize(s->Memory());
  }
  Finish(state, total, s->Memory(), static_cast<size_t>(s->GetSize()));
}

void BM_VectorAppend(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  const auto total = static_cast<size_t>(state.range(1));
  const char* data = Source();
  std::vector<char> v;
  for (auto _ : state) {
    std::vector<char>().swap(v);  // freed, as the vector of each round was
    for (size_t done = 0; done < total; done += piece) v.insert(v.end(), data, data + piece);
    benchmark::DoNotOptimize(v.data());
  }
  Finish(state, total, v.data(), v.size());
}

void BM_MemcpyPreallocated(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  const auto total = static_cast<size_t>(state.range(1));
  const char* data = Source();
  std::vector<char> buffer(total);
  for (auto _ : state) {
    char* out = buffer.data();
    for (size_t done = 0; done < total; done += piece) {
      std::memcpy(out + done, data, piece);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out);
  }
  Finish(state, total, buffer.data(), buffer.size());
}

// A vector whose blocks come fresh from the system, as the stream's blocks of 48 KiB and more do.
template <class T>
struct FreshPagesAllocator {
  using value_type = T;
  FreshPagesAllocator() = default;
  template <class U>
  FreshPagesAllocator(const FreshPagesAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocVirtual(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeVirtual(p, n * sizeof(T)); }
  bool operator==(const FreshPagesAllocator&) const { return true; }
};

void BM_VectorAppendFreshPages(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  const auto total = static_cast<size_t>(state.range(1));
  const char* data = Source();
  std::vector<char, FreshPagesAllocator<char>> v;
  for (auto _ : state) {
    std::vector<char, FreshPagesAllocator<char>>().swap(v);
    for (size_t done = 0; done < total; done += piece) v.insert(v.end(), data, data + piece);
    benchmark::DoNotOptimize(v.data());
  }
  Finish(state, total, v.data(), v.size());
}

// The stream sized beforehand: the cost of Write alone, the twin of memcpy.
void BM_VirtualStreamWritePresized(benchmark::State& state) {
  const auto piece = static_cast<int32_t>(state.range(0));
  const auto total = static_cast<size_t>(state.range(1));
  const char* data = Source();
  TVirtualStream s;
  s.SetSize(static_cast<int64_t>(total));
  for (auto _ : state) {
    s.SetPosition(0);
    for (size_t done = 0; done < total; done += static_cast<size_t>(piece)) s.WriteBuffer(data, piece);
    benchmark::DoNotOptimize(s.Memory());
  }
  Finish(state, total, s.Memory(), static_cast<size_t>(s.GetSize()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({16, 32 << 10})->Args({16, 4 << 20})->Args({65536, 4 << 20});
}

BENCHMARK_TEMPLATE(BM_VirtualStreamWrite, 0)->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_VirtualStreamWrite, 0, true)->Args({16, 4 << 20})->Args({65536, 4 << 20});
BENCHMARK_TEMPLATE(BM_VirtualStreamWrite, vsGranularity4M)->Args({16, 4 << 20})->Args({65536, 4 << 20});
BENCHMARK_TEMPLATE(BM_VirtualStreamWrite, vsHeapOnly)->Args({16, 4 << 20})->Args({65536, 4 << 20});
BENCHMARK(BM_VectorAppend)->Apply(Sizes);
BENCHMARK(BM_VectorAppendFreshPages)->Args({16, 4 << 20})->Args({65536, 4 << 20});
BENCHMARK(BM_MemcpyPreallocated)->Apply(Sizes);
BENCHMARK(BM_VirtualStreamWritePresized)->Apply(Sizes);

}  // namespace
