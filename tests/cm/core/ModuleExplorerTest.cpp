/*
 * Builds small PE32 and PE32+ images in memory and checks TCustomModuleExplorer against them in
 * its three modes: laid out, mapped, and raw copy. BuildImage writes the headers and section data
 * from a TImageSpec and reports where it put them, and each test reads pointers back through
 * Format() and Search() and compares the bytes they point at with the known patterns. A table of
 * spoilt headers checks the error text and the address it names in every mode. The last suite
 * repeats the comparison on images produced by the mingw builds, when they exist.
 */
#include "ModuleExplorer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "FailureText.h"
#include "SysUtils.h"
#include "VirtualStream.h"

namespace {

// ---------------------------------------------------------------------------
// Images built in memory

struct TSectionSpec {
  std::string name;
  uint32_t virtualAddress;
  uint32_t virtualSize;
  // An empty raw string gives a section with no file data and a PointerToRawData of 0.
  std::string raw;  // its raw data, placed at the next file-aligned offset
};

struct TImageSpec {
  bool plus = false;
  uint32_t lfanew = 0x80;
  uint16_t subsystem = kImageSubsystemWindowsGui;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  uint64_t imageBase = 0x400000;
  uint32_t checkSum = 0x12345678;
  uint32_t numberOfRvaAndSizes = 16;
  // When directorySlots is below numberOfRvaAndSizes, SizeOfOptionalHeader leaves room for fewer
  // entries than the header claims.
  uint32_t directorySlots = 16;  // entries that the optional header has room for
  std::vector<TImageDataDirectory> directories;
  std::vector<TSectionSpec> sections;
};

// Where the builder put things.
struct TImage {
  std::string bytes;
  uint32_t optional = 0;  // file offset of the optional header
  uint32_t sectionTable = 0;
  std::vector<uint32_t> rawOffsets;
};

// Grows the string with zeros when needed, so fields can be written past the current end.
template <class T>
void Put(std::string& s, size_t offset, T value) {
  if (s.size() < offset + sizeof value) s.resize(offset + sizeof value, '\0');
  std::memcpy(&s[offset], &value, sizeof value);
}

template <class T>
T Get(const std::string& s, size_t offset) {
  T v;
  std::memcpy(&v, s.data() + offset, sizeof v);
  return v;
}

// Rounds up to a multiple of a, for example AlignUp(456, 0x200) = 0x200.
uint32_t AlignUp(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Writes the DOS header, the NT signature at lfanew, the file header, the optional header, and
// then the section table. SizeOfHeaders is the end of the section table rounded up to
// FileAlignment. For SampleSpec(false), the optional header sits at 0x98 and is 96 + 128 = 224
// bytes, the table starts at 376 and ends at 456, so the headers take 0x200. SizeOfImage is the
// highest VirtualAddress + VirtualSize rounded up to SectionAlignment: max(0x2800, 0x3400) gives
// 0x4000.
TImage BuildImage(const TImageSpec& spec) {
  TImage img;
  std::string& b = img.bytes;
  Put<uint16_t>(b, 0, kImageDosSignature);
  Put<uint32_t>(b, 60, spec.lfanew);
  Put<uint32_t>(b, spec.lfanew, kImageNtSignature);
  const uint32_t fh = spec.lfanew + 4;
  // The data directory array starts after the fixed fields, at an offset that differs between the
  // two formats.
  const uint32_t fixed = spec.plus ? TPE32PlusFormat::kDataDirectoryOffset : TPE32Format::kDataDirectoryOffset;
  const uint32_t optionalSize = fixed + 8 * spec.directorySlots;
  Put<uint16_t>(b, fh + 0, spec.plus ? 0x8664 : 0x14C);
  Put<uint16_t>(b, fh + 2, static_cast<uint16_t>(spec.sections.size()));
  Put<uint16_t>(b, fh + 16, static_cast<uint16_t>(optionalSize));
  Put<uint16_t>(b, fh + 18, 0x0102);
  img.optional = fh + 20;
  const uint32_t o = img.optional;
  Put<uint16_t>(b, o, spec.plus ? kImageNtOptionalHdr64Magic : kImageNtOptionalHdr32Magic);
  if (spec.plus)
    Put<uint64_t>(b, o + 24, spec.imageBase);
  else
    Put<uint32_t>(b, o + 28, static_cast<uint32_t>(spec.imageBase));
  Put<uint32_t>(b, o + 32, spec.sectionAlignment);
  Put<uint32_t>(b, o + 36, spec.fileAlignment);
  Put<uint32_t>(b, o + 64, spec.checkSum);
  Put<uint16_t>(b, o + 68, spec.subsystem);
  Put<uint32_t>(b, o + (spec.plus ? TPE32PlusFormat::kNumberOfRvaAndSizesOffset : TPE32Format::kNumberOfRvaAndSizesOffset),
                spec.numberOfRvaAndSizes);
  // Directories beyond the available slots are dropped, so a spec may list more than the header
  // has room for.
  for (size_t i = 0; i < spec.directories.size() && i < spec.directorySlots; ++i) {
    Put<uint32_t>(b, o + fixed + 8 * i, spec.directories[i].VirtualAddress);
    Put<uint32_t>(b, o + fixed + 8 * i + 4, spec.directories[i].Size);
  }
  b.resize(o + optionalSize, '\0');
  img.sectionTable = o + optionalSize;
  // The section table takes 40 bytes per section.
  const uint32_t headers = AlignUp(img.sectionTable + 40 * spec.sections.size(), spec.fileAlignment);
  Put<uint32_t>(b, o + 60, headers);
  uint32_t raw = headers;
  uint64_t imageEnd = headers;
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const TSectionSpec& s = spec.sections[i];
    const uint32_t h = img.sectionTable + 40 * static_cast<uint32_t>(i);
    b.resize(std::max<size_t>(b.size(), h + 40), '\0');
    std::memcpy(&b[h], s.name.data(), std::min<size_t>(s.name.size(), 8));
    Put<uint32_t>(b, h + 8, s.virtualSize);
    Put<uint32_t>(b, h + 12, s.virtualAddress);
    Put<uint32_t>(b, h + 16, static_cast<uint32_t>(s.raw.size()));
    // A section without raw bytes records the current raw offset but does not advance it.
    Put<uint32_t>(b, h + 20, s.raw.empty() ? 0 : raw);
    img.rawOffsets.push_back(raw);
    if (!s.raw.empty()) {
      // Zeros pad the file up to the aligned offset where this section's data begins.
      b.resize(raw, '\0');
      b += s.raw;
      raw = AlignUp(b.size(), spec.fileAlignment);
    }
    imageEnd = std::max<uint64_t>(imageEnd, uint64_t{s.virtualAddress} + s.virtualSize);
  }
  // Even without sections the file reaches SizeOfHeaders, so a headers-only image is 0x200 bytes
  // long.
  b.resize(std::max<size_t>(b.size(), headers), '\0');
  Put<uint32_t>(b, o + 56, AlignUp(imageEnd, spec.sectionAlignment));
  return img;
}

// Bytes that tell their offset apart.
std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // The i / 251 term shifts the byte values every 251 bytes, so windows 256 bytes apart do not
  // repeat each other.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

// Two sections: ".text" with raw data shorter than its virtual size, ".data" after a gap; an
// export directory of 40 bytes at the start of ".data" and an import entry inside ".text".
TImageSpec SampleSpec(bool plus) {
  TImageSpec spec;
  spec.plus = plus;
  spec.imageBase = plus ? 0x140000000ull : 0x400000;
  // The .text section's 0x600 raw bytes sit at file offset 0x200 and cover RVAs 0x1000..0x1600 of
  // its 0x1800. The .data section's 0x300 bytes follow at file offset 0x800.
  spec.sections = {{".text", 0x1000, 0x1800, Pattern(0x600, 1)}, {".data", 0x3000, 0x400, Pattern(0x300, 2)}};
  spec.directories.resize(16);
  spec.directories[kImageDirectoryEntryExport] = {0x3000, 40};
  spec.directories[kImageDirectoryEntryImport] = {0x1100, 0x28};
  spec.directories[kImageDirectoryEntryResource] = {0x3010, 8};  // below an asked-for minimum of 16
  spec.directories[5] = {0x1500, 0x200};  // runs past .text's raw data (0x1000..0x1600)
  spec.directories[6] = {0x2800, 0x10};   // in the gap between the sections
  return spec;
}

// A minimum of one digit, the form in which the error messages show the image's address.
std::string HexOf(const void* p) { return IntToHex(reinterpret_cast<uintptr_t>(p), 1); }

std::string ImageOf(const TCustomModuleExplorer& e) {
  return std::string(reinterpret_cast<const char*>(e.Base()), e.ImageSize());
}


// Any mode other than mxLaidOut or mxMapped is named RawCopy.
const char* ModeName(uint8_t mode) { return mode == mxLaidOut ? "LaidOut" : mode == mxMapped ? "Mapped" : "RawCopy"; }

// ---------------------------------------------------------------------------
// Both formats in every mode

struct TFormatCase {
  bool plus;
  uint8_t mode;
};

class FormatsTest : public ::testing::TestWithParam<TFormatCase> {};

INSTANTIATE_TEST_SUITE_P(All, FormatsTest,
                         ::testing::Values(TFormatCase{false, mxLaidOut}, TFormatCase{false, mxMapped},
                                           TFormatCase{false, mxRawCopy}, TFormatCase{true, mxLaidOut},
                                           TFormatCase{true, mxMapped}, TFormatCase{true, mxRawCopy}),
                         [](const auto& info) {
                           return std::string(info.param.plus ? "PE32Plus" : "PE32") + ModeName(info.param.mode);
                         });

TEST_P(FormatsTest, ReadsTheHeadersThroughTheFormatOfTheMagic) {
  const TImage img = BuildImage(SampleSpec(GetParam().plus));
  // Mapped mode reads the caller's buffer in place and has no ImageStream. Only the laid-out mode
  // uses the OS-loaded search strategy.
  TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), GetParam().mode);
  TPEFormatStrategy& f = e.Format();

  EXPECT_EQ(e.Mode(), GetParam().mode);
  EXPECT_FALSE(e.IsMapped());
  EXPECT_EQ(e.IsPE32Plus(), GetParam().plus);
  EXPECT_EQ(dynamic_cast<TPE32PlusFormat*>(&f) != nullptr, GetParam().plus);
  EXPECT_EQ(dynamic_cast<TPE32Format*>(&f) != nullptr, !GetParam().plus);
  EXPECT_EQ(e.ImageStream() != nullptr, GetParam().mode != mxMapped);
  if (GetParam().mode == mxMapped) {
    EXPECT_EQ(e.Base(), reinterpret_cast<const uint8_t*>(img.bytes.data()));
  }
  EXPECT_EQ(dynamic_cast<TOSLoadedPESearchStrategy*>(&e.Search()) != nullptr, GetParam().mode == mxLaidOut);

  EXPECT_EQ(f.GetImageBase(), GetParam().plus ? 0x140000000ull : 0x400000ull);
  EXPECT_EQ(f.GetSectionAlignment(), 0x1000u);
  EXPECT_EQ(f.GetFileAlignment(), 0x200u);
  EXPECT_EQ(f.GetSizeOfHeaders(), 0x200u);
  // 0x4000 is the SizeOfImage that BuildImage worked out for SampleSpec.
  EXPECT_EQ(f.GetSizeOfImage(), 0x4000u);
  EXPECT_EQ(f.GetSubsystem(), kImageSubsystemWindowsGui);
  EXPECT_FALSE(e.IsConsoleImage());
  EXPECT_EQ(f.GetCheckSum(), 0x12345678u);
  EXPECT_EQ(f.DirectoryCount(), 16u);
  // The optional header pointer lies in whichever buffer Base() returns.
  EXPECT_EQ(f.OptionalHeader(), e.Base() + img.optional);

  EXPECT_EQ(e.FileHeader()->Machine, GetParam().plus ? 0x8664 : 0x14C);
  ASSERT_EQ(e.SectionCount(), 2u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(e.Sections()), e.Base() + img.sectionTable);
  EXPECT_EQ(std::string(e.Sections()[1].Name), ".data");
  EXPECT_EQ(e.Sections()[1].VirtualAddress, 0x3000u);
}

