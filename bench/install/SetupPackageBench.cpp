// Loading a setup package of about 100 MiB with 1,000 entries and taking "info.dat" out of it,
// against reading the file once into memory: time and peak working set, one way per run.
//   setup_package_bench make FILE | load FILE | read FILE
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProductInfo.h"
#include "SetupPackets.h"
#include "StreamUtils.h"

namespace {

// The peak working set: what the process touched (Wine's private-byte counter misses large
// allocations).
double PeakMiB() {
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  return static_cast<double>(memory.PeakWorkingSetSize) / 1048576.0;
}

void Make(const std::string& path) {
  TSetupPacket package;
  TProductInformationPacket info;
  auto entry = std::make_unique<TSetupFilePacket>();
  entry->Filename = "info.dat";
  info.SaveToStream(entry->Content);
  package.Files.Add(std::move(entry));
  std::vector<char> content(104857);
  for (int i = 0; i < 1000; ++i) {
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 31 + i) & 0xFF);
    auto file = std::make_unique<TSetupFilePacket>();
    file->Filename = "bin\\file" + std::to_string(i) + ".dll";
    file->Content.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    package.Files.Add(std::move(file));
  }
  TFileStreamEx out(path, fmCreate);
  package.SaveToStream(out, nullptr, poBuffered);
  out.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string how = argv[1], path = argv[2];
  PacketsInitialize();
  RegisterProductInformationPackets();
  RegisterSetupPackets();
  if (how == "make") {
    Make(path);
    return 0;
  }
  double before = PeakMiB();
  auto start = std::chrono::steady_clock::now();
  size_t found = 0;
  if (how == "load") {
    std::unique_ptr<TSetupPacket> package = TSetupPacket::LoadSetupPacket(path);
    int index = package->Files.IndexOfFilename("info.dat", false);
    found = index < 0 ? 0 : static_cast<size_t>(package->Files.GetItem(index)->Content.GetSize());
  } else {
    TFileStreamEx in(path, fmOpenRead | fmShareDenyWrite);
    std::vector<char> bytes(static_cast<size_t>(in.GetSize()));
    in.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    found = bytes.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %.3f s, peak working set %.1f MiB (%.1f MiB at start), %zu bytes\n", how.c_str(), seconds,
              PeakMiB(), before, found);
  return 0;
}
