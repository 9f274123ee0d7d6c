#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "DateUtils.h"
#include "MakeInstaller.h"
#include "PeTools.h"
#include "ProductInfo.h"
#include "SetupPackets.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using mkinstaller::InstallerOptions;

namespace {

class MakeInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder of the test's own: nothing that was in the temporary folder is removed.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string dir = (fs::temp_directory_path() / ("mkinstaller-test-" + name + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << "cannot make a folder like " << dir;
    dir_ = dir;
    base_ = Write("base.exe", testimages::MakeImage({}));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    petools::WriteFileBytes(Path(name), bytes);
    return Path(name);
  }
  std::optional<std::string> Resource(const std::string& image, uint16_t id) const {
    return petools::FindResourceData(image, petools::kRtRcData, id);
  }
  // Decodes an LZMA-Alone stream with xz, a decoder of another make than the encoder.
  std::string Decode(const std::string& stream) const {
    const std::string in = Write("decode.lzma", stream), out = Path("decoded");
    const std::string command = "xz --format=lzma -d -c '" + in + "' > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return petools::ReadFileBytes(out);
  }
  int Run(std::vector<std::string> args) const { return mkinstaller::RunCommandLine(args); }

  fs::path dir_;
  std::string base_;
};

TEST_F(MakeInstallerTest, PlainPackageMetadataAndTool) {
  const std::string setup = "MZ setup program bytes";
  Write("package", "setup message");
  Write("setup.exe", setup);
  Write("lzma.exe", "decoder tool");
  ASSERT_EQ(Run({"--base", base_, "--out", Path("out.exe"), "--package", Path("package"), "--setup", Path("setup.exe"),
                 "--lzma-tool", Path("lzma.exe")}),
            0);
  const std::string out = petools::ReadFileBytes(Path("out.exe"));
  EXPECT_EQ(Resource(out, 1000), "setup message" + setup);
  EXPECT_EQ(Resource(out, 1001), mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), false));
  EXPECT_EQ(Resource(out, 1001), std::string("\x16\0\0\0\0", 5));
  EXPECT_EQ(Resource(out, 1002), "decoder tool");
  EXPECT_EQ(petools::GetSubsystem(out), 2);
  EXPECT_EQ(petools::ParseImage(out).checkSum, petools::ComputeCheckSum(out));
}

TEST_F(MakeInstallerTest, CompressedPackageDecodesToThePlainOne) {
  std::string package;
  for (int i = 0; i < 5000; ++i) package += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string setup(300, 'S');
  for (auto encoder : {mkinstaller::Encoder::LzmaAlone, mkinstaller::Encoder::Xz}) {
    InstallerOptions o;
    o.compress = true;
    o.encoder = encoder;
    o.console = true;
    const std::string out = mkinstaller::BuildInstallerImage(petools::ReadFileBytes(base_), package, setup, std::nullopt, o);
    const std::string stream = *Resource(out, 1000);
    EXPECT_LT(stream.size(), package.size() / 4);
    EXPECT_EQ(static_cast<uint8_t>(stream[0]), 0x5D);  // lc=3 lp=0 pb=2: an LZMA-Alone header
    if (encoder == mkinstaller::Encoder::LzmaAlone) {
      // lzma_alone writes the plain size into the header.
      uint64_t size = 0;
      for (int i = 0; i < 8; ++i) size |= uint64_t{static_cast<uint8_t>(stream[5 + i])} << (8 * i);
      EXPECT_EQ(size, package.size() + setup.size());
    }
    EXPECT_EQ(Decode(stream), package + setup);
    EXPECT_EQ(Resource(out, 1001), std::string("\x2C\x01\0\0\1", 5));
    EXPECT_EQ(Resource(out, 1002), std::nullopt);
    EXPECT_EQ(petools::GetSubsystem(out), 3);
    EXPECT_EQ(petools::ParseImage(out).checkSum, petools::ComputeCheckSum(out));
  }
}