TEST_P(FormatsTest, DirectoryDataIsThereWhenTheImageHoldsAllOfIt) {
  const TImage img = BuildImage(SampleSpec(GetParam().plus));
  TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), GetParam().mode);
  // Export RVA 0x3000 is the first byte of .data, and import RVA 0x1100 is offset 0x100 into
  // .text's raw data.
  const std::string data = Pattern(0x300, 2);

  uint32_t size = 99;
  const uint8_t* exports = e.GetExportDirectory();
  ASSERT_NE(exports, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(exports), 40), data.substr(0, 40));
  // The size comes from the directory entry. A minimum of 20 bytes is met by 0x28.
  const uint8_t* imports = e.GetDirectoryData(kImageDirectoryEntryImport, 20, &size);
  EXPECT_EQ(size, 0x28u);
  ASSERT_NE(imports, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(imports), 0x28), Pattern(0x600, 1).substr(0x100, 0x28));
  // Asked twice, the same answer.
  EXPECT_EQ(e.GetDirectoryData(kImageDirectoryEntryImport, 20), imports);

  struct TCase {
    uint32_t index, minSize, size;
  };
  const TCase absent[] = {
      {kImageDirectoryEntryResource, 16, 8},  // below the minimum: null, but the size is told
      {3, 0, 0},                              // RVA 0
      {16, 0, 0},                             // past NumberOfRvaAndSizes
      {1000, 0, 0},
  };
  for (const TCase& c : absent) {
    size = 99;
    EXPECT_EQ(e.GetDirectoryData(c.index, c.minSize, &size), nullptr) << c.index;
    EXPECT_EQ(size, c.size) << c.index;
  }
  // Data that runs past the section's raw bytes, and data in the gap between sections, lie in
  // a laid-out image (zeros there) but in no raw file bytes.
  const bool laidOut = GetParam().mode == mxLaidOut;
  // Directory 5 spans 0x1500..0x1700, past .text's raw end at 0x1600, and directory 6 lies in no
  // section. Only the laid-out image has bytes at those RVAs.
  EXPECT_EQ(e.GetDirectoryData(5, 0) != nullptr, laidOut);
  EXPECT_EQ(e.GetDirectoryData(6, 0) != nullptr, laidOut);
  if (laidOut) {
    EXPECT_EQ(e.GetDirectoryData(6, 0)[0], 0);
  }
}

