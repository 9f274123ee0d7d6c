#include "WineRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

fs::path Win64Dir() {
  if (const char* dir = std::getenv("CM_WIN64_DIR")) return dir;
  return fs::path(CM_SOURCE_DIR) / "build" / "win64";
}

fs::path WinePrefix() {
  if (const char* dir = std::getenv("CM_WINEPREFIX"); dir && *dir) return dir;
  return fs::path(CM_SOURCE_DIR) / "build" / "wineprefix";
}

std::string WindowsPath(const fs::path& path) {
  std::string s = fs::absolute(path).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> ParseRecord(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Repeated keys (file=...) are kept together, one per line.
    auto& slot = values[key];
    if (!slot.empty()) slot += "\n";
    slot += line.substr(eq + 1);
  }
  return values;
}

namespace {

// Our environment with Wine's settings and the extra variables.
std::vector<std::string> WineEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  env["WINEPREFIX"] = WinePrefix().string();
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  return strings;
}

std::map<std::string, std::string> LauncherEnvironment(const fs::path& app, const std::string& commandLine,
                                                       const fs::path& resultFile, const fs::path& tempDir,
                                                       const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> env = {{"VL_LAUNCH_APP", WindowsPath(app)},
                                            {"VL_LAUNCH_CMDLINE", commandLine},
                                            {"VL_LAUNCH_RESULT", WindowsPath(resultFile)},
                                            {"VL_LAUNCH_TMP", WindowsPath(tempDir)}};
  for (const auto& [k, v] : environment) env[k] = v;
  return env;
}

fs::path ResultFileFor(const fs::path& tempDir) {
  return tempDir.parent_path() / (tempDir.filename().string() + ".result");
}

// Starts wine64 with args; its standard output to outFd (or /dev/null when -1).
pid_t SpawnWine(const std::vector<std::string>& args, const std::vector<std::string>& envStrings, int outFd,
                int closeFd) {
  std::vector<std::string> argStrings = {"/usr/lib/wine/wine64"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = envStrings;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_addclose(&actions, outFd);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argStrings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start wine64");
  return pid;
}

// Waits at most timeoutMs; ends the process when it is still running then. The wait status, or -1.
int WaitBounded(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ReadResult(TRunResult& result, const fs::path& resultFile) {
  result.values = ParseRecord(ReadFile(resultFile));
  if (result.values.count("exit")) result.exitCode = std::stoll(result.values["exit"]);
}

TRunResult RunWindowsProgramOnce(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                                 const std::map<std::string, std::string>& environment) {
  fs::path resultFile = ResultFileFor(tempDir);
  fs::remove(resultFile);
  std::vector<std::string> env =
      WineEnvironment(LauncherEnvironment(app, commandLine, resultFile, tempDir, environment));
  std::string launcher = (Win64Dir() / "tests" / "e2e" / "launcher.exe").string();

  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = 0;
  try {
    pid = SpawnWine({launcher}, env, pipeFds[1], pipeFds[0]);
  } catch (...) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw;
  }
  close(pipeFds[1]);
  TRunResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ReadResult(result, resultFile);
  return result;
}

}  // namespace

bool IsWineStartFailure(const TRunResult& result) {
  if (result.exitCode != 6) return false;
  auto isReport = [](std::string_view text) {
    return text.starts_with("Failed to create process: ") && text.ends_with(": Internal error (1359)");
  };
  if (auto box = result.values.find("box_text"); box != result.values.end()) return isReport(box->second);
  const std::string_view output = result.output, fatal = "Fatal Error: ";
  const size_t at = output.rfind(fatal);
  return at != std::string_view::npos && output.ends_with("\r\n") &&
         isReport(output.substr(at + fatal.size(), output.size() - at - fatal.size() - 2));
}

TRunResult OnceMoreOnWineStartFailure(const std::string& what, const std::function<TRunResult()>& run) {
  TRunResult result = run();
  if (!IsWineStartFailure(result)) return result;
  std::fprintf(stderr, "Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR) in %s: trying it once more\n",
               what.c_str());
  std::fflush(stderr);
  return run();
}

TRunResult RunWindowsProgram(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                             const std::map<std::string, std::string>& environment) {
  auto once = [&] { return RunWindowsProgramOnce(app, commandLine, tempDir, environment); };
  if (environment.count("VL_LAUNCH_SWAP")) return once();
  return OnceMoreOnWineStartFailure(app.filename().string() + "'s run", once);
}

TRunningProgram StartWindowsProgram(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                                    const std::map<std::string, std::string>& environment) {
  TRunningProgram program;
  program.resultFile = ResultFileFor(tempDir);
  program.outputFile = tempDir.parent_path() / (tempDir.filename().string() + ".out");
  fs::remove(program.resultFile);
  std::vector<std::string> env =
      WineEnvironment(LauncherEnvironment(app, commandLine, program.resultFile, tempDir, environment));
  int out = open(program.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + program.outputFile.string());
  try {
    program.pid = SpawnWine({(Win64Dir() / "tests" / "e2e" / "launcher.exe").string()}, env, out, -1);
  } catch (...) {
    close(out);
    throw;
  }
  close(out);
  return program;
}

TRunResult FinishWindowsProgram(TRunningProgram& program, int timeoutMs) {
  TRunResult result;
  if (program.pid <= 0) return result;
  int status = WaitBounded(program.pid, timeoutMs);
  program.pid = -1;
  result.output = ReadFile(program.outputFile);
  if (status != -1) ReadResult(result, program.resultFile);
  return result;
}

int RunWine(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
            int timeoutMs) {
  pid_t pid = SpawnWine(args, WineEnvironment(environment), -1, -1);
  int status = WaitBounded(pid, timeoutMs);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace e2e
