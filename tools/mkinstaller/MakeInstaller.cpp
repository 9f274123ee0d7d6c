#include "MakeInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "DateUtils.h"
#include "Paths.h"
#include "PeTools.h"
#include "ProductInfo.h"
#include "SetupPackets.h"

extern char** environ;

namespace mkinstaller {
namespace {

namespace fs = std::filesystem;

// A fresh folder of our own under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("mkinstaller-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
      if (fs::create_directory(path_, ec)) return;
    }
    throw Exception("Cannot create a temporary folder under " + base.string());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Runs a program found on PATH with its standard output sent to stdoutPath and its error output
// to logPath (told in the error when it fails). Answers false when the program is not installed.
bool RunTool(const std::vector<std::string>& args, const std::string& stdoutPath, const std::string& logPath) {
  SpawnActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (logPath == stdoutPath)
    posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &files.actions, nullptr, argv.data(), environ);
  if (rc == ENOENT) return false;
  if (rc != 0) throw Exception("Cannot start " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Exception("Cannot wait for " + args[0] + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string log;
    try {
      log = petools::ReadFileBytes(logPath);
    } catch (const Exception&) {
    }
    if (log.size() > 2000) log.erase(0, log.size() - 2000);
    throw Exception(args[0] + " failed (" +
                    (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status))) +
                    ")" + (log.empty() ? "" : ": " + log));
  }
  return true;
}

class UsageError : public Exception {
 public:
  using Exception::Exception;
};

uint32_t ParseNumber(const std::string& text, const char* option) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 10) throw UsageError(std::string("Bad number for ") + option + ": " + text);
  uint64_t v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) throw UsageError(std::string("Bad number for ") + option + ": " + text);
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (v > 0xFFFFFFFFu) throw UsageError(std::string("Number too large for ") + option + ": " + text);
  return static_cast<uint32_t>(v);
}

std::string ParseHex(const std::string& text) {
  if (text.size() % 2) throw UsageError("Bad hex bytes for --metadata-bytes (odd length): " + text);
  std::string out;
  auto nibble = [&](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw UsageError("Bad hex bytes for --metadata-bytes: " + text);
  };
  for (size_t i = 0; i < text.size(); i += 2) out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
  return out;
}

const char kUsage[] =
    "usage: mkinstaller --base install.exe --out X.exe [--package FILE] [--setup FILE]\n"
    "                   [--compress] [--encoder auto|lzma_alone|xz] [--lzma-tool lzma.exe]\n"
    "                   [--no-metadata] [--metadata-size N] [--metadata-bytes HEX] [--console]\n"
    "                   [--caption TEXT] [--setup-date YYYY-MM-DDTHH:MM:SS] [--entry NAME=FILE]...\n"
    "                   [--no-info]\n"
    "       mkinstaller --set-subsystem N in.exe out.exe\n"
    "--package takes its bytes as they are; --caption, --setup-date, --entry and --no-info make a\n"
    "real setup package instead (an \"info.dat\" entry with the caption first, unless --no-info),\n"
    "dated --setup-date (UTC), or else at the time of the making.\n";