// Restores PATH when the test ends.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST_F(MakeInstallerTest, EncoderFallsBackToXzOnlyWhenLzmaAloneIsMissing) {
  const fs::path onlyXz = dir_ / "only-xz", none = dir_ / "none";
  fs::create_directories(onlyXz);
  fs::create_directories(none);
  const std::string xz = "/usr/bin/xz";
  ASSERT_TRUE(fs::exists(xz));
  fs::create_symlink(xz, onlyXz / "xz");
  const std::string data(10000, 'q');
  std::string stream;
  {
    PathOverride path(onlyXz.string());
    stream = mkinstaller::EncodeLzmaAlone(data, mkinstaller::Encoder::Auto);
    EXPECT_THROW(mkinstaller::EncodeLzmaAlone(data, mkinstaller::Encoder::LzmaAlone), Exception);
  }
  {
    PathOverride path(none.string());
    EXPECT_THROW(mkinstaller::EncodeLzmaAlone(data, mkinstaller::Encoder::Auto), Exception);
  }
  // xz writes no size into the header: all ones there.
  EXPECT_EQ(stream.substr(5, 8), std::string(8, '\xFF'));
  EXPECT_EQ(Decode(stream), data);
}

TEST_F(MakeInstallerTest, MetadataOverridesForFailureTests) {
  Write("setup.exe", "12345678");
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> metadata;
  } cases[] = {
      {{}, std::string("\x08\0\0\0\0", 5)},
      {{"--no-metadata"}, std::nullopt},
      {{"--metadata-size", "0"}, std::string("\0\0\0\0\0", 5)},
      {{"--metadata-size", "0xFFFFFFFF"}, std::string("\xFF\xFF\xFF\xFF\0", 5)},
      {{"--metadata-bytes", "0a0B"}, std::string("\x0A\x0B", 2)},
      {{"--metadata-bytes", ""}, std::string()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--base", base_, "--out", Path("out.exe"), "--setup", Path("setup.exe")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Run(args), 0);
    const std::string out = petools::ReadFileBytes(Path("out.exe"));
    EXPECT_EQ(Resource(out, 1001), c.metadata) << (c.extra.empty() ? "" : c.extra[0]);
    EXPECT_EQ(Resource(out, 1000), "12345678");
  }
}

// The copy differs in its Subsystem field and its checksum, computed as the stamp computes it:
// an installer's copy is byte for byte the installer that --console makes.
TEST_F(MakeInstallerTest, SetSubsystemCopy) {
  ASSERT_EQ(Run({"--set-subsystem", "3", base_, Path("console.exe")}), 0);
  const std::string in = petools::ReadFileBytes(base_), out = petools::ReadFileBytes(Path("console.exe"));
  for (size_t offset : testimages::DiffOffsets(in, out))
    EXPECT_TRUE(offset == testimages::kOptionalHeader + 68 ||
                (offset >= testimages::kOptionalHeader + 64 && offset < testimages::kOptionalHeader + 68))
        << offset;
  EXPECT_EQ(petools::GetSubsystem(out), 3);
  EXPECT_EQ(petools::ParseImage(out).checkSum, petools::ComputeCheckSum(out));
  EXPECT_EQ(out.size(), in.size());

  Write("setup.exe", "MZ setup");
  Write("lzma.exe", "decoder tool");
  const std::vector<std::string> made = {"--base", base_, "--setup", Path("setup.exe"), "--lzma-tool",
                                         Path("lzma.exe"), "--caption", "Velloran", "--setup-date",
                                         "2026-12-15T12:00:00"};
  auto with = [&made](std::vector<std::string> more) {
    more.insert(more.begin(), made.begin(), made.end());
    return more;
  };
  ASSERT_EQ(Run(with({"--out", Path("window.exe")})), 0);
  ASSERT_EQ(Run(with({"--out", Path("direct.exe"), "--console"})), 0);
  ASSERT_EQ(Run({"--set-subsystem", "3", Path("window.exe"), Path("copied.exe")}), 0);
  const std::string window = petools::ReadFileBytes(Path("window.exe")), direct = petools::ReadFileBytes(Path("direct.exe"));
  ASSERT_NE(petools::ParseImage(window).checkSum, petools::ParseImage(direct).checkSum);
  EXPECT_TRUE(petools::ReadFileBytes(Path("copied.exe")) == direct);
}

