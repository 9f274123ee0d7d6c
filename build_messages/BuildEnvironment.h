// The constant tables that name the parts of a developer's build environment: Visual Studio
// versions, Intel tools, target platforms, build options, detail levels, precompiled-header
// modes, the Visual C++ run-time assemblies and the numbered system messages.
//
// An index that comes from a message is not trusted: the lookups answer the empty text for an
// index outside their table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "CommonLists.h"

// Visual Studio versions, by version number 0 to 7; 0 is the empty text in both.
inline constexpr std::array<std::string_view, 8> VisualStudioVersions = {"",    "7.0",  "7.1",  "8.0",
                                                                         "9.0", "10.0", "11.0", "12.0"};
inline constexpr std::array<std::string_view, 8> VisualStudioYears = {"",     "2002", "2003", "2005",
                                                                      "2008", "2010", "2012", "2013"};

// Intel tools: by kind, and the tool's platform.
inline constexpr std::array<std::string_view, 3> IntelToolNames = {"<unknown>", "Intel Compiler",
                                                                   "Parallel Composer"};
inline constexpr std::array<std::string_view, 3> IntelToolShortCodes = {"", "PE", "PC"};
inline constexpr std::array<std::string_view, 2> IntelPlatformNames = {"Win32", "Win64"};

inline constexpr std::array<std::string_view, 3> TargetPlatformNames = {"win32", "x64", "itanium"};

inline constexpr std::array<std::string_view, 29> BuildOptionNames = {
    "Attach",          "Monitor",          "Rebuild",         "Clean",
    "ShowCmd",         "ShowAgent",        "All",             "Beep",
    "AllFatal",        "ShowTime",         "BrowseOn",        "BrowseOff",
    "NoRecurse",       "OpenMonitor",      "NoLink",          "SelectiveBuild",
    "UseEnv",          "OverrideForceAll", "KeepMonitorFile", "ForceVelloranlink",
    "ForceNoVelloranlink", "ProjectConfig", "AvoidLocalOff",  "AvoidLocalOn",
    "UseIDEMonitor",   "UseIntelCompiler", "StopOnErrors",    "EntireSolution",
    "BatchBuildMode"};

inline constexpr std::array<std::string_view, 5> DetailLevelNames = {"Minimal", "Basic", "Intermediate", "Extended",
                                                                     "Detailed"};

inline constexpr std::array<std::string_view, 4> PchModeNames = {"No PCH", "Using PCH", "Auto PCH", "Create PCH"};

// The side-by-side folder name of a Visual C++ run-time assembly.
struct TCRTAssembly {
  std::string_view Name;
};
// Visual C++ 8.0, then 9.0.
inline constexpr std::array<TCRTAssembly, 2> CRTAssemblies = {{
    {"x86_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.4053_x-ww_e6967989"},
    {"x86_Microsoft.VC90.CRT_1fc8b3b9a1e18e3b_9.0.30729.1_x-ww_6f74963e"},
}};

// A numbered system message (a warning a build can report).
struct TSystemMessageRecord {
  int32_t Code;
  std::string_view Text;
};
// Not in the order of the codes.
inline constexpr std::array<TSystemMessageRecord, 31> SystemMessages = {{
    {3001, "Project has an unknown target type"},
    {3002, "Environment variables are not defined"},
    {3003, "Intermediate directory override at file level"},
    {3004, "#import should use no_implementation attribute"},
    {3005, "'/Fd' compiler option is not supported"},
    {3014, "Auto. precompiled header use is not recommended"},
    {3017, "Large number of files create a precompiled header"},
    {3006, "Unsupported compiler detected"},
    {3007, "Importing type library directly is recommended"},
    {3008, "Project imports the module it generates"},
    {3009, "Project imports module that isn't its dependency"},
    {3010, "Import causes an implicit recursive dependency"},
    {3011, "Use of #pragma once in a precompiled header"},
    {3012, "Using Backup Coordinator (primary not available)"},
    {3013, "Current logging level may degrade build performance"},
    {3015, "Standalone mode is currently enabled"},
    {3016, "Response files could not be found"},
    {3018, "PDB instance limit is enabled"},
    {3019, "Could not monitor inaccessible directories"},
    {3020, "Running inside job is not recommended"},
    {3021, "Attempt to write file to a system directory was blocked"},
    {3022, "Attempt to write .NET security config file was blocked"},
    {3023, "Failed to load VC Components configuration file"},
    {3024, "Unix shell redirection misconfigured"},
    {3025, "\"Setup and Deployment\" projects are currently not supported"},
    {3026, "File synchronization failed"},
    {3027, "Command line parameter(s) not yet supported in Visual Studio 2010"},
    {3028, "Process priority elevated"},
    {3029, "Disabling Helper"},
    {3031, "Only Helper machines with Vista OS or higher will participate in build execution."},
    {3032, "PDB Forwarding Unavailable."},
}};

// The entry at index, or the empty text outside the table.
template <size_t N>
constexpr std::string_view NameAt(const std::array<std::string_view, N>& table, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(N) ? table[static_cast<size_t>(index)] : std::string_view();
}
inline constexpr std::string_view CRTAssemblyName(int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(CRTAssemblies.size()) ? CRTAssemblies[static_cast<size_t>(index)].Name
                                                                          : std::string_view();
}
// The text of the system message with this code; empty for a code no row has.
constexpr std::string_view SystemMessageText(int32_t code) {
  for (const TSystemMessageRecord& r : SystemMessages)
    if (r.Code == code) return r.Text;
  return {};
}

// The Intel tools module's start-up step: one empty lookup list (sorted, duplicates refused),
// kept for the life of the process.
void IntelToolsInitialize();
// Null before the start-up step.
const TIntegerPairListEx<void>* IntelToolsLookupList();