TEST_P(FormatsTest, ThunksAndAddressesHaveTheFormatsWidth) {
  const TImage img = BuildImage(SampleSpec(GetParam().plus));
  TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), GetParam().mode);
  TPEFormatStrategy& f = e.Format();
  uint64_t sum = 0;
  // By these expectations the 0xFFFFFFFF and the 2 are added to the 0 in sum: PE32+ gives
  // 0x100000001, and PE32 wraps to 1.
  f.AddToAddress(sum, 0xFFFFFFFFull, 2);
  uint8_t thunks[24] = {};
  if (GetParam().plus) {
    EXPECT_EQ(f.ThunkSize(), 8u);
    EXPECT_EQ(sum, 0x100000001ull);
    // The first thunk has its top bit set, so it is not an import by name, and its value is the
    // low 32 bits, 0x10. The second has only bit 32 set: its value is 0, yet it still counts as
    // set. The zero third thunk ends the chain.
    const uint64_t values[3] = {0x8000000000000010ull, 0x0000000100000000ull, 0};
    std::memcpy(thunks, values, sizeof values);
    EXPECT_EQ(f.GetThunkValue(thunks), 0x10u);  // the low 32 bits
    EXPECT_FALSE(f.IsImportByName(thunks));
    const void* second = f.NextThunk(thunks);
    EXPECT_EQ(second, thunks + 8);
    EXPECT_TRUE(f.IsThunkSet(second));  // only the high half set
    EXPECT_EQ(f.GetThunkValue(second), 0u);
    EXPECT_TRUE(f.IsImportByName(second));
    EXPECT_FALSE(f.IsThunkSet(f.NextThunk(second)));
  } else {
    EXPECT_EQ(f.ThunkSize(), 4u);
    EXPECT_EQ(sum, 1u);  // wraps at 32 bits
    // In PE32 the top bit 0x80000000 likewise marks the first thunk as not imported by name, but
    // GetThunkValue keeps all 32 bits.
    const uint32_t values[3] = {0x80000005u, 0x2000u, 0};
    std::memcpy(thunks, values, sizeof values);
    EXPECT_EQ(f.GetThunkValue(thunks), 0x80000005u);
    EXPECT_FALSE(f.IsImportByName(thunks));
    const void* second = f.NextThunk(thunks);
    EXPECT_EQ(second, thunks + 4);
    EXPECT_TRUE(f.IsImportByName(second));
    EXPECT_TRUE(f.IsThunkSet(second));
    EXPECT_FALSE(f.IsThunkSet(f.NextThunk(second)));
  }
}