InstallerOptions ParseOptions(const std::vector<std::string>& args) {
  InstallerOptions o;
  bool dated = false;
  auto spec = [&o]() -> SetupPackageSpec& {
    if (!o.setupPackage) o.setupPackage.emplace();
    return *o.setupPackage;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError("Option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--base") o.basePath = value();
    else if (a == "--out") o.outPath = value();
    else if (a == "--package") o.packagePath = value();
    else if (a == "--setup") o.setupPath = value();
    else if (a == "--lzma-tool") o.lzmaToolPath = value();
    else if (a == "--compress") o.compress = true;
    else if (a == "--console") o.console = true;
    else if (a == "--no-metadata") o.metadata = false;
    else if (a == "--metadata-size") o.metadataSize = ParseNumber(value(), "--metadata-size");
    else if (a == "--metadata-bytes") o.metadataBytes = ParseHex(value());
    else if (a == "--caption") spec().caption = value();
    else if (a == "--no-info") spec().info = false;
    else if (a == "--setup-date") {
      const std::string& text = value();
      dated = true;
      try {
        spec().setupDate = ParseSetupDate(text);
      } catch (const Exception& e) {
        throw UsageError(e.Message());
      }
    } else if (a == "--entry") {
      const std::string& text = value();
      const size_t eq = text.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        throw UsageError("--entry takes NAME=FILE: " + text);
      spec().entries.push_back({text.substr(0, eq), petools::ReadFileBytes(text.substr(eq + 1))});
    }
    else if (a == "--encoder") {
      const std::string& e = value();
      if (e == "auto") o.encoder = Encoder::Auto;
      else if (e == "lzma_alone") o.encoder = Encoder::LzmaAlone;
      else if (e == "xz") o.encoder = Encoder::Xz;
      else throw UsageError("Unknown encoder: " + e);
    } else {
      throw UsageError("Unknown argument: " + a);
    }
  }
  if (o.setupPackage && !dated) o.setupPackage->setupDate = SetupDateNow();
  if (o.basePath.empty() || o.outPath.empty()) throw UsageError("--base and --out are required");
  if (o.packagePath && o.setupPackage)
    throw UsageError("--package does not go with --caption, --setup-date, --entry or --no-info");
  return o;
}

}  // namespace

