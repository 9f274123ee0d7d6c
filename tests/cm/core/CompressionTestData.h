// The QuickLZ test vectors: inputs/NAME.bin with what the original 1.20 and 1.31 compressors made
// of them (qlz120/NAME.qlz, qlz131/NAME.qlz). The folder comes from the build (CM_QUICKLZ_DIR)
// or from the environment variable of that name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qlz_vectors {

using Bytes = std::vector<uint8_t>;

inline std::filesystem::path Folder() {
  std::string dir;
  if (const char* env = std::getenv("CM_QUICKLZ_DIR"); env && *env) {
    dir = env;
  } else {
#ifdef CM_QUICKLZ_DIR
    dir = CM_QUICKLZ_DIR;
#endif
  }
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

}  // namespace qlz_vectors