// ---------------------------------------------------------------------------
// Header checks

struct TBadCase {
  const char* name;
  std::function<void(TImage&)> spoil;
  const char* error;  // the text before the address
  bool layoutOnly;    // only mode 0 reads what is spoilt
};

// Each case spoils a single field of a good sample image. 0xFFFFFFFC plus the 4-byte signature
// wraps past 2^32. Offset 0x40 holds the zeros the builder left there. Byte 0x83 is the last of
// the signature at lfanew 0x80. Offset 0x80 + 4 + 16 holds SizeOfOptionalHeader and 0x80 + 4 + 2
// holds NumberOfSections. The last four cases change section extents that only the laid-out copy
// reads.
const TBadCase kBadCases[] = {
    {"Empty", [](TImage& i) { i.bytes.clear(); }, "Invalid module DOS header at 0x0", false},
    {"ShorterThanDosHeader", [](TImage& i) { i.bytes.resize(63); }, "Invalid module DOS header at 0x0", false},
    {"NoMZ", [](TImage& i) { i.bytes[0] = 'Z'; }, "Invalid module DOS header at 0x0", false},
    {"LfanewPastEnd", [](TImage& i) { Put<uint32_t>(i.bytes, 60, static_cast<uint32_t>(i.bytes.size())); },
     "Invalid module NT header at 0x0", false},
    {"LfanewWraps", [](TImage& i) { Put<uint32_t>(i.bytes, 60, 0xFFFFFFFCu); }, "Invalid module NT header at 0x0",
     false},
    {"FileHeaderCut",
     [](TImage& i) {
       // Puts a valid signature 8 bytes before the end, which leaves 4 bytes for the 20-byte file
       // header.
       Put<uint32_t>(i.bytes, 60, static_cast<uint32_t>(i.bytes.size() - 8));
       Put<uint32_t>(i.bytes, i.bytes.size() - 8, kImageNtSignature);
     },
     "Invalid module NT header at 0x0", false},
    {"LfanewAtNoPE", [](TImage& i) { Put<uint32_t>(i.bytes, 60, 0x40); }, "Invalid module NT header at 0x0", false},
    {"SignatureNotZeroTerminated", [](TImage& i) { i.bytes[0x83] = 1; }, "Invalid module NT header at 0x0", false},
    {"NoOptionalHeader", [](TImage& i) { Put<uint16_t>(i.bytes, 0x80 + 4 + 16, 0); },
     "Invalid module NT header at 0x0", false},
    {"UnknownMagic", [](TImage& i) { Put<uint16_t>(i.bytes, i.optional, 0x107); }, "Unknown format of module at 0x0",
     false},
    {"OptionalHeaderTooShortForItsFields",
     [](TImage& i) {
       // 95 and 111 are one byte short of the fields before the data directories, 96 and 112.
       const bool plus = Get<uint16_t>(i.bytes, i.optional) == kImageNtOptionalHdr64Magic;
       Put<uint16_t>(i.bytes, 0x80 + 4 + 16, plus ? 111 : 95);
     },
     "Invalid module NT header at 0x0", false},
    {"OptionalHeaderPastEnd", [](TImage& i) { Put<uint16_t>(i.bytes, 0x80 + 4 + 16, 0xFFF0); },
     "Invalid module NT header at 0x0", false},
    {"SectionTablePastEnd", [](TImage& i) { Put<uint16_t>(i.bytes, 0x80 + 4 + 2, 0xFFFF); },
     "Invalid module NT header at 0x0", false},
    {"SizeOfHeadersPastEnd", [](TImage& i) { Put<uint32_t>(i.bytes, i.optional + 60, 0x7FFFFFFF); },
     "Invalid module NT header at 0x0", true},
    {"RawDataPastEnd", [](TImage& i) { Put<uint32_t>(i.bytes, i.sectionTable + 40 + 20, 0xFFFFFF00u); },
     "Invalid module NT header at 0x0", true},
    {"RawSizePastEnd", [](TImage& i) { Put<uint32_t>(i.bytes, i.sectionTable + 16, 0xFFFFFFF0u); },
     "Invalid module NT header at 0x0", true},
    {"HugeVirtualAddress", [](TImage& i) { Put<uint32_t>(i.bytes, i.sectionTable + 40 + 12, 0xF0000000u); },
     "Invalid module NT header at 0x0", true},
    {"HugeVirtualSize", [](TImage& i) { Put<uint32_t>(i.bytes, i.sectionTable + 8, 0xFFFFFFFFu); },
     "Invalid module NT header at 0x0", true},
};

