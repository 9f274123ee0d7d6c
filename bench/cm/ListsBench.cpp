// Lookups in the library's hash tables against std::unordered_map with the same keys: 10,000
// GUIDs or file-name-like strings, probes that are present and probes that are absent.
// The tables' bucket count is fixed by their creator: Arg(bits) is the table's 2^bits buckets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CommonLists.h"

namespace {

// Present and absent probe sets each hold this many keys, and every table is filled with the full
// present set.
constexpr int kKeys = 10000;
// The sizes the owners see: the class registry holds a few hundred classes in 32 buckets, the
// version cache a few hundred file names in 256, the socket layer a few dozen names in 64.
constexpr int kRegistryClasses = 600;
// With 8 bits the version-cache table has 256 buckets for these 300 names, about 1.2 per bucket;
// the registry's 600 GUIDs in 32 buckets average about 19.
constexpr int kCachedFiles = 300;

// Seed 1 gives the stored keys and seed 2 the absent probes; a chance collision would surface as a
// nonzero count in Count's check.
std::vector<TGUID> MakeGuids(uint32_t seed) {
  // Each GUID's bytes come from four successive 32-bit mt19937 outputs copied in.
  std::mt19937 rng(seed);
  std::vector<TGUID> guids(kKeys);
  for (TGUID& g : guids) {
    uint32_t words[4] = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
    std::memcpy(&g, words, sizeof g);
  }
  return guids;
}

// Paths of 20 to 60 characters, as the version cache and the socket layer see them.
std::vector<std::string> MakeNames(uint32_t seed) {
  // Every name keeps the 9-character "C:\Build\" prefix, and only the positions after it are drawn
  // from the 65-character alphabet.
  std::mt19937 rng(seed);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.\\";
  std::vector<std::string> names(kKeys);
  for (std::string& s : names) {
    s = "C:\\Build\\";
    // Length is 20 plus rng() % 41, so 20 to 60 characters; a draw of 13 gives 33 characters, 24
    // of them random.
    s.resize(20 + rng() % 41, ' ');
    for (size_t i = 9; i < s.size(); ++i) s[i] = alphabet[rng() % alphabet.size()];
  }
  return names;
}

// Each set is built on its first call, inside a benchmark's setup and outside any timed loop, then
// shared by every later benchmark.
const std::vector<TGUID>& Guids() {
  static const auto v = MakeGuids(1);
  return v;
}
const std::vector<TGUID>& AbsentGuids() {
  static const auto v = MakeGuids(2);
  return v;
}
const std::vector<std::string>& Names() {
  static const auto v = MakeNames(1);
  return v;
}
const std::vector<std::string>& AbsentNames() {
  static const auto v = MakeNames(2);
  return v;
}

// The std map is given the library's own GUID hash and equality, so the comparison is between the
// table structures rather than between hash functions.
struct GuidStdHash {
  size_t operator()(const TGUID& g) const { return GuidHash(g); }
};
struct GuidStdEqual {
  bool operator()(const TGUID& a, const TGUID& b) const { return SameGUID(a, b); }
};

struct NameHash {
  using is_transparent = void;
  // Transparent, and paired with std::equal_to<>, so find with a string_view probes without
  // building a std::string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Without case: ASCII letters folded into a copy, then the standard hash.
struct NameHashNoCase {
  using is_transparent = void;
  // Only the first 256 characters are hashed, which never truncates these keys of at most 60
  // characters.
  size_t operator()(std::string_view s) const {
    char folded[256];
    size_t n = s.size() < sizeof folded ? s.size() : sizeof folded;
    for (size_t i = 0; i < n; ++i) folded[i] = s[i] >= 'a' && s[i] <= 'z' ? char(s[i] - 32) : s[i];
    return std::hash<std::string_view>()(std::string_view(folded, n));
  }
};
struct NameEqualNoCase {
  using is_transparent = void;
  // Equality is the library's SameText, so matches are decided as in the library's no-case table.
  bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

template <class T>
std::vector<T> First(const std::vector<T>& v, size_t n) {
  // Copies the first n elements; n must not exceed v.size(), and 600 and 300 are both below
  // 10,000.
  return {v.begin(), v.begin() + static_cast<ptrdiff_t>(n)};
}

// Every probe is found when present, none when absent: checked on the last round's count.
template <class Probe>
void Count(benchmark::State& state, bool present, const std::vector<Probe>& probes, auto&& lookup) {
  // Reset in every round, so the check afterwards sees only the last round's count.
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const Probe& p : probes) found += lookup(p) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  // With 10,000 probes the expected count is 10,000 when present and 0 when absent.
  if (found != (present ? probes.size() : 0)) state.SkipWithError("a lookup gave the wrong answer");
  // 1,000 iterations of 10,000 probes report 10,000,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

// ---------------------------------------------------------------------------
// GUID keys

void BM_GuidTable(benchmark::State& state, bool present) {
  // Tables store pointers, so every key maps to the address of this one int, which outlives the
  // table; a found key is a non-null ValueOf.
  static int value = 0;
  // range(0) is the bucket bits: Arg(5) spreads 10,000 keys over 32 buckets, about 312 each;
  // Arg(14) over 16,384, under one each.
  TGuidListEx_HashTable<int> table(dupError, 0, static_cast<int>(state.range(0)));
  for (const TGUID& g : Guids()) table.Add(g, &value);
  Count(state, present, present ? Guids() : AbsentGuids(), [&](const TGUID& g) { return table.ValueOf(g) != nullptr; });
}

void BM_GuidStd(benchmark::State& state, bool present) {
  static int value = 0;
  // The std map sizes its own buckets, so it takes no argument.
  std::unordered_map<TGUID, int*, GuidStdHash, GuidStdEqual> map;
  for (const TGUID& g : Guids()) map.emplace(g, &value);
  Count(state, present, present ? Guids() : AbsentGuids(), [&](const TGUID& g) { return map.find(g) != map.end(); });
}

BENCHMARK_CAPTURE(BM_GuidTable, present, true)->Arg(5)->Arg(10)->Arg(14);
BENCHMARK_CAPTURE(BM_GuidStd, present, true);
BENCHMARK_CAPTURE(BM_GuidTable, absent, false)->Arg(5)->Arg(10)->Arg(14);
BENCHMARK_CAPTURE(BM_GuidStd, absent, false);

// ---------------------------------------------------------------------------
// String keys: the library's string hash, with and without case.

void BM_StringTable(benchmark::State& state, bool present, uint16_t flags) {
  // Flags 0 compare with case; the no-case runs pass htIgnoreCase. The values 1 and 2 are never
  // read.
  TStringIntegerIntegerMap_HashTable table(dupError, flags, static_cast<int>(state.range(0)));
  for (const std::string& s : Names()) table.Add(s, 1, 2);
  Count(state, present, present ? Names() : AbsentNames(), [&](const std::string& s) { return table.Find(s) != nullptr; });
}

void BM_StringStd(benchmark::State& state, bool present) {
  std::unordered_map<std::string, std::pair<int, int>, NameHash, std::equal_to<>> map;
  for (const std::string& s : Names()) map.emplace(s, std::pair{1, 2});
  Count(state, present, present ? Names() : AbsentNames(),
        [&](const std::string& s) { return map.find(std::string_view(s)) != map.end(); });
}

void BM_StringStdNoCase(benchmark::State& state, bool present) {
  std::unordered_map<std::string, std::pair<int, int>, NameHashNoCase, NameEqualNoCase> map;
  for (const std::string& s : Names()) map.emplace(s, std::pair{1, 2});
  Count(state, present, present ? Names() : AbsentNames(),
        [&](const std::string& s) { return map.find(std::string_view(s)) != map.end(); });
}

// The object map differs only in its record; one case shows it.
void BM_StringObjectTable(benchmark::State& state, bool present) {
  static int value = 0;
  // Created with htIgnoreCase, so this is compared with the no-case std map.
  TStringInt64ObjectMap_HashTable<int> table(dupError, htIgnoreCase, static_cast<int>(state.range(0)));
  for (const std::string& s : Names()) table.Add(s, 1, &value);
  Count(state, present, present ? Names() : AbsentNames(), [&](const std::string& s) { return table.Find(s) != nullptr; });
}

BENCHMARK_CAPTURE(BM_StringTable, present_case, true, uint16_t(0))->Arg(6)->Arg(8)->Arg(10)->Arg(14);
BENCHMARK_CAPTURE(BM_StringStd, present_case, true);
BENCHMARK_CAPTURE(BM_StringTable, absent_case, false, uint16_t(0))->Arg(6)->Arg(8)->Arg(10)->Arg(14);
BENCHMARK_CAPTURE(BM_StringStd, absent_case, false);
// The no-case runs stop at 10 bits, 1,024 buckets.
BENCHMARK_CAPTURE(BM_StringTable, present_nocase, true, htIgnoreCase)->Arg(6)->Arg(8)->Arg(10);
BENCHMARK_CAPTURE(BM_StringStdNoCase, present_nocase, true);
BENCHMARK_CAPTURE(BM_StringTable, absent_nocase, false, htIgnoreCase)->Arg(6)->Arg(8)->Arg(10);
BENCHMARK_CAPTURE(BM_StringStdNoCase, absent_nocase, false);
BENCHMARK_CAPTURE(BM_StringObjectTable, present_nocase, true)->Arg(8)->Arg(10);
BENCHMARK_CAPTURE(BM_StringObjectTable, absent_nocase, false)->Arg(8)->Arg(10);

// ---------------------------------------------------------------------------
// At the owners' sizes and bucket counts.

void BM_RegistryTable(benchmark::State& state) {
  static int value = 0;
  const auto keys = First(Guids(), kRegistryClasses);
  // Five bits, the registry's 32 buckets, for 600 keys.
  TGuidListEx_HashTable<int> table(dupError, 0, 5);
  for (const TGUID& g : keys) table.Add(g, &value);
  Count(state, true, keys, [&](const TGUID& g) { return table.ValueOf(g) != nullptr; });
}

void BM_RegistryStd(benchmark::State& state) {
  static int value = 0;
  const auto keys = First(Guids(), kRegistryClasses);
  std::unordered_map<TGUID, int*, GuidStdHash, GuidStdEqual> map;
  for (const TGUID& g : keys) map.emplace(g, &value);
  Count(state, true, keys, [&](const TGUID& g) { return map.find(g) != map.end(); });
}

void BM_VersionCacheTable(benchmark::State& state) {
  static int value = 0;
  const auto keys = First(Names(), kCachedFiles);
  // Eight bits, 256 buckets, ignoring case.
  TStringInt64ObjectMap_HashTable<int> table(dupError, htIgnoreCase, 8);
  for (const std::string& s : keys) table.Add(s, 1, &value);
  Count(state, true, keys, [&](const std::string& s) { return table.Find(s) != nullptr; });
}

void BM_VersionCacheStd(benchmark::State& state) {
  const auto keys = First(Names(), kCachedFiles);
  std::unordered_map<std::string, std::pair<int64_t, int*>, NameHashNoCase, NameEqualNoCase> map;
  // Only keys are probed, so the value pair holds a placeholder null pointer.
  for (const std::string& s : keys) map.emplace(s, std::pair{int64_t{1}, nullptr});
  Count(state, true, keys, [&](const std::string& s) { return map.find(std::string_view(s)) != map.end(); });
}

BENCHMARK(BM_RegistryTable);
BENCHMARK(BM_RegistryStd);
BENCHMARK(BM_VersionCacheTable);
BENCHMARK(BM_VersionCacheStd);

}  // namespace
