// The setup messages and the setup package file: wire forms, every read path, the file lookup,
// and loading "Setup.pak" with the setup program's bytes behind the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FailureText.h"
#include "NotInMemoryStream.h"
#include "SavedPacket.h"
#include "SetupPackets.h"

namespace fs = std::filesystem;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

void SetBytes(TVirtualStream& s, const std::string& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
}

std::unique_ptr<TSetupFilePacket> MakeFile(const std::string& name, const std::string& content) {
  auto f = std::make_unique<TSetupFilePacket>();
  f->Filename = name;
  SetBytes(f->Content, content);
  return f;
}

// A package with something in every field; big puts more than 64 KiB into one entry.
void Fill(TSetupPacket& p, bool big) {
  p.Version = 7;
  p.SetupDateTime = 41395.5;  // 2013-05-01 12:00
  p.LicenseAgreement = "License\r\nline two";
  p.SetupHelpHtml = "<html></html>";
  p.ProductCaption = "Velloran Enterprise";
  p.GridServiceID = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  p.CoordinatorServiceID = {0xAABBCCDD, 0xEEFF, 0x0011, {8, 7, 6, 5, 4, 3, 2, 1}};
  p.ChmHelpFile = "Help.chm";
  auto info = MakeFile("info.dat", std::string("\x02\0\0\0", 4));
  info->Components.Include(0);
  info->Flags.Include(7);
  info->Description = "product information";
  p.Files.Add(std::move(info));
  p.Files.Add(MakeFile("bin\\agent.exe", big ? std::string(70000, 'x') : "MZ"));
  p.Files.Add(MakeFile("empty.txt", ""));
}

void Fill(TSetupFilePacket& f, bool big) {
  f.Components.Include(1);
  f.Flags.Include(2);
  f.Filename = "docs\\readme.txt";
  f.Description = "Read me";
  SetBytes(f.Content, big ? std::string(70000, '\0') : std::string("a\0b", 3));
}

void Fill(TSetupEventPacket& e, bool big) {
  e.Event = static_cast<TSetupEventKind>(3);
  e.Text = big ? std::string(70000, 't') : "Copying files";
  e.ProgressPercent = 250;  // not limited to 100
  e.EnableRetry = true;
}

template <class T>
std::unique_ptr<TPacket> Filled(bool big) {
  auto p = std::make_unique<T>();
  Fill(*p, big);
  return p;
}

class SetupPackets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PacketsInitialize();
    RegisterSetupPackets();
  }
};

