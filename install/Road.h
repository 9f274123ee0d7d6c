// The bootstrap's main road: from the entry to the exit code.
#pragma once

#include <cstdint>
#include <string>

// The process-wide console flag: true when the image says it is a console program.
extern bool g_ConsoleMode;

// One progress step: the wait window advances, or the console gets one ".".
void StepProgress();
// Console: "Fatal Error: " and the message; else an error box titled with the caption and " Setup".
void ReportFatalError(const std::string& message);
// Runs what; a failure in it is reported as every failure of install is (an Exception's message,
// "Out of memory" for an allocation failure, nothing for anything else) and stores the exit code
// 6. False when it failed. Never throws.
bool RunOrReport(void (*what)()) noexcept;

// Runs the whole road; stores the exit code with OverrideExitCode. Never throws.
void RunMainRoad();
