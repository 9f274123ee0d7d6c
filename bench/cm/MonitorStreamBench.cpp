// A build monitor's stream: 100,000 mixed events written into one stream within a streaming
// context and read back with CreateFromStream, against Protocol Buffers writing and parsing the
// same events as a length-delimited stream of a oneof wrapper (bytes for strings).
//
// items_per_second counts events; bytes_per_event is each side's own encoding. Every benchmark
// checks outside its timed loop that what it wrote or read is the whole stream.
#include <benchmark/benchmark.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <memory>
#include <string>
#include <vector>

#include "MonitorPackets.h"
#include "monitor_stream.pb.h"

namespace {

namespace pb = bench::monitor;

// Ten event kinds repeat every ten indices, so 100,000 events give 10,000 of each step kind and
// 30,000 output events.
constexpr int kEvents = 100000;

// Runs all three calls once, during static initialization and before any benchmark body.
struct TSetup {
  TSetup() {
    PacketsInitialize();
    RegisterGridGraphPackets();
    RegisterMonitorPackets();
  }
};
const TSetup kSetup;

std::string N(int i) { return std::to_string(i); }

// Event i of the stream: output lines most often, steps, counters, samples and messages between.
std::unique_ptr<TPacket> MakeEvent(int i) {
  // Each run of ten events shares one task and file: i = 1234 gives task 123 and
  // "src\module26\file123.cpp", since 123 % 97 is 26.
  const int task = i / 10;
  const std::string file = "src\\module" + N(task % 97) + "\\file" + N(task) + ".cpp";
  // i % 10 picks the kind: 0 begins a step, 1, 2 and 5 are output lines, 3 to 8 the others in the
  // order below, and 9 ends the step.
  switch (i % 10) {
    case 0: {
      auto e = std::make_unique<TMonitorEventBeginStepPacket>();
      e->ms = i * 3;
      e->WorkerID = "agent-" + N(task % 16);
      e->Hint = "Compiling " + file;
      e->Name = "file" + N(task) + ".cpp";
      e->TaskID = task;
      e->CmdGUID = {static_cast<uint32_t>(task), 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
      e->Source = file;
      e->Remote = task % 3 != 0;
      e->Status = "running";
      return e;
    }
    case 1:
    case 2:
    case 5: {
      auto e = std::make_unique<TMonitorEventOutputPacket>();
      e->ms = i * 3;
      e->Text = file + "(" + N(i % 500) + "): warning C4996: 'strcpy': This function may be unsafe.";
      e->TaskID = task;
      e->WarningCount = 1;
      return e;
    }
    case 3: {
      auto e = std::make_unique<TMonitorEventProjectOutputPacket>();
      e->ms = i * 3;
      e->ProjectIndex = task % 40;
      e->Text = "Linking project" + N(task % 40) + ".dll";
      e->TaskID = task;
      e->ErrorCount = task % 7 == 0 ? 1 : 0;
      return e;
    }
    case 4: {
      auto e = std::make_unique<TMonitorEventAddGraphSamplePacket>();
      e->ms = i * 3;
      e->RowID = "cpu";
      e->SamplePacket.SetID = 1;
      // Four values, (i × 7 + k × 13) % 100: for i = 1234 these are 38, 51, 64 and 77.
      for (int k = 0; k < 4; ++k) e->SamplePacket.Values.Add((i * 7 + k * 13) % 100);
      return e;
    }
    case 6: {
      auto e = std::make_unique<TMonitorEventMessagePacket>();
      e->ms = i * 3;
      e->Kind = 2;
      e->Now = 41395.5 + i / 86400000.0;
      e->Message = "Agent agent-" + N(task % 16) + " is busy";
      e->Agent = "agent-" + N(task % 16);
      e->Project = "project" + N(task % 40);
      e->Code = 1000 + task % 5;
      return e;
    }
    case 7: {
      auto e = std::make_unique<TMonitorEventModifyBarHintPacket>();
      e->ms = i * 3;
      e->TaskID = task;
      e->NewHintText = "Compiled " + file;
      e->InsertAtLine = 1;
      return e;
    }
    case 8: {
      auto e = std::make_unique<TMonitorEventProjectCountPacket>();
      e->ms = i * 3;
      e->ProjectIndex = task % 40;
      e->Built = task;
      e->Errors = task % 7;
      return e;
    }
    default: {
      auto e = std::make_unique<TMonitorEventEndStepPacket>();
      e->ms = i * 3;
      e->WorkerID = "agent-" + N(task % 16);
      e->Warnings = 3;
      e->ExitCodeExists = true;
      e->ExitCode = task % 7 == 0 ? 2 : 0;
      return e;
    }
  }
}

// The GUID's in-memory bytes, as the bytes field of the other schema holds them.
std::string GuidBytes(const TGUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

// The same event in the other schema.
pb::MonitorEvent ToProto(const TPacket& p) {
  // A packet of none of the types below returns this message with no member of the oneof set.
  pb::MonitorEvent out;
  if (auto* e = dynamic_cast<const TMonitorEventBeginStepPacket*>(&p)) {
    auto* o = out.mutable_begin_step();
    // Fields MakeEvent leaves unset, such as DetailedLog here or Skipped below, are copied at
    // whatever value the packet holds, so both sides encode the same contents.
    o->set_ms(e->ms), o->set_worker_id(e->WorkerID), o->set_hint(e->Hint), o->set_name(e->Name);
    o->set_task_id(e->TaskID), o->set_cmd_guid(GuidBytes(e->CmdGUID)), o->set_source(e->Source);
    o->set_detailed_log(e->DetailedLog), o->set_remote(e->Remote), o->set_status(e->Status);
  } else if (auto* e = dynamic_cast<const TMonitorEventOutputPacket*>(&p)) {
    auto* o = out.mutable_output();
    o->set_ms(e->ms), o->set_text(e->Text), o->set_task_id(e->TaskID), o->set_error_count(e->ErrorCount);
    o->set_warning_count(e->WarningCount), o->set_create_region(e->CreateRegion);
  } else if (auto* e = dynamic_cast<const TMonitorEventProjectOutputPacket*>(&p)) {
    auto* o = out.mutable_project_output();
    o->set_ms(e->ms), o->set_project_index(e->ProjectIndex), o->set_text(e->Text), o->set_task_id(e->TaskID);
    o->set_error_count(e->ErrorCount), o->set_warning_count(e->WarningCount), o->set_create_region(e->CreateRegion);
  } else if (auto* e = dynamic_cast<const TMonitorEventAddGraphSamplePacket*>(&p)) {
    auto* o = out.mutable_add_graph_sample();
    o->set_ms(e->ms), o->set_row_id(e->RowID);
    o->mutable_sample()->set_set_id(e->SamplePacket.SetID);
    for (int32_t v : e->SamplePacket.Values) o->mutable_sample()->add_values(v);
  } else if (auto* e = dynamic_cast<const TMonitorEventMessagePacket*>(&p)) {
    auto* o = out.mutable_message();
    o->set_ms(e->ms), o->set_kind(e->Kind), o->set_now(e->Now), o->set_message(e->Message), o->set_text(e->Text);
    o->set_agent(e->Agent), o->set_project(e->Project), o->set_code(e->Code);
  } else if (auto* e = dynamic_cast<const TMonitorEventModifyBarHintPacket*>(&p)) {
    auto* o = out.mutable_modify_bar_hint();
    o->set_ms(e->ms), o->set_task_id(e->TaskID), o->set_new_hint_text(e->NewHintText);
    o->set_insert_at_line(e->InsertAtLine);
  } else if (auto* e = dynamic_cast<const TMonitorEventProjectCountPacket*>(&p)) {
    auto* o = out.mutable_project_count();
    o->set_ms(e->ms), o->set_project_index(e->ProjectIndex), o->set_built(e->Built), o->set_skipped(e->Skipped);
    o->set_errors(e->Errors), o->set_warnings(e->Warnings);
  } else if (auto* e = dynamic_cast<const TMonitorEventEndStepPacket*>(&p)) {
    auto* o = out.mutable_end_step();
    o->set_ms(e->ms), o->set_worker_id(e->WorkerID), o->set_errors(e->Errors), o->set_warnings(e->Warnings);
    o->set_doubled(e->Double), o->set_exit_code_exists(e->ExitCodeExists), o->set_exit_code(e->ExitCode);
  }
  return out;
}

// Built once on the first call and shared by every benchmark, so event construction is never
// timed.
const std::vector<std::unique_ptr<TPacket>>& Events() {
  static const auto events = [] {
    std::vector<std::unique_ptr<TPacket>> v;
    for (int i = 0; i < kEvents; ++i) v.push_back(MakeEvent(i));
    return v;
  }();
  return events;
}

const std::vector<pb::MonitorEvent>& ProtoEvents() {
  // Converted one by one from Events(), so event n of each side describes the same event; the
  // first call also builds Events().
  static const auto events = [] {
    std::vector<pb::MonitorEvent> v;
    for (const auto& e : Events()) v.push_back(ToProto(*e));
    return v;
  }();
  return events;
}

// Every write of the stream this process made, on each side: what an instruction count of the
// process's writes is divided by.
int64_t g_WritesOurs = 0, g_WritesProto = 0;

void WriteOurs(TVirtualStream& out) {
  ++g_WritesOurs;
  // Truncates the previous round's stream before writing again.
  out.SetSize(0);
  // One fresh context passes through every event's save; each reading pass below likewise starts a
  // fresh one, so writer and reader begin from the same context state.
  TStreamingContext context;
  for (const auto& e : Events()) e->SaveToStream(out, &context);
}

void WriteProto(std::string& out) {
  ++g_WritesProto;
  out.clear();
  google::protobuf::io::StringOutputStream zero(&out);
  // Declared after the string's stream, so it is destroyed first and hands back its unused buffer
  // before that stream goes; the string is complete only once this function returns.
  google::protobuf::io::CodedOutputStream coded(&zero);
  for (const auto& e : ProtoEvents()) google::protobuf::util::SerializeDelimitedToCodedStream(e, &coded);
}

// Ours: every event reads back equal to the one written, and the stream ends there.
bool CompleteOurs(TVirtualStream& bytes) {
  bytes.SetPosition(0);
  TStreamingContext context;
  for (const auto& e : Events()) {
    // Any event that reads back unequal ends the check at once.
    if (!TPacket::CreateFromStream(bytes, &context)->IsEqual(*e)) return false;
  }
  // Also rejects trailing bytes after the 100,000th event.
  return bytes.GetPosition() == bytes.GetSize();
}

bool CompleteProto(const std::string& bytes) {
  google::protobuf::io::ArrayInputStream zero(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&zero);
  for (const auto& e : ProtoEvents()) {
    pb::MonitorEvent read;
    bool cleanEof = false;
    if (!google::protobuf::util::ParseDelimitedFromCodedStream(&read, &coded, &cleanEof)) return false;
    // Compared by their serialized bytes rather than field by field.
    if (read.SerializeAsString() != e.SerializeAsString()) return false;
  }
  return coded.CurrentPosition() == static_cast<int>(bytes.size());
}

// A 2,500,000-byte stream would give 25 bytes_per_event; writes of 0, as the read benchmarks pass,
// omits the writes counter.
void Count(benchmark::State& state, int64_t streamBytes, int64_t writes = 0) {
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * streamBytes);
  state.counters["bytes_per_event"] = static_cast<double>(streamBytes) / kEvents;
  state.counters["events_per_stream"] = kEvents;
  if (writes) state.counters["writes_in_process"] = static_cast<double>(writes);
}

void MonitorStreamWrite(benchmark::State& state) {
  Events();  // made before the timing
  // Keeps its block between rounds, so each later round writes into memory it already holds.
  TVirtualStream out(vsKeepBlock);
  for (auto _ : state) {
    WriteOurs(out);
    benchmark::DoNotOptimize(out.Memory());
    benchmark::ClobberMemory();
  }
  // Checks only the stream the last round wrote.
  if (!CompleteOurs(out)) state.SkipWithError("the stream does not read back whole");
  Count(state, out.GetSize(), g_WritesOurs);
}
BENCHMARK(MonitorStreamWrite)->Unit(benchmark::kMillisecond);

void ProtoMonitorStreamWrite(benchmark::State& state) {
  ProtoEvents();  // made before the timing
  std::string out;
  for (auto _ : state) {
    WriteProto(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (!CompleteProto(out)) state.SkipWithError("the stream does not read back whole");
  Count(state, static_cast<int64_t>(out.size()), g_WritesProto);
}
BENCHMARK(ProtoMonitorStreamWrite)->Unit(benchmark::kMillisecond);

// Each event read into a message of its own, as a reader of the stream keeps or drops it.
void MonitorStreamRead(benchmark::State& state) {
  TVirtualStream bytes;
  // Written once outside timing; each round below reads the same bytes.
  WriteOurs(bytes);
  int read = 0;
  for (auto _ : state) {
    bytes.SetPosition(0);
    // A fresh context per pass, matching the one the write started with.
    TStreamingContext context;
    read = 0;
    // Reads until the position reaches the end; each packet is destroyed at the end of its
    // iteration, so freeing is timed too.
    while (bytes.GetPosition() < bytes.GetSize()) {
      std::unique_ptr<TPacket> p = TPacket::CreateFromStream(bytes, &context);
      benchmark::DoNotOptimize(p.get());
      ++read;
    }
    benchmark::ClobberMemory();
  }
  // The count checks the last round; CompleteOurs then compares every event again, untimed.
  if (read != kEvents || !CompleteOurs(bytes)) state.SkipWithError("the stream did not read whole");
  Count(state, bytes.GetSize());
}
BENCHMARK(MonitorStreamRead)->Unit(benchmark::kMillisecond);

void ProtoMonitorStreamRead(benchmark::State& state) {
  std::string bytes;
  WriteProto(bytes);
  int read = 0;
  for (auto _ : state) {
    // Both input streams are rebuilt each round so every pass starts at the first byte.
    google::protobuf::io::ArrayInputStream zero(bytes.data(), static_cast<int>(bytes.size()));
    google::protobuf::io::CodedInputStream coded(&zero);
    read = 0;
    bool cleanEof = false;
    for (;;) {
      pb::MonitorEvent e;
      // A failed parse ends the pass, whether at the clean end of the data or not; a short stream
      // then shows as read below kEvents.
      if (!google::protobuf::util::ParseDelimitedFromCodedStream(&e, &coded, &cleanEof)) break;
      benchmark::DoNotOptimize(&e);
      ++read;
    }
    benchmark::ClobberMemory();
  }
  // The event count catches a stream that stopped early, and CompleteProto compares contents and
  // end position.
  if (read != kEvents || !CompleteProto(bytes)) state.SkipWithError("the stream did not read whole");
  Count(state, static_cast<int64_t>(bytes.size()));
}
BENCHMARK(ProtoMonitorStreamRead)->Unit(benchmark::kMillisecond);

}  // namespace
