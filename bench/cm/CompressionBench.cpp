// The "sdc2" container with method 0 against its standard twin: lzo1x_1_compress and
// lzo1x_decompress_safe called directly on the same parts, into buffers allocated beforehand.
// The container's own cost is the header, the part records, the stream calls, the bound checks,
// the work memory per part, the zeroed growth of a memory stream and, when reading, the part
// cache (a fresh part stream per reader, and a copy out of it). Methods 1 and 3 (our QuickLZ
// codecs) are measured through the container for comparison. Each checks, outside its timed loop,
// what its last round wrote or read.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Compression.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t XorShift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Four full parts and a short one: word salad with a noisy stretch and a run now and then, as
// messages and build output look.
const Bytes& Content() {
  static const Bytes content = [] {
    static const char* const words[] = {"the",   "build", "agent",  "coordinator", "compile", "link",  "task",
                                        "queue", "file",  "record", "message",     "stream",  "part",  "of",
                                        "and",   "to",    "with",   "helper",      "status",  "error", "0x1F8000"};
    Bytes b;
    b.reserve(4 * static_cast<size_t>(kCompressionPartSize) + 12345);
    uint32_t x = 7;
    while (b.size() < b.capacity()) {
      const uint32_t r = XorShift(x);
      if (r % 500 == 0) {
        for (int i = 0; i < 3000; ++i) b.push_back(static_cast<uint8_t>(XorShift(x)));
      } else if (r % 500 == 1) {
        b.insert(b.end(), 2000, 0);
      } else {
        const char* w = words[r % 21];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back((r >> 8) % 12 == 0 ? '\n' : ' ');
      }
    }
    b.resize(4 * static_cast<size_t>(kCompressionPartSize) + 12345);
    return b;
  }();
  return content;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Content().size()));
}

Bytes Container(int method) {
  TPointerStream source(Content().data(), static_cast<int64_t>(Content().size()));
  TMemoryStream dest;
  CompressToStream(source, static_cast<int32_t>(Content().size()), dest, method);
  const auto* p = static_cast<const uint8_t*>(dest.Memory());
  return Bytes(p, p + dest.GetSize());
}

void BM_ContainerCompress(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  const Bytes& content = Content();
  std::unique_ptr<TMemoryStream> dest;
  for (auto _ : state) {
    TPointerStream source(content.data(), static_cast<int64_t>(content.size()));
    dest.reset();  // the last round's container goes first, as it went at the end of its round
    dest = std::make_unique<TMemoryStream>();
    benchmark::DoNotOptimize(CompressToStream(source, static_cast<int32_t>(content.size()), *dest, method));
  }
  // The last round's container reads back whole.
  dest->SetPosition(0);
  TDecompressStream reader(*dest);
  Bytes back(content.size());
  if (reader.GetSize() != static_cast<int64_t>(back.size()) ||
      reader.Read(back.data(), static_cast<int32_t>(back.size())) != static_cast<int32_t>(back.size()) || back != content)
    state.SkipWithError("the container does not read back whole");
  Finish(state);
  state.counters["ratio%"] = 100.0 * static_cast<double>(dest->GetSize()) / static_cast<double>(content.size());
}

void BM_ContainerDecompress(benchmark::State& state) {
  const Bytes container = Container(static_cast<int>(state.range(0)));
  Bytes out(Content().size());
  for (auto _ : state) {
    TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
    TDecompressStream reader(source);
    benchmark::DoNotOptimize(reader.Read(out.data(), static_cast<int32_t>(out.size())));
  }
  if (out != Content()) state.SkipWithError("content differs");
  Finish(state);
}

// One reader read whole again and again: its cached part's stream is reused, as a long-lived
// reader's is.
void BM_ContainerReread(benchmark::State& state) {
  const Bytes container = Container(static_cast<int>(state.range(0)));
  Bytes out(Content().size());
  TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
  TDecompressStream reader(source);
  for (auto _ : state) {
    reader.SetPosition(0);
    benchmark::DoNotOptimize(reader.Read(out.data(), static_cast<int32_t>(out.size())));
  }
  if (out != Content()) state.SkipWithError("content differs");
  Finish(state);
}

void BM_LzoDirectCompress(benchmark::State& state) {
  const Bytes& content = Content();
  const size_t part = kCompressionPartSize;
  Bytes out(part + part / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_init();
  lzo_uint length = 0;
  size_t last = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < content.size(); at += part) {
      length = out.size();
      lzo1x_1_compress(const_cast<uint8_t*>(content.data() + at), std::min(part, content.size() - at), out.data(), &length,
                       work.data());
      benchmark::DoNotOptimize(length);
      last = at;
    }
  }
  // The last part, as the last round compressed it, decodes back.
  Bytes back(content.size() - last);
  lzo_uint backLength = back.size();
  if (lzo1x_decompress_safe(out.data(), length, back.data(), &backLength, nullptr) != LZO_E_OK ||
      backLength != back.size() || !std::equal(back.begin(), back.end(), content.begin() + static_cast<std::ptrdiff_t>(last)))
    state.SkipWithError("the last part does not decode back");
  Finish(state);
}

void BM_LzoDirectDecompress(benchmark::State& state) {
  const Bytes& content = Content();
  const size_t part = kCompressionPartSize;
  // The same parts, compressed beforehand.
  std::vector<Bytes> parts;
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_init();
  for (size_t at = 0; at < content.size(); at += part) {
    Bytes out(part + part / 16 + 64 + 3);
    lzo_uint length = out.size();
    lzo1x_1_compress(const_cast<uint8_t*>(content.data() + at), std::min(part, content.size() - at), out.data(), &length,
                     work.data());
    out.resize(length);
    parts.push_back(std::move(out));
  }
  Bytes out(content.size());
  for (auto _ : state) {
    size_t at = 0;
    for (const Bytes& p : parts) {
      lzo_uint length = std::min(part, content.size() - at);
      lzo1x_decompress_safe(const_cast<uint8_t*>(p.data()), p.size(), out.data() + at, &length, nullptr);
      at += length;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != content) state.SkipWithError("content differs");
  Finish(state);
}

BENCHMARK(BM_ContainerCompress)->Arg(kCompressionLzo)->Arg(kCompressionQuickLz120)->Arg(kCompressionQuickLz131)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzoDirectCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerDecompress)->Arg(kCompressionLzo)->Arg(kCompressionQuickLz120)->Arg(kCompressionQuickLz131)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerReread)->Arg(kCompressionLzo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzoDirectDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