TEST_F(MakeInstallerTest, BadCommandLinesAndInputsFail) {
  Write("garbage.exe", "MZ but nothing else");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2},
      {{"--base", base_}, 2},
      {{"--base", base_, "--out"}, 2},
      {{"--base", base_, "--out", Path("o.exe"), "--bogus"}, 2},
      {{"--base", base_, "--out", Path("o.exe"), "--metadata-size", "12x"}, 2},
      {{"--base", base_, "--out", Path("o.exe"), "--metadata-size", "4294967296"}, 2},
      {{"--base", base_, "--out", Path("o.exe"), "--metadata-bytes", "abc"}, 2},
      {{"--base", base_, "--out", Path("o.exe"), "--encoder", "zip"}, 2},
      {{"--set-subsystem", "70000", base_, Path("o.exe")}, 2},
      {{"--set-subsystem", "3", base_}, 2},
      {{"--base", Path("missing.exe"), "--out", Path("o.exe")}, 1},
      {{"--base", Path("garbage.exe"), "--out", Path("o.exe")}, 1},
      {{"--base", base_, "--out", Path("o.exe"), "--setup", Path("missing")}, 1},
      {{"--base", base_, "--out", Path("no/such/folder/o.exe")}, 1},
  };
  for (const auto& [args, code] : cases) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    EXPECT_EQ(Run(args), code) << text;
  }
  EXPECT_FALSE(fs::exists(Path("o.exe")));
}

// A real setup package read back as the bootstrap reads it: the message, then the setup program.
class SetupPackageTest : public MakeInstallerTest {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterProductInformationPackets();
    RegisterSetupPackets();
  }
  // The package's message; setup receives the bytes behind it.
  static std::unique_ptr<TSetupPacket> Read(const std::string& package, std::string& setup) {
    TPointerStream s(package.data(), static_cast<int64_t>(package.size()));
    auto p = std::make_unique<TSetupPacket>();
    p->LoadFromStream(s);
    setup = package.substr(static_cast<size_t>(s.GetPosition()));
    return p;
  }
  static std::string Content(TSetupFilePacket& f) {
    return std::string(static_cast<const char*>(f.Content.Memory()), static_cast<size_t>(f.Content.GetSize()));
  }
  static std::string CaptionOf(TSetupFilePacket& f) {
    TProductInformationPacket info;
    info.LoadFromStream(f.Content);
    return info.ProductCaption;
  }
};

TEST_F(SetupPackageTest, CommandLineMakesARealPackage) {
  const std::string setup = "MZ the setup program";
  Write("setup.exe", setup);
  Write("agent.exe", std::string("MZ\0agent", 8));
  Write("empty", "");
  ASSERT_EQ(Run({"--base", base_, "--out", Path("out.exe"), "--setup", Path("setup.exe"), "--caption", "Velloran Pro",
                 "--setup-date", "2013-05-01T12:00:00", "--entry", "bin\\agent.exe=" + Path("agent.exe"), "--entry",
                 "a=b.txt=" + Path("empty")}),
            1) << "the file of a=b.txt=FILE is b.txt=FILE";
  ASSERT_EQ(Run({"--base", base_, "--out", Path("out.exe"), "--setup", Path("setup.exe"), "--caption", "Velloran Pro",
                 "--setup-date", "2013-05-01T12:00:00", "--entry", "bin\\agent.exe=" + Path("agent.exe"), "--entry",
                 "empty.txt=" + Path("empty")}),
            0);
  const std::string out = petools::ReadFileBytes(Path("out.exe"));
  EXPECT_EQ(Resource(out, 1001), mkinstaller::MetadataBytes(static_cast<uint32_t>(setup.size()), false));
  std::string behind;
  std::unique_ptr<TSetupPacket> p = Read(*Resource(out, 1000), behind);
  EXPECT_EQ(behind, setup);
  EXPECT_EQ(p->SetupDateTime, EncodeDateTime(2013, 5, 1, 12, 0, 0, 0));
  EXPECT_EQ(p->ProductCaption, "Velloran Pro");
  ASSERT_EQ(p->Files.GetCount(), 3);
  EXPECT_EQ(p->Files.IndexOfFilename("INFO.DAT", false), 0);
  EXPECT_EQ(CaptionOf(*p->Files.GetItem(0)), "Velloran Pro");
  EXPECT_EQ(p->Files.GetItem(1)->Filename, "bin\\agent.exe");
  EXPECT_EQ(Content(*p->Files.GetItem(1)), std::string("MZ\0agent", 8));
  EXPECT_EQ(p->Files.GetItem(2)->Filename, "empty.txt");
  EXPECT_EQ(Content(*p->Files.GetItem(2)), "");
}

