#include "PeTools.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace petools {
namespace {

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kSecurityDirectoryIndex = 4;
constexpr uint32_t kBoundImportDirectoryIndex = 11;
constexpr uint32_t kMaxDataDirectories = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint32_t kNewSectionCharacteristics = 0x40000040u;  // initialized data, readable
constexpr char kNewSectionName[] = ".rsrc2";
constexpr uint64_t kMaxImageSize = 0xFFFFFFFFull;
constexpr uint32_t kMaxFileAlignment = 0x10000;
// Below page alignment a section lies at its RVA in the file; pad no further than this to get there.
constexpr uint64_t kMaxLowAlignmentPadding = 256ull << 20;

[[noreturn]] void Fail(const std::string& what) { throw EPEImageError("Invalid PE image: " + what); }

std::string Hex(uint64_t v) {
  static const char digits[] = "0123456789ABCDEF";
  char text[19];
  char* p = text + sizeof text;
  do {
    *--p = digits[v & 15];
    v >>= 4;
  } while (v);
  *--p = 'x';
  *--p = '0';
  return std::string(p, text + sizeof text);
}

void Need(std::string_view b, uint64_t off, uint64_t len, const char* what) {
  if (off > b.size() || len > b.size() - off)
    Fail(std::string(what) + " at offset " + Hex(off) + " (" + std::to_string(len) + " bytes) lies beyond the end of the image (" +
         std::to_string(b.size()) + " bytes)");
}

uint16_t Get16(std::string_view b, uint64_t off, const char* what) {
  Need(b, off, 2, what);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}

uint32_t Get32(std::string_view b, uint64_t off, const char* what) {
  Need(b, off, 4, what);
  return static_cast<uint32_t>(Get16(b, off, what)) | static_cast<uint32_t>(Get16(b, off + 2, what)) << 16;
}

void Put16(std::string& b, uint64_t off, uint16_t v) {
  CM_ASSERT(off + 2 <= b.size());
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& b, uint64_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint64_t AlignUp(uint64_t v, uint32_t alignment) { return (v + alignment - 1) / alignment * alignment; }

uint32_t DataDirectoryOffset(const ImageInfo& info, uint32_t index) {
  return info.optionalHeaderOffset + (info.pe32Plus ? 112 : 96) + 8 * index;
}

const SectionInfo* SectionOf(const ImageInfo& info, uint32_t rva) {
  for (const SectionInfo& s : info.sections) {
    uint32_t span = s.virtualSize ? s.virtualSize : s.sizeOfRawData;
    if (rva >= s.virtualAddress && rva - s.virtualAddress < span) return &s;
  }
  return nullptr;
}

// The file offset of len bytes at rva, all of them inside one section's raw data.
uint32_t RvaToOffset(const ImageInfo& info, uint32_t rva, uint32_t len, const char* what) {
  const SectionInfo* s = SectionOf(info, rva);
  if (!s) Fail(std::string(what) + " at RVA " + Hex(rva) + " lies in no section");
  uint64_t inSection = rva - s->virtualAddress;
  if (inSection + len > s->sizeOfRawData)
    Fail(std::string(what) + " at RVA " + Hex(rva) + " (" + std::to_string(len) + " bytes) runs past the file data of section " +
         s->name);
  return static_cast<uint32_t>(s->pointerToRawData + inSection);
}

// ---- The resource tree -------------------------------------------------------------

struct Leaf {
  std::string data;
  uint32_t codePage = 0;
};
using LanguageMap = std::map<uint16_t, Leaf>;
using NameMap = std::map<ResName, LanguageMap>;
using TypeMap = std::map<ResName, NameMap>;

class TreeReader {
 public:
  TreeReader(std::string_view image, const ImageInfo& info) : image_(image), info_(info) {}

  TypeMap Read() {
    TypeMap tree;
    if (info_.resourceRva == 0) return tree;
    rootOffset_ = RvaToOffset(info_, info_.resourceRva, 16, "resource directory");
    // The whole tree (but not the data) lies in the section that holds its root.
    const SectionInfo* home = SectionOf(info_, info_.resourceRva);
    limit_ = home->sizeOfRawData - (info_.resourceRva - home->virtualAddress);
    for (const Entry& t : Directory(0, 0)) {
      NameMap& names = tree[t.key];
      for (const Entry& n : Directory(t.target, 1)) {
        LanguageMap& languages = names[n.key];
        for (const Entry& l : Directory(n.target, 2)) {
          if (l.key.IsName()) Fail("resource language entry has a string name");
          languages[l.key.Id()] = DataEntry(l.target);
        }
      }
    }
    return tree;
  }

 private:
  struct Entry {
    ResName key;
    uint32_t target;  // offset from the root of a subdirectory or a data entry
  };

  void NeedInTree(uint64_t rel, uint64_t len, const char* what) const {
    if (rel > limit_ || len > limit_ - rel)
      Fail(std::string(what) + " at resource offset " + Hex(rel) + " lies outside the resource section");
  }

  std::string_view TreeBytes(uint32_t rel, uint32_t len, const char* what) const {
    NeedInTree(rel, len, what);
    return image_.substr(rootOffset_ + rel, len);
  }

  // Level 0 is the root, levels 1 and 2 hold subdirectories, level 2's entries point at data.
  std::vector<Entry> Directory(uint32_t rel, int level) {
    if (!seenDirectories_.insert(rel).second) Fail("resource directory at offset " + Hex(rel) + " is used twice");
    std::string_view head = TreeBytes(rel, 16, "resource directory");
    uint32_t count = static_cast<uint32_t>(Get16(head, 12, "resource directory")) + Get16(head, 14, "resource directory");
    std::string_view table = TreeBytes(rel + 16, 8 * count, "resource directory entries");
    std::vector<Entry> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t nameField = Get32(table, 8 * i, "resource entry");
      uint32_t target = Get32(table, 8 * i + 4, "resource entry");
      bool isDirectory = (target & kSubdirectoryFlag) != 0;
      if (isDirectory != (level < 2))
        Fail(level < 2 ? "resource entry at level " + std::to_string(level + 1) + " points at data, not a directory"
                       : "resource language entry points at a directory");
      entries.push_back({ReadName(nameField), target & ~kSubdirectoryFlag});
    }
    return entries;
  }

  ResName ReadName(uint32_t field) {
    if (!(field & kSubdirectoryFlag)) {
      if (field > 0xFFFF) Fail("resource id " + Hex(field) + " is wider than 16 bits");
      return ResName(static_cast<uint16_t>(field));
    }
    uint32_t rel = field & ~kSubdirectoryFlag;
    uint16_t length = Get16(TreeBytes(rel, 2, "resource name"), 0, "resource name");
    std::string_view units = TreeBytes(rel + 2, 2u * length, "resource name");
    // Entries may share or overlap their strings; bound what they make us copy.
    totalNames_ += 2u * length;
    if (totalNames_ > 2 * uint64_t{image_.size()} + (1u << 20)) Fail("resource names add up to more than the image holds");
    std::u16string name(length, u'\0');
    for (uint16_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(Get16(units, 2u * i, "resource name"));
    return ResName(std::move(name));
  }

  Leaf DataEntry(uint32_t rel) {
    if (!seenData_.insert(rel).second) Fail("resource data entry at offset " + Hex(rel) + " is used twice");
    std::string_view entry = TreeBytes(rel, 16, "resource data entry");
    uint32_t rva = Get32(entry, 0, "resource data entry");
    uint32_t size = Get32(entry, 4, "resource data entry");
    // Entries are distinct, so honest data adds up to no more than the image.
    totalData_ += size;
    if (totalData_ > image_.size()) Fail("resource data adds up to more than the image holds");
    const uint32_t codePage = Get32(entry, 8, "resource data entry");
    // No bytes to find: an empty resource may point just past its section.
    if (size == 0) return Leaf{std::string(), codePage};
    uint32_t off = RvaToOffset(info_, rva, size, "resource data");
    return Leaf{std::string(image_.substr(off, size)), codePage};
  }

  std::string_view image_;
  const ImageInfo& info_;
  uint32_t rootOffset_ = 0;
  uint32_t limit_ = 0;
  std::set<uint32_t> seenDirectories_;
  std::set<uint32_t> seenData_;
  uint64_t totalData_ = 0;
  uint64_t totalNames_ = 0;
};

// Lays the tree out for virtual address va: directories (root, then every type's, then every
// name's), data entries, name strings, then the data, each piece 8-byte aligned.
std::string BuildTree(const TypeMap& tree, uint32_t va) {
  uint64_t pos = 16 + 8 * uint64_t{tree.size()};
  std::vector<uint64_t> typeDirs, nameDirs;
  uint64_t leaves = 0;
  for (const auto& [type, names] : tree) {
    typeDirs.push_back(pos);
    pos += 16 + 8 * uint64_t{names.size()};
  }
  for (const auto& [type, names] : tree)
    for (const auto& [name, languages] : names) {
      nameDirs.push_back(pos);
      pos += 16 + 8 * uint64_t{languages.size()};
      leaves += languages.size();
    }
  const uint64_t entriesStart = pos;
  pos += 16 * leaves;
  const uint64_t stringsStart = pos;
  auto nameBytes = [](const ResName& key) -> uint64_t {
    if (!key.IsName()) return 0;
    if (key.Name().size() > 0xFFFF) Fail("resource name of " + std::to_string(key.Name().size()) + " characters is too long");
    return 2 + 2 * uint64_t{key.Name().size()};
  };
  for (const auto& [type, names] : tree) {
    pos += nameBytes(type);
    for (const auto& [name, languages] : names) pos += nameBytes(name);
  }
  uint64_t dataPos = pos;
  for (const auto& [type, names] : tree)
    for (const auto& [name, languages] : names)
      for (const auto& [language, leaf] : languages) pos = AlignUp(pos, 8) + leaf.data.size();
  if (pos > kMaxImageSize - va) Fail("the resources do not fit in a 32-bit image");

  std::string out(pos, '\0');
  uint64_t stringPos = stringsStart, entryPos = entriesStart;
  auto writeHeader = [&](uint64_t at, size_t namedCount, size_t idCount) {
    Put16(out, at + 12, static_cast<uint16_t>(namedCount));
    Put16(out, at + 14, static_cast<uint16_t>(idCount));
  };
  auto nameField = [&](const ResName& key) -> uint32_t {
    if (!key.IsName()) return key.Id();
    uint64_t at = stringPos;
    Put16(out, at, static_cast<uint16_t>(key.Name().size()));
    for (size_t i = 0; i < key.Name().size(); ++i) Put16(out, at + 2 + 2 * i, static_cast<uint16_t>(key.Name()[i]));
    stringPos += 2 + 2 * key.Name().size();
    return static_cast<uint32_t>(at) | kSubdirectoryFlag;
  };
  auto namedCount = [](const auto& map) {
    return static_cast<size_t>(std::count_if(map.begin(), map.end(), [](const auto& kv) { return kv.first.IsName(); }));
  };

  if (tree.size() > 0xFFFF) Fail("too many resource types");
  writeHeader(0, namedCount(tree), tree.size() - namedCount(tree));
  size_t t = 0, n = 0;
  for (const auto& [type, names] : tree) {
    Put32(out, 16 + 8 * t, nameField(type));
    Put32(out, 16 + 8 * t + 4, static_cast<uint32_t>(typeDirs[t]) | kSubdirectoryFlag);
    const uint64_t typeDir = typeDirs[t++];
    if (names.size() > 0xFFFF) Fail("too many resource names");
    writeHeader(typeDir, namedCount(names), names.size() - namedCount(names));
    size_t j = 0;
    for (const auto& [name, languages] : names) {
      Put32(out, typeDir + 16 + 8 * j, nameField(name));
      Put32(out, typeDir + 16 + 8 * j + 4, static_cast<uint32_t>(nameDirs[n]) | kSubdirectoryFlag);
      ++j;
      const uint64_t nameDir = nameDirs[n++];
      if (languages.size() > 0xFFFF) Fail("too many resource languages");
      writeHeader(nameDir, 0, languages.size());
      size_t k = 0;
      for (const auto& [language, leaf] : languages) {
        Put32(out, nameDir + 16 + 8 * k, language);
        Put32(out, nameDir + 16 + 8 * k + 4, static_cast<uint32_t>(entryPos));
        ++k;
        dataPos = AlignUp(dataPos, 8);
        Put32(out, entryPos, static_cast<uint32_t>(va + dataPos));
        Put32(out, entryPos + 4, static_cast<uint32_t>(leaf.data.size()));
        Put32(out, entryPos + 8, leaf.codePage);
        entryPos += 16;
        std::copy(leaf.data.begin(), leaf.data.end(), out.begin() + static_cast<std::ptrdiff_t>(dataPos));
        dataPos += leaf.data.size();
      }
    }
  }
  CM_ASSERT(dataPos == out.size());
  return out;
}

TypeMap ReadTree(std::string_view image, const ImageInfo& info) { return TreeReader(image, info).Read(); }

// The image with its resources replaced by `tree`, in a section of our own at the end.
std::string WriteTree(std::string_view image, const ImageInfo& info, const TypeMap& tree) {
  if (info.numberOfRvaAndSizes <= kResourceDirectoryIndex)
    Fail("the optional header has " + std::to_string(info.numberOfRvaAndSizes) + " data directories, none for resources");
  const uint32_t fa = info.fileAlignment, sa = info.sectionAlignment;
  const uint32_t count = static_cast<uint32_t>(info.sections.size());
  std::string out(image);

  uint64_t maxVa = 0, end = info.sizeOfImage;
  for (const SectionInfo& s : info.sections) {
    maxVa = std::max<uint64_t>(maxVa, s.virtualAddress);
    end = std::max<uint64_t>(end, s.virtualAddress + AlignUp(s.virtualSize ? s.virtualSize : s.sizeOfRawData, sa));
  }
  // A section of ours that already ends the image is taken over, not stacked on.
  const SectionInfo* last = count ? &info.sections.back() : nullptr;
  const bool reuse = last && last->name == kNewSectionName && last->sizeOfRawData > 0 &&
                     uint64_t{last->pointerToRawData} + last->sizeOfRawData == image.size() &&
                     last->virtualAddress == maxVa && info.resourceRva == last->virtualAddress;
  const uint32_t slot = reuse ? count - 1 : count;
  const uint64_t slotOffset = uint64_t{info.sectionTableOffset} + kSectionHeaderSize * slot;
  uint32_t initializedData = info.sizeOfInitializedData;
  uint64_t va, raw;
  if (reuse) {
    va = last->virtualAddress;
    raw = last->pointerToRawData;
    initializedData -= std::min(initializedData, last->sizeOfRawData);
    out.resize(raw);
  } else {
    uint64_t firstRaw = image.size();
    for (const SectionInfo& s : info.sections)
      if (s.sizeOfRawData) firstRaw = std::min<uint64_t>(firstRaw, s.pointerToRawData);
    const uint64_t room = std::min<uint64_t>(info.sizeOfHeaders, firstRaw);
    if (slotOffset + kSectionHeaderSize > room)
      Fail("no room for one more section header: the table ends at " + Hex(slotOffset) + " and the first section data starts at " +
           Hex(room));
    // Bound imports may sit right after the section table; they are only a load-time shortcut.
    if (info.numberOfRvaAndSizes > kBoundImportDirectoryIndex) {
      uint64_t dir = DataDirectoryOffset(info, kBoundImportDirectoryIndex);
      uint32_t at = Get32(out, dir, "data directory"), size = Get32(out, dir + 4, "data directory");
      if (size && at < slotOffset + kSectionHeaderSize && uint64_t{at} + size > slotOffset) {
        Put32(out, dir, 0);
        Put32(out, dir + 4, 0);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(slotOffset), kSectionHeaderSize, '\0');
      }
    }
    if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(slotOffset),
                    out.begin() + static_cast<std::ptrdiff_t>(slotOffset + kSectionHeaderSize), [](char c) { return c != 0; }))
      Fail("no room for one more section header: the bytes after the section table at " + Hex(slotOffset) + " are in use");
    va = AlignUp(end, sa);
    raw = AlignUp(image.size(), fa);
    // Below page alignment the loader wants every section's file offset to equal its RVA.
    if (sa < 0x1000) {
      if (fa != sa) Fail("section alignment " + Hex(sa) + " below a page needs the same file alignment, not " + Hex(fa));
      if (va > raw + kMaxLowAlignmentPadding) Fail("the sections reach far beyond the end of the file");
      va = raw = std::max(va, raw);
    }
  }
  if (va > kMaxImageSize) Fail("the image has no address space left for another section");

  const std::string bytes = BuildTree(tree, static_cast<uint32_t>(va));
  const uint64_t rawSize = AlignUp(bytes.size(), fa);
  const uint64_t imageEnd = AlignUp(va + bytes.size(), sa);
  if (raw + rawSize > kMaxImageSize || imageEnd > kMaxImageSize) Fail("the stamped image would pass 4 GiB");

  out.resize(raw, '\0');
  out += bytes;
  out.resize(raw + rawSize, '\0');

  std::string header(kSectionHeaderSize, '\0');
  std::copy(std::begin(kNewSectionName), std::end(kNewSectionName) - 1, header.begin());
  Put32(header, 8, static_cast<uint32_t>(bytes.size()));
  Put32(header, 12, static_cast<uint32_t>(va));
  Put32(header, 16, static_cast<uint32_t>(rawSize));
  Put32(header, 20, static_cast<uint32_t>(raw));
  Put32(header, 36, kNewSectionCharacteristics);
  std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(slotOffset));

  const uint64_t fileHeader = info.optionalHeaderOffset - 20;
  Put16(out, fileHeader + 2, static_cast<uint16_t>(slot + 1));
  Put32(out, info.optionalHeaderOffset + 8,
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{initializedData} + rawSize, 0xFFFFFFFFu)));
  Put32(out, info.optionalHeaderOffset + 56, static_cast<uint32_t>(imageEnd));
  Put32(out, DataDirectoryOffset(info, kResourceDirectoryIndex), static_cast<uint32_t>(va));
  Put32(out, DataDirectoryOffset(info, kResourceDirectoryIndex) + 4, static_cast<uint32_t>(bytes.size()));
  // A signature no longer matches the changed image: drop it rather than leave a broken one.
  if (info.numberOfRvaAndSizes > kSecurityDirectoryIndex) {
    Put32(out, DataDirectoryOffset(info, kSecurityDirectoryIndex), 0);
    Put32(out, DataDirectoryOffset(info, kSecurityDirectoryIndex) + 4, 0);
  }
  return WithCheckSum(std::move(out));
}

