// The modules' start-up and shut-down steps, in one explicit list.
#pragma once

#include <cstddef>
#include <span>

struct TModuleStep {
  const char* name;
  void (*initialize)();
  void (*finalize)();
};

// Starts a list of steps in order and stops the started ones in reverse.
class TModuleSteps {
 public:
  explicit TModuleSteps(std::span<const TModuleStep> steps) : steps_(steps) {}
  // A step that fails is passed on to the caller; the steps before it stay started.
  void Start();
  // Never throws: each step's failure is dropped and the next one stops.
  void Stop() noexcept;
  size_t Started() const { return started_; }

 private:
  std::span<const TModuleStep> steps_;
  size_t started_ = 0;
};

// install's steps, in the order they start.
std::span<const TModuleStep> StartupSteps();

// Runs every start-up step in order; a step that fails is reported as a failure on the road is
// (RunOrReport: exit code 6). False when one failed.
bool RunStartupSteps() noexcept;
// Runs the shut-down steps of the started modules in reverse order; never throws.
void RunShutdownSteps();
