// Saving and loading messages against Protocol Buffers on the same data, and a message whose
// body is one 16 MiB byte buffer against memcpy.
//
// Each side's bytes per second count its own encoding (ours is some 5% larger: a header per
// message); messages per second (items_per_second) compare the two directly. Every benchmark
// checks outside its timed loop that what it wrote or read is the whole message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "MessageBenchLoops.h"
#include "PacketFields.h"
#include "bench_message.pb.h"
#include "google/protobuf/arena.h"

namespace {

class TBenchItemPacket : public TPacketT<TBenchItemPacket> {
  CM_PACKET(TBenchItemPacket, TPacket, "{A1B2C3D4-E5F6-4708-9A1B-2C3D4E5F6071}")
 public:
  int32_t Value = 0;
  std::string Text;
  static constexpr auto Fields() {
    return FieldTable(Field(&TBenchItemPacket::Value, "Value", wFixed), Field(&TBenchItemPacket::Text, "Text", wString));
  }
};
CM_PACKET_DEFINE(TBenchItemPacket)
using TBenchItemPacketList = TTypedPacketList<TBenchItemPacket>;

class TBenchInnerPacket : public TPacketT<TBenchInnerPacket> {
  CM_PACKET(TBenchInnerPacket, TPacket, "{B2C3D4E5-F607-4819-AB2C-3D4E5F607182}")
 public:
  int32_t Value = 0;
  std::string Text;
  static constexpr auto Fields() {
    return FieldTable(Field(&TBenchInnerPacket::Value, "Value", wFixed),
                      Field(&TBenchInnerPacket::Text, "Text", wString));
  }
};
CM_PACKET_DEFINE(TBenchInnerPacket)

class TBenchPacket : public TPacketT<TBenchPacket> {
  CM_PACKET(TBenchPacket, TPacket, "{C3D4E5F6-0718-492A-BC3D-4E5F60718293}")
 public:
  std::string Name, Host, Path;
  int32_t Port = 0, Flags = 0;
  int64_t Size = 0;
  uint32_t Id = 0;
  TStringListEx Strings;
  TVirtualStream Buffer;
  TBenchInnerPacket Inner;
  TBenchItemPacketList Items;
  static constexpr auto Fields() {
    using P = TBenchPacket;
    return FieldTable(Field(&P::Name, "Name", wString), Field(&P::Host, "Host", wString),
                      Field(&P::Path, "Path", wString), Field(&P::Port, "Port", wFixed),
                      Field(&P::Flags, "Flags", wFixed), Field(&P::Size, "Size", wFixed), Field(&P::Id, "Id", wFixed),
                      Field(&P::Strings, "Strings", wStrings), Field(&P::Buffer, "Buffer", wBytes),
                      Field(&P::Inner, "Inner", wMessage), Field(&P::Items, "Items", wMessageList));
  }
};
CM_PACKET_DEFINE(TBenchPacket)

class TBigPacket : public TPacketT<TBigPacket> {
  CM_PACKET(TBigPacket, TPacket, "{D4E5F607-1829-4A3B-8D4E-5F60718293A4}")
 public:
  TVirtualStream Buffer;
  static constexpr auto Fields() { return FieldTable(Field(&TBigPacket::Buffer, "Buffer", wBytes)); }
};
CM_PACKET_DEFINE(TBigPacket)

struct TSetup {
  TSetup() {
    PacketsInitialize();
    RegisterPacketClass(TBenchItemPacket::StaticClass());
    RegisterPacketClass(TBenchInnerPacket::StaticClass());
    RegisterPacketClass(TBenchPacket::StaticClass());
    RegisterPacketClass(TBigPacket::StaticClass());
  }
};
const TSetup kSetup;

const std::string kBufferBytes(65536, 'b');

void Fill(TBenchPacket& p) {
  p.Name = "build-agent-17";
  p.Host = "agent17.build.example";
  p.Path = "C:\\Program Files\\Velloran\\Agent";
  p.Port = 31100;
  p.Flags = 5;
  p.Size = int64_t(1) << 33;
  p.Id = 77;
  for (int i = 0; i < 10; ++i) p.Strings.Add("compiler option number " + std::to_string(i));
  p.Buffer.WriteBuffer(kBufferBytes.data(), static_cast<int64_t>(kBufferBytes.size()));
  p.Inner.Value = 3;
  p.Inner.Text = "nested message";
  for (int i = 0; i < 100; ++i) {
    auto item = std::make_unique<TBenchItemPacket>();
    item->Value = i;
    item->Text = "item text " + std::to_string(i);
    p.Items.Add(std::move(item));
  }
}

template <class S>
void Fill(S& s);

// Sample (string fields, UTF-8 checked both ways) and RawSample (the same as bytes fields: no
// check, as ours has none).
template <class S>
void Fill(S& s) {
  s.set_name("build-agent-17");
  s.set_host("agent17.build.example");
  s.set_path("C:\\Program Files\\Velloran\\Agent");
  s.set_port(31100);
  s.set_flags(5);
  s.set_size(int64_t(1) << 33);
  s.set_id(77);
  for (int i = 0; i < 10; ++i) s.add_strings("compiler option number " + std::to_string(i));
  s.set_buffer(kBufferBytes);
  s.mutable_inner()->set_value(3);
  s.mutable_inner()->set_text("nested message");
  for (int i = 0; i < 100; ++i) {
    auto* item = s.add_items();
    item->set_value(i);
    item->set_text("item text " + std::to_string(i));
  }
}

void PacketSave(benchmark::State& state) { msgbench::PacketSave<TBenchPacket>(state, Fill); }
BENCHMARK(PacketSave);

void ProtoSave(benchmark::State& state) { msgbench::ProtoSave<bench::Sample>(state, Fill<bench::Sample>); }
void ProtoSaveBytes(benchmark::State& state) { msgbench::ProtoSave<bench::RawSample>(state, Fill<bench::RawSample>); }
BENCHMARK(ProtoSave);
BENCHMARK(ProtoSaveBytes);

void PacketLoad(benchmark::State& state, bool reuse) { msgbench::PacketLoad<TBenchPacket>(state, reuse, Fill); }
BENCHMARK_CAPTURE(PacketLoad, fresh, false);
BENCHMARK_CAPTURE(PacketLoad, reused, true);

void ProtoLoad(benchmark::State& state, bool reuse) {
  msgbench::ProtoLoad<bench::Sample>(state, reuse, Fill<bench::Sample>);
}
void ProtoLoadBytes(benchmark::State& state, bool reuse) {
  msgbench::ProtoLoad<bench::RawSample>(state, reuse, Fill<bench::RawSample>);
}
// A new message on an arena for each load: Protocol Buffers' fast path for fresh messages.
template <class S>
void ProtoLoadArenaOf(benchmark::State& state) {
  S s;
  Fill(s);
  std::string bytes = s.SerializeAsString();
  bool complete = true;
  std::optional<google::protobuf::Arena> arena;
  S* fresh = nullptr;
  for (auto _ : state) {
    arena.reset();  // the last round's arena goes first, as it went at the end of its round
    arena.emplace();
    fresh = google::protobuf::Arena::CreateMessage<S>(&*arena);
    complete &= fresh->ParseFromString(bytes);
    benchmark::DoNotOptimize(fresh);
    benchmark::ClobberMemory();
  }
  complete &= msgbench::CompleteProto(*fresh, Fill<S>);
  if (!complete) state.SkipWithError("the message did not read whole");
  msgbench::Count(state, static_cast<int64_t>(bytes.size()));
}
void ProtoLoadArena(benchmark::State& state) { ProtoLoadArenaOf<bench::Sample>(state); }
void ProtoLoadBytesArena(benchmark::State& state) { ProtoLoadArenaOf<bench::RawSample>(state); }
BENCHMARK(ProtoLoadArena);
BENCHMARK(ProtoLoadBytesArena);
BENCHMARK_CAPTURE(ProtoLoad, fresh, false);
BENCHMARK_CAPTURE(ProtoLoad, reused, true);
BENCHMARK_CAPTURE(ProtoLoadBytes, fresh, false);
BENCHMARK_CAPTURE(ProtoLoadBytes, reused, true);

constexpr int64_t kBig = 16 << 20;

// Into the same message again (its block stays), and into a new one each time (a new block of
// fresh pages: the blocks kept for reuse are freed first, as memcpy's target is a new mapping).
// The message the last round loaded is the one checked.
void PacketLoadBigBuffer(benchmark::State& state, bool fresh) {
  TBigPacket p;
  p.Buffer.SetSize(kBig);
  std::memset(p.Buffer.Memory(), 7, kBig);
  TVirtualStream bytes;
  p.SaveToStream(bytes);
  auto target = std::make_unique<TBigPacket>();
  for (auto _ : state) {
    bytes.SetPosition(0);
    if (fresh) {
      state.PauseTiming();
      target.reset();
      FreeKeptVirtualBlocks();
      state.ResumeTiming();
      target = std::make_unique<TBigPacket>();
    }
    target->LoadFromStream(bytes);
    benchmark::DoNotOptimize(target->Buffer.Memory());
    benchmark::ClobberMemory();
  }
  if (!target->IsEqual(p)) state.SkipWithError("the buffer did not read whole");
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK_CAPTURE(PacketLoadBigBuffer, reused, false);
BENCHMARK_CAPTURE(PacketLoadBigBuffer, fresh, true);

void Memcpy16MiB(benchmark::State& state, bool fresh) {
  std::vector<char> source(kBig, 7), dest(kBig);
  char* block = nullptr;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      FreeVirtual(block, kBig);
      state.ResumeTiming();
      // Straight from the system: the heap would hand back its last block.
      block = static_cast<char*>(AllocVirtual(kBig));
      std::memcpy(block, source.data(), kBig);
      benchmark::DoNotOptimize(block);
      benchmark::ClobberMemory();
    } else {
      std::memcpy(dest.data(), source.data(), kBig);
      benchmark::DoNotOptimize(dest.data());
      benchmark::ClobberMemory();
    }
  }
  // The copy the last round made.
  if (std::memcmp(fresh ? block : dest.data(), source.data(), kBig) != 0) state.SkipWithError("the copy differs");
  FreeVirtual(block, kBig);
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK_CAPTURE(Memcpy16MiB, reused, false);
BENCHMARK_CAPTURE(Memcpy16MiB, fresh, true);

}  // namespace
