#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "PeTools.h"
#include "TestImages.h"

using namespace testimages;
using petools::ResName;
using petools::Resource;

namespace {

Resource Rc(uint16_t name, std::string data, uint16_t language = 0) {
  return Resource{petools::kRtRcData, name, language, std::move(data)};
}

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The checksum as the format defines it, summed first and folded at the end.
uint32_t ReferenceCheckSum(std::string image, uint32_t field) {
  const size_t length = image.size();
  Put32(image, field, 0);
  if (image.size() % 2) image += '\0';
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) sum += Get16(image, i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + length);
}

class PeFormats : public ::testing::TestWithParam<bool> {
 protected:
  bool Plus() const { return GetParam(); }
  ImageSpec Spec() const {
    ImageSpec s;
    s.pe32Plus = Plus();
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Pe, PeFormats, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PE32Plus" : "PE32"; });

TEST_P(PeFormats, ParsesTheHandMadeImage) {
  ImageSpec spec = Spec();
  spec.withResources = true;
  const std::string img = MakeImage(spec);
  const petools::ImageInfo info = petools::ParseImage(img);
  EXPECT_EQ(info.pe32Plus, Plus());
  EXPECT_EQ(info.subsystem, 2);
  ASSERT_EQ(info.sections.size(), 2u);
  EXPECT_EQ(info.sections[1].name, ".rsrc");
  EXPECT_EQ(info.resourceRva, 0x2000u);
  EXPECT_EQ(info.sizeOfImage, 0x3000u);
}

TEST_P(PeFormats, StampAppendsASectionAndTouchesOnlyTheHeaderFieldsItMust) {
  const std::string img = MakeImage(Spec());
  const std::string out = petools::StampResources(img, {Rc(1000, "package"), Rc(1001, std::string("\x07\0\0\0\1", 5))});

  const petools::ImageInfo info = petools::ParseImage(out);
  ASSERT_EQ(info.sections.size(), 2u);
  const petools::SectionInfo& s = info.sections[1];
  EXPECT_EQ(s.name, ".rsrc2");
  EXPECT_EQ(s.virtualAddress, 0x2000u);
  EXPECT_EQ(s.pointerToRawData, img.size());
  EXPECT_EQ(s.sizeOfRawData % 0x200, 0u);
  EXPECT_EQ(s.characteristics, 0x40000040u);
  EXPECT_EQ(out.size(), s.pointerToRawData + s.sizeOfRawData);
  EXPECT_EQ(info.resourceRva, 0x2000u);
  EXPECT_EQ(info.resourceSize, s.virtualSize);
  EXPECT_EQ(info.sizeOfImage, 0x2000u + AlignUp(s.virtualSize, 0x1000));
  EXPECT_EQ(info.sizeOfInitializedData, petools::ParseImage(img).sizeOfInitializedData + s.sizeOfRawData);
  EXPECT_EQ(info.checkSum, ReferenceCheckSum(out, info.CheckSumOffset()));
  EXPECT_NE(info.checkSum, 0u);

  // Everything of the old image stays but these fields and the new section header.
  std::set<size_t> allowed;
  auto allow = [&](size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) allowed.insert(at + i);
  };
  allow(kFileHeader + 2, 2);
  allow(kOptionalHeader + 8, 4);
  allow(kOptionalHeader + 56, 4);
  allow(kOptionalHeader + 64, 4);
  allow(DataDirectory(Plus(), 2), 8);
  allow(SectionTable(Plus()) + 40, 40);
  for (size_t at : DiffOffsets(img, out)) EXPECT_TRUE(allowed.count(at)) << "byte " << at << " changed";
}

TEST_P(PeFormats, ExistingTreeIsKeptAndMergedInTreeOrder) {
  ImageSpec spec = Spec();
  spec.withResources = true;
  const std::string img = MakeImage(spec);
  const std::string oldSection = img.substr(0x400);
  const std::string tool = Bytes(3000, 1);
  const std::string out =
      petools::StampResources(img, {Rc(1002, tool), Rc(1000, "pkg"), Rc(1001, "meta!"), Rc(3, "three", 0x409)});

  const std::vector<Resource> all = petools::ReadResources(out);
  std::vector<std::string> order;
  for (const Resource& r : all) order.push_back(r.type.ToString() + "/" + r.name.ToString() + "/" + std::to_string(r.language));
  EXPECT_EQ(order, (std::vector<std::string>{"\"MYTYPE\"/\"HELLO\"/0", "10/3/1033", "10/1000/0", "10/1001/0", "10/1002/0",
                                             "24/1/1033"}));
  EXPECT_EQ(all[0].data, kHelloData);
  EXPECT_EQ(all[0].codePage, 1252u);
  EXPECT_EQ(all[4].data, tool);
  EXPECT_EQ(all[5].data, kManifestData);
  // The old section stays where it was, as dead bytes.
  EXPECT_TRUE(out.substr(0x400, oldSection.size()) == oldSection);
  EXPECT_EQ(petools::ParseImage(out).sections.size(), 3u);
}

TEST_P(PeFormats, StampReplacesTheSameTypeNameAndLanguageOnly) {
  ImageSpec spec = Spec();
  spec.withResources = true;
  const std::string img = MakeImage(spec);
  const std::string out = petools::StampResources(
      img, {Resource{petools::kRtManifest, 1, 0x409, "new manifest"}, Resource{petools::kRtManifest, 1, 0, "neutral"}});
  EXPECT_EQ(petools::FindResourceData(out, 24, 1, 0x409), "new manifest");
  EXPECT_EQ(petools::FindResourceData(out, 24, 1, 0), "neutral");
  EXPECT_EQ(petools::FindResourceData(out, 24, 1), "neutral");  // first language
  EXPECT_EQ(petools::FindResourceData(out, ResName(u"MYTYPE"), ResName(u"HELLO")), kHelloData);
  EXPECT_EQ(petools::ReadResources(out).size(), 3u);
}

TEST_P(PeFormats, RestampTakesOverItsOwnSection) {
  const std::string img = MakeImage(Spec());
  const std::string once = petools::StampResources(img, {Rc(1000, Bytes(5000, 2))});
  const std::string twice = petools::StampResources(once, {Rc(1000, "short"), Rc(1001, "m")});
  const petools::ImageInfo a = petools::ParseImage(once), b = petools::ParseImage(twice);
  EXPECT_EQ(b.sections.size(), a.sections.size());
  EXPECT_EQ(b.sections.back().virtualAddress, a.sections.back().virtualAddress);
  EXPECT_LT(twice.size(), once.size());
  EXPECT_EQ(b.sizeOfInitializedData, petools::ParseImage(img).sizeOfInitializedData + b.sections.back().sizeOfRawData);
  EXPECT_EQ(b.checkSum, petools::ComputeCheckSum(twice));
  EXPECT_EQ(petools::FindResourceData(twice, 10, 1000), "short");
  EXPECT_EQ(petools::FindResourceData(twice, 10, 1001), "m");
}

TEST_P(PeFormats, OverlayAfterTheLastSectionIsKept) {
  ImageSpec spec = Spec();
  spec.overlay = "OVERLAY-BYTES";
  const std::string img = MakeImage(spec);
  const std::string once = petools::StampResources(img, {Rc(1000, "a")});
  EXPECT_EQ(once.substr(img.size() - spec.overlay.size(), spec.overlay.size()), spec.overlay);
  // Our section no longer ends the file only when something follows it; here it does.
  const std::string twice = petools::StampResources(once, {Rc(1001, "b")});
  EXPECT_EQ(petools::ParseImage(twice).sections.size(), 2u);
}

TEST_P(PeFormats, RemoveResource) {
  ImageSpec spec = Spec();
  spec.withResources = true;
  const std::string stamped = petools::StampResources(MakeImage(spec), {Rc(1000, "p"), Rc(1001, "m"), Rc(1001, "m2", 7)});
  const std::string out = petools::RemoveResource(stamped, 10, 1001);
  EXPECT_EQ(petools::FindResourceData(out, 10, 1001), std::nullopt);
  EXPECT_EQ(petools::FindResourceData(out, 10, 1000), "p");
  EXPECT_EQ(petools::FindResourceData(out, 24, 1), kManifestData);
  // The type goes with its last name.
  const std::string noHello = petools::RemoveResource(out, ResName(u"MYTYPE"), ResName(u"HELLO"));
  EXPECT_EQ(petools::ReadResources(noHello).size(), 2u);
  EXPECT_THROW(petools::RemoveResource(out, 10, 1001), EPEImageError);
  EXPECT_THROW(petools::RemoveResource(out, 99, 1), EPEImageError);
  // Removing everything leaves an empty, readable tree.
  std::string empty = petools::RemoveResource(petools::RemoveResource(noHello, 10, 1000), 24, 1);
  EXPECT_TRUE(petools::ReadResources(empty).empty());
}

TEST_P(PeFormats, SetSubsystemChangesExactlyTwoBytes) {
  const std::string img = petools::StampResources(MakeImage(Spec()), {Rc(1000, "x")});
  const std::string out = petools::SetSubsystem(img, petools::kSubsystemConsole);
  EXPECT_EQ(DiffOffsets(img, out).size(), 1u);  // 2 -> 3 changes the low byte only
  const std::string high = petools::SetSubsystem(img, 0x0A0B);
  EXPECT_EQ(DiffOffsets(img, high), (std::vector<size_t>{kOptionalHeader + 68, kOptionalHeader + 69}));
  EXPECT_EQ(petools::GetSubsystem(out), 3);
  EXPECT_EQ(petools::ParseImage(out).checkSum, petools::ParseImage(img).checkSum);
  EXPECT_EQ(out.size(), img.size());
}

TEST_P(PeFormats, NoRoomForAnotherSectionHeaderFailsClearly) {
  // PE32 headers take 0x138 bytes and PE32+ 0x148; 0x200 of headers holds 5 or 4 section headers.
  ImageSpec spec = Spec();
  spec.extraSections = Plus() ? 3 : 4;
  const std::string full = MakeImage(spec);
  ASSERT_EQ(petools::ParseImage(full).sizeOfHeaders, 0x200u);
  try {
    petools::StampResources(full, {Rc(1000, "x")});
    FAIL() << "no error";
  } catch (const EPEImageError& e) {
    EXPECT_NE(e.Message().find("no room for one more section header"), std::string::npos) << e.Message();
  }
  spec.extraSections -= 1;
  EXPECT_EQ(petools::ParseImage(petools::StampResources(MakeImage(spec), {Rc(1000, "x")})).sections.size(),
            static_cast<size_t>(spec.extraSections + 2));
  // A slot that holds something is not overwritten.
  std::string used = MakeImage(spec);
  used[SectionTable(Plus()) + 40 * (spec.extraSections + 1) + 3] = 'X';
  EXPECT_THROW(petools::StampResources(used, {Rc(1000, "x")}), EPEImageError);
}

TEST_P(PeFormats, StampNeedsTheResourceDataDirectory) {
  std::string img = MakeImage(Spec());
  Put32(img, kOptionalHeader + (Plus() ? 108 : 92), 2);
  EXPECT_TRUE(petools::ReadResources(img).empty());
  EXPECT_THROW(petools::StampResources(img, {Rc(1000, "x")}), EPEImageError);
}

TEST_P(PeFormats, BelowPageAlignmentTheSectionLiesAtItsRva) {
  ImageSpec spec = Spec();
  spec.sectionAlignment = spec.fileAlignment = 0x200;
  const std::string out = petools::StampResources(MakeImage(spec), {Rc(1000, "x")});
  const petools::SectionInfo s = petools::ParseImage(out).sections.back();
  EXPECT_EQ(s.virtualAddress, s.pointerToRawData);
  EXPECT_EQ(petools::FindResourceData(out, 10, 1000), "x");
}

TEST_P(PeFormats, SignatureDirectoryIsDropped) {
  std::string img = MakeImage(Spec());
  Put32(img, DataDirectory(Plus(), 4), static_cast<uint32_t>(img.size()));
  Put32(img, DataDirectory(Plus(), 4) + 4, 8);
  img += std::string(8, 'S');
  const std::string out = petools::StampResources(img, {Rc(1000, "x")});
  EXPECT_EQ(Get32(out, DataDirectory(Plus(), 4)), 0u);
  EXPECT_EQ(Get32(out, DataDirectory(Plus(), 4) + 4), 0u);
}

TEST(PeTools, NamedEntriesComeFirstAndSortOrdinally) {
  const std::string out = petools::StampResources(
      MakeImage({}), {Resource{ResName(u"B"), 5, 0, "1"}, Resource{7, 2, 0, "2"}, Resource{ResName(u"A_"), 5, 0, "3"},
                      Resource{ResName(u"BA"), ResName(u"Z"), 0, "4"}, Resource{ResName(u"BA"), 9, 0, "5"},
                      Resource{ResName(u"BA"), ResName(u"A"), 0, "6"}, Resource{3, 1, 2, "7"}, Resource{3, 1, 1, "8"},
                      Resource{ResName(u"AZ"), 1, 0, "9"}});
  std::string order;
  for (const Resource& r : petools::ReadResources(out)) order += r.data;
  EXPECT_EQ(order, "931645872");
}

// The system upper-cases the name it looks for, so new names are stored upper-cased and the
// reader matches the same way; names already in the image stay as they are.
TEST(PeTools, StringNamesAreUpperCasedAsTheSystemLooksThemUp) {
  ImageSpec spec;
  spec.withResources = true;
  std::string img = MakeImage(spec);
  Put16(img, 0x400 + 0xAE + 2 + 2, u'e');  // "HELLO" -> "HeLLO"
  const std::string out = petools::StampResources(
      img, {Resource{ResName(u"my\u00e9type"), ResName(u"lower"), 0, "x"}, Resource{10, ResName(u"Mixed"), 0, "y"},
            Resource{10, ResName(u"MIXED"), 0, "z"}});
  std::vector<std::string> names;
  for (const Resource& r : petools::ReadResources(out)) names.push_back(r.type.ToString() + "/" + r.name.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"\"MYTYPE\"/\"HeLLO\"", "\"MY\\u00E9TYPE\"/\"LOWER\"", "10/\"MIXED\"", "24/1"}));
  EXPECT_EQ(petools::FindResourceData(out, 10, ResName(u"mixed")), "z");
  EXPECT_EQ(petools::FindResourceData(out, ResName(u"My\u00e9Type"), ResName(u"Lower")), "x");
  EXPECT_EQ(petools::FindResourceData(out, ResName(u"MYTYPE"), ResName(u"HeLLO")), std::nullopt);
  EXPECT_THROW(petools::RemoveResource(out, ResName(u"MYTYPE"), ResName(u"HeLLO")), EPEImageError);
  EXPECT_EQ(petools::FindResourceData(petools::RemoveResource(out, 10, ResName(u"mixed")), 10, ResName(u"MIXED")), std::nullopt);
}