std::string Utf16ToPrintable(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 15];
    }
  }
  return out;
}

}  // namespace

std::string ResName::ToString() const {
  if (!named_) return std::to_string(id_);
  std::string text(1, '"');
  text += Utf16ToPrintable(name_);
  text += '"';
  return text;
}

ResName ResName::Upper() const {
  if (!named_) return *this;
  std::u16string upper = name_;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return ResName(std::move(upper));
}

ImageInfo ParseImage(std::string_view image) {
  if (image.size() > kMaxImageSize) Fail("larger than 4 GiB");
  if (image.size() < 64) Fail("too short for a DOS header (" + std::to_string(image.size()) + " bytes)");
  if (Get16(image, 0, "DOS header") != 0x5A4D) Fail("no MZ signature");
  ImageInfo info;
  const uint32_t nt = Get32(image, 60, "DOS header");
  if (Get32(image, nt, "NT headers") != 0x00004550) Fail("no PE signature at offset " + Hex(nt));
  const uint64_t fileHeader = uint64_t{nt} + 4;
  Need(image, fileHeader, 20, "file header");
  info.machine = Get16(image, fileHeader, "file header");
  const uint16_t sectionCount = Get16(image, fileHeader + 2, "file header");
  const uint16_t optionalSize = Get16(image, fileHeader + 16, "file header");
  const uint64_t opt = fileHeader + 20;
  Need(image, opt, optionalSize, "optional header");
  info.optionalHeaderOffset = static_cast<uint32_t>(opt);
  const uint16_t magic = optionalSize >= 2 ? Get16(image, opt, "optional header") : 0;
  if (magic == 0x20B) {
    info.pe32Plus = true;
  } else if (magic != 0x10B) {
    Fail("unknown optional header magic " + Hex(magic));
  }
  const uint32_t directories = info.pe32Plus ? 112 : 96;
  if (optionalSize < directories) Fail("optional header of " + std::to_string(optionalSize) + " bytes is too short");
  info.sizeOfInitializedData = Get32(image, opt + 8, "optional header");
  info.sectionAlignment = Get32(image, opt + 32, "optional header");
  info.fileAlignment = Get32(image, opt + 36, "optional header");
  info.sizeOfImage = Get32(image, opt + 56, "optional header");
  info.sizeOfHeaders = Get32(image, opt + 60, "optional header");
  info.checkSum = Get32(image, opt + 64, "optional header");
  info.subsystem = Get16(image, opt + 68, "optional header");
  const uint32_t rvaCount = Get32(image, opt + directories - 4, "optional header");
  info.numberOfRvaAndSizes = std::min(rvaCount, kMaxDataDirectories);
  if (directories + 8ull * info.numberOfRvaAndSizes > optionalSize)
    Fail(std::to_string(rvaCount) + " data directories do not fit in the optional header");
  if (!IsPowerOfTwo(info.fileAlignment) || !IsPowerOfTwo(info.sectionAlignment) || info.sectionAlignment < info.fileAlignment ||
      info.fileAlignment > kMaxFileAlignment)
    Fail("bad alignment (section " + Hex(info.sectionAlignment) + ", file " + Hex(info.fileAlignment) + ")");
  if (info.numberOfRvaAndSizes > kResourceDirectoryIndex) {
    info.resourceRva = Get32(image, DataDirectoryOffset(info, kResourceDirectoryIndex), "data directory");
    info.resourceSize = Get32(image, DataDirectoryOffset(info, kResourceDirectoryIndex) + 4, "data directory");
  }

  const uint64_t table = opt + optionalSize;
  Need(image, table, uint64_t{kSectionHeaderSize} * sectionCount, "section table");
  info.sectionTableOffset = static_cast<uint32_t>(table);
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t h = table + uint64_t{kSectionHeaderSize} * i;
    SectionInfo s;
    std::string_view rawName = image.substr(h, 8);
    s.name = std::string(rawName.substr(0, rawName.find('\0')));
    s.virtualSize = Get32(image, h + 8, "section header");
    s.virtualAddress = Get32(image, h + 12, "section header");
    s.sizeOfRawData = Get32(image, h + 16, "section header");
    s.pointerToRawData = Get32(image, h + 20, "section header");
    s.characteristics = Get32(image, h + 36, "section header");
    if (s.sizeOfRawData) Need(image, s.pointerToRawData, s.sizeOfRawData, ("data of section " + s.name).c_str());
    info.sections.push_back(std::move(s));
  }
  if (info.resourceRva && !SectionOf(info, info.resourceRva))
    Fail("resource directory at RVA " + Hex(info.resourceRva) + " lies in no section");
  return info;
}

