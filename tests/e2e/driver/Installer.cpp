/*
 * Builds a test installer from the win64 build's install.exe, a setup program and a decoder, and
 * writes it to the given path. The spec picks one of three roads: a damaged compressed stream, a
 * hand-built stream for the test decoder, or the normal build, where BuildInstallerImage
 * compresses only when asked. The first two return early, turn compression off and, when no
 * metadata is given, build it from the setup program's size.
 */
#include "Installer.h"

#include "MakeInstaller.h"
#include "WineRun.h"

namespace e2e {

void MakeTestInstaller(const TInstallerSpec& spec, const fs::path& out) {
  fs::path win64 = Win64Dir();
  std::string base = ReadFile(win64 / "install" / "install.exe");
  std::string setup = spec.setupProgram ? *spec.setupProgram : ReadFile(win64 / "tests" / "e2e" / "test_setup.exe");
  std::string decoder = ReadFile(win64 / "tools" / "lzma" / "lzma.exe");

  mkinstaller::InstallerOptions options;
  options.console = spec.console;
  options.metadata = !spec.noMetadata;
  options.metadataBytes = spec.metadata;
  // Raw bytes replace the encoded setup message whole, so a test can feed a malformed head.
  std::string package = spec.rawPackageHead ? *spec.rawPackageHead : mkinstaller::SetupMessageBytes(spec.package);
  if (spec.damageCompressed) {
    // A stream the decoder rejects: the header stays, the body is garbage.
    std::string encoded = mkinstaller::EncodeLzmaAlone(package + setup);
    // Starts at 13 to keep the header intact (one byte, four bytes, then the eight-byte size, as
    // in the stream built below) and flips every seventh byte after it.
    for (size_t i = 13; i < encoded.size(); i += 7) encoded[i] = static_cast<char>(encoded[i] ^ 0x5A);
    options.compress = false;
    if (!options.metadataBytes) options.metadataBytes = mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), true);
    // The setup program is already inside the encoded stream, so an empty one is passed here.
    WriteFile(out, mkinstaller::BuildInstallerImage(base, encoded, "", decoder, options));
    return;
  }
  if (spec.waitingDecoder) {
    // The stand-in decoder's input: an LZMA-Alone header that announces the package's size,
    // then the package stored plain.
    std::string stream = "\x5D" + std::string("\x00\x00\x01\x00", 4);
    uint64_t size = package.size() + setup.size();
    // The size is written low byte first: a total of 0x1234 gives 34 12 and then six zero bytes.
    for (int i = 0; i < 8; ++i) stream += static_cast<char>(size >> (8 * i));
    options.compress = false;
    if (!options.metadataBytes) options.metadataBytes = mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), true);
    WriteFile(out, mkinstaller::BuildInstallerImage(base, stream + package, setup,
                                                    ReadFile(win64 / "tests" / "e2e" / "test_decoder.exe"), options));
    return;
  }
  options.compress = spec.compressed;
  WriteFile(out, mkinstaller::BuildInstallerImage(base, package, setup, decoder, options));
}

}  // namespace e2e
