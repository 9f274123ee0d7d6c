// A stored build record (its nested build command with string lists and projects, attachments and
// byte buffers) saved and loaded, against Protocol Buffers on an equivalent schema (bytes for the
// texts, as ours are 8-bit strings without a check). Every benchmark checks outside its timed loop
// that what it wrote or read is the whole record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BuildPackets.h"
#include "MessageBenchLoops.h"
#include "build_bench_message.pb.h"

namespace {

// Both calls run once, from the constructor of the namespace-scope object below, during static
// initialization of this file and so before any benchmark body runs.
struct TSetup {
  TSetup() {
    PacketsInitialize();
    RegisterBuildPackets();
  }
};
const TSetup kSetup;

// The byte buffers of the record, 32 KiB, 16 KiB and 4 KiB of one repeated letter each; both Fill
// overloads copy these same strings, so both sides carry identical payloads.
const std::string kBuildLog(32768, 'l');
const std::string kMonitorEvents(16384, 'm');
const std::string kOldMonitorEvents(4096, 'o');
const std::string kEventLog(4096, 'e');
const std::string kAttachment(2048, 'a');
// A UTF-16 text; the Protocol Buffers side stores its raw code units as bytes, 39 units giving 78
// bytes.
const std::u16string kAppData = u"C:\\Users\\builder\\AppData\\Local\\Velloran";
// Forty lines "VARIABLE_i=C:\Tools\bin;C:\Windows\system32\n": 44 bytes for i below 10 and 45
// after, so 10 × 44 + 30 × 45 = 1,790 bytes in all.
const std::string kEnvBlock = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "VARIABLE_" + std::to_string(i) + "=C:\\Tools\\bin;C:\\Windows\\system32\n";
  return s;
}();

// Prefix followed by the decimal index: Line("project_", 3) gives "project_3".
std::string Line(const char* what, int i) { return std::string(what) + std::to_string(i); }

// The string lists of the command: how many lines each, and what they say.
struct TLines {
  const char* prefix;
  int count;
};
// Entry i feeds list i on both sides: the packet Fill walks its pointer array in this order, and
// the Protocol Buffers Fill names each index by hand, so a reordering here must be matched there.
constexpr TLines kCommandLists[13] = {
    {"C:\\src\\velloran\\agent\\source_file_", 40},  // SelectedSources
    {"C:\\src\\velloran\\projects\\project_", 12},    // LoadedProjectPaths
    {"legacy project ", 2},                           // Obsolete_ActiveProjects
    {"/DVELLORAN_FEATURE_", 8},                       // CompilerParamsAdd
    {"/Zi /Od /RTC", 3},                              // CompilerParamsSub
    {"/LIBPATH:C:\\lib\\x64\\", 6},                   // LinkerParamsAdd
    {"/INCREMENTAL:", 2},                             // LinkerParamsSub
    {"C:\\src\\velloran\\projects\\project_", 12},    // ShouldBuildProjectPaths
    {"cl.exe rule ", 4},                              // AllowRemote
    {"link.exe rule ", 4},                            // AllowIntercept
    {"bounds checked ", 1},                           // BoundsCheckerInstrumentedProjects
    {"FORCED_", 5},                                   // ForcedEnv
    {"console project ", 1},                          // Obsolete_NintendoProjects
};
// Nested project records and attachments added to each side, each built the same way from its
// index.
constexpr int kProjects = 12;
constexpr int kAttachments = 3;

// For our string lists: appends count lines, prefix plus 0 to count − 1.
void AddLines(TStringListEx& list, const TLines& lines) {
  for (int i = 0; i < lines.count; ++i) list.Add(Line(lines.prefix, i));
}
// The same lines for a repeated Protocol Buffers field, for any R whose Add takes the built
// string.
template <class R>
void AddLines(R* repeated, const TLines& lines) {
  for (int i = 0; i < lines.count; ++i) repeated->Add(Line(lines.prefix, i));
}