std::vector<Resource> ReadResources(std::string_view image) {
  std::vector<Resource> result;
  for (auto& [type, names] : ReadTree(image, ParseImage(image)))
    for (auto& [name, languages] : names)
      for (auto& [language, leaf] : languages) result.push_back({type, name, language, std::move(leaf.data), leaf.codePage});
  return result;
}

std::optional<std::string> FindResourceData(std::string_view image, const ResName& type, const ResName& name,
                                            std::optional<uint16_t> language) {
  TypeMap tree = ReadTree(image, ParseImage(image));
  auto t = tree.find(type.Upper());
  if (t == tree.end()) return std::nullopt;
  auto n = t->second.find(name.Upper());
  if (n == t->second.end() || n->second.empty()) return std::nullopt;
  if (!language) return std::move(n->second.begin()->second.data);
  auto l = n->second.find(*language);
  if (l == n->second.end()) return std::nullopt;
  return std::move(l->second.data);
}

std::string StampResources(std::string_view image, const std::vector<Resource>& entries) {
  const ImageInfo info = ParseImage(image);
  TypeMap tree = ReadTree(image, info);
  for (const Resource& r : entries) tree[r.type.Upper()][r.name.Upper()][r.language] = Leaf{r.data, r.codePage};
  return WriteTree(image, info, tree);
}