TEST(PeTools, LargeDataRoundTripsAligned) {
  std::vector<Resource> entries;
  for (uint16_t i = 0; i < 40; ++i) entries.push_back(Rc(static_cast<uint16_t>(2000 + i), Bytes(i * 37 + 1, i)));
  entries.push_back(Rc(3000, Bytes(1 << 20, 99)));
  const std::string out = petools::StampResources(MakeImage({}), entries);
  const std::vector<Resource> back = petools::ReadResources(out);
  ASSERT_EQ(back.size(), entries.size());
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].data, entries[i].data) << i;
  // Each datum starts 8-byte aligned: its RVA is read straight from the data entries.
  const petools::ImageInfo info = petools::ParseImage(out);
  const size_t tree = info.sections.back().pointerToRawData;
  const uint32_t firstEntry = 16 + 8 + 16 + 8 * 41 + 41 * (16 + 8);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(Get32(out, tree + firstEntry + 16 * i) % 8, 0u) << i;
}

TEST(PeTools, CheckSumMatchesTheReferenceForOddAndEvenLengths) {
  for (size_t extra : {0, 1, 2, 3, 777}) {
    ImageSpec spec;
    spec.overlay = Bytes(extra, static_cast<uint32_t>(extra));
    std::string img = MakeImage(spec);
    Put32(img, kOptionalHeader + 64, 0xDEADBEEF);  // the field itself counts as zero
    EXPECT_EQ(petools::ComputeCheckSum(img), ReferenceCheckSum(img, kOptionalHeader + 64)) << extra;
  }
}