// A folder of the test's own, removed with everything in it.
class SetupPackageFiles : public SetupPackets {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("setup-packets-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(SetupPackets, FreshAndClearedMessagesHoldTheDefaults) {
  TSetupPacket p;
  EXPECT_EQ(p.ProductCaption, "Velloran");
  EXPECT_TRUE(p.Files.IsEmpty());
  EXPECT_EQ(p.SetupDateTime, 0);
  EXPECT_EQ(p.Version, 0);
  EXPECT_TRUE(p.ChmHelpFile.empty());

  Fill(p, false);
  const int before = TSetupFilePacket::StaticClass()->InstanceCount();
  p.Clear();
  EXPECT_EQ(p.ProductCaption, "Velloran");
  EXPECT_TRUE(p.Files.IsEmpty());
  EXPECT_EQ(TSetupFilePacket::StaticClass()->InstanceCount(), before - 3) << "the entries are freed";
  EXPECT_TRUE(p.IsEqual(TSetupPacket()));

  TSetupFilePacket f;
  Fill(f, false);
  f.Clear();
  EXPECT_TRUE(f.IsEqual(TSetupFilePacket()));
  EXPECT_EQ(f.Content.GetSize(), 0);
  TSetupEventPacket e;
  Fill(e, false);
  e.Clear();
  EXPECT_TRUE(e.IsEqual(TSetupEventPacket()));
}

TEST_F(SetupPackets, FieldTablesNameAndKindEveryField) {
  struct Case {
    TPacketClass cls;
    std::vector<std::pair<const char*, TPacketFieldType>> fields;
  };
  const Case cases[] = {
      {TSetupEventPacket::StaticClass(),
       {{"Event", pftOther}, {"Text", pftString}, {"ProgressPercent", pftInteger}, {"EnableRetry", pftBoolean}}},
      {TSetupFilePacket::StaticClass(),
       {{"Components", pftOther}, {"Flags", pftOther}, {"Filename", pftString}, {"Description", pftString},
        {"Content", pftObject}}},
      {TSetupPacket::StaticClass(),
       {{"Version", pftInteger}, {"SetupDateTime", pftFloat}, {"LicenseAgreement", pftString},
        {"SetupHelpHtml", pftString}, {"Files", pftObject}, {"ProductCaption", pftString},
        {"GridServiceID", pftOther}, {"CoordinatorServiceID", pftOther}, {"ChmHelpFile", pftString}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls->Name);
    ASSERT_EQ(c.cls->FieldCount(), static_cast<int32_t>(c.fields.size()));
    for (int32_t i = 0; i < c.cls->FieldCount(); ++i) {
      EXPECT_EQ(c.cls->FieldName(i), c.fields[static_cast<size_t>(i)].first);
      EXPECT_EQ(c.cls->FieldType(i), c.fields[static_cast<size_t>(i)].second) << i;
      EXPECT_EQ(c.cls->IndexOfField(c.fields[static_cast<size_t>(i)].first), i);
    }
  }
}

TEST_F(SetupPackets, RegisteredInDeclarationOrderUnderTheirIdentifiers) {
  const TPacketClass classes[] = {TSetupEventPacket::StaticClass(), TSetupFilePacket::StaticClass(),
                                  TSetupPacket::StaticClass()};
  const char* guids[] = {"{188A9F7C-4ABC-4E00-8D05-111506A43D23}", "{E0AF1EF7-1461-4FE5-AD1C-D99A2A595AAB}",
                         "{367101FD-5156-450A-92A6-E9E2B6619E74}"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packet_detail::GuidDisplayText(classes[i]->GUID), guids[i]);
    EXPECT_EQ(FindPacketClass(classes[i]->GUID), classes[i]);
    if (i > 0) {
      EXPECT_EQ(classes[i]->ClassStreamId(), classes[i - 1]->ClassStreamId() + 1);
    }
  }
  const int32_t id = TSetupPacket::StaticClass()->ClassStreamId();
  RegisterSetupPackets();  // a second registration changes nothing
  EXPECT_EQ(TSetupPacket::StaticClass()->ClassStreamId(), id);
}

TEST_F(SetupPackets, WireBytesOfEachForm) {
  TSetupEventPacket e;
  e.Event = static_cast<TSetupEventKind>(3);
  e.Text = "ab";
  e.ProgressPercent = 50;
  e.EnableRetry = true;
  const std::string event = Saved(e);
  ASSERT_EQ(event.size(), 39u);
  EXPECT_EQ(event.substr(0, 16), std::string("\x02\0\0\0\x27\0\0\0\x04\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(event.substr(16, 16), std::string("\x7C\x9F\x8A\x18\xBC\x4A\x00\x4E\x8D\x05\x11\x15\x06\xA4\x3D\x23", 16));
  // Event sized 1, Text, ProgressPercent fixed 1, EnableRetry fixed 1.
  EXPECT_EQ(event.substr(32), std::string("\x01\x03\x04" "ab" "\x32\x01", 7));

  TSetupFilePacket f;
  f.Components.Include(0);
  f.Flags.Include(7);
  f.Filename = "a";
  SetBytes(f.Content, "xyz");
  EXPECT_EQ(Saved(f).substr(32), std::string("\x01\x01\x01\x80\x02" "a" "\x00\x03\x00\x00\x00" "xyz", 14));

  TSetupPacket p;
  p.Files.Add(MakeFile("", ""));
  const std::string package = Saved(p);
  // Version, date, two empty strings, the list's 4-byte count and its one whole message.
  EXPECT_EQ(package.substr(32, 22), std::string("\0\0\0\0" "\0\0\0\0\0\0\0\0" "\0\0" "\x01\0\0\0", 18) +
                                        std::string("\x02\0\0\0", 4));
  // The caption's default travels, then the two zero identifiers and the empty help file.
  EXPECT_EQ(package.substr(package.size() - 42), std::string("\x10" "Velloran", 9) + std::string(33, '\0'));
}

// Every class, small and large, through every read path.
TEST_F(SetupPackets, RoundTripsInEveryReadPath) {
  enum class Path { Memory, Buffered, FieldByField, ContextMemory, ContextPlain };
  struct Case {
    Path path;
    bool big;
  };
  const Case cases[] = {{Path::Memory, false},       {Path::Memory, true},        {Path::Buffered, false},
                        {Path::FieldByField, true},  {Path::ContextMemory, false}, {Path::ContextMemory, true},
                        {Path::ContextPlain, false}, {Path::ContextPlain, true}};
  std::unique_ptr<TPacket> (*const makers[])(bool) = {&Filled<TSetupPacket>, &Filled<TSetupFilePacket>,
                                                      &Filled<TSetupEventPacket>};
  for (const auto& make : makers) {
    for (const Case& c : cases) {
      std::unique_ptr<TPacket> original = make(c.big);
      SCOPED_TRACE(std::string(original->ClassName()) + " path " + std::to_string(static_cast<int>(c.path)) +
                   (c.big ? " big" : " small"));
      const bool context = c.path == Path::ContextMemory || c.path == Path::ContextPlain;
      TStreamingContext writeContext, readContext;
      TMemoryStream stored;
      original->SaveToStream(stored, context ? &writeContext : nullptr);
      original->SaveToStream(stored, context ? &writeContext : nullptr);  // a second one follows
      const int64_t size = stored.GetSize();
      stored.SetPosition(0);
      TNotInMemory plain(stored);
      const bool inMemory = c.path == Path::Memory || c.path == Path::ContextMemory;
      TStream& from = inMemory ? static_cast<TStream&>(stored) : plain;
      for (int i = 0; i < 2; ++i) {
        std::unique_ptr<TPacket> read = TPacket::CreateFromStream(from, context ? &readContext : nullptr);
        EXPECT_STREQ(read->ClassName(), original->ClassName());
        EXPECT_TRUE(read->IsEqual(*original));
      }
      EXPECT_EQ(stored.GetPosition(), size);
    }
  }
}

TEST_F(SetupPackets, CopiesOwnTheirEntries) {
  TSetupPacket p;
  Fill(p, false);
  std::unique_ptr<TPacket> copy = p.Clone();
  auto& c = static_cast<TSetupPacket&>(*copy);
  EXPECT_TRUE(c.IsEqual(p));
  EXPECT_NE(c.Files.GetItem(0), p.Files.GetItem(0));
  SetBytes(p.Files.GetItem(1)->Content, "changed");
  std::vector<int32_t> diffs;
  EXPECT_FALSE(p.CompareFields(c, [&](int32_t field) { diffs.push_back(field); }));
  EXPECT_EQ(diffs, std::vector<int32_t>{4});
  EXPECT_EQ(Bytes(c.Files.GetItem(1)->Content), "MZ");
  p.Clear();
  EXPECT_EQ(c.Files.GetCount(), 3);
}

TEST_F(SetupPackets, FieldConversions) {
  const auto Fails = [](const char* text) { return ThrowsMessage<Exception>(StrEq(text)); };
  TSetupPacket p;
  Fill(p, false);
  TSetupEventPacket e;
  Fill(e, false);
  std::string s;
  EXPECT_EQ(p.GetFieldAsInteger(0), 7);
  EXPECT_EQ(p.GetFieldAsDouble(1), 41395.5);
  p.SetFieldAsString(0, "12");
  EXPECT_EQ(p.Version, 12);
  p.SetFieldAsDouble(1, 2.25);
  EXPECT_EQ(p.SetupDateTime, 2.25);
  e.SetFieldAsString(3, "fALSE");
  EXPECT_FALSE(e.EnableRetry);
  e.SetFieldAsString(3, "TRUE");
  EXPECT_EQ(e.GetFieldAsInteger(3), 1);
  EXPECT_EQ(e.GetFieldAsInteger(2), 250);
  EXPECT_THAT([&] { p.GetFieldAsString(6, s); }, Fails("Cannot get field as string: TSetupPacket.GridServiceID"));
  EXPECT_THAT([&] { e.GetFieldAsInteger(0); }, Fails("Cannot get field as integer: TSetupEventPacket.Event"));
  EXPECT_THAT([&] { p.GetFieldAsInteger(4); }, Fails("Cannot get field as integer: TSetupPacket.Files"));
  EXPECT_TRUE(std::holds_alternative<TCustomPacketList*>(p.GetFieldAsObject(4)));
  TSetupFilePacket f;
  EXPECT_THAT([&] { f.SetFieldAsInteger(1, 1); }, Fails("Cannot set field as integer: TSetupFilePacket.Flags"));
  EXPECT_EQ(f.GetFieldAsText(1, s), ftkNone);
  EXPECT_EQ(p.GetFieldAsText(6, s), ftkSingleLine);
  EXPECT_EQ(s, "{11223344-5566-7788-0102-030405060708}");
}

TEST_F(SetupPackets, IndexOfFilename) {
  TSetupFilePacketList list;
  EXPECT_EQ(list.IndexOfFilename("info.dat", false), -1);
  EXPECT_EQ(list.IndexOfFilename("", true), -1);
  for (const char* name : {"Setup.exe", "info.dat", "INFO.DAT", "bin\\\xE4.dll", ""}) list.Add(MakeFile(name, ""));
  struct Case {
    const char* name;
    bool caseSensitive;
    int index;
  };
  const Case cases[] = {
      {"INFO.DAT", false, 1},      // the first of two that differ in case only
      {"INFO.DAT", true, 2},       {"info.dat", true, 1},     {"Info.Dat", true, -1},
      {"setup.EXE", false, 0},     {"info.da", false, -1},    {"info.dat ", false, -1},
      {"bin\\\xC4.dll", false, -1},  // only ASCII letters fold
      {"bin\\\xE4.dll", true, 3},   {"", false, 4},            {"BIN/\xE4.DLL", false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.IndexOfFilename(c.name, c.caseSensitive), c.index) << c.name << " " << c.caseSensitive;
  }
}

TEST_F(SetupPackets, IndexOfFilenameRefusesAnEntryOfAnotherClass) {
  // A stream may put any registered class into the list; it is not taken for a file.
  TSetupPacket p;
  p.Files.Add(MakeFile("a.txt", ""));
  p.Files.AddPacket(std::make_unique<TSetupEventPacket>());
  TMemoryStream s;
  p.SaveToStream(s);
  s.SetPosition(0);
  TSetupPacket read;
  read.LoadFromStream(s);
  EXPECT_EQ(read.Files.IndexOfFilename("a.txt", false), 0);
  EXPECT_THAT([&] { read.Files.IndexOfFilename("info.dat", false); },
              ThrowsMessage<EInvalidCast>(StrEq("Invalid class typecast")));
}

// A package of an older writer: the fields it did not have keep their defaults.
TEST_F(SetupPackets, OlderWriterWithSixFields) {
  TSetupPacket p;
  Fill(p, false);
  std::string bytes = Saved(p);
  const size_t tail = 16 + 16 + 1 + p.ChmHelpFile.size();
  bytes.resize(bytes.size() - tail);
  const uint32_t size = static_cast<uint32_t>(bytes.size()), fields = 6;
  bytes.replace(4, 4, reinterpret_cast<const char*>(&size), 4);
  bytes.replace(8, 4, reinterpret_cast<const char*>(&fields), 4);
  bytes += "MZ trailing setup program";

  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  TNotInMemory plain(memory);
  for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&plain)}) {
    s->SetPosition(0);
    TSetupPacket read;
    read.LoadFromStream(*s);
    EXPECT_EQ(s->GetPosition(), size);
    EXPECT_EQ(read.ProductCaption, p.ProductCaption);
    EXPECT_TRUE(read.Files.IsEqual(p.Files));
    EXPECT_EQ(packet_detail::GuidDisplayText(read.GridServiceID), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(packet_detail::GuidDisplayText(read.CoordinatorServiceID), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(read.ChmHelpFile, "");
  }
}

// The setup program's bytes follow the message: the reader stops where the header says.
TEST_F(SetupPackageFiles, LoadSetupPacketReadsTheMessageAndNotTheSetupProgram) {
  TSetupPacket p;
  Fill(p, true);
  const std::string message = Saved(p);
  // A newer writer's field the reader skips, too.
  TSetupPacket newer;
  std::string newerBytes = Saved(newer) + "\x7F";
  const uint32_t newerSize = static_cast<uint32_t>(newerBytes.size()), newerFields = 10;
  newerBytes.replace(4, 4, reinterpret_cast<const char*>(&newerSize), 4);
  newerBytes.replace(8, 4, reinterpret_cast<const char*>(&newerFields), 4);

  struct Case {
    const char* name;
    const std::string& message;
    const TSetupPacket& expected;
    std::string trailer;
  };
  const Case cases[] = {
      {"none", message, p, ""},
      {"one byte", message, p, "M"},
      {"an image", message, p, "MZ\x90" + std::string(100000, '\xCC')},
      {"a message", message, p, Saved(TSetupPacket())},
      {"newer writer", newerBytes, newer, "MZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("Setup.pak", c.message + c.trailer);
    std::unique_ptr<TSetupPacket> read = TSetupPacket::LoadSetupPacket(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->IsEqual(c.expected));
  }
  std::unique_ptr<TSetupPacket> read = TSetupPacket::LoadSetupPacket(Write("Setup.pak", message + "MZ"));
  EXPECT_EQ(read->Files.IndexOfFilename("INFO.DAT", false), 0);
}

// The entries' contents point into the file's pages; the file stays held while any of them does.
TEST_F(SetupPackageFiles, LoadSetupPacketSharesTheFileAndLetsGoOfItWithTheLastContent) {
  TSetupPacket p;
  Fill(p, true);
  const std::string bytes = Saved(p) + "MZ";
  const std::string path = Write("Setup.pak", bytes);
  // First: the copying reader wants the file to itself.
  TSetupPacket copied;
  copied.LoadFromFile(path);
  std::unique_ptr<TSetupPacket> read = TSetupPacket::LoadSetupPacket(path);
  EXPECT_TRUE(read->IsEqual(p));
  EXPECT_TRUE(read->IsEqual(copied));
  TSetupPacket fromMemory;
  TPointerStream memory(bytes.data(), static_cast<int64_t>(bytes.size()));
  fromMemory.LoadFromStream(memory);
  EXPECT_TRUE(read->IsEqual(fromMemory));
  for (int i = 0; i < read->Files.GetCount(); ++i) {
    TVirtualStream& content = read->Files.GetItem(i)->Content;
    SCOPED_TRACE(read->Files.GetItem(i)->Filename);
    EXPECT_EQ(content.SharedMemory() != nullptr, content.GetSize() > 0);
    EXPECT_EQ(copied.Files.GetItem(i)->Content.SharedMemory(), nullptr);
  }

  // A content that outlives the message keeps the file's pages; a change copies them first.
  TVirtualStream kept, changed;
  kept.ShareBuffer(read->Files.GetItem(1)->Content);
  changed.ShareBuffer(read->Files.GetItem(1)->Content);
  read.reset();
  std::error_code error;
#ifdef _WIN32
  // A mapped file cannot go.
  EXPECT_FALSE(fs::remove(path, error));
#endif
  changed.SetPosition(0);
  changed.WriteBuffer("changed", 7);
  EXPECT_EQ(changed.SharedMemory(), nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(kept.Memory()), static_cast<size_t>(kept.GetSize())), std::string(70000, 'x'));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
  in.close();
  kept.Clear();
  EXPECT_TRUE(fs::remove(path, error)) << error.message();
}

TEST_F(SetupPackageFiles, LoadSetupPacketFailsWithTheLoadError) {
  TSetupPacket p;
  Fill(p, true);
  const std::string good = Saved(p);
  std::string badFormat = good;
  badFormat[0] = 3;
  std::string smallSize = good;
  smallSize[4] = 16, smallSize[5] = 0, smallSize[6] = 0, smallSize[7] = 0;
  std::string hugeCount = Saved(TSetupPacket());
  hugeCount.replace(32 + 4 + 8 + 1 + 1, 4, "\xFF\xFF\xFF\x7F", 4);
  std::string hugeContent = good;
  {
    // The length of the first entry's content follows its description.
    const size_t content = good.find("product information") + 19;
    ASSERT_EQ(good.substr(content, 4), std::string("\x04\0\0\0", 4));
    hugeContent.replace(content, 4, "\xF0\xFF\xFF\xFF", 4);
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // how the text after the context line begins
  };
  const Case cases[] = {
      {"empty file", "", "Stream read error"},
      {"header cut short", good.substr(0, 31), "Stream read error"},
      // A length or count that reaches past the end is refused before anything is allocated.
      {"cut inside an entry", good.substr(0, 200), "Stream read error"},
      {"cut inside the big entry", good.substr(0, good.size() - 50000), "Stream read error"},
      {"cut before the last field", good.substr(0, good.size() - 1), "Stream read error"},
      {"unknown format", badFormat, "Cannot load packet. Unknown format version: 3"},
      {"size below the header's", smallSize, "Cannot load packet. Invalid packet size: 16"},
      {"another class", Saved(TSetupFilePacket()),
       "Incompatible packet class: {E0AF1EF7-1461-4FE5-AD1C-D99A2A595AAB} "
       "({367101FD-5156-450A-92A6-E9E2B6619E74}, TSetupPacket expected)"},
      {"entry count beyond the file", hugeCount, "Stream read error"},
      {"content length beyond the file", hugeContent, "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("Setup.pak", c.bytes);
    const std::string context = "Failed to load packet TSetupPacket from file " + path + "\r\n";
    EXPECT_THAT([&] { TSetupPacket::LoadSetupPacket(path); }, ThrowsMessage<Exception>(StartsWith(context + c.error)));
    // Word for word what the copying reader says.
    EXPECT_EQ(FailureText([&] { TSetupPacket::LoadSetupPacket(path); }), FailureText([&] { TSetupPacket().LoadFromFile(path); }));
    // The failed load holds nothing of the file.
    std::error_code error;
    EXPECT_TRUE(fs::remove(path, error)) << error.message();
  }
  const std::string missing = Path("missing.pak");
  EXPECT_THAT([&] { TSetupPacket::LoadSetupPacket(missing); },
              ThrowsMessage<Exception>(StartsWith("Failed to load packet TSetupPacket from file " + missing)));
}

}  // namespace

// What an entry counts against the read budget bounds how many a setup message may hold: each
// kind of entry counts what the README states, from memory and from a stream that is not in
// memory, so that 490,000 empty entries (29 MB) read whole at the default budget.
TEST_F(SetupPackets, EntriesCountWhatTheReadmeStates) {
  struct Case {
    const char* name;
    int entries;
    std::string filename, content;
    int64_t perEntry64, perEntry32, perEntryWin32;
  } cases[] = {
      // At 32 bits the shipped build's objects are 12 bytes larger than on Linux, as Windows
      // aligns their 8-byte members to 8.
      {"empty", 20000, "", "", 1976, 1928, 1940},
      {"names of 20 characters", 1000, std::string(20, 'n'), "", 2050, 2002, 2014},
      {"10 bytes of content", 1000, "", std::string(10, 'c'), 5816, 5768, 5780},
  };
  EXPECT_LT(490000 * (cases[0].perEntry64 + 16), kDefaultPacketReadBudget);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSetupPacket p;
    for (int i = 0; i < c.entries; ++i) {
      auto f = MakeFile(c.filename, c.content);
      f->Description = c.filename;
      p.Files.Add(std::move(f));
    }
    TMemoryStream stored;
    p.SaveToStream(stored);
    TSetupPacket empty;
    TMemoryStream bare;
    empty.SaveToStream(bare);
#ifdef _WIN32
    const int64_t perEntry32 = c.perEntryWin32;
#else
    const int64_t perEntry32 = c.perEntry32;
#endif
    const int64_t perEntry = sizeof(void*) == 8 ? c.perEntry64 : perEntry32;
    for (bool inMemory : {true, false}) {
      SCOPED_TRACE(inMemory ? "memory" : "not in memory");
      bare.SetPosition(0);
      TPacket::CreateFromStream(bare);
      const int64_t base = PacketReadBuilt();
      stored.SetPosition(0);
      TNotInMemory plain(stored);
      std::unique_ptr<TPacket> read;
      ASSERT_EQ(FailureText([&] { read = TPacket::CreateFromStream(inMemory ? static_cast<TStream&>(stored) : plain); }),
                "<no failure>");
      // From a stream the list's block of item pointers doubles as the items arrive.
      const int64_t slots = inMemory ? 0 : int64_t{c.entries} * static_cast<int64_t>(sizeof(void*));
      EXPECT_GE(PacketReadBuilt() - base, int64_t{c.entries} * perEntry);
      EXPECT_LE(PacketReadBuilt() - base, int64_t{c.entries} * perEntry + slots);
    }
  }
}