std::string RemoveResource(std::string_view image, const ResName& type, const ResName& name) {
  const ImageInfo info = ParseImage(image);
  TypeMap tree = ReadTree(image, info);
  auto t = tree.find(type.Upper());
  if (t == tree.end() || !t->second.erase(name.Upper()))
    throw EPEImageError("The image has no resource of type " + type.ToString() + " named " + name.ToString());
  if (t->second.empty()) tree.erase(t);
  return WriteTree(image, info, tree);
}

uint16_t GetSubsystem(std::string_view image) { return ParseImage(image).subsystem; }

std::string SetSubsystem(std::string_view image, uint16_t subsystem) {
  const ImageInfo info = ParseImage(image);
  std::string out(image);
  Put16(out, info.SubsystemOffset(), subsystem);
  return out;
}

uint32_t ComputeCheckSum(std::string_view image) {
  const uint64_t field = ParseImage(image).CheckSumOffset();
  const size_t size = image.size();
  auto byteAt = [&](size_t i) -> uint32_t {
    return (i >= field && i < field + 4) ? 0u : static_cast<uint8_t>(image[i]);
  };
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    sum += byteAt(i) | byteAt(i + 1) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (i < size) {
    sum += byteAt(i);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + size);
}

std::string WithCheckSum(std::string image) {
  const uint32_t sum = ComputeCheckSum(image);
  Put32(image, ParseImage(image).CheckSumOffset(), sum);
  return image;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EPEImageError("Cannot open file \"" + path + "\"");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EPEImageError("Cannot read file \"" + path + "\"");
  return bytes;
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) throw EPEImageError("Cannot write file \"" + path + "\"");
}

}  // namespace petools