// ---- Bad input ----------------------------------------------------------------------

struct BadImage {
  const char* what;
  std::function<void(std::string&)> damage;
};

void ExpectRejected(const std::string& img, const char* what) {
  EXPECT_THROW(petools::ReadResources(img), EPEImageError) << what;
  EXPECT_THROW(petools::StampResources(img, {Rc(1000, "x")}), EPEImageError) << what;
}

TEST(PeToolsBadInput, DamagedHeadersAndTreesAreRejected) {
  ImageSpec spec;
  spec.withResources = true;
  const uint32_t tree = 0x400;  // file offset of the hand tree
  const uint32_t table = SectionTable(false);
  const std::vector<BadImage> cases = {
      {"empty", [](std::string& i) { i.clear(); }},
      {"ten bytes", [](std::string& i) { i.resize(10); }},
      {"no MZ", [](std::string& i) { i[0] = 'X'; }},
      {"e_lfanew past the end", [](std::string& i) { Put32(i, 60, static_cast<uint32_t>(i.size())); }},
      {"e_lfanew near 4 GiB", [](std::string& i) { Put32(i, 60, 0xFFFFFFFE); }},
      {"no PE signature", [](std::string& i) { i[kNtOffset + 1] = 'X'; }},
      {"unknown magic", [](std::string& i) { Put16(i, kOptionalHeader, 0x107); }},
      {"optional header too small", [](std::string& i) { Put16(i, kFileHeader + 16, 0x40); }},
      {"optional header past the end", [](std::string& i) { Put16(i, kFileHeader + 16, 0xFFFF); }},
      {"directories beyond the optional header", [](std::string& i) { Put16(i, kFileHeader + 16, 96 + 8); }},
      {"section table past the end", [](std::string& i) { Put16(i, kFileHeader + 2, 0xFFFF); }},
      {"section data past the end", [table](std::string& i) { Put32(i, table + 40 + 16, 0x10000); }},
      {"section data offset huge", [table](std::string& i) { Put32(i, table + 40 + 20, 0xFFFFFF00); }},
      {"zero file alignment", [](std::string& i) { Put32(i, kOptionalHeader + 36, 0); }},
      {"alignment not a power of two", [](std::string& i) { Put32(i, kOptionalHeader + 32, 0x1800); }},
      {"resource directory in no section", [](std::string& i) { Put32(i, DataDirectory(false, 2), 0x9000); }},
      {"root directory cut by the end of the section's data", [table](std::string& i) {
         Put32(i, table + 40 + 8, 0x1000);
         Put32(i, DataDirectory(false, 2), 0x23F8);
       }},
      {"root count past the section", [tree](std::string& i) { Put16(i, tree + 14, 0xFFFF); }},
      {"subdirectory offset past the section", [tree](std::string& i) { Put32(i, tree + 0x1C, 0x80000000u | 0x7FFF0000); }},
      {"directory used twice (a loop)", [tree](std::string& i) { Put32(i, tree + 0x1C, 0x80000000u); }},
      {"type entry points at data", [tree](std::string& i) { Put32(i, tree + 0x1C, 0x80); }},
      {"language entry points at a directory", [tree](std::string& i) { Put32(i, tree + 0x7C, 0x80000000u | 0x38); }},
      {"named language", [tree](std::string& i) { Put32(i, tree + 0x78, 0x80000000u | 0xAE); }},
      {"name string past the section", [tree](std::string& i) { Put32(i, tree + 0x10, 0x80000000u | 0x3FF); }},
      {"name length past the section", [tree](std::string& i) { Put16(i, tree + 0xA0, 0xFFFF); }},
      {"id wider than 16 bits", [tree](std::string& i) { Put32(i, tree + 0x18, 0x10018); }},
      {"data entry past the section", [tree](std::string& i) { Put32(i, tree + 0x7C, 0x7FFFFFF0); }},
      {"data entry used twice", [tree](std::string& i) { Put32(i, tree + 0x7C, 0x80); }},
      {"data in no section", [tree](std::string& i) { Put32(i, tree + 0x90, 0x70000000); }},
      {"data size past the section", [tree](std::string& i) { Put32(i, tree + 0x94, 0x400); }},
      {"data size near 4 GiB", [tree](std::string& i) { Put32(i, tree + 0x94, 0xFFFFFFF0); }},
      {"data RVA wraps", [tree](std::string& i) {
         Put32(i, tree + 0x90, 0x2100);
         Put32(i, tree + 0x94, 0xFFFFFF00);
       }},
  };
  const std::string good = MakeImage(spec);
  ASSERT_NO_THROW(petools::ReadResources(good));
  for (const BadImage& c : cases) {
    std::string img = good;
    c.damage(img);
    ExpectRejected(img, c.what);
  }
}

