// Time and peak memory of install from its start to the setup program's start, on a
// package of about 100 MiB (compressed road), beside the decoder tool decoding the same
// stream by itself. Runs the win64 build under Wine, each program on a virtual desktop of its
// own (as the end-to-end tests do); prints a table. The launcher also times the decoder's run
// inside each road, so that the share of install's own work can be taken without the decoder's
// spread between runs. A round whose runs did not end as they should (an exit code, the files
// the setup program found, their content, the decoder's output) fails the benchmark: the setup
// program copies the files beside it after its start is recorded, and their digests are
// compared after the round, outside the timing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>
#include <map>

#include "Installer.h"
#include "MakeInstaller.h"
#include "WineRun.h"

using namespace e2e;

namespace {

// Text-like data that compresses about as well as a setup package of programs and files.
std::string MakePackage(size_t size) {
  static const char* words[] = {"compile", "link", "agent", "coordinator", "build", "task", "object", "header",
                                "library", "source", "remote", "virtual", "environment", "monitor", "event"};
  std::mt19937 random(12345);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (random() % 16 == 0) {
      for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(random()));
    } else {
      out += words[random() % 15];
      out.push_back(random() % 8 == 0 ? '\n' : ' ');
    }
  }
  out.resize(size);
  return out;
}

double Seconds(long long from, long long to) { return static_cast<double>(to - from) / 1e7; }
double MiB(const std::string& bytes) { return bytes.empty() ? 0 : std::stod(bytes) / 1048576.0; }

}  // namespace

struct TSample {
  double install = 0, decoder = 0;  // seconds
  double decoderInRoad = -1;        // the decoder's own run inside install's, when seen
  double beforeDecoder = 0, afterDecoder = 0;  // install's start to it, its end to the setup program's
  double installMiB = 0, decoderMiB = 0;                // peak working set
  double installPrivateMiB = 0, decoderPrivateMiB = 0;  // peak private bytes
};