struct TBadParam {
  const TBadCase* bad;
  bool plus;
};

class BadHeadersTest : public ::testing::TestWithParam<TBadParam> {};

// Pairs every case with both formats, two parameters per case.
std::vector<TBadParam> AllBadParams() {
  std::vector<TBadParam> v;
  for (const TBadCase& c : kBadCases)
    for (bool plus : {false, true}) v.push_back({&c, plus});
  return v;
}

INSTANTIATE_TEST_SUITE_P(All, BadHeadersTest, ::testing::ValuesIn(AllBadParams()), [](const auto& info) {
  return std::string(info.param.bad->name) + (info.param.plus ? "PE32Plus" : "PE32");
});

TEST_P(BadHeadersTest, FailsWithTheHeaderErrorAndTheImagesAddress) {
  TImage img = BuildImage(SampleSpec(GetParam().plus));
  GetParam().bad->spoil(img);
  const std::string& b = img.bytes;
  for (uint8_t mode : {mxLaidOut, mxMapped, mxRawCopy}) {
    SCOPED_TRACE(ModeName(mode));
    const std::string message = FailureText([&] { TCustomModuleExplorer(b.data(), b.size(), mode); });
    // A layout-only fault must pass construction in the two raw modes. FailureText reports "<no
    // failure>" when nothing failed.
    if (GetParam().bad->layoutOnly && mode != mxLaidOut) {
      EXPECT_EQ(message, "<no failure>");
      continue;
    }
    const std::string prefix = GetParam().bad->error;
    if (mode == mxRawCopy) {
      // The address of the copy: hexadecimal digits.
      ASSERT_EQ(message.substr(0, prefix.size()), prefix);
      EXPECT_GT(message.size(), prefix.size());
      EXPECT_EQ(message.find_first_not_of("0123456789ABCDEF", prefix.size()), std::string::npos) << message;
    } else {
      // Modes 0 and 1 read the caller's bytes where they are: their address.
      EXPECT_EQ(message, prefix + HexOf(b.data()));
    }
  }
}

TEST(ModuleExplorerTest, DirectoryCountIsWhatTheOptionalHeaderHolds) {
  struct TCase {
    uint32_t numberOfRvaAndSizes, slots, expected;
  };
  // DirectoryCount is expected to be the smaller of NumberOfRvaAndSizes and the slots that
  // SizeOfOptionalHeader leaves room for, so {0xFFFFFFFF, 40} gives 40 and {16, 0} gives 0.
  const TCase cases[] = {{16, 16, 16}, {100, 16, 16}, {0xFFFFFFFF, 40, 40}, {5, 16, 5}, {0, 16, 0}, {16, 0, 0}};
  for (bool plus : {false, true}) {
    for (const TCase& c : cases) {
      TImageSpec spec = SampleSpec(plus);
      spec.numberOfRvaAndSizes = c.numberOfRvaAndSizes;
      spec.directorySlots = c.slots;
      const TImage img = BuildImage(spec);
      TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mxMapped);
      EXPECT_EQ(e.Format().DirectoryCount(), c.expected) << c.numberOfRvaAndSizes << " " << c.slots;
      // The entry at index DirectoryCount is null, and the last one sits at offset 96 (PE32) or
      // 112 (PE32+) plus 8 × index from the optional header.
      EXPECT_EQ(e.Format().GetDataDirectory(c.expected), nullptr);
      if (c.expected > 0) {
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(e.Format().GetDataDirectory(c.expected - 1)),
                  e.Base() + img.optional + (plus ? 112 : 96) + 8 * (c.expected - 1));
      }
    }
  }
}

TEST(ModuleExplorerTest, DirectoriesPastTheCacheAreTranslatedEachTime) {
  TImageSpec spec = SampleSpec(true);
  spec.numberOfRvaAndSizes = spec.directorySlots = 40;
  spec.directories.resize(40);
  // RVA 0x3020 is offset 0x20 into .data's raw bytes, which is what the comparison below reads.
  spec.directories[33] = {0x3020, 16};
  const TImage img = BuildImage(spec);
  for (uint8_t mode : {mxLaidOut, mxMapped, mxRawCopy}) {
    TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mode);
    const uint8_t* p = e.GetDirectoryData(33, 16);
    ASSERT_NE(p, nullptr) << ModeName(mode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 16), Pattern(0x300, 2).substr(0x20, 16));
    // Asking again answers the same pointer.
    EXPECT_EQ(e.GetDirectoryData(33, 16), p);
  }
}

// ---------------------------------------------------------------------------
// The two layouts

