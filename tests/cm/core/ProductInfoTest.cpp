// The product information message and the process's loader: defaults, the shipped file's bytes,
// reading from a named file or from beside the program, and which loader the process keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Platform.h"
#include "ProductInfo.h"

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

std::string Saved(const TPacket& p) {
  TMemoryStream s;
  p.SaveToStream(s);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// The file as the product's setup package ships it.
std::unique_ptr<TProductInformationPacket> Shipped(const std::string& caption) {
  auto p = std::make_unique<TProductInformationPacket>();
  p->ProductCaption = caption;
  p->GridServiceID = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  p->CoordinatorServiceID = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}};
  p->DefaultPortCoordinatorService = 31104;
  p->DefaultPortAgentService = 31105;
  p->DefaultPortAgentHelper = 31106;
  p->ChmHelpFile = "Velloran.chm";
  return p;
}

void ExpectDefaults(const TProductInfoLoader& loader) {
  EXPECT_FALSE(loader.Loaded());
  EXPECT_EQ(loader.ProductCaption(), "Velloran");
  EXPECT_EQ(loader.GetProductCaption(), "Velloran");
  EXPECT_TRUE(loader.IsProductNameCaption());
  EXPECT_TRUE(loader.VisualStudioBuilds());
  EXPECT_TRUE(loader.VisualStudioAddIn());
  EXPECT_TRUE(loader.Info().IsEqual(TProductInformationPacket()));
}

class ProductInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterProductInformationPackets();
  }
  // Each test starts without a loader of the process and leaves none behind.
  void SetUp() override {
    ProductInfoFinalize();
    // A folder of this run's own: two runs at once must not share one.
    static const std::string run = std::to_string(std::random_device{}());
    dir_ = fs::temp_directory_path() /
           ("product-info-" + run + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ProductInfoFinalize();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }
  std::string WriteInfo(const std::string& name, const std::string& caption) const {
    return Write(name, Saved(*Shipped(caption)));
  }

  fs::path dir_;
};

TEST_F(ProductInfo, FreshAndClearedMessageHoldsTheDefaults) {
  TProductInformationPacket p;
  EXPECT_EQ(p.FieldCount(), 14);
  EXPECT_EQ(p.ProductCaption, "Velloran");
  EXPECT_TRUE(p.VsAddIn && p.VisualStudioBuilds && p.VisualStudioAddIn);
  EXPECT_EQ(p.DefaultPortCoordinatorService, 0);
  EXPECT_EQ(static_cast<int>(p.TovmarProductMode), 0);
  EXPECT_EQ(FindPacketClass(p.ClassGUID()), TProductInformationPacket::StaticClass());
  EXPECT_EQ(packet_detail::GuidDisplayText(p.ClassGUID()), "{250B5A66-4EF1-432A-9949-3CB94F9F5AA1}");

  p.AssignFrom(*Shipped("Other"));
  p.VsAddIn = p.VisualStudioBuilds = p.VisualStudioAddIn = false;
  p.Clear();
  EXPECT_TRUE(p.IsEqual(TProductInformationPacket()));
  std::string s;
  EXPECT_EQ(p.GetFieldAsText(0, s), ftkNone);  // the enumerations have no text
  EXPECT_THAT([&] { p.GetFieldAsInteger(1); },
              ThrowsMessage<Exception>(StrEq("Cannot get field as integer: TProductInformationPacket.ExecutionMode")));
  EXPECT_EQ(p.GetFieldAsInteger(9), 1);
}

