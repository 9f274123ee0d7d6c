// The agent's dynamic state and static description saved and loaded, against Protocol Buffers
// on the same data (agent_bench.proto: bytes for strings, repeated bytes for string lists).
//
// Messages per second (items_per_second) compare the two sides directly; each side's bytes per
// second count its own encoding. Every benchmark checks outside its timed loop that what it wrote
// or read is the whole message.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "MessageBenchLoops.h"
#include "ReportAgentPackets.h"
#include "agent_bench.pb.h"

namespace {

// Sets up the packet system once at load time, then builds matching agent messages in both
// encodings. Paired Fill overloads write the values into a packet class and into its protobuf
// counterpart, sharing one GUID and one numbering helper. Thin wrappers hand each message type,
// plus the overloaded Fill, to the shared msgbench save and load loops. The BENCHMARK macros then
// register them, with each load variant registered twice: once with the reuse flag off and once
// with it on. Across benchmarks, only the constant GUID data and the registration done by kSetup
// are shared.
struct TSetup {
  TSetup() {
    PacketsInitialize();
    RegisterNetworkConfigPackets();
    RegisterReportAgentPackets();
  }
};
// A namespace-scope object is initialized before the later namespace-scope objects of this file,
// in declaration order. That includes the objects the BENCHMARK macros below create, so
// initialization and packet registration happen before any benchmark function can run.
const TSetup kSetup;

// This single GUID fills every GUID field on the packet side: the update ID, build ID and history
// source ID. kGuidBytes carries the same value to the proto side.
const TGUID kGuid{0x9CE5866E, 0x6274, 0x45A6, {0xB5, 0x06, 0x9A, 0x9B, 0xCC, 0x38, 0xA5, 0x3A}};
// Copies 16 bytes starting at kGuid's address, so the proto bytes fields hold the GUID's in-memory
// layout rather than a text form.
const std::string kGuidBytes(reinterpret_cast<const char*>(&kGuid), 16);

// Appends the decimal form of i, so Numbered("helper-id-", 2) yields "helper-id-2". Because
// std::to_string returns a std::string, the + is a string concatenation, not pointer arithmetic.
std::string Numbered(const char* text, int i) { return text + std::to_string(i); }

// TVersionUpdatePacket and agentbench::VersionUpdate get identical values here. The two Dynamic
// fills nest them through EnsureVersionUpdate and mutable_version_update.
void Fill(TVersionUpdatePacket& v) {
  v.UpdateID = kGuid;
  v.UpdateSize = 12000000;
  v.DownloadedBytes = 4500000;
  v.DownloadInProgress = true;
  v.InstallStatus = "downloading";
}

void Fill(agentbench::VersionUpdate& v) {
  v.set_update_id(kGuidBytes);
  v.set_update_size(12000000);
  v.set_downloaded_bytes(4500000);
  v.set_download_in_progress(true);
  v.set_install_status("downloading");
}

// Fills lists as well as scalars: 4 helpers, 5 required assemblies, 2 known coordinators, 4 build
// helper IDs, 2 logon users and one nested version update.
void Fill(TDynamicPacket& d) {
  d.HelpersNeeded = 12;
  // The u suffix keeps the literal unsigned, since 3000000000 is above 2147483647, the signed
  // 32-bit maximum.
  d.UpTime = 3000000000u;
  d.DisplayWorkPowerMHz = 38400;
  d.BuildWarningCount = 17;
  d.BuildClass = "Release|x64";
  d.WorkerCount = 16;
  // 1 << 40 = 1099511627776. Casting to int64_t first keeps the shift out of 32-bit int, where
  // shifting by 40 would be undefined.
  d.DiskFree = int64_t(1) << 40;
  d.Enabled = true;
  d.Building = true;
  d.TotalIdleLevel = 0.85;
  for (int i = 0; i < 4; ++i) {
    auto h = std::make_unique<THelperPacket>();
    h->WorkingFor = Numbered("agent-", i);
    h->Working = true;
    h->ID = Numbered("{helper-", i);
    d.Helpers.Add(std::move(h));
  }
  d.BuildCaption = "Building solution Product.sln";
  d.LastConnectionTest = 46000.5;
  d.BuildMinWinVer_Major = 6;
  d.BuildMinWinVer_Minor = 1;
  d.ShadowUsed = 2048;
  for (int i = 0; i < 5; ++i) d.RequiredAssemblies.Add(Numbered("System.Assembly.Number", i));
  d.LastReclaimDeltaSec = 90;
  d.RawIdleLevel = 80;
  d.RawHelperCpuLevel = 12;
  for (int i = 0; i < 2; ++i) {
    auto k = std::make_unique<TKnownCoordPacket>();
    // Only the first coordinator (i == 0) is marked primary; the second gets false.
    k->IsPrimary = i == 0;
    k->ComputerName = Numbered("coordinator-", i);
    d.KnownCoords.Add(std::move(k));
  }
  Fill(d.EnsureVersionUpdate());
  d.BuildID = kGuid;
  for (int i = 0; i < 4; ++i) d.BuildHelperIDs.Add(Numbered("helper-id-", i));
  d.BuildDonePercent = 42;
  d.BuildErrorCount = 1;
  d.BatteryRemainingPercent = 100;
  // 12 << 30 = 12884901888 and 100 << 30 = 107374182400. Both exceed 32 bits, hence the int64_t
  // cast before shifting.
  d.AvailPhysical = int64_t(12) << 30;
  d.AvailVirtual = int64_t(100) << 30;
  d.BuildMaxWinVer_Major = 10;
  d.HistorySerialNumber = 7;
  d.DisplayWorkPowerCPUs = 16;
  d.LogOnUsers.Add("DOMAIN\\builder");
  d.LogOnUsers.Add("DOMAIN\\admin");
  d.SchedulerRunning = true;
}

// Sets the protobuf message with the same values and element counts as the TDynamicPacket fill
// above. Each add_* call appends an element and returns a pointer to it, so the element is set in
// place.
void Fill(agentbench::Dynamic& d) {
  d.set_helpers_needed(12);
  d.set_up_time(3000000000u);
  d.set_display_work_power_mhz(38400);
  d.set_build_warning_count(17);
  d.set_build_class("Release|x64");
  d.set_worker_count(16);
  d.set_disk_free(int64_t(1) << 40);
  d.set_enabled(true);
  d.set_building(true);
  d.set_total_idle_level(0.85);
  for (int i = 0; i < 4; ++i) {
    auto* h = d.add_helpers();
    h->set_working_for(Numbered("agent-", i));
    h->set_working(true);
    h->set_id(Numbered("{helper-", i));
  }
  d.set_build_caption("Building solution Product.sln");
  d.set_last_connection_test(46000.5);
  d.set_build_min_win_ver_major(6);
  d.set_build_min_win_ver_minor(1);
  d.set_shadow_used(2048);
  for (int i = 0; i < 5; ++i) d.add_required_assemblies(Numbered("System.Assembly.Number", i));
  d.set_last_reclaim_delta_sec(90);
  d.set_raw_idle_level(80);
  d.set_raw_helper_cpu_level(12);
  for (int i = 0; i < 2; ++i) {
    auto* k = d.add_known_coords();
    k->set_is_primary(i == 0);
    k->set_computer_name(Numbered("coordinator-", i));
  }
  // mutable_version_update creates the submessage if it is unset and returns a pointer to it. That
  // pointer is dereferenced so the VersionUpdate overload fills it.
  Fill(*d.mutable_version_update());
  // Carries the GUID as the raw 16 bytes from kGuidBytes, matching BuildID on the packet side.
  d.set_build_id(kGuidBytes);
  for (int i = 0; i < 4; ++i) d.add_build_helper_ids(Numbered("helper-id-", i));
  d.set_build_done_percent(42);
  d.set_build_error_count(1);
  d.set_battery_remaining_percent(100);
  d.set_avail_physical(int64_t(12) << 30);
  d.set_avail_virtual(int64_t(100) << 30);
  d.set_build_max_win_ver_major(10);
  d.set_history_serial_number(7);
  d.set_display_work_power_cpus(16);
  d.add_log_on_users("DOMAIN\\builder");
  d.add_log_on_users("DOMAIN\\admin");
  d.set_scheduler_running(true);
}

// Mostly scalars and strings, plus three nested structs (ConnectionInfo, Benchmark, Scheduler),
// one 148-byte record and one 20-entry string list.
void Fill(TStaticPacket& s) {
  s.Version = 1200;
  s.VersionText = "12.0.4411";
  s.Host = "agent17";
  s.Addr = "10.1.2.17";
  s.ID = "{agent-17}";
  s.Port = 31100;
  s.CPUSpeed = 3400;
  s.HostComment = "build farm, rack 3";
  s.ShadowSize = 4096;
  // Writes the index pattern 0, 1, ..., 147 into the record. The proto fill builds the same bytes.
  for (int i = 0; i < 148; ++i) s.VersionInfo.Bytes[i] = static_cast<uint8_t>(i);
  s.LogLevel = 2;
  s.DiskTotal = int64_t(2) << 40;
  s.IP = 0x1102010A;
  s.DisplayName = "Agent 17";
  s.CPUCount = 16;
  s.MSVCVersion = "14.3";
  s.NETFramworkVersion = "4.8";
  for (int i = 0; i < 20; ++i) s.InstalledAssemblies.Add(Numbered("Installed.Assembly, Version=4.0.0.", i));
  s.RemoteTaskPriority = 3;
  s.CPUBrandString = "Example CPU @ 3.40GHz";
  s.CPULogicalCount = 16;
  s.CPUPhysicalCount = 8;
  // The same speed goes into this field and into ConnectionInfo.SpeedBitsPerSec; 1000000000 fits
  // in a signed 32-bit int.
  s.ConnectionSpeed_BackwardCompatible = 1000000000;
  s.ConnectionInfo.SpeedBitsPerSec = 1000000000;
  s.ConnectionInfo.IP = 0x1102010A;
  s.ConnectionInfo.Name = "Ethernet";
  s.ConnectionInfo.Description = "Example Gigabit Network Connection";
  s.ConnectionInfo.PhysicalAddress = "00-11-22-33-44-55";
  s.RoutingIP = 0x0102010A;
  s.ProcessorArchitecture = 9;
  s.Benchmark.RAM_Write_MBPerSec = 9000;
  s.Benchmark.RAM_Read_MBPerSec = 11000;
  s.Benchmark.CPU_Add_MHz = 3400;
  s.Benchmark.Rating = 870;
  s.Benchmark.CPU_Speed = 3400;
  // 32 << 30 = 34359738368 and 128 << 30 = 137438953472, both past 32 bits.
  s.TotalPhysical = int64_t(32) << 30;
  s.TotalVirtual = int64_t(128) << 30;
  s.ProductInfoType = 0x30;
  s.SuiteMask = 0x100;
  s.ActiveCodePage = 1252;
  s.HistorySourceID = kGuid;
  s.Scheduler.Enable = true;
  s.Scheduler.StartTime = 0.75;
  s.Scheduler.StopTime = 0.25;
}

void Fill(agentbench::Static& s) {
  s.set_version(1200);
  s.set_version_text("12.0.4411");
  s.set_host("agent17");
  s.set_addr("10.1.2.17");
  s.set_id("{agent-17}");
  s.set_port(31100);
  s.set_cpu_speed(3400);
  s.set_host_comment("build farm, rack 3");
  s.set_shadow_size(4096);
  // The length-taking constructor is needed because byte 0 is '\0'; a C-string setter would stop
  // there and send an empty record.
  std::string record(148, '\0');
  for (int i = 0; i < 148; ++i) record[i] = static_cast<char>(i);
  s.set_version_info(record);
  s.set_log_level(2);
  s.set_disk_total(int64_t(2) << 40);
  s.set_ip(0x1102010A);
  s.set_display_name("Agent 17");
  s.set_cpu_count(16);
  s.set_allow_disable(true);
  s.set_msvc_version("14.3");
  s.set_net_framwork_version("4.8");
  for (int i = 0; i < 20; ++i) s.add_installed_assemblies(Numbered("Installed.Assembly, Version=4.0.0.", i));
  s.set_remote_task_priority(3);
  s.set_cpu_brand_string("Example CPU @ 3.40GHz");
  s.set_cpu_logical_count(16);
  s.set_cpu_physical_count(8);
  s.set_connection_speed_backward_compatible(1000000000);
  auto* c = s.mutable_connection_info();
  c->set_speed_bits_per_sec(1000000000);
  c->set_ip(0x1102010A);
  c->set_name("Ethernet");
  c->set_description("Example Gigabit Network Connection");
  c->set_physical_address("00-11-22-33-44-55");
  s.set_routing_ip(0x0102010A);
  s.set_processor_architecture(9);
  auto* b = s.mutable_benchmark();
  b->set_ram_write_mb_per_sec(9000);
  b->set_ram_read_mb_per_sec(11000);
  b->set_cpu_add_mhz(3400);
  b->set_rating(870);
  b->set_cpu_speed(3400);
  s.set_total_physical(int64_t(32) << 30);
  s.set_total_virtual(int64_t(128) << 30);
  s.set_product_info_type(0x30);
  s.set_suite_mask(0x100);
  s.set_active_code_page(1252);
  s.set_history_source_id(kGuidBytes);
  auto* sc = s.mutable_scheduler();
  sc->set_enable(true);
  sc->set_start_time(0.75);
  sc->set_stop_time(0.25);
}

// Each wrapper adapts a msgbench loop to the signature Google Benchmark expects. Which Fill
// overload is used depends on the parameter type the msgbench template requires for that message.
void DynamicPacketSave(benchmark::State& state) { msgbench::PacketSave<TDynamicPacket>(state, Fill); }
void DynamicProtoSave(benchmark::State& state) { msgbench::ProtoSave<agentbench::Dynamic>(state, Fill); }
// The reuse flag is passed through unchanged to the msgbench load loop.
void DynamicPacketLoad(benchmark::State& state, bool reuse) { msgbench::PacketLoad<TDynamicPacket>(state, reuse, Fill); }
void DynamicProtoLoad(benchmark::State& state, bool reuse) { msgbench::ProtoLoad<agentbench::Dynamic>(state, reuse, Fill); }
void StaticPacketSave(benchmark::State& state) { msgbench::PacketSave<TStaticPacket>(state, Fill); }
void StaticProtoSave(benchmark::State& state) { msgbench::ProtoSave<agentbench::Static>(state, Fill); }
void StaticPacketLoad(benchmark::State& state, bool reuse) { msgbench::PacketLoad<TStaticPacket>(state, reuse, Fill); }
void StaticProtoLoad(benchmark::State& state, bool reuse) { msgbench::ProtoLoad<agentbench::Static>(state, reuse, Fill); }

BENCHMARK(DynamicPacketSave);
BENCHMARK(DynamicProtoSave);
// BENCHMARK_CAPTURE registers the function under a suffixed name, for example
// DynamicPacketLoad/fresh, and calls it with the captured bool as reuse.
BENCHMARK_CAPTURE(DynamicPacketLoad, fresh, false);
BENCHMARK_CAPTURE(DynamicPacketLoad, reused, true);
BENCHMARK_CAPTURE(DynamicProtoLoad, fresh, false);
BENCHMARK_CAPTURE(DynamicProtoLoad, reused, true);
// The static-message benchmarks are registered after the dynamic ones and run in this registration
// order by default.
BENCHMARK(StaticPacketSave);
BENCHMARK(StaticProtoSave);
BENCHMARK_CAPTURE(StaticPacketLoad, fresh, false);
BENCHMARK_CAPTURE(StaticPacketLoad, reused, true);
BENCHMARK_CAPTURE(StaticProtoLoad, fresh, false);
BENCHMARK_CAPTURE(StaticProtoLoad, reused, true);

}  // namespace