// Entries that all point at one long string would copy it once each.
TEST(PeToolsBadInput, SharedLongNamesAreBounded) {
  ImageSpec spec;
  spec.withResources = true;
  std::string img = MakeImage(spec);
  const uint32_t tree = 0x400, raw = 0x200;
  // Grow the resource section to 128 KiB: a root of 4000 named entries and one 10000-unit name.
  const uint32_t size = 0x20000;
  std::string section(size, '\0');
  Put16(section, 12, 4000);
  const uint32_t name = 16 + 8 * 4000;
  for (uint32_t i = 0; i < 4000; ++i) {
    Put32(section, 16 + 8 * i, 0x80000000u | name);
    Put32(section, 16 + 8 * i + 4, 0x80000000u | (name + 2 + 20000 + 16 * i));
  }
  Put16(section, name, 10000);
  img.replace(tree, raw, section);
  const uint32_t header = SectionTable(false) + 40;
  Put32(img, header + 8, size);
  Put32(img, header + 16, size);
  Put32(img, kOptionalHeader + 56, 0x2000 + size);
  ExpectRejected(img, "shared long names");
  try {
    petools::ReadResources(img);
  } catch (const EPEImageError& e) {
    EXPECT_NE(e.Message().find("names add up"), std::string::npos) << e.Message();
  }
}

