// Installers for the end-to-end tests, made from the win64 build's install.exe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "MakeInstaller.h"

namespace e2e {

struct TInstallerSpec {
  bool compressed = false;
  bool console = false;
  bool damageCompressed = false;         // the decoder then fails
  // The compressed road with the test decoder in place of the real one: the package is stored
  // plain, and the test decoder copies it once the test says go (VL_DECODER_GO).
  bool waitingDecoder = false;
  bool noMetadata = false;               // no resource 1001 at all
  std::optional<std::string> metadata;   // raw bytes of resource 1001 in place of the right ones
  // The setup message before the setup program: a real package (by default without "info.dat",
  // so without a caption), or raw bytes in its place.
  mkinstaller::SetupPackageSpec package{.info = false};
  std::optional<std::string> rawPackageHead;
  std::optional<std::string> setupProgram;  // default: the test setup program
};

void MakeTestInstaller(const TInstallerSpec& spec, const std::filesystem::path& out);

}  // namespace e2e
