// Small PE images made in memory, laid out by hand so that the tests do not lean on the
// library's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testimages {

inline constexpr uint32_t kNtOffset = 0x40;
inline constexpr uint32_t kFileHeader = kNtOffset + 4;
inline constexpr uint32_t kOptionalHeader = kFileHeader + 20;

struct ImageSpec {
  bool pe32Plus = false;
  int extraSections = 0;  // ".dat" sections after ".text"
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  bool withResources = false;  // a ".rsrc" section with the tree of HandTree()
  std::string overlay;         // bytes after the last section
};

inline void Put16(std::string& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2, '\0');
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
inline uint16_t Get16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(off)) | static_cast<uint8_t>(b.at(off + 1)) << 8);
}
inline uint32_t Get32(std::string_view b, size_t off) { return Get16(b, off) | static_cast<uint32_t>(Get16(b, off + 2)) << 16; }

inline uint32_t OptionalHeaderSize(bool pe32Plus) { return pe32Plus ? 0xF0 : 0xE0; }
inline uint32_t SectionTable(bool pe32Plus) { return kOptionalHeader + OptionalHeaderSize(pe32Plus); }
inline uint32_t DataDirectory(bool pe32Plus, int index) { return kOptionalHeader + (pe32Plus ? 112 : 96) + 8 * index; }

inline const std::string kHelloData = "hello";
inline const std::string kManifestData =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>";

// A resource tree at RVA va: type "MYTYPE" / name "HELLO" / language 0 (code page 1252), and
// type 24 / id 1 / language 0x409 with the manifest. Fixed offsets, as a resource compiler
// would lay them out.
inline std::string HandTree(uint32_t va) {
  std::string t(0xD0, '\0');
  auto dir = [&](uint32_t at, uint16_t named, uint16_t ids) {
    Put16(t, at + 12, named);
    Put16(t, at + 14, ids);
  };
  auto entry = [&](uint32_t at, uint32_t name, uint32_t target) {
    Put32(t, at, name);
    Put32(t, at + 4, target);
  };
  auto str = [&](uint32_t at, std::u16string_view s) {
    Put16(t, at, static_cast<uint16_t>(s.size()));
    for (size_t i = 0; i < s.size(); ++i) Put16(t, at + 2 + 2 * i, static_cast<uint16_t>(s[i]));
  };
  dir(0x00, 1, 1);
  entry(0x10, 0x80000000u | 0xA0, 0x80000000u | 0x20);  // "MYTYPE"
  entry(0x18, 24, 0x80000000u | 0x38);
  dir(0x20, 1, 0);
  entry(0x30, 0x80000000u | 0xAE, 0x80000000u | 0x50);  // "HELLO"
  dir(0x38, 0, 1);
  entry(0x48, 1, 0x80000000u | 0x68);
  dir(0x50, 0, 1);
  entry(0x60, 0, 0x80);
  dir(0x68, 0, 1);
  entry(0x78, 0x409, 0x90);
  Put32(t, 0x80, va + 0xC0);
  Put32(t, 0x84, static_cast<uint32_t>(kHelloData.size()));
  Put32(t, 0x88, 1252);
  Put32(t, 0x90, va + 0xD0);
  Put32(t, 0x94, static_cast<uint32_t>(kManifestData.size()));
  str(0xA0, u"MYTYPE");
  str(0xAE, u"HELLO");
  t.replace(0xC0, kHelloData.size(), kHelloData);
  t.resize(0xD0);
  t += kManifestData;
  return t;
}

inline uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Headers, ".text", any ".dat" sections and an optional ".rsrc", one file-alignment unit of raw
// data each (".rsrc" two), each at the next section-aligned address (at its file offset below
// page alignment).
inline std::string MakeImage(const ImageSpec& spec) {
  const bool plus = spec.pe32Plus;
  const uint32_t fa = spec.fileAlignment, sa = spec.sectionAlignment;
  const int sections = 1 + spec.extraSections + (spec.withResources ? 1 : 0);
  const uint32_t table = SectionTable(plus);
  const uint32_t headers = AlignUp(table + 40 * sections, fa);
  std::string img(headers, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  Put32(img, 60, kNtOffset);
  Put32(img, kNtOffset, 0x00004550);
  Put16(img, kFileHeader, plus ? 0x8664 : 0x14C);
  Put16(img, kFileHeader + 2, static_cast<uint16_t>(sections));
  Put16(img, kFileHeader + 16, static_cast<uint16_t>(OptionalHeaderSize(plus)));
  Put16(img, kFileHeader + 18, plus ? 0x22 : 0x102);
  const uint32_t o = kOptionalHeader;
  Put16(img, o, plus ? 0x20B : 0x10B);
  Put32(img, o + 16, sa < 0x1000 ? headers : sa);  // entry point in .text
  if (plus) {
    Put32(img, o + 24, 0x40000000);
  } else {
    Put32(img, o + 28, 0x400000);
  }
  Put32(img, o + 32, sa);
  Put32(img, o + 36, fa);
  Put16(img, o + 40, 4);  // OS version
  Put16(img, o + 48, 4);  // subsystem version
  Put32(img, o + 60, headers);
  Put16(img, o + 68, 2);  // GUI
  Put32(img, o + (plus ? 108 : 92), 16);

  uint32_t raw = headers, va = sa < 0x1000 ? headers : sa, initialized = 0;
  for (int i = 0; i < sections; ++i) {
    const bool rsrc = spec.withResources && i == sections - 1;
    const std::string name = i == 0 ? ".text" : rsrc ? ".rsrc" : ".dat" + std::to_string(i);
    std::string data = i == 0 ? std::string("\xC3", 1) : rsrc ? HandTree(va) : "data" + std::to_string(i);
    const uint32_t rawSize = AlignUp(static_cast<uint32_t>(data.size()), fa);
    const uint32_t h = table + 40 * i;
    img.replace(h, name.size(), name);
    Put32(img, h + 8, static_cast<uint32_t>(data.size()));
    Put32(img, h + 12, va);
    Put32(img, h + 16, rawSize);
    Put32(img, h + 20, raw);
    Put32(img, h + 36, i == 0 ? 0x60000020u : 0x40000040u);
    if (i) initialized += rawSize;
    if (rsrc) {
      Put32(img, DataDirectory(plus, 2), va);
      Put32(img, DataDirectory(plus, 2) + 4, static_cast<uint32_t>(data.size()));
    }
    data.resize(rawSize, '\0');
    img += data;
    raw += rawSize;
    va = sa < 0x1000 ? raw : va + AlignUp(rawSize, sa);
  }
  Put32(img, o + 4, fa);  // SizeOfCode
  Put32(img, o + 8, initialized);
  Put32(img, o + 56, AlignUp(va, sa));
  img += spec.overlay;
  return img;
}

inline std::vector<size_t> DiffOffsets(std::string_view a, std::string_view b) {
  std::vector<size_t> d;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) d.push_back(i);
  return d;
}

}  // namespace testimages
