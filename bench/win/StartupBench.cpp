// install's start-up steps, each timed, in a process of their own (every step runs once per
// process, as in install). Prints "<name>=<microseconds>" per step, then "startup=" and
// "shutdown=" for the whole list. Run by startup_bench (bench/install) or by hand under Wine.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "Startup.h"

namespace {

double Microseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to, const LARGE_INTEGER& frequency) {
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main() {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> steps;
  QueryPerformanceCounter(&start);
  LARGE_INTEGER before = start;
  for (const TModuleStep& step : StartupSteps()) {
    if (step.initialize) step.initialize();
    LARGE_INTEGER after;
    QueryPerformanceCounter(&after);
    steps.push_back(Microseconds(before, after, frequency));
    before = after;
  }
  end = before;
  for (size_t i = 0; i < steps.size(); ++i) std::printf("%s=%.1f\n", StartupSteps()[i].name, steps[i]);
  std::printf("startup=%.1f\n", Microseconds(start, end, frequency));
  QueryPerformanceCounter(&start);
  for (size_t i = StartupSteps().size(); i > 0; --i)
    if (StartupSteps()[i - 1].finalize) StartupSteps()[i - 1].finalize();
  QueryPerformanceCounter(&end);
  std::printf("shutdown=%.1f\n", Microseconds(start, end, frequency));
  return 0;
}
