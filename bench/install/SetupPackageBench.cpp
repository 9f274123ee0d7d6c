// Loading a setup package of about 100 MiB with 1,000 entries and taking "info.dat" out of it
// (LoadSetupPacket, whose entries share the file's mapped pages, and the copying LoadFromFile),
// against reading the file once into memory and against one pass over the file's mapped pages
// that touches each page once: time, peak working set and private bytes, one way per run. And
// the road's write of a file (its writes, then the hold and its check) against a
// plain sequential write of the same bytes.
//   setup_package_bench make FILE | load FILE | copy FILE | read FILE | pass FILE
//   setup_package_bench write FILE OUT | plain FILE OUT
// And, for an installer EXE loaded as an image, its package resource: one touch of every page
// of it through the image, and the road's write of it out of the image's pages.
//   setup_package_bench image EXE | fromimage EXE OUT
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ProductInfo.h"
#include "RoadFiles.h"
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

// Private bytes now: the page-file usage (under Wine the resident anonymous pages and those
// swapped out; file-backed views are not counted).
double PrivateMiB() {
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  return static_cast<double>(memory.PagefileUsage) / 1048576.0;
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

// Reads one byte of every page of a read-only view of the whole file; the file's size.
size_t TouchPages(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const auto* view = mapping ? static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
  size_t sum = 0;
  if (view) {
    for (int64_t at = 0; at < size.QuadPart; at += 4096) sum += view[at];
    UnmapViewOfFile(view);
  }
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
  static volatile size_t sink;
  sink = sum;
  return view ? static_cast<size_t>(size.QuadPart) : 0;
}

std::vector<char> ReadAll(const std::string& path) {
  TFileStreamEx in(path, fmOpenRead | fmShareDenyWrite);
  std::vector<char> bytes(static_cast<size_t>(in.GetSize()));
  in.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The road's write of bytes to out: its pieces, then the hold; and apart from it
// the hold's check, which the road runs beside the decoder.
void RoadWrite(const std::vector<char>& bytes, const std::string& out) {
  TWidePath path(out.begin(), out.end());
  DeleteFileA(out.c_str());
  auto start = std::chrono::steady_clock::now();
  TFileWriter writer(path);
  writer.Write(bytes.data(), bytes.size());
  double written = Since(start);
  TFileHold hold = writer.HoldUnchecked();
  double held = Since(start);
  auto checkStart = std::chrono::steady_clock::now();
  CheckHeldFile(hold, std::string_view(bytes.data(), bytes.size()));
  std::printf("write: %.4f s for %zu bytes (writes %.4f s, hold %.4f s), then the check %.4f s\n", held, bytes.size(),
              written, held - written, Since(checkStart));
}

// One sequential write of the same bytes in the road's 1 MiB pieces, and the close: no flush,
// as the road's files are not flushed.
void PlainWrite(const std::vector<char>& bytes, const std::string& out) {
  DeleteFileA(out.c_str());
  auto start = std::chrono::steady_clock::now();
  HANDLE file = CreateFileA(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  for (size_t at = 0; at < bytes.size();) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1 << 20)), written = 0;
    if (!WriteFile(file, bytes.data() + at, piece, &written, nullptr) || written == 0) break;
    at += written;
  }
  CloseHandle(file);
  std::printf("plain: %.4f s for %zu bytes\n", Since(start), bytes.size());
}

// The installer's package resource through its image, mapped as the loader maps it.
struct TImageResource {
  HMODULE module = nullptr;
  std::string_view bytes;
};

TImageResource LoadImageResource(const std::string& exe) {
  TImageResource r;
  r.module = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HRSRC info = r.module ? FindResourceW(r.module, MAKEINTRESOURCEW(1000), MAKEINTRESOURCEW(10)) : nullptr;
  HGLOBAL data = info ? LoadResource(r.module, info) : nullptr;
  if (data) r.bytes = std::string_view(static_cast<const char*>(LockResource(data)), SizeofResource(r.module, info));
  return r;
}

// Reads one byte of every page of the resource, or writes it as the road does.
int ImageResource(const std::string& how, const std::string& exe, const char* out) {
  TImageResource r = LoadImageResource(exe);
  if (r.bytes.empty()) return 1;
  auto start = std::chrono::steady_clock::now();
  if (how == "fromimage") {
    // The road's write of the stream (writes and hold), then its check apart.
    TWidePath path(out, out + std::strlen(out));
    DeleteFileW(WidePtr(path));
    TFileWriter writer(path);
    writer.Write(r.bytes.data(), r.bytes.size());
    TFileHold hold = writer.HoldUnchecked();
    double written = Since(start);
    CheckHeldFile(hold, r.bytes);
    std::printf("%s: %.3f s for %zu bytes, then the check %.3f s\n", how.c_str(), written, r.bytes.size(),
                Since(start) - written);
    return 0;
  }
  size_t sum = 0;
  for (size_t at = 0; at < r.bytes.size(); at += 4096) sum += static_cast<unsigned char>(r.bytes[at]);
  static volatile size_t sink;
  sink = sum;
  std::printf("%s: %.3f s for %zu bytes\n", how.c_str(), Since(start), r.bytes.size());
  return 0;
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
  if (how == "image") return ImageResource(how, path, nullptr);
  if (how == "fromimage") return argc < 4 ? 2 : ImageResource(how, path, argv[3]);
  if (how == "write" || how == "plain") {
    if (argc < 4) return 2;
    std::vector<char> bytes = ReadAll(path);
    (how == "write" ? RoadWrite : PlainWrite)(bytes, argv[3]);
    return 0;
  }
  double before = PeakMiB(), privateBefore = PrivateMiB(), privateAfter = 0, seconds = 0;
  auto start = std::chrono::steady_clock::now();
  size_t found = 0;
  if (how == "load" || how == "copy") {
    std::unique_ptr<TSetupPacket> package;
    if (how == "load") {
      package = TSetupPacket::LoadSetupPacket(path);
    } else {
      package = std::make_unique<TSetupPacket>();
      package->LoadFromFile(path);
    }
    int index = package->Files.IndexOfFilename("info.dat", false);
    found = index < 0 ? 0 : static_cast<size_t>(package->Files.GetItem(index)->Content.GetSize());
    seconds = Since(start);
    privateAfter = PrivateMiB();
    if (index < 0) {
      std::fprintf(stderr, "%s: the package holds no \"info.dat\"\n", how.c_str());
      return 1;
    }
  } else if (how == "pass") {
    found = TouchPages(path);
    seconds = Since(start);
    privateAfter = PrivateMiB();
  } else {
    std::vector<char> bytes = ReadAll(path);
    found = bytes.size();
    seconds = Since(start);
    privateAfter = PrivateMiB();
  }
  if (found == 0 && how != "load" && how != "copy") {
    std::fprintf(stderr, "%s: nothing read from %s\n", how.c_str(), path.c_str());
    return 1;
  }
  std::printf("%s: %.3f s, peak working set %.1f MiB (%.1f MiB at start), private %.1f MiB before the end "
              "(%.1f MiB at start), %zu bytes\n",
              how.c_str(), seconds, PeakMiB(), before, privateAfter, privateBefore, found);
  return 0;
}
