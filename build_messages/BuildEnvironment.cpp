#include "BuildEnvironment.h"

namespace {
// Not freed at shut-down: the process's end takes it.
TIntegerPairListEx<void>* g_intelToolsLookup = nullptr;
}  // namespace

void IntelToolsInitialize() {
  if (!g_intelToolsLookup) g_intelToolsLookup = new TIntegerPairListEx<void>(lfSorted | lfDupError);
}

const TIntegerPairListEx<void>* IntelToolsLookupList() { return g_intelToolsLookup; }