// 88 bytes and the two names: header, the enumerations as 01 00, caption, identifiers, ports,
// the three switches, an empty SetupHelpHtml and the help file's name.
TEST_F(ProductInfo, ShippedFileBytesAndEveryReadPath) {
  const std::string bytes = Saved(*Shipped("Velloran"));
  ASSERT_EQ(bytes.size(), 88u + 8 + 12);
  std::string expected("\x02\0\0\0\x6C\0\0\0\x0E\0\0\0\0\0\0\0", 16);
  expected += std::string("\x66\x5A\x0B\x25\xF1\x4E\x2A\x43\x99\x49\x3C\xB9\x4F\x9F\x5A\xA1", 16);
  expected += std::string("\x01\0\x01\0\x01\0", 6) + "\x10" "Velloran";
  expected += std::string("\x04\x03\x02\x01\x06\x05\x08\x07\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16);
  expected += std::string("\xA4\xA3\xA2\xA1\xB2\xB1\xC2\xC1\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8", 16);
  expected += std::string("\x80\x79\0\0\x81\x79\0\0\x82\x79\0\0", 12) + "\x01\x01\x01" + std::string(1, '\0');
  expected += "\x18" "Velloran.chm";
  EXPECT_EQ(bytes, expected);

  // The memory path, and the buffered one (the file is small) through a stream not in memory.
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TProductInformationPacket fromMemory;
  fromMemory.LoadFromStream(memory);
  EXPECT_TRUE(fromMemory.IsEqual(*Shipped("Velloran")));
  TProductInformationPacket fromFile;
  fromFile.LoadFromFile(Write("info.dat", bytes));
  EXPECT_TRUE(fromFile.IsEqual(*Shipped("Velloran")));
  TStreamingContext writing, reading;
  TMemoryStream inContext;
  Shipped("In context")->SaveToStream(inContext, &writing);
  inContext.SetPosition(0);
  std::unique_ptr<TPacket> read = TPacket::CreateFromStream(inContext, &reading);
  EXPECT_TRUE(read->IsEqual(*Shipped("In context")));
}

// A loader for a named file, or for "info.dat" beside a given program.
TEST_F(ProductInfo, LoaderReadsItsFileOrKeepsTheDefaults) {
  fs::create_directories(dir_ / "folder.dat");
  auto noSwitches = Shipped("Velloran Pro");
  noSwitches->VisualStudioBuilds = false;
  noSwitches->VisualStudioAddIn = false;
  const std::string custom = Write("custom.dat", Saved(*noSwitches));
  const std::string upper = WriteInfo("upper.dat", "VELLORAN");
  const std::string program = Path("program.exe");

  for (const std::string& missing : {Path("missing.dat"), Path("folder.dat")}) {
    SCOPED_TRACE(missing);
    TProductInfoLoader loader(missing, program);
    ExpectDefaults(loader);
    EXPECT_EQ(loader.FileName(), missing);
  }
  TProductInfoLoader beside("", program);
  EXPECT_EQ(fs::path(beside.FileName()), dir_ / "info.dat");
  EXPECT_EQ(beside.ModuleFileName(), program);
  EXPECT_EQ(fs::path(beside.ModuleDir()), dir_ / "");
  ExpectDefaults(beside);

  TProductInfoLoader named(custom, program);
  EXPECT_TRUE(named.Loaded());
  EXPECT_EQ(named.ProductCaption(), "Velloran Pro");
  EXPECT_FALSE(named.IsProductNameCaption());
  EXPECT_FALSE(named.VisualStudioBuilds());
  EXPECT_FALSE(named.VisualStudioAddIn());
  EXPECT_EQ(named.Info().DefaultPortAgentHelper, 31106);

  TProductInfoLoader shouting(upper, program);
  EXPECT_EQ(shouting.ProductCaption(), "VELLORAN");
  EXPECT_TRUE(shouting.IsProductNameCaption());

  WriteInfo("info.dat", "Beside");
  TProductInfoLoader found("", program);
  EXPECT_TRUE(found.Loaded());
  EXPECT_EQ(found.ProductCaption(), "Beside");
}

TEST_F(ProductInfo, AFileThatIsNotProductInformationFails) {
  const std::string good = Saved(*Shipped("Velloran"));
  // A cut file fails at the first read past its end, or at a length that reaches past it: the
  // same text either way, whichever read path the system takes.
  const std::string cut = "Stream read error";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "Stream read error"},
      {"cut short", good.substr(0, good.size() - 3), cut},
      {"cut in the ports", good.substr(0, 32 + 6 + 9 + 32 + 6), cut},
      {"another class", Saved(TPacket()),
       "Incompatible packet class: {47BF5205-8993-41F5-98E9-03CB6EA34D1E} "
       "({250B5A66-4EF1-432A-9949-3CB94F9F5AA1}, TProductInformationPacket expected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("bad.dat", c.bytes);
    const std::string context = "Failed to load packet TProductInformationPacket from file " + path + "\r\n";
    auto load = [&] { TProductInfoLoader loader(path, Path("program.exe")); };
    EXPECT_THAT(load, ThrowsMessage<Exception>(StrEq(context + c.error)));
  }
  EXPECT_FALSE(TProductInfoLoader::InfoFileLoaded());
}

// The process's loader. These look beside the test program too, where no "info.dat" may lie.
class ProductInfoInstance : public ProductInfo {
 protected:
  void SetUp() override {
    ProductInfo::SetUp();
    beside_ = ExtractPathPart(platform::ProgramPath()) + kProductInfoFileName;
    if (platform::FileExistsNotDir(beside_)) GTEST_SKIP() << "a product information file lies beside the program";
  }
  std::string beside_;
};