TEST(PeToolsBadInput, EveryTruncationAndRandomDamageFailsCleanly) {
  ImageSpec spec;
  spec.withResources = true;
  const std::string good = petools::StampResources(MakeImage(spec), {Rc(1000, Bytes(700, 5)), Rc(1001, "m")});
  for (size_t n = 0; n < good.size(); n += (n < 0x500 ? 1 : 13)) {
    const std::string cut = good.substr(0, n);
    try {
      petools::StampResources(cut, {Rc(1000, "x")});
      petools::ReadResources(cut);
    } catch (const EPEImageError&) {
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string img = good;
    for (int flips = 0; flips < 4; ++flips) {
      // Mostly the headers and the trees, where the offsets live.
      const size_t span = (rng() % 2) ? 0x600 : img.size();
      img[rng() % span] = static_cast<char>(rng());
    }
    try {
      for (const Resource& r : petools::ReadResources(img)) EXPECT_LE(r.data.size(), img.size());
      petools::StampResources(img, {Rc(1000, "x")});
      petools::SetSubsystem(img, 3);
    } catch (const EPEImageError&) {
    }
  }
}

// ---- A real image from the mingw builds ------------------------------------------------

// The probe of the Windows builds: it carries a manifest and windres-made resources.
std::string RealImagePath(const char* variable) {
#ifdef _WIN32
  // Beside the test program, for the variant of this build only.
  const bool wide = std::string(variable) == "CM_WIN64_DIR";
  return wide == (sizeof(void*) == 8) ? "pe_probe.exe" : "";
#else
  const char* dir = std::getenv(variable);
  if (!dir || !*dir) return "";
  return std::string(dir) + "/tests/tools/wine/pe_probe.exe";
#endif
}

class RealImage : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Mingw, RealImage, ::testing::Values("CM_WIN64_DIR", "CM_WIN32_DIR"),
                         [](const auto& info) { return std::string(info.param).substr(3, 5); });