// Writes the whole string through WriteBuffer, its length widened to int64_t.
void SetBytes(TVirtualStream& s, const std::string& bytes) {
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Only the first field varies: Guid(1) is the record's ID, Guid(2) the command's.
TGUID Guid(uint32_t d1) { return TGUID{d1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }
// The in-memory bytes of that GUID, sizeof(TGUID) of them, which the other schema holds as a bytes
// field.
std::string GuidBytes(uint32_t d1) {
  const TGUID g = Guid(d1);
  return std::string(reinterpret_cast<const char*>(&g), sizeof g);
}

void Fill(TMetaBuildPacket& p) {
  TBuildCommandPacket& c = p.Command;
  c.BuildID = Guid(2);
  // Flag positions 1 and 20; the other Fill sets the same bits as (1u << 1) | (1u << 20).
  c.Flags.Include(1);
  c.Flags.Include(20);
  c.BuildClass = "VisualStudio12";
  c.Caption = "Velloran.sln - Release|x64";
  c.PrimaryFilename = "C:\\src\\velloran\\Velloran.sln";
  c.EnvBlock = kEnvBlock;
  c.WorkspaceAsStr = "C:\\src\\velloran";
  c.LocalAppDataDir = kAppData;
  // Listed in the order of kCommandLists, so the loop below fills list i from entry i.
  TStringListEx* lists[13] = {&c.SelectedSources,          &c.LoadedProjectPaths, &c.Obsolete_ActiveProjects,
                              &c.CompilerParamsAdd,        &c.CompilerParamsSub,  &c.LinkerParamsAdd,
                              &c.LinkerParamsSub,          &c.ShouldBuildProjectPaths, &c.AllowRemote,
                              &c.AllowIntercept,           &c.BoundsCheckerInstrumentedProjects, &c.ForcedEnv,
                              &c.Obsolete_NintendoProjects};
  for (int i = 0; i < 13; ++i) AddLines(*lists[i], kCommandLists[i]);
  c.CurDir = "C:\\src\\velloran";
  c.Command = "Build";
  c.ProfileFilename = "C:\\src\\velloran\\build.profile";
  c.BuildToolCommandLine = "BuildConsole Velloran.sln /build /cfg=\"Release|x64\"";
  c.MonitorFilename = "C:\\src\\velloran\\last.monitor";
  // This and KWJsonName are set to empty strings here, while the other Fill never sets its
  // counterparts; the same holds for the zero counts and false flags such as Cancelled and
  // Incomplete.
  c.EVC4_CeConfig = "";
  c.OverrideMaxHelpersPerJob = 16;
  for (int i = 0; i < kProjects; ++i) {
    // Each project is built in a unique_ptr and moved into ActiveProjects, leaving the local
    // pointer empty.
    auto project = std::make_unique<TBuildCommandProjectPacket>();
    project->Name = Line("project_", i);
    project->Config = "Release|x64";
    project->RelativePath_Optional = Line("projects\\project_", i);
    project->MSBuildName = Line("project_", i);
    project->IdeName = Line("Project ", i);
    c.ActiveProjects.Add(std::move(project));
  }
  c.IntelCompilerVersion = "14.0";
  c.MinWinVer_Major = 6;
  c.MinWinVer_Minor = 1;
  c.MaxWinVer_Major = 10;
  c.MaxWinVer_Minor = 0;
  c.OverrideLogLevel = 2;
  c.LogWarnings = true;
  c.InitiatorName = "builder@WORKSTATION";
  c.KeepNumOfJobs = true;
  c.PlugInVer = "7.1.0";
  c.KWJsonName = "";
  c.OutDir = "C:\\src\\velloran\\out";
  c.UseMSBuild = true;
  // A 64-bit value, hence the LL suffix; the other Fill sets the same constant.
  c.InjectBase = 0x7FF600000000LL;

  p.ID = Guid(1);
  p.Caption = "Velloran.sln - Release|x64";
  p.ComputerName = "WORKSTATION";
  p.UserName = "builder";
  // Positions 3 and 31; the other side needs 1u << 31, since shifting a signed 1 into bit 31 would
  // overflow an int.
  p.BuildFlags.Include(3);
  p.BuildFlags.Include(31);
  p.ErrorCount = 2;
  p.WarningCount = 117;
  p.SystemErrorCount = 0;
  p.SystemWarningCount = 1;
  p.StartTime = 45000.375;
  p.Duration = 0.0125;
  p.Cancelled = false;
  SetBytes(p.OldMonitorEvents, kOldMonitorEvents);
  p.ProductVersion = 7;
  p.ProductBuildNum = 1234;
  p.ProductVersionText = "7.1 (build 1234)";
  p.SystemAutoRecoveryCount = 0;
  SetBytes(p.BuildLog, kBuildLog);
  p.ProjectFormat = "vcxproj";
  p.LoggingLevel = 1;
  p.SegmentedBuildLog = true;
  // Copied from the command, so record and command carry the same file name; the other Fill
  // repeats the literal.
  p.PrimaryFilename = c.PrimaryFilename;
  p.Incomplete = false;
  SetBytes(p.EventLog, kEventLog);
  for (int i = 0; i < kAttachments; ++i) {
    auto a = std::make_unique<TMetaBuildAttachmentPacket>();
    a->Filename = Line("C:\\src\\velloran\\out\\attachment_", i);
    SetBytes(a->Content, kAttachment);
    p.Attachments.Add(std::move(a));
  }
  p.Tag = "nightly";
  SetBytes(p.MonitorEvents, kMonitorEvents);
  p.IsSuccess = false;
}

void Fill(buildbench::MetaBuild& p) {
  buildbench::Command& c = *p.mutable_command();
  c.set_build_id(GuidBytes(2));
  c.set_flags((1u << 1) | (1u << 20));
  c.set_build_class("VisualStudio12");
  c.set_caption("Velloran.sln - Release|x64");
  c.set_primary_filename("C:\\src\\velloran\\Velloran.sln");
  c.set_env_block(kEnvBlock);
  c.set_workspace_as_str("C:\\src\\velloran");
  c.set_local_app_data_dir(std::string(reinterpret_cast<const char*>(kAppData.data()), kAppData.size() * 2));
  AddLines(c.mutable_selected_sources(), kCommandLists[0]);
  AddLines(c.mutable_loaded_project_paths(), kCommandLists[1]);
  AddLines(c.mutable_obsolete_active_projects(), kCommandLists[2]);
  AddLines(c.mutable_compiler_params_add(), kCommandLists[3]);
  AddLines(c.mutable_compiler_params_sub(), kCommandLists[4]);
  AddLines(c.mutable_linker_params_add(), kCommandLists[5]);
  AddLines(c.mutable_linker_params_sub(), kCommandLists[6]);
  AddLines(c.mutable_should_build_project_paths(), kCommandLists[7]);
  AddLines(c.mutable_allow_remote(), kCommandLists[8]);
  AddLines(c.mutable_allow_intercept(), kCommandLists[9]);
  AddLines(c.mutable_bounds_checker_instrumented_projects(), kCommandLists[10]);
  AddLines(c.mutable_forced_env(), kCommandLists[11]);
  AddLines(c.mutable_obsolete_nintendo_projects(), kCommandLists[12]);
  c.set_cur_dir("C:\\src\\velloran");
  c.set_command("Build");
  c.set_profile_filename("C:\\src\\velloran\\build.profile");
  c.set_build_tool_command_line("BuildConsole Velloran.sln /build /cfg=\"Release|x64\"");
  c.set_monitor_filename("C:\\src\\velloran\\last.monitor");
  c.set_override_max_helpers_per_job(16);
  for (int i = 0; i < kProjects; ++i) {
    buildbench::Project* project = c.add_active_projects();
    project->set_name(Line("project_", i));
    project->set_config("Release|x64");
    project->set_relative_path_optional(Line("projects\\project_", i));
    project->set_ms_build_name(Line("project_", i));
    project->set_ide_name(Line("Project ", i));
  }
  c.set_intel_compiler_version("14.0");
  c.set_min_win_ver_major(6);
  c.set_min_win_ver_minor(1);
  c.set_max_win_ver_major(10);
  c.set_max_win_ver_minor(0);
  c.set_override_log_level(2);
  c.set_log_warnings(true);
  c.set_initiator_name("builder@WORKSTATION");
  c.set_keep_num_of_jobs(true);
  c.set_plug_in_ver("7.1.0");
  c.set_out_dir("C:\\src\\velloran\\out");
  c.set_use_ms_build(true);
  c.set_inject_base(0x7FF600000000LL);

  p.set_id(GuidBytes(1));
  p.set_caption("Velloran.sln - Release|x64");
  p.set_computer_name("WORKSTATION");
  p.set_user_name("builder");
  p.set_build_flags((1u << 3) | (1u << 31));
  p.set_error_count(2);
  p.set_warning_count(117);
  p.set_system_warning_count(1);
  p.set_start_time(45000.375);
  p.set_duration(0.0125);
  p.set_old_monitor_events(kOldMonitorEvents);
  p.set_product_version(7);
  p.set_product_build_num(1234);
  p.set_product_version_text("7.1 (build 1234)");
  p.set_build_log(kBuildLog);
  p.set_project_format("vcxproj");
  p.set_logging_level(1);
  p.set_segmented_build_log(true);
  p.set_primary_filename("C:\\src\\velloran\\Velloran.sln");
  p.set_event_log(kEventLog);
  for (int i = 0; i < kAttachments; ++i) {
    buildbench::Attachment* a = p.add_attachments();
    a->set_filename(Line("C:\\src\\velloran\\out\\attachment_", i));
    a->set_content(kAttachment);
  }
  p.set_tag("nightly");
  p.set_monitor_events(kMonitorEvents);
}

// The explicit template argument fixes the function-pointer type, which picks the TMetaBuildPacket
// overload of Fill.
void BuildRecordSave(benchmark::State& state) { msgbench::PacketSave<TMetaBuildPacket>(state, Fill); }
BENCHMARK(BuildRecordSave);
void ProtoBuildRecordSave(benchmark::State& state) { msgbench::ProtoSave<buildbench::MetaBuild>(state, Fill); }
BENCHMARK(ProtoBuildRecordSave);
void BuildRecordLoad(benchmark::State& state, bool reuse) { msgbench::PacketLoad<TMetaBuildPacket>(state, reuse, Fill); }
// Registers BuildRecordLoad/fresh with reuse false: each round builds a new packet from the
// stream; /reused loads into one target again and again.
BENCHMARK_CAPTURE(BuildRecordLoad, fresh, false);
BENCHMARK_CAPTURE(BuildRecordLoad, reused, true);
// The same pair for Protocol Buffers, the MetaBuild overload of Fill chosen the same way.
void ProtoBuildRecordLoad(benchmark::State& state, bool reuse) {
  msgbench::ProtoLoad<buildbench::MetaBuild>(state, reuse, Fill);
}
BENCHMARK_CAPTURE(ProtoBuildRecordLoad, fresh, false);
BENCHMARK_CAPTURE(ProtoBuildRecordLoad, reused, true);

}  // namespace
