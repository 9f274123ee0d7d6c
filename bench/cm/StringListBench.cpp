// TStringListEx's Sort and sorted Find against std::sort and std::lower_bound on a
// std::vector<std::string>, byte order and ASCII order without case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "StringList.h"

namespace {

constexpr int kStrings = 100000;

// Names of 8 to 24 letters, digits and separators, as file names and identifiers look.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    std::mt19937 rng(42);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.\\";
    std::vector<std::string> w;
    w.reserve(kStrings);
    for (int i = 0; i < kStrings; ++i) {
      std::string s(8 + rng() % 17, ' ');
      for (char& c : s) c = alphabet[rng() % alphabet.size()];
      w.push_back(std::move(s));
    }
    return w;
  }();
  return words;
}

// The same words in another order: the probes of a search.
const std::vector<std::string>& Probes() {
  static const std::vector<std::string> probes = [] {
    std::vector<std::string> p = Words();
    std::shuffle(p.begin(), p.end(), std::mt19937(7));
    return p;
  }();
  return probes;
}

bool LessText(const std::string& a, const std::string& b) { return CompareText(a, b) < 0; }

// Every word, in order: what each side's sort must give.
bool Sorted(bool bytes, auto&& at, size_t count) {
  if (count != Words().size()) return false;
  for (size_t i = 1; i < count; ++i)
    if (bytes ? at(i) < at(i - 1) : LessText(at(i), at(i - 1))) return false;
  return true;
}

// Argument: 1 for byte order, 0 for ASCII order without case.
void BM_StringListSort(benchmark::State& state) {
  const uint8_t flags = state.range(0) ? slCaseSensitive : 0;
  TStringListEx master(flags);
  for (const auto& w : Words()) master.Add(w);
  TStringListEx list(flags);
  for (auto _ : state) {
    state.PauseTiming();
    list.Assign(master);
    state.ResumeTiming();
    list.Sort();
    benchmark::DoNotOptimize(list.Get(0).data());
  }
  auto at = [&](size_t i) -> const std::string& { return list.Get(static_cast<int>(i)); };
  if (!Sorted(flags & slCaseSensitive, at, static_cast<size_t>(list.Count()))) state.SkipWithError("not sorted");
  state.SetItemsProcessed(state.iterations() * kStrings);
}

void BM_StdSort(benchmark::State& state) {
  const bool bytes = state.range(0) != 0;
  std::vector<std::string> v;
  for (auto _ : state) {
    state.PauseTiming();
    v = Words();
    state.ResumeTiming();
    if (bytes)
      std::sort(v.begin(), v.end());
    else
      std::sort(v.begin(), v.end(), LessText);
    benchmark::DoNotOptimize(v.front().data());
  }
  if (!Sorted(bytes, [&](size_t i) -> const std::string& { return v[i]; }, v.size())) state.SkipWithError("not sorted");
  state.SetItemsProcessed(state.iterations() * kStrings);
}

void BM_StringListFind(benchmark::State& state) {
  const uint8_t flags = slSorted | (state.range(0) ? slCaseSensitive : 0);
  TStringListEx list(flags);
  // Added in the list's own order, each lands at the end: the same list without moving the
  // records behind every insertion (seconds per run of this benchmark otherwise).
  std::vector<std::string> ordered = Words();
  if (state.range(0))
    std::sort(ordered.begin(), ordered.end());
  else
    std::sort(ordered.begin(), ordered.end(), LessText);
  for (const auto& w : ordered) list.Add(w);
  const auto& probes = Probes();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& p : probes) {
      int index;
      found += list.Find(p, index) && (flags & slCaseSensitive ? list.Get(index) == p : SameText(list.Get(index), p));
      benchmark::DoNotOptimize(index);
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != probes.size()) state.SkipWithError("a word was not found");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

void BM_StdLowerBound(benchmark::State& state) {
  const bool bytes = state.range(0) != 0;
  std::vector<std::string> v = Words();
  if (bytes)
    std::sort(v.begin(), v.end());
  else
    std::sort(v.begin(), v.end(), LessText);
  const auto& probes = Probes();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& p : probes) {
      auto it = bytes ? std::lower_bound(v.begin(), v.end(), p) : std::lower_bound(v.begin(), v.end(), p, LessText);
      found += it != v.end() && (bytes ? *it == p : SameText(*it, p));
      benchmark::DoNotOptimize(it);
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != probes.size()) state.SkipWithError("a word was not found");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

}  // namespace

BENCHMARK(BM_StringListSort)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringListFind)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdLowerBound)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
