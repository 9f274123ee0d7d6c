// Data of the compression tests: the QuickLZ test vectors (inputs/NAME.bin with what the original
// 1.20 and 1.31 compressors made of them, qlz120/NAME.qlz and qlz131/NAME.qlz, under
// tests/data/quicklz, which the build names as CM_QUICKLZ_DIR) and containers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Compression.h"

namespace qlz_vectors {

using Bytes = std::vector<uint8_t>;

inline std::filesystem::path Folder() {
  std::string dir = CM_QUICKLZ_DIR;
#ifdef _WIN32
  // Under Wine the build's own paths are Unix paths on drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return std::filesystem::path(dir) / "vectors";
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct TVector {
  std::string Name;
  Bytes Input;
  Bytes Qlz120;  // empty when the version has no vector for the input
  Bytes Qlz131;
};

// Every input with its vectors, by name.
inline std::vector<TVector> All() {
  std::vector<TVector> all;
  const auto folder = Folder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "inputs", ec)) {
    if (entry.path().extension() != ".bin") continue;
    TVector v;
    v.Name = entry.path().stem().string();
    v.Input = ReadFile(entry.path());
    for (auto [version, bytes] : {std::pair{"qlz120", &v.Qlz120}, std::pair{"qlz131", &v.Qlz131}}) {
      const auto path = folder / version / (v.Name + ".qlz");
      if (std::filesystem::exists(path)) *bytes = ReadFile(path);
    }
    all.push_back(std::move(v));
  }
  std::sort(all.begin(), all.end(), [](const TVector& a, const TVector& b) { return a.Name < b.Name; });
  return all;
}

// Each vector with its container method and the block the original library made of its input
// (inputs of nothing left out: a container holds no block for them).
struct TBlockCase {
  const TVector* Vector;
  int Method;
  const Bytes* Block;
  std::string Name() const { return Vector->Name + " method " + std::to_string(Method); }
};
inline std::vector<TBlockCase> BlockCases(const std::vector<TVector>& all) {
  std::vector<TBlockCase> cases;
  for (const TVector& v : all) {
    if (v.Input.empty()) continue;
    cases.push_back({&v, kCompressionQuickLz120, &v.Qlz120});
    cases.push_back({&v, kCompressionQuickLz131, &v.Qlz131});
  }
  return cases;
}

// The container of content, as CompressToStream writes it into a memory stream.
inline Bytes Container(const Bytes& content, int method) {
  TPointerStream source(content.data(), static_cast<int64_t>(content.size()));
  TMemoryStream dest;
  CompressToStream(source, static_cast<int32_t>(content.size()), dest, method);
  const auto* p = static_cast<const uint8_t*>(dest.Memory());
  return Bytes(p, p + dest.GetSize());
}

// All of a container's content, through TDecompressStream.
inline Bytes ReadBack(const Bytes& container) {
  TPointerStream source(container.data(), static_cast<int64_t>(container.size()));
  TDecompressStream reader(source);
  Bytes out(static_cast<size_t>(reader.GetSize()));
  out.resize(static_cast<size_t>(reader.Read(out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

}  // namespace qlz_vectors