std::string ProductInfoBytes(const std::string& caption) {
  TProductInformationPacket info;
  info.ProductCaption = caption;
  info.DefaultPortCoordinatorService = 31104;
  info.DefaultPortAgentService = 31105;
  info.DefaultPortAgentHelper = 31106;
  TMemoryStream s;
  info.SaveToStream(s);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

std::string SetupMessageBytes(const SetupPackageSpec& spec) {
  TSetupPacket package;
  package.Version = 1;
  package.SetupDateTime = spec.setupDate;
  package.ProductCaption = spec.caption;
  auto add = [&package](const std::string& name, const std::string& content) {
    if (content.size() > 0xFFFFFFFFu) throw Exception("The entry " + name + " is larger than 4 GiB");
    auto file = std::make_unique<TSetupFilePacket>();
    file->Filename = name;
    file->Content.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    package.Files.Add(std::move(file));
  };
  if (spec.info) add(kProductInfoFileName, ProductInfoBytes(spec.caption));
  for (const SetupEntry& e : spec.entries) {
    if (spec.info && SameTextAscii(e.name, kProductInfoFileName))
      throw Exception("The package makes its own info.dat: the entry " + e.name + " needs --no-info");
    add(e.name, e.content);
  }
  TMemoryStream s;
  package.SaveToStream(s);
  if (s.GetSize() > 0xFFFFFFFF) throw Exception("The setup message is larger than 4 GiB");
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

std::string BuildSetupPackage(const SetupPackageSpec& spec, std::string_view setup) {
  return SetupMessageBytes(spec).append(setup);
}

double ParseSetupDate(const std::string& text) {
  // Digits where the pattern has them, its separators elsewhere.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  bool shaped = text.size() == kPattern.size();
  for (size_t i = 0; shaped && i < text.size(); ++i)
    shaped = kPattern[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kPattern[i];
  auto number = [&text](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
  TDateTime value = 0;
  if (!shaped || !TryEncodeDateTime(number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2),
                                    number(17, 2), 0, value))
    throw Exception("Bad setup date (YYYY-MM-DDTHH:MM:SS wanted): " + text);
  return value;
}

double SetupDateNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  return EncodeDateTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        std::min(utc.tm_sec, 59), static_cast<int>(ts.tv_nsec / 1000000));
}

std::string MetadataBytes(uint32_t setupSize, bool compressed) {
  std::string m(5, '\0');
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>(setupSize >> (8 * i) & 0xFF);
  m[4] = compressed ? 1 : 0;
  return m;
}

std::string EncodeLzmaAlone(std::string_view data, Encoder encoder) {
  TempFolder temp;
  const std::string in = temp.File("package"), out = temp.File("package.lzma"), log = temp.File("encoder.out");
  petools::WriteFileBytes(in, data);
  if (encoder != Encoder::Xz) {
    if (RunTool({"lzma_alone", "e", in, out}, log, log)) return petools::ReadFileBytes(out);
    if (encoder == Encoder::LzmaAlone) throw Exception("lzma_alone is not installed");
  }
  if (!RunTool({"xz", "--format=lzma", "-c", in}, out, log)) throw Exception("Neither lzma_alone nor xz is installed");
  return petools::ReadFileBytes(out);
}

std::string BuildInstallerImage(std::string_view baseImage, std::string_view package, std::string_view setup,
                                const std::optional<std::string>& lzmaTool, const InstallerOptions& options) {
  if (setup.size() > 0xFFFFFFFFu) throw Exception("The setup program is larger than 4 GiB");
  std::string whole;
  whole.reserve(package.size() + setup.size());
  whole.append(package).append(setup);

  std::vector<petools::Resource> resources;
  resources.push_back({petools::kRtRcData, kPackageResource, 0,
                       options.compress ? EncodeLzmaAlone(whole, options.encoder) : std::move(whole)});
  if (options.metadata) {
    std::string meta = options.metadataBytes
                           ? *options.metadataBytes
                           : MetadataBytes(options.metadataSize.value_or(static_cast<uint32_t>(setup.size())), options.compress);
    resources.push_back({petools::kRtRcData, kMetadataResource, 0, std::move(meta)});
  }
  if (lzmaTool) resources.push_back({petools::kRtRcData, kDecoderResource, 0, *lzmaTool});

  // The Subsystem first, so that the checksum the stamp computes covers it.
  const std::string base = options.console ? petools::SetSubsystem(baseImage, petools::kSubsystemConsole) : std::string(baseImage);
  return petools::StampResources(base, resources);
}

void MakeInstaller(const InstallerOptions& options) {
  const std::string base = petools::ReadFileBytes(options.basePath);
  if (options.packagePath && options.setupPackage) throw Exception("Either package bytes or a setup package, not both");
  const std::string package = options.setupPackage ? SetupMessageBytes(*options.setupPackage)
                              : options.packagePath ? petools::ReadFileBytes(*options.packagePath)
                                                    : std::string();
  const std::string setup = options.setupPath ? petools::ReadFileBytes(*options.setupPath) : std::string();
  std::optional<std::string> tool;
  if (options.lzmaToolPath) tool = petools::ReadFileBytes(*options.lzmaToolPath);
  petools::WriteFileBytes(options.outPath, BuildInstallerImage(base, package, setup, tool, options));
}

int RunCommandLine(const std::vector<std::string>& args) {
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsage;
      return args.empty() ? 2 : 0;
    }
    if (args[0] == "--set-subsystem") {
      if (args.size() != 4) throw UsageError("--set-subsystem takes a number, an input and an output file");
      const uint32_t value = ParseNumber(args[1], "--set-subsystem");
      if (value > 0xFFFF) throw UsageError("The subsystem is a 16-bit value: " + args[1]);
      // The checksum as the stamp computes it, so that the copy is the one --console makes.
      petools::WriteFileBytes(args[3], petools::WithCheckSum(petools::SetSubsystem(petools::ReadFileBytes(args[2]),
                                                                                    static_cast<uint16_t>(value))));
      return 0;
    }
    MakeInstaller(ParseOptions(args));
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "mkinstaller: " << e.Message() << "\n" << kUsage;
    return 2;
  } catch (const Exception& e) {
    std::cerr << "mkinstaller: " << e.Message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "mkinstaller: " << ExceptionText(e) << "\n";
    return 1;
  }
}

}  // namespace mkinstaller
