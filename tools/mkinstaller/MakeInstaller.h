// Makes an installer: the bootstrap image with its setup package, setup metadata and LZMA
// decoder tool stamped in as raw-data resources 1000, 1001 and 1002; and makes real setup
// packages (a setup message with its entries, then the setup program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkinstaller {

inline constexpr uint16_t kPackageResource = 1000;
inline constexpr uint16_t kMetadataResource = 1001;
inline constexpr uint16_t kDecoderResource = 1002;

// One file of a setup package.
struct SetupEntry {
  std::string name;  // the entry's Filename, relative to the product's installation
  std::string content;
};

// What a real setup package holds.
struct SetupPackageSpec {
  bool info = true;                   // an "info.dat" entry first, with product information
  std::string caption = "Velloran";   // the product information's caption, also the package's
  double setupDate = 0;               // the package's SetupDateTime (days since 1899-12-30, UTC)
  std::vector<SetupEntry> entries;    // further entries, in order
};

enum class Encoder {
  Auto,       // lzma_alone, or xz when lzma_alone is not installed
  LzmaAlone,  // lzma_alone e in out
  Xz,         // xz --format=lzma -c in
};

struct InstallerOptions {
  std::string basePath;                      // the bootstrap image
  std::string outPath;                       // the installer to write
  std::optional<std::string> packagePath;    // the package's leading bytes, taken as they are
  std::optional<SetupPackageSpec> setupPackage;  // or a real setup message made from this
  std::optional<std::string> setupPath;      // the setup program, appended to the package
  std::optional<std::string> lzmaToolPath;   // resource 1002; none when absent
  bool compress = false;                     // resource 1000 as an LZMA-Alone stream
  Encoder encoder = Encoder::Auto;
  // Failure tests: resource 1001 left out, its size field overridden, or its bytes replaced.
  bool metadata = true;
  std::optional<uint32_t> metadataSize;
  std::optional<std::string> metadataBytes;
  bool console = false;                      // the copy is marked Subsystem 3
};

// A saved product information message with this caption, and the ports and switches of the
// file the product ships.
std::string ProductInfoBytes(const std::string& caption);
// The setup message alone. Fails on an entry named "info.dat" (in any case) when spec.info
// makes one too.
std::string SetupMessageBytes(const SetupPackageSpec& spec);
// A real setup package: the setup message, then the setup program's bytes.
std::string BuildSetupPackage(const SetupPackageSpec& spec, std::string_view setup);
// "YYYY-MM-DDTHH:MM:SS" as a date-time (days since 1899-12-30); Exception on any other text.
double ParseSetupDate(const std::string& text);
// The date-time now in UTC, as install reads a setup date: the command line's date when it
// gives none.
double SetupDateNow();

// The 5 metadata bytes: setup size (32-bit little-endian), then the compressed flag.
std::string MetadataBytes(uint32_t setupSize, bool compressed);

// Encodes data as an LZMA-Alone stream with the host's encoder (through temporary files).
std::string EncodeLzmaAlone(std::string_view data, Encoder encoder = Encoder::Auto);

// The installer image from the bytes of its parts; the paths in options are not used.
std::string BuildInstallerImage(std::string_view baseImage, std::string_view package, std::string_view setup,
                                const std::optional<std::string>& lzmaTool, const InstallerOptions& options);

// Reads the files the options name and writes the installer to options.outPath.
void MakeInstaller(const InstallerOptions& options);

// The command-line tool; answers the process exit code (0 done, 1 failure, 2 usage error).
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace mkinstaller
