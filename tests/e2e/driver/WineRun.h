// Runs Windows programs of the win64 build under Wine from a native test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// The win64 build tree (CM_WIN64_DIR, else build/win64 beside the native build).
fs::path Win64Dir();
// The project's Wine prefix (CM_WINEPREFIX, else build/wineprefix), whatever WINEPREFIX names.
fs::path WinePrefix();
// The Windows spelling of a host path (Wine's Z: drive is the host root).
std::string WindowsPath(const fs::path& path);
std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

struct TRunResult {
  std::string output;                         // the program's standard output, byte for byte
  std::map<std::string, std::string> values;  // from the launcher: exit, box_title, box_text, box_icon
  long long exitCode = -1;
};

// Under Wine a process start fails now and then (about 1 in 5,000) with 1359,
// ERROR_INTERNAL_ERROR: the child ended before its start-up finished, before any of its code
// ran. Windows does not do this. install's report of exactly that: exit code 6 and "Failed to
// create process: ...: Internal error (1359)" in its error box or after "Fatal Error: " at the
// end of its console output.
bool IsWineStartFailure(const TRunResult& result);
// run(), and once more when that is how it ended, said on standard error with what; a second
// such end is the result.
TRunResult OnceMoreOnWineStartFailure(const std::string& what, const std::function<TRunResult()>& run);

// Starts app with exactly commandLine (through the launcher, so nothing is re-quoted),
// TMP and TEMP set to tempDir, and the extra environment variables given. A run that ended in
// Wine's start failure runs once more (not one that swapped the program's file: it cannot).
TRunResult RunWindowsProgram(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                             const std::map<std::string, std::string>& environment);

// A Windows program started through the launcher that runs on while the test looks at it;
// its standard output goes to a file.
struct TRunningProgram {
  int pid = -1;
  fs::path resultFile;
  fs::path outputFile;
};
TRunningProgram StartWindowsProgram(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                                    const std::map<std::string, std::string>& environment);
// Waits at most timeoutMs for its end (then ends it); exitCode -1 when it did not end.
TRunResult FinishWindowsProgram(TRunningProgram& program, int timeoutMs);

// Runs a program under Wine directly (no launcher), at most timeoutMs; its exit code, or -1.
int RunWine(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
            int timeoutMs);

// "key=value" lines.
std::map<std::string, std::string> ParseRecord(const std::string& text);

}  // namespace e2e