TEST(ModuleExplorerTest, RawLayoutFindsTheBytesOfTheSectionThatHoldsTheRVA) {
  TImageSpec spec = SampleSpec(false);
  // A third section that overlaps the first: the first in the table wins.
  spec.sections.push_back({".over", 0x1000, 0x100, Pattern(0x100, 9)});
  const TImage img = BuildImage(spec);
  for (uint8_t mode : {mxMapped, mxRawCopy}) {
    SCOPED_TRACE(ModeName(mode));
    TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mode);
    const TPEImageSearchStrategy& s = e.Search();
    const uint8_t* base = e.Base();
    struct TCase {
      uint32_t rva, size;
      int64_t offset;  // -1: no pointer
    };
    // The raw modes map an RVA only into a section's raw bytes, at RVA - VirtualAddress +
    // PointerToRawData, and the whole span from the RVA to RVA + size must fit within
    // SizeOfRawData. So 0x15F0 with size 0x10 ends exactly at 0x1600 and works, while size 0x11
    // fails.
    const TCase cases[] = {
        {0, 1, -1},                                    // the headers
        {0x10, 1, -1},
        {0xFFF, 1, -1},
        {0x1000, 1, img.rawOffsets[0]},                // the first section, not the overlapping one
        {0x1234, 0, img.rawOffsets[0] + 0x234},        // size 0 asks for the byte at the RVA
        {0x15FF, 1, img.rawOffsets[0] + 0x5FF},        // the last raw byte
        {0x15F0, 0x10, img.rawOffsets[0] + 0x5F0},
        {0x15F0, 0x11, -1},                            // one byte past the raw data
        {0x1600, 1, -1},                               // inside VirtualSize, no raw data
        {0x27FF, 1, -1},                               // the end of .text's VirtualSize
        {0x2800, 1, -1},                               // between the sections
        {0x3000, 0x300, img.rawOffsets[1]},
        {0x33FF, 1, -1},                               // past .data's raw data
        {0x3400, 1, -1},
        {0xFFFFFFFF, 0xFFFFFFFF, -1},
    };
    for (const TCase& c : cases) {
      const uint8_t* p = s.RVAToPointer(c.rva, c.size);
      EXPECT_EQ(p, c.offset < 0 ? nullptr : base + c.offset) << std::hex << c.rva;
    }
  }
}

TEST(ModuleExplorerTest, RawLayoutNeverPointsPastTheFile) {
  // A file cut inside the raw data of its last section: the headers still parse in the raw
  // modes, and only the bytes still in the file have pointers.
  TImage img = BuildImage(SampleSpec(false));
  const uint32_t dataAt = img.rawOffsets[1];
  // Cuts the file 0x80 bytes into .data's raw data.
  img.bytes.resize(dataAt + 0x80);
  TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mxMapped);
  EXPECT_EQ(e.Search().RVAToPointer(0x3000, 0x80), e.Base() + dataAt);
  // The header still claims 0x300 bytes for .data, but the 0x81st is past the file, so the span is
  // refused. RVA 0x3080 alone is already past the end.
  EXPECT_EQ(e.Search().RVAToPointer(0x3000, 0x81), nullptr);
  EXPECT_EQ(e.Search().RVAToPointer(0x3080), nullptr);
  // The 40-byte export directory still fits in the 0x80 bytes that remain.
  EXPECT_EQ(e.GetExportDirectory(), e.Base() + dataAt);
}

TEST(ModuleExplorerTest, LaidOutImagePutsEachSectionAtItsRVA) {
  for (bool plus : {false, true}) {
    TImageSpec spec = SampleSpec(plus);
    // Raw data longer than the virtual size is written whole; a later section overwrites an
    // earlier one where they meet.
    spec.sections.push_back({".big", 0x5000, 0x10, Pattern(0x200, 3)});
    spec.sections.push_back({".late", 0x3100, 0x80, Pattern(0x80, 4)});
    const TImage img = BuildImage(spec);
    TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mxLaidOut);
    const std::string image = ImageOf(e);
    // 0x5200 is .big's VirtualAddress 0x5000 plus its 0x200 raw bytes, beyond VirtualAddress +
    // VirtualSize (0x5010) and below the SizeOfImage of 0x6000.
    ASSERT_EQ(image.size(), 0x5200u);
    EXPECT_EQ(e.ImageStream()->Memory(), e.Base());
    // The headers are copied to RVA 0.
    EXPECT_EQ(image.substr(0, 0x200), img.bytes.substr(0, 0x200));
    EXPECT_EQ(image.substr(0x1000, 0x600), Pattern(0x600, 1));
    EXPECT_EQ(image.substr(0x1600, 0x1A00), std::string(0x1A00, '\0'));  // the rest of .text and the gap
    EXPECT_EQ(image.substr(0x3000, 0x100), Pattern(0x300, 2).substr(0, 0x100));
    EXPECT_EQ(image.substr(0x3100, 0x80), Pattern(0x80, 4));
    // .late covers 0x3100..0x3180, and .data's own bytes continue from there to 0x3300.
    EXPECT_EQ(image.substr(0x3180, 0x180), Pattern(0x300, 2).substr(0x180));
    EXPECT_EQ(image.substr(0x3300, 0x1D00), std::string(0x1D00, '\0'));
    EXPECT_EQ(image.substr(0x5000), Pattern(0x200, 3));

    const TPEImageSearchStrategy& s = e.Search();
    // In the laid-out image any span inside the image has a pointer, gaps included.
    EXPECT_EQ(s.RVAToPointer(0), e.Base());
    EXPECT_EQ(s.RVAToPointer(0x2800), e.Base() + 0x2800);
    EXPECT_EQ(s.RVAToPointer(0x51FF), e.Base() + 0x51FF);
    EXPECT_EQ(s.RVAToPointer(0x5100, 0x100), e.Base() + 0x5100);
    // 0x5100 + 0x101 ends one byte past the image's 0x5200.
    EXPECT_EQ(s.RVAToPointer(0x5100, 0x101), nullptr);
    EXPECT_EQ(s.RVAToPointer(0x5200), nullptr);
    EXPECT_EQ(s.RVAToPointer(0xFFFFFFFF, 2), nullptr);
  }
}

