// Time and peak memory of install from its start to the setup program's start, on a
// package of about 100 MiB (compressed road), beside the decoder tool decoding the same
// stream by itself. Runs the win64 build under Wine; prints a table.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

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

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path work = fs::path(CM_BINARY_DIR) / "bench-install";
  fs::create_directories(work / "tmp");
  fs::path win64 = Win64Dir();
  std::string setup = ReadFile(win64 / "tests" / "e2e" / "test_setup.exe");
  std::string package = MakePackage(100u << 20);
  std::printf("package %.1f MiB, encoding...\n", (package.size() + setup.size()) / 1048576.0);
  // Encoding 100 MiB takes minutes: the stream is kept for the next run of the same input.
  fs::path cache = work / ("package-" + std::to_string(setup.size()) + ".lzma");
  std::string encoded = fs::exists(cache) ? ReadFile(cache) : mkinstaller::EncodeLzmaAlone(package + setup);
  WriteFile(cache, encoded);
  std::printf("LZMA-Alone stream %.1f MiB\n", encoded.size() / 1048576.0);

  mkinstaller::InstallerOptions options;
  options.metadataBytes = mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), true);
  fs::path installer = work / "install.exe";
  WriteFile(installer, mkinstaller::BuildInstallerImage(ReadFile(win64 / "install" / "install.exe"), encoded, "",
                                                        ReadFile(win64 / "tools" / "lzma" / "lzma.exe"), options));
  fs::path decoder = work / "lzma.exe";
  fs::copy_file(win64 / "tools" / "lzma" / "lzma.exe", decoder);
  WriteFile(work / "Setup.lzma", encoded);

  std::printf("%-8s %12s %12s %14s %14s %8s\n", "round", "install s", "decoder s", "install MiB", "decoder MiB",
              "share");
  std::vector<double> shares;
  for (int round = 1; round <= rounds; ++round) {
    TRunResult inst = RunWindowsProgram(installer, "\"" + WindowsPath(installer) + "\"", work / "tmp",
                                        {{"VL_TEST_RECORD", WindowsPath(work / "record.txt")}});
    auto record = ParseRecord(ReadFile(work / "record.txt"));
    double tInstall = Seconds(std::stoll(inst.values["launch_time"]), std::stoll(record["start_time"]));

    fs::remove(work / "Setup.pak");
    TRunResult dec = RunWindowsProgram(decoder,
                                       "\"" + WindowsPath(decoder) + "\" d \"" + WindowsPath(work / "Setup.lzma") +
                                           "\" \"" + WindowsPath(work / "Setup.pak") + "\"",
                                       work / "tmp", {});
    double tDecoder = Seconds(std::stoll(dec.values["launch_time"]), std::stoll(dec.values["end_time"]));
    std::printf("%-8d %12.3f %12.3f %14.1f %14.1f %7.1f%%\n", round, tInstall, tDecoder,
                MiB(inst.values["peak_working_set"]), MiB(dec.values["peak_working_set"]),
                100.0 * (tInstall - tDecoder) / tDecoder);
    shares.push_back(100.0 * (tInstall - tDecoder) / tDecoder);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("median share %.1f%%\n", shares[shares.size() / 2]);
  std::printf("share: install's own time (start to setup start, less the decoder's run) against the decoder's time\n");
  return 0;
}
