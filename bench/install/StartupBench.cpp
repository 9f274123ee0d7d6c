// install's start-up (every step of its list, every message family registered by then) against
// the whole time from install's start to the setup program's start, on the demo package
// (product information "Velloran Demo", the readme entry, compressed), and against its twin: the
// same system objects made with bare Windows calls. Runs the win64 build under Wine, each program
// on a virtual desktop of its own; per round install, then StartupBench.exe as install runs its
// steps, after a first window of its own ("warm") and as the twin ("bare"), the last two one
// right after the other, which first taking turns. Prints each round, the medians, each step's
// median and the target's check on the median of the rounds' own ratios (each round's two
// processes ran under the same load): the start-up less the platform's first-window cost at
// most 1.5 times the bare calls.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Installer.h"
#include "MakeInstaller.h"
#include "WineRun.h"

using namespace e2e;

namespace {

constexpr double kTarget = 1.5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One StartupBench.exe run: its "<name>=<microseconds>" lines in their order.
struct TStepsRun {
  std::vector<std::pair<std::string, double>> lines;
  double Value(const std::string& name) const {
    for (const auto& [n, v] : lines)
      if (n == name) return v;
    return -1;
  }
};

// Per name, every round's value, in the order first seen.
struct TSeries {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> values;
  void Add(const TStepsRun& run) {
    for (const auto& [name, value] : run.lines) {
      if (values[name].empty()) order.push_back(name);
      values[name].push_back(value);
    }
  }
  double MedianOf(const std::string& name) const {
    auto found = values.find(name);
    return found == values.end() ? -1 : Median(found->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) return 2;
  const fs::path work = fs::path(CM_BINARY_DIR) / "bench-startup";
  fs::remove_all(work / "tmp");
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
  // Without a window manager on the X screen, Wine waits 2 s for the closed wait window to be
  // withdrawn; a virtual desktop has no such wait (as install_bench runs).
  const std::string desktop = "vl_bench_startup_" + std::to_string(getpid());

  auto runSteps = [&](const std::string& mode, TStepsRun& out) {
    TRunResult run = RunWindowsProgram(steps, "\"" + WindowsPath(steps) + "\"" + (mode.empty() ? "" : " " + mode),
                                       work / "tmp", {{"VL_LAUNCH_DESKTOP", desktop}});
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.lines.emplace_back(line.substr(0, eq), std::stod(line.substr(eq + 1)));
    }
    if (run.exitCode == 0 && out.Value("startup") >= 0) return true;
    std::printf("StartupBench %s failed (exit %lld)\n", mode.c_str(), run.exitCode);
    return false;
  };

  std::vector<double> road, startup, ratio;
  TSeries plain, warm, bare;
  std::printf("%-6s %9s %11s %7s %12s %12s %12s %12s %7s\n", "round", "road ms", "start-up ms", "share", "1st window",
              "less it, ms", "bare window", "bare ms", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    const fs::path recordFile = work / "record.txt";
    fs::remove(recordFile);  // a failed round never reads an earlier round's record
    TRunResult inst = RunWindowsProgram(installer, "\"" + WindowsPath(installer) + "\"", work / "tmp",
                                        {{"VL_TEST_RECORD", WindowsPath(recordFile)}, {"VL_LAUNCH_DESKTOP", desktop}});
    auto record = ParseRecord(ReadFile(recordFile));
    if (inst.exitCode != 0 || record["start_time"].empty() || !fs::is_empty(work / "tmp")) {
      std::printf("install failed (exit %lld)\n", inst.exitCode);
      return 1;
    }
    const double roadMs = static_cast<double>(std::stoll(record["start_time"]) - std::stoll(inst.values["launch_time"])) / 1e4;
    TStepsRun p, w, b;
    if (!runSteps("", p)) return 1;
    if (round % 2 ? !runSteps("warm", w) || !runSteps("bare", b) : !runSteps("bare", b) || !runSteps("warm", w))
      return 1;
    plain.Add(p);
    warm.Add(w);
    bare.Add(b);
    road.push_back(roadMs);
    const double startupMs = p.Value("startup") / 1e3;
    startup.push_back(startupMs);
    ratio.push_back(w.Value("startup") / b.Value("startup"));
    std::printf("%-6d %9.2f %11.3f %6.2f%% %12.3f %12.3f %12.3f %12.3f %7.2f\n", round, roadMs, startupMs,
                100 * startupMs / roadMs, w.Value("first_window") / 1e3, w.Value("startup") / 1e3,
                b.Value("first_window") / 1e3, b.Value("startup") / 1e3, ratio.back());
  }
  std::printf("median %9.2f %11.3f %6.2f%% %12.3f %12.3f %12.3f %12.3f %7.2f\n", Median(road), Median(startup),
              100 * Median(startup) / Median(road), warm.MedianOf("first_window") / 1e3, warm.MedianOf("startup") / 1e3,
              bare.MedianOf("first_window") / 1e3, bare.MedianOf("startup") / 1e3, Median(ratio));
  const double target = Median(ratio);
  const auto [least, most] = std::minmax_element(ratio.begin(), ratio.end());
  const long met = std::count_if(ratio.begin(), ratio.end(), [](double r) { return r <= kTarget; });
  std::printf("target: the start-up less the first window at most %.1f times the bare calls: %.2f (rounds %.2f to "
              "%.2f, %ld of %zu within), %s\n",
              kTarget, target, *least, *most, met, ratio.size(), target <= kTarget ? "met" : "missed");
  std::printf("median per step, microseconds: as install runs them / after a first window / bare calls\n");
  for (const std::string& name : plain.order) {
    if (name == "startup" || name == "shutdown") continue;
    const double b = bare.MedianOf(name);
    if (b >= 0)
      std::printf("  %-24s %10.1f %10.1f %10.1f\n", name.c_str(), plain.MedianOf(name), warm.MedianOf(name), b);
    else
      std::printf("  %-24s %10.1f %10.1f\n", name.c_str(), plain.MedianOf(name), warm.MedianOf(name));
  }
  std::printf("  %-24s %10.1f %10.1f %10.1f\n", "whole start-up", plain.MedianOf("startup"), warm.MedianOf("startup"),
              bare.MedianOf("startup"));
  return 0;
}