TEST(ModuleExplorerTest, LaidOutImageHasTheLoadersGapsEvenForATinyFile) {
  // Headers only, no sections: the image is the headers.
  TImageSpec spec;
  // The default spec has no sections, so the file is just the 0x200 header bytes.
  const TImage img = BuildImage(spec);
  TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mxLaidOut);
  EXPECT_EQ(ImageOf(e), img.bytes.substr(0, 0x200));
  EXPECT_EQ(e.SectionCount(), 0u);
  EXPECT_EQ(e.Search().RVAToPointer(0x1FF), e.Base() + 0x1FF);
  EXPECT_EQ(e.GetExportDirectory(), nullptr);
}

// ---------------------------------------------------------------------------
// Editing

TEST(ModuleExplorerTest, SetSubsystemInTheRawCopyChangesOnlyTheSubsystemField) {
  for (bool plus : {false, true}) {
    const TImage img = BuildImage(SampleSpec(plus));
    TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mxRawCopy);
    // Only the last value written stays. The byte loop below skips both bytes of the field, since
    // 0x1234 would alter the high byte too.
    e.Format().SetSubsystem(0x1234);
    e.Format().SetSubsystem(kImageSubsystemWindowsCui);
    EXPECT_TRUE(e.IsConsoleImage());
    TVirtualStream out;
    e.SaveImageToStream(out);
    const std::string saved(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
    ASSERT_EQ(saved.size(), img.bytes.size());
    for (size_t i = 0; i < saved.size(); ++i) {
      if (i == img.optional + kOptionalHeaderSubsystemOffset) {
        EXPECT_EQ(Get<uint16_t>(saved, i), kImageSubsystemWindowsCui);
      } else if (i != img.optional + kOptionalHeaderSubsystemOffset + 1) {
        ASSERT_EQ(saved[i], img.bytes[i]) << "offset " << i;
      }
    }
    // Changing the subsystem does not recompute the checksum.
    EXPECT_EQ(Get<uint32_t>(saved, img.optional + 64), 0x12345678u);  // the checksum stays

    e.Format().SetCheckSum(0xCAFEBABE);
    e.Format().SetSizeOfImage(0x9000);
    EXPECT_EQ(e.Format().GetCheckSum(), 0xCAFEBABEu);
    EXPECT_EQ(e.Format().GetSizeOfImage(), 0x9000u);
    // The raw-copy mode edits its own copy, so the caller's bytes keep the original subsystem.
    EXPECT_EQ(Get<uint16_t>(img.bytes, img.optional + kOptionalHeaderSubsystemOffset), kImageSubsystemWindowsGui);
  }
}