// FNV-1a, 64 bits: enough to tell a file from the one it should be.
uint64_t Digest(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// "name size" lines, sorted.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// One installer for the stream, and one run each of it and of the decoder on the same stream.
class TRoad {
 public:
  // package: the setup message and the setup program, as the stream decodes; info: its
  // "info.dat".
  TRoad(const fs::path& work, const std::string& name, const std::string& encoded, const std::string& package,
        uint32_t setupSize, const std::string& info)
      : work_(work / name), package_(package) {
    fs::create_directories(work_ / "tmp");
    fs::path win64 = Win64Dir();
    mkinstaller::InstallerOptions options;
    options.metadataBytes = mkinstaller::MetadataBytes(setupSize, true);
    installer_ = work_ / "install.exe";
    const std::string decoder = ReadFile(win64 / "tools" / "lzma" / "lzma.exe");
    WriteFile(installer_,
              mkinstaller::BuildInstallerImage(ReadFile(win64 / "install" / "install.exe"), encoded, "", decoder, options));
    decoder_ = work_ / "lzma.exe";
    fs::copy_file(win64 / "tools" / "lzma" / "lzma.exe", decoder_, fs::copy_options::overwrite_existing);
    WriteFile(work_ / "Setup.lzma", encoded);
    files_ = SortedLines("Setup.exe " + std::to_string(setupSize) + "\nSetup.lzma " + std::to_string(encoded.size()) +
                         "\nSetup.pak " + std::to_string(package.size()) + "\ninfo.dat " + std::to_string(info.size()) +
                         "\nlzma.exe " + std::to_string(decoder.size()));
    digests_ = {{"Setup.exe", Digest(package.substr(package.size() - setupSize))},
                {"Setup.lzma", Digest(encoded)},
                {"Setup.pak", Digest(package)},
                {"info.dat", Digest(info)},
                {"lzma.exe", Digest(decoder)}};
  }

  TSample Run() {
    TSample sample;
    // Without a window manager on the X screen, Wine waits 2 s for the closed wait window to be
    // withdrawn; a virtual desktop has no such wait.
    const std::string desktop = "vl_bench_" + std::to_string(getpid());
    // A record left by an earlier round must not pass for this one's.
    fs::remove(work_ / "record.txt");
    const fs::path copies = work_ / "copies";
    fs::remove_all(copies);
    fs::create_directories(copies);
    TRunResult inst = RunWindowsProgram(installer_, "\"" + WindowsPath(installer_) + "\"", work_ / "tmp",
                                        {{"VL_TEST_RECORD", WindowsPath(work_ / "record.txt")},
                                         {"VL_TEST_COPY_FOLDER", WindowsPath(copies)},
                                         {"VL_LAUNCH_DESKTOP", desktop},
                                         {"VL_LAUNCH_WATCH", "lzma.exe"}});
    if (inst.exitCode != 0) Fail(work_.filename().string() + ": install ended with " + std::to_string(inst.exitCode) + inst.output);
    if (!fs::exists(work_ / "record.txt")) Fail(work_.filename().string() + ": the setup program left no record");
    auto record = ParseRecord(ReadFile(work_ / "record.txt"));
    if (SortedLines(record["file"]) != files_)
      Fail(work_.filename().string() + ": the setup program found\n" + SortedLines(record["file"]) + "instead of\n" + files_);
    if (!fs::is_empty(work_ / "tmp")) Fail(work_.filename().string() + ": install left files in its temporary folder");
    for (const auto& [name, digest] : digests_)
      if (!fs::exists(copies / name) || Digest(ReadFile(copies / name)) != digest)
        Fail(work_.filename().string() + ": the setup program's " + name + " is not the file it should be");
    fs::remove_all(copies);
    if (inst.values.count("child_start_time")) {
      const long long started = std::stoll(inst.values["child_start_time"]), ended = std::stoll(inst.values["child_end_time"]);
      sample.decoderInRoad = Seconds(started, ended);
      sample.beforeDecoder = Seconds(std::stoll(inst.values["launch_time"]), started);
      sample.afterDecoder = Seconds(ended, std::stoll(record["start_time"]));
    }
    sample.install = Seconds(std::stoll(inst.values["launch_time"]), std::stoll(record["start_time"]));
    sample.installMiB = MiB(inst.values["peak_working_set"]);
    sample.installPrivateMiB = MiB(inst.values["peak_pagefile"]);
    fs::remove(work_ / "Setup.pak");
    TRunResult dec = RunWindowsProgram(decoder_,
                                       "\"" + WindowsPath(decoder_) + "\" d \"" + WindowsPath(work_ / "Setup.lzma") +
                                           "\" \"" + WindowsPath(work_ / "Setup.pak") + "\"",
                                       work_ / "tmp", {{"VL_LAUNCH_DESKTOP", desktop}});
    if (dec.exitCode != 0) Fail(work_.filename().string() + ": the decoder ended with " + std::to_string(dec.exitCode));
    if (ReadFile(work_ / "Setup.pak") != package_) Fail(work_.filename().string() + ": the decoder's output is not the package");
    sample.decoder = Seconds(std::stoll(dec.values["launch_time"]), std::stoll(dec.values["end_time"]));
    sample.decoderMiB = MiB(dec.values["peak_working_set"]);
    sample.decoderPrivateMiB = MiB(dec.values["peak_pagefile"]);
    return sample;
  }

 private:
  fs::path work_, installer_, decoder_;
  std::string package_;
  std::string files_;  // what the setup program must find beside it
  std::map<std::string, uint64_t> digests_;  // and their contents' digests
};

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path work = fs::path(CM_BINARY_DIR) / "bench-install";
  fs::create_directories(work);
  std::string setup = ReadFile(Win64Dir() / "tests" / "e2e" / "test_setup.exe");
  // A real setup package: product information and 1,000 entries of about 100 KiB each.
  mkinstaller::SetupPackageSpec spec{.info = true, .caption = "Velloran"};
  std::string content = MakePackage(100u << 20);
  for (int i = 0; i < 1000; ++i)
    spec.entries.push_back({"file" + std::to_string(i) + ".bin", content.substr(static_cast<size_t>(i) * 104857, 104857)});
  std::string package = mkinstaller::SetupMessageBytes(spec);
  std::printf("package %.1f MiB, encoding...\n", (package.size() + setup.size()) / 1048576.0);
  // Encoding 100 MiB takes minutes: the stream is kept for the next run of the same input.
  fs::path cache = work / ("setup-package-" + std::to_string(setup.size()) + ".lzma");
  std::string encoded = fs::exists(cache) ? ReadFile(cache) : mkinstaller::EncodeLzmaAlone(package + setup);
  WriteFile(cache, encoded);
  std::printf("LZMA-Alone stream %.1f MiB\n", encoded.size() / 1048576.0);
  auto setupSize = static_cast<uint32_t>(setup.size());
  const std::string info = mkinstaller::ProductInfoBytes("Velloran");
  TRoad big(work, "big", encoded, package + setup, setupSize, info);
  // The same road on a package of only the setup program: what starting the processes costs.
  const std::string only = mkinstaller::SetupMessageBytes({}) + setup;
  TRoad small(work, "small", mkinstaller::EncodeLzmaAlone(only), only, setupSize, info);
  auto run = [](TRoad& road, const std::string& round) {
    try {
      return road.Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "round %s failed: %s\n", round.c_str(), e.what());
      std::exit(1);
    }
  };

  std::printf("%-6s %10s %10s %10s %10s %12s %12s %10s %10s\n", "round", "install s", "decoder s", "small i s",
              "small d s", "install MiB", "decoder MiB", "in road s", "small r s");
  std::vector<double> install, decoder, smallInstall, smallDecoder, installMiB, decoderMiB, installPrivate,
      decoderPrivate, shares, pairedShares;
  // The first start of a freshly written installer takes up to 0.3 s longer before the decoder
  // starts: one round of each road first, shown and not counted.
  {
    TSample b = run(big, "warm-up"), t = run(small, "warm-up");
    std::printf("%-6s %10.3f %10.3f %10.3f %10.3f %12.1f %12.1f %10.3f %10.3f\n", "warm-up", b.install, b.decoder,
                t.install, t.decoder, b.installMiB, b.decoderMiB, b.decoderInRoad, t.decoderInRoad);
  }
  for (int round = 1; round <= rounds; ++round) {
    TSample b = run(big, std::to_string(round)), t = run(small, std::to_string(round));
    std::printf("%-6d %10.3f %10.3f %10.3f %10.3f %12.1f %12.1f %10.3f %10.3f\n", round, b.install, b.decoder,
                t.install, t.decoder, b.installMiB, b.decoderMiB, b.decoderInRoad, t.decoderInRoad);
    install.push_back(b.install);
    decoder.push_back(b.decoder);
    smallInstall.push_back(t.install);
    smallDecoder.push_back(t.decoder);
    // The round's own share: its four runs ran under the same load, which the medians of each
    // column apart do not keep together.
    shares.push_back(100.0 * ((b.install - t.install) - (b.decoder - t.decoder)) / b.decoder);
    // The same with the decoder's run inside each road taken out of that road: the decoder's
    // own spread between runs, which is most of the spread above, then drops out.
    if (b.decoderInRoad > 0 && t.decoderInRoad > 0) {
      std::printf("       before the decoder %.3f s (small %.3f s), after it %.3f s (small %.3f s)\n", b.beforeDecoder,
                  t.beforeDecoder, b.afterDecoder, t.afterDecoder);
      pairedShares.push_back(100.0 * ((b.install - b.decoderInRoad) - (t.install - t.decoderInRoad)) / b.decoderInRoad);
    }
    installMiB.push_back(b.installMiB);
    decoderMiB.push_back(b.decoderMiB);
    installPrivate.push_back(b.installPrivateMiB);
    decoderPrivate.push_back(b.decoderPrivateMiB);
  }
  double i = Median(install), d = Median(decoder), si = Median(smallInstall), sd = Median(smallDecoder);
  std::printf("\nmedians: install to setup start %.3f s, decoder alone %.3f s, ratio %.2f\n", i, d, i / d);
  std::printf("peak working set: install %.1f MiB, decoder %.1f MiB\n", Median(installMiB), Median(decoderMiB));
  std::printf("peak private bytes: install %.1f MiB, decoder %.1f MiB\n", Median(installPrivate),
              Median(decoderPrivate));
  std::printf("fixed cost of the road's process starts (small package): %.3f s\n", si - sd);
  std::printf("install's own share beyond those starts: %.1f%% of the decoder's time\n",
              100.0 * ((i - si) - (d - sd)) / d);
  std::printf("the same share per round:");
  for (double share : shares) std::printf(" %.1f%%", share);
  std::printf("; median %.1f%%\n", Median(shares));
  if (!pairedShares.empty()) {
    std::printf("the share with the decoder's run inside each road taken out of it:");
    for (double share : pairedShares) std::printf(" %.1f%%", share);
    std::printf("; median %.1f%%\n", Median(pairedShares));
  }
  return 0;
}