TEST_P(RealImage, StampKeepsTheWindresResources) {
  const std::string path = RealImagePath(GetParam());
  if (path.empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "no mingw-built image (" << GetParam() << ")";
  const std::string img = petools::ReadFileBytes(path);
  const petools::ImageInfo info = petools::ParseImage(img);
  EXPECT_EQ(info.pe32Plus, std::string(GetParam()) == "CM_WIN64_DIR");
  EXPECT_EQ(info.subsystem, 2);
  const std::vector<Resource> before = petools::ReadResources(img);
  ASSERT_TRUE(petools::FindResourceData(img, 24, 1));
  ASSERT_EQ(petools::FindResourceData(img, 10, ResName(u"HELLO")), std::string("hello from windres\0", 19));
  ASSERT_EQ(petools::FindResourceData(img, ResName(u"CUSTOM"), 5), "custom");

  const std::string tool = Bytes(100000, 3);
  const std::string out = petools::StampResources(img, {Rc(1000, "package"), Rc(1001, "12345"), Rc(1002, tool)});
  const petools::ImageInfo stamped = petools::ParseImage(out);
  EXPECT_EQ(stamped.sections.size(), info.sections.size() + 1);
  EXPECT_EQ(stamped.checkSum, petools::ComputeCheckSum(out));
  const std::vector<Resource> after = petools::ReadResources(out);
  EXPECT_EQ(after.size(), before.size() + 3);
  for (const Resource& r : before) EXPECT_EQ(petools::FindResourceData(out, r.type, r.name, r.language), r.data);
  EXPECT_EQ(petools::FindResourceData(out, 10, 1002), tool);

  const std::string console = petools::SetSubsystem(out, 3);
  EXPECT_EQ(DiffOffsets(out, console).size(), 1u);
  EXPECT_EQ(petools::GetSubsystem(console), 3);
}

}  // namespace