TEST_F(ProductInfoInstance, ReplacedUntilAFileIsLoadedThenKept) {
  std::shared_ptr<const TProductInfoLoader> first = TProductInfoLoader::Instance();
  ExpectDefaults(*first);
  EXPECT_EQ(fs::path(first->FileName()), fs::path(beside_));
  EXPECT_EQ(first->ModuleFileName(), platform::ProgramPath());
  EXPECT_NE(TProductInfoLoader::Instance(), first) << "the same file: still none, a new loader";

  std::shared_ptr<const TProductInfoLoader> second = TProductInfoLoader::Instance(Path("missing.dat"));
  EXPECT_NE(second, first);
  EXPECT_EQ(second->FileName(), Path("missing.dat"));
  EXPECT_EQ(fs::path(first->FileName()), fs::path(beside_)) << "an earlier answer stays whole";

  const std::string unpacked = WriteInfo("unpacked.dat", "Unpacked");
  std::shared_ptr<const TProductInfoLoader> loaded = TProductInfoLoader::Instance(unpacked);
  EXPECT_EQ(loaded->ProductCaption(), "Unpacked");
  EXPECT_TRUE(TProductInfoLoader::InfoFileLoaded());
  for (const std::string& other : {std::string(), WriteInfo("other.dat", "Other"), Path("missing.dat")}) {
    EXPECT_EQ(TProductInfoLoader::Instance(other), loaded) << other;
  }
  EXPECT_EQ(loaded->FileName(), unpacked);
}

TEST_F(ProductInfoInstance, AFailedLoadKeepsNoLoader) {
  std::shared_ptr<const TProductInfoLoader> before = TProductInfoLoader::Instance(Path("missing.dat"));
  const std::string bad = Write("bad.dat", "not a message");
  EXPECT_THROW(TProductInfoLoader::Instance(bad), Exception);
  EXPECT_FALSE(TProductInfoLoader::InfoFileLoaded());
  EXPECT_EQ(before->ProductCaption(), "Velloran");
  std::shared_ptr<const TProductInfoLoader> after = TProductInfoLoader::Instance(WriteInfo("good.dat", "Good"));
  EXPECT_EQ(after->ProductCaption(), "Good");
}

// The bootstrap asks for the unpacked file; one beside the program wins over it.
TEST_F(ProductInfoInstance, AFileBesideTheProgramWins) {
  struct Remove {
    std::string path;
    ~Remove() { fs::remove(path); }
  } remove{beside_};
  std::ofstream(beside_, std::ios::binary) << Saved(*Shipped("Beside"));
  ProductInfoInitialize();  // the start-up step looks beside the program
  EXPECT_EQ(TProductInfoLoader::Instance(WriteInfo("info.dat", "Unpacked"))->ProductCaption(), "Beside");
}

TEST_F(ProductInfoInstance, TheStartUpStepWithoutAFileLeavesTheUnpackedOneToLoad) {
  ProductInfoInitialize();
  EXPECT_FALSE(TProductInfoLoader::InfoFileLoaded());
  EXPECT_EQ(TProductInfoLoader::Instance(WriteInfo("info.dat", "Unpacked"))->ProductCaption(), "Unpacked");
  EXPECT_EQ(TProductInfoLoader::Instance(Path("missing.dat"))->ProductCaption(), "Unpacked");
}

// The start-up steps after the loader's own take the kept loader as it is: no new look for a file,
// and no kept loader given up, so the bootstrap's unpacked file still loads after them.
TEST_F(ProductInfoInstance, KeptAnswersTheKeptLoaderWithoutANewLook) {
  std::shared_ptr<const TProductInfoLoader> made = TProductInfoLoader::Kept();
  ExpectDefaults(*made);
  EXPECT_EQ(fs::path(made->FileName()), fs::path(beside_)) << "none kept: made as Instance() makes it";
  EXPECT_EQ(TProductInfoLoader::Kept(), made);
  std::shared_ptr<const TProductInfoLoader> missing = TProductInfoLoader::Instance(Path("missing.dat"));
  EXPECT_EQ(TProductInfoLoader::Kept(), missing);
  EXPECT_EQ(TProductInfoLoader::Instance(WriteInfo("info.dat", "Unpacked"))->ProductCaption(), "Unpacked");
  EXPECT_EQ(TProductInfoLoader::Kept()->ProductCaption(), "Unpacked");
}

// Only the kept loader's own outcome keeps it: one made apart that read a file does not.
TEST_F(ProductInfoInstance, ALoaderMadeApartDoesNotPinTheProcesssOne) {
  TProductInfoLoader::Instance(Path("missing.dat"));
  TProductInfoLoader apart(WriteInfo("apart.dat", "Apart"), Path("program.exe"));
  EXPECT_TRUE(TProductInfoLoader::InfoFileLoaded());
  EXPECT_EQ(TProductInfoLoader::Instance(WriteInfo("info.dat", "Unpacked"))->ProductCaption(), "Unpacked");
}

}  // namespace
