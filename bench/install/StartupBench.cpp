// install's start-up (every step of its list, every message family registered by then) against
// the whole time from install's start to the setup program's start, on the demo package
// (product information "Velloran Demo", the readme entry, compressed). Runs the win64 build
// under Wine; prints each round, the median of each step and the start-up's share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Installer.h"
#include "MakeInstaller.h"
#include "WineRun.h"

using namespace e2e;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path work = fs::path(CM_BINARY_DIR) / "bench-startup";
  fs::create_directories(work / "tmp");
  const fs::path win64 = Win64Dir();

  const std::string setup = ReadFile(win64 / "tests" / "e2e" / "test_setup.exe");
  mkinstaller::SetupPackageSpec spec{.info = true, .caption = "Velloran Demo"};
  spec.entries.push_back({"readme.txt", ReadFile(fs::path(CM_SOURCE_DIR) / "demo" / "readme.txt")});
  mkinstaller::InstallerOptions options;
  options.metadataBytes = mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), true);
  const fs::path installer = work / "install.exe";
  WriteFile(installer, mkinstaller::BuildInstallerImage(
                           ReadFile(win64 / "install" / "install.exe"),
                           mkinstaller::EncodeLzmaAlone(mkinstaller::SetupMessageBytes(spec) + setup), "",
                           ReadFile(win64 / "tools" / "lzma" / "lzma.exe"), options));
  // The steps run beside the installer, as in it.
  const fs::path steps = work / "StartupBench.exe";
  fs::copy_file(win64 / "bench" / "win" / "StartupBench.exe", steps, fs::copy_options::overwrite_existing);

  std::vector<double> road, startup;
  std::map<std::string, std::vector<double>> perStep;
  std::vector<std::string> order;
  std::printf("%-6s %14s %14s %8s\n", "round", "road ms", "start-up ms", "share");
  for (int round = 1; round <= rounds; ++round) {
    TRunResult inst = RunWindowsProgram(installer, "\"" + WindowsPath(installer) + "\"", work / "tmp",
                                        {{"VL_TEST_RECORD", WindowsPath(work / "record.txt")}});
    auto record = ParseRecord(ReadFile(work / "record.txt"));
    if (inst.exitCode != 0 || record["start_time"].empty()) {
      std::printf("install failed (exit %lld)\n", inst.exitCode);
      return 1;
    }
    const double roadMs = static_cast<double>(std::stoll(record["start_time"]) - std::stoll(inst.values["launch_time"])) / 1e4;
    TRunResult run = RunWindowsProgram(steps, "\"" + WindowsPath(steps) + "\"", work / "tmp", {});
    auto values = ParseRecord(run.output);
    if (run.exitCode != 0 || values["startup"].empty()) {
      std::printf("StartupBench failed (exit %lld)\n", run.exitCode);
      return 1;
    }
    const double startupMs = std::stod(values["startup"]) / 1e3;
    // The steps in the list's order, as printed.
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq);
      if (name == "startup" || name == "shutdown") continue;
      if (perStep[name].empty()) order.push_back(name);
      perStep[name].push_back(std::stod(line.substr(eq + 1)));
    }
    road.push_back(roadMs);
    startup.push_back(startupMs);
    std::printf("%-6d %14.2f %14.3f %7.2f%%\n", round, roadMs, startupMs, 100 * startupMs / roadMs);
  }
  std::printf("median %14.2f %14.3f %7.2f%%   (target: start-up under 2 ms)\n", Median(road), Median(startup),
              100 * Median(startup) / Median(road));
  std::printf("median per step, microseconds:\n");
  for (const std::string& name : order) std::printf("  %-24s %10.1f\n", name.c_str(), Median(perStep[name]));
  return 0;
}
