// The save and load loops that the message benchmarks share, ours and Protocol Buffers' side by
// side. Each side's result (the last round's) is checked outside the timed loop against the
// message its fill makes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Packet.h"
#include "VirtualStream.h"

namespace msgbench {

template <class M>
using TFill = void (*)(M&);

inline void Count(benchmark::State& state, int64_t wireBytes) {
  state.SetBytesProcessed(state.iterations() * wireBytes);
  state.SetItemsProcessed(state.iterations());
  state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}

// Ours: the message equals the one fill makes.
template <class P>
bool Complete(const TPacket& p, TFill<P> fill) {
  P expected;
  fill(expected);
  return p.IsEqual(expected);
}

// Protocol Buffers': the parsed message is the one fill makes.
template <class S>
bool CompleteProto(const S& s, TFill<S> fill) {
  S expected;
  fill(expected);
  return s.SerializeAsString() == expected.SerializeAsString();
}

template <class P>
void PacketSave(benchmark::State& state, TFill<P> fill) {
  P p;
  fill(p);
  // The target keeps its block between saves, as the string of the other side does.
  TVirtualStream out(vsKeepBlock);
  for (auto _ : state) {
    out.SetSize(0);
    p.SaveToStream(out);
    benchmark::DoNotOptimize(out.Memory());
    benchmark::ClobberMemory();
  }
  out.SetPosition(0);
  if (!Complete(*TPacket::CreateFromStream(out), fill)) state.SkipWithError("the saved message does not read back whole");
  Count(state, out.GetSize());
}

template <class S>
void ProtoSave(benchmark::State& state, TFill<S> fill) {
  S s;
  fill(s);
  std::string out;
  for (auto _ : state) {
    out.clear();
    s.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  S back;
  if (!back.ParseFromString(out) || !CompleteProto(back, fill))
    state.SkipWithError("the saved message does not read back whole");
  Count(state, static_cast<int64_t>(out.size()));
}

// Into one message again and again (reuse), or a new message of the class the stream names.
template <class P>
void PacketLoad(benchmark::State& state, bool reuse, TFill<P> fill) {
  P p;
  fill(p);
  TVirtualStream bytes;
  p.SaveToStream(bytes);
  P target;
  std::unique_ptr<TPacket> q;
  for (auto _ : state) {
    bytes.SetPosition(0);
    if (reuse) {
      target.LoadFromStream(bytes);
      benchmark::DoNotOptimize(&target);
    } else {
      q.reset();  // the last round's message goes first, as it went at the end of its round
      q = TPacket::CreateFromStream(bytes);
      benchmark::DoNotOptimize(q.get());
    }
    benchmark::ClobberMemory();
  }
  // What the last round read.
  if (!Complete(reuse ? static_cast<const TPacket&>(target) : *q, fill)) state.SkipWithError("the message did not read whole");
  Count(state, bytes.GetSize());
}

template <class S>
void ProtoLoad(benchmark::State& state, bool reuse, TFill<S> fill) {
  S s;
  fill(s);
  const std::string bytes = s.SerializeAsString();
  S target;
  std::optional<S> fresh;
  bool complete = true;
  for (auto _ : state) {
    if (reuse) {
      complete &= target.ParseFromString(bytes);
      benchmark::DoNotOptimize(&target);
    } else {
      fresh.reset();
      fresh.emplace();
      complete &= fresh->ParseFromString(bytes);
      benchmark::DoNotOptimize(&*fresh);
    }
    benchmark::ClobberMemory();
  }
  complete &= CompleteProto(reuse ? target : *fresh, fill);
  if (!complete) state.SkipWithError("the message did not read whole");
  Count(state, static_cast<int64_t>(bytes.size()));
}

}  // namespace msgbench