// Without --setup-date the package is dated at the time of the making, in UTC as install reads it.
TEST_F(SetupPackageTest, CommandLineDatesAnUndatedPackageNow) {
  Write("setup.exe", "MZ");
  const double before = mkinstaller::SetupDateNow();
  const time_t started = time(nullptr);
  ASSERT_EQ(Run({"--base", base_, "--out", Path("out.exe"), "--setup", Path("setup.exe"), "--caption", "Velloran"}), 0);
  const time_t ended = time(nullptr);
  const double after = mkinstaller::SetupDateNow();
  std::string behind;
  const double date = Read(*Resource(petools::ReadFileBytes(Path("out.exe")), 1000), behind)->SetupDateTime;
  EXPECT_GE(date, before);
  EXPECT_LE(date, after);
  // Days since 1899-12-30, 25,569 of them before the Unix epoch.
  EXPECT_GE(date, 25569 + (static_cast<double>(started) - 1) / kSecsPerDay);
  EXPECT_LE(date, 25569 + (static_cast<double>(ended) + 1) / kSecsPerDay);
}

TEST_F(SetupPackageTest, ProductInformationAsShipped) {
  const std::string info = mkinstaller::ProductInfoBytes("Velloran");
  EXPECT_EQ(info.size(), 88u + 8);
  TProductInformationPacket read;
  TPointerStream s(info.data(), static_cast<int64_t>(info.size()));
  read.LoadFromStream(s);
  EXPECT_EQ(read.ProductCaption, "Velloran");
  EXPECT_EQ(read.DefaultPortCoordinatorService, 31104);
  EXPECT_EQ(read.DefaultPortAgentService, 31105);
  EXPECT_EQ(read.DefaultPortAgentHelper, 31106);
  EXPECT_TRUE(read.VsAddIn && read.VisualStudioBuilds && read.VisualStudioAddIn);
}

TEST_F(SetupPackageTest, WithoutInfoAndCompressed) {
  mkinstaller::SetupPackageSpec spec;
  spec.info = false;
  spec.entries = {{"INFO.DAT", "not product information"}, {"readme.txt", "hello"}};
  const std::string setup(5000, 'S');
  InstallerOptions o;
  o.compress = true;
  o.setupPackage = spec;
  Write("setup.exe", setup);
  o.basePath = base_;
  o.outPath = Path("out.exe");
  o.setupPath = Path("setup.exe");
  mkinstaller::MakeInstaller(o);
  const std::string package = Decode(*Resource(petools::ReadFileBytes(Path("out.exe")), 1000));
  EXPECT_EQ(package, mkinstaller::BuildSetupPackage(spec, setup));
  std::string behind;
  std::unique_ptr<TSetupPacket> p = Read(package, behind);
  EXPECT_EQ(behind, setup);
  EXPECT_EQ(p->SetupDateTime, 0);
  EXPECT_EQ(p->Files.GetCount(), 2);
  EXPECT_EQ(p->Files.IndexOfFilename("info.dat", false), 0);
  EXPECT_EQ(Content(*p->Files.GetItem(0)), "not product information");

  spec.info = true;  // an entry of that name beside the one made: which one would be found?
  EXPECT_THROW(mkinstaller::SetupMessageBytes(spec), Exception);
}

TEST_F(SetupPackageTest, BadPackageArgumentsFail) {
  Write("f", "x");
  const std::string f = Path("f");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--setup-date", "2013-13-01T00:00:00"}, 2},
      {{"--setup-date", "2013-02-29T00:00:00"}, 2},
      {{"--setup-date", "2013-05-01 12:00:00"}, 2},
      {{"--setup-date", "2013-05-01T24:00:00"}, 2},
      {{"--setup-date", "+013-05-01T12:00:00"}, 2},
      {{"--setup-date", "2013-05-01T12:00"}, 2},
      {{"--entry", "noequals"}, 2},
      {{"--entry", "=" + f}, 2},
      {{"--entry", "name="}, 2},
      {{"--package", f, "--caption", "x"}, 2},
      {{"--no-info", "--package", f}, 2},
      {{"--entry", "a=" + Path("missing")}, 1},
      {{"--entry", "Info.Dat=" + f}, 1},
  };
  for (const auto& [extra, code] : cases) {
    std::vector<std::string> args = {"--base", base_, "--out", Path("o.exe")};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Run(args), code) << extra[0] << " " << extra[1];
  }
  EXPECT_FALSE(fs::exists(Path("o.exe")));
  EXPECT_EQ(mkinstaller::ParseSetupDate("1899-12-30T06:00:00"), 0.25);
}

}  // namespace
