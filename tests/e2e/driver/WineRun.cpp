#include "WineRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace e2e {

fs::path Win64Dir() {
  if (const char* dir = std::getenv("CM_WIN64_DIR")) return dir;
  return fs::path(CM_SOURCE_DIR) / "build" / "win64";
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

TRunResult RunWindowsProgram(const fs::path& app, const std::string& commandLine, const fs::path& tempDir,
                             const std::map<std::string, std::string>& environment) {
  fs::path resultFile = tempDir.parent_path() / (tempDir.filename().string() + ".result");
  fs::remove(resultFile);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  if (!env.count("WINEPREFIX")) env["WINEPREFIX"] = (fs::path(CM_SOURCE_DIR) / "build" / "wineprefix").string();
  env["VL_LAUNCH_APP"] = WindowsPath(app);
  env["VL_LAUNCH_CMDLINE"] = commandLine;
  env["VL_LAUNCH_RESULT"] = WindowsPath(resultFile);
  env["VL_LAUNCH_TMP"] = WindowsPath(tempDir);
  for (const auto& [k, v] : environment) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string wine = "/usr/lib/wine/wine64";
  std::string launcher = (Win64Dir() / "tests" / "e2e" / "launcher.exe").string();
  char* argv[] = {wine.data(), launcher.data(), nullptr};

  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, wine.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start wine64");
  }
  TRunResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.values = ParseRecord(ReadFile(resultFile));
  if (result.values.count("exit")) result.exitCode = std::stoll(result.values["exit"]);
  return result;
}

}  // namespace e2e