TEST(ModuleExplorerTest, ReadOnlyImagesAndOtherModesRefuseEdits) {
  const TImage img = BuildImage(SampleSpec(false));
  const std::string before = img.bytes;
  TCustomModuleExplorer mapped(img.bytes.data(), img.bytes.size(), mxMapped);
  // Mapped mode points into the caller's bytes, so its format is read-only and setters fail an
  // assertion.
  EXPECT_TRUE(mapped.Format().ReadOnly());
  EXPECT_THROW(mapped.Format().SetSubsystem(3), EAssertionFailed);
  EXPECT_THROW(mapped.Format().SetCheckSum(0), EAssertionFailed);
  EXPECT_EQ(img.bytes, before);

  for (uint8_t mode : {mxLaidOut, mxMapped}) {
    TCustomModuleExplorer e(img.bytes.data(), img.bytes.size(), mode);
    TVirtualStream out;
    // Saving is expected only in raw-copy mode. Elsewhere the assertion fires before anything is
    // written, and the stream stays empty.
    const std::string message = FailureText([&] { e.SaveImageToStream(out); });
    // rfind from position 0 answers 0 only when the message starts with the prefix.
    EXPECT_EQ(message.rfind("Assertion failure (ModuleExp, line ", 0), 0u) << message;
    EXPECT_EQ(out.GetSize(), 0);
  }
  // The laid-out copy is the explorer's own: it may be edited, but is not saved.
  TCustomModuleExplorer laidOut(img.bytes.data(), img.bytes.size(), mxLaidOut);
  laidOut.Format().SetSubsystem(3);
  EXPECT_TRUE(laidOut.IsConsoleImage());
  // 3 is not one of the three modes, so construction fails an assertion.
  EXPECT_THROW(TCustomModuleExplorer(img.bytes.data(), img.bytes.size(), 3), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// Real images from the mingw builds

std::string RealImagePath(const char* variable, const char* preset) {
  std::string dir;
  // A non-empty environment variable wins. Otherwise the directory four levels above this file's
  // is taken as the source root.
  if (const char* env = std::getenv(variable); env && *env) {
    dir = env;
  } else {
    // Beside the native build in the default layout: <source>/build/<preset>.
    dir = (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "build" /
           preset)
              .string();
  }
#ifdef _WIN32
  // Under Wine the build's own paths are Unix paths on drive Z:.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
#endif
  return dir + "/install/install.exe";
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string. The caller checks that the file exists
  // first.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TRealCase {
  const char* variable;
  const char* preset;
  bool plus;
};

class RealImageTest : public ::testing::TestWithParam<TRealCase> {};

INSTANTIATE_TEST_SUITE_P(Mingw, RealImageTest,
                         ::testing::Values(TRealCase{"CM_WIN64_DIR", "win64", true},
                                           TRealCase{"CM_WIN32_DIR", "win32", false}),
                         [](const auto& info) { return std::string(info.param.preset); });

TEST_P(RealImageTest, BothLayoutsAgree) {
  const std::string path = RealImagePath(GetParam().variable, GetParam().preset);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no mingw-built image at " << path;
  const std::string file = ReadFileBytes(path);
  TCustomModuleExplorer raw(file.data(), file.size(), mxMapped);
  TCustomModuleExplorer laidOut(file.data(), file.size(), mxLaidOut);

  EXPECT_EQ(raw.IsPE32Plus(), GetParam().plus);
  EXPECT_EQ(raw.FileHeader()->Machine, GetParam().plus ? 0x8664 : 0x14C);
  EXPECT_EQ(raw.Format().GetSubsystem(), kImageSubsystemWindowsGui);  // shipped as a window program
  // The laid-out copy may end before SizeOfImage, as the synthetic 0x5200 image did.
  EXPECT_LE(laidOut.ImageSize(), raw.Format().GetSizeOfImage());
  EXPECT_EQ(raw.Format().DirectoryCount(), 16u);
  ASSERT_GT(raw.SectionCount(), 2u);
  ASSERT_EQ(laidOut.SectionCount(), raw.SectionCount());

  // Every section's bytes are the same through either strategy.
  for (uint32_t i = 0; i < raw.SectionCount(); ++i) {
    const TImageSectionHeader& s = raw.Sections()[i];
    const uint32_t bytes = std::min(+s.VirtualSize, +s.SizeOfRawData);  // packed fields: copies
    // Sections without bytes on both sides have nothing to compare.
    if (bytes == 0) continue;
    const uint8_t* a = raw.Search().RVAToPointer(s.VirtualAddress, bytes);
    const uint8_t* b = laidOut.Search().RVAToPointer(s.VirtualAddress, bytes);
    ASSERT_NE(a, nullptr) << s.Name;
    ASSERT_NE(b, nullptr) << s.Name;
    EXPECT_EQ(std::memcmp(a, b, bytes), 0) << s.Name;
  }
  // The import table names its DLLs through RVAs.
  uint32_t size = 0;
  const uint8_t* imports = raw.GetDirectoryData(kImageDirectoryEntryImport, 20, &size);
  ASSERT_NE(imports, nullptr);
  // The size reported is the directory entry's own Size.
  EXPECT_EQ(size, raw.Format().GetDataDirectory(kImageDirectoryEntryImport)->Size);
  EXPECT_EQ(laidOut.GetDirectoryData(kImageDirectoryEntryImport, 20),
            laidOut.Base() + raw.Format().GetDataDirectory(kImageDirectoryEntryImport)->VirtualAddress);
  uint32_t nameRva;
  // The import descriptor keeps the RVA of its DLL name at offset 12.
  std::memcpy(&nameRva, imports + 12, 4);
  const char* name = reinterpret_cast<const char*>(raw.Search().RVAToPointer(nameRva, 8));
  ASSERT_NE(name, nullptr);
  // strnlen caps the scan at 64 bytes, so a name without a terminator cannot run far.
  EXPECT_NE(LowerCase(std::string(name, strnlen(name, 64))).find(".dll"), std::string::npos) << name;

  // The console marking of a real image.
  TCustomModuleExplorer copy(file.data(), file.size(), mxRawCopy);
  copy.Format().SetSubsystem(kImageSubsystemWindowsCui);
  TVirtualStream out;
  copy.SaveImageToStream(out);
  const std::string saved(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
  ASSERT_EQ(saved.size(), file.size());
  // The subsystem's file offset equals its offset in the raw explorer's view, because mapped mode
  // reads the file where it lies.
  const size_t subsystemAt = static_cast<size_t>(raw.Format().OptionalHeader() - raw.Base()) +
                             kOptionalHeaderSubsystemOffset;
  size_t differences = 0;
  for (size_t i = 0; i < saved.size(); ++i)
    if (saved[i] != file[i]) {
      ++differences;
      EXPECT_TRUE(i == subsystemAt || i == subsystemAt + 1) << i;
    }
  // Exactly one byte is expected to change, so the GUI and console subsystem values must differ
  // only in their low byte.
  EXPECT_EQ(differences, 1u);
}

}  // namespace
