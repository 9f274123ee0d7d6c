// Build-side editing of Windows PE images (PE32 and PE32+) on any host:
// resource stamping, the Subsystem field and the image checksum.
// Images are byte strings; nothing here uses the Windows API.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"

// A PE image that is malformed, truncated or cannot take the requested change.
CM_DECLARE_EXCEPTION(EPEImageError, Exception)

namespace petools {

inline constexpr uint16_t kRtRcData = 10;
inline constexpr uint16_t kRtManifest = 24;
inline constexpr uint16_t kSubsystemGui = 2;
inline constexpr uint16_t kSubsystemConsole = 3;

// A resource type or name: an integer identifier or a string name.
// Orders as the resource tree does: string names first (ordinal by UTF-16 unit), then ids ascending.
class ResName {
 public:
  ResName(uint16_t id) : id_(id) {}  // implicit: a plain number reads as an id
  explicit ResName(std::u16string name) : named_(true), name_(std::move(name)) {}

  bool IsName() const { return named_; }
  uint16_t Id() const { return id_; }
  const std::u16string& Name() const { return name_; }
  std::string ToString() const;  // "1000" or "\"NAME\"" (non-ASCII units as \uXXXX)
  // The name as the system looks it up: it upper-cases the name it is asked for, so a stored
  // name with lower-case letters is never found. Only ASCII letters are changed here.
  ResName Upper() const;

  friend bool operator==(const ResName& a, const ResName& b) {
    return a.named_ == b.named_ && (a.named_ ? a.name_ == b.name_ : a.id_ == b.id_);
  }
  friend std::strong_ordering operator<=>(const ResName& a, const ResName& b) {
    if (a.named_ != b.named_) return a.named_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a.named_) return a.id_ <=> b.id_;
    return a.name_.compare(b.name_) <=> 0;
  }

 private:
  bool named_ = false;
  uint16_t id_ = 0;
  std::u16string name_;
};

struct Resource {
  ResName type;
  ResName name;
  uint16_t language = 0;
  std::string data;
  uint32_t codePage = 0;  // kept from the image for existing entries
};

struct SectionInfo {
  std::string name;  // the 8-byte field up to its first zero
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

// The header facts of an image, checked against its bytes.
struct ImageInfo {
  bool pe32Plus = false;
  uint16_t machine = 0;
  uint32_t optionalHeaderOffset = 0;  // file offset
  uint32_t sectionTableOffset = 0;    // file offset
  uint32_t sizeOfInitializedData = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t checkSum = 0;
  uint16_t subsystem = 0;
  uint32_t numberOfRvaAndSizes = 0;
  uint32_t resourceRva = 0;  // data directory 2, 0 when absent
  uint32_t resourceSize = 0;
  std::vector<SectionInfo> sections;

  uint32_t CheckSumOffset() const { return optionalHeaderOffset + 64; }
  uint32_t SubsystemOffset() const { return optionalHeaderOffset + 68; }
};

// Raises EPEImageError for anything that is not a well-formed PE32 or PE32+ image.
ImageInfo ParseImage(std::string_view image);

// Every resource of the image in tree order, names as stored; empty when it has no resource directory.
std::vector<Resource> ReadResources(std::string_view image);
// The bytes of one resource: of the given language, or of its first language when none is given.
// String names are matched as the system matches them (upper-cased first, see ResName::Upper).
std::optional<std::string> FindResourceData(std::string_view image, const ResName& type, const ResName& name,
                                            std::optional<uint16_t> language = std::nullopt);

// A new image whose resources are the image's own merged with `entries` (same type, name and
// language replaced; string names upper-cased as a resource compiler does), written as a
// complete tree into a section ".rsrc2" appended at the end.
// A ".rsrc2" section that already ends the image (an earlier stamp) is rewritten in place
// instead, so repeated stamps do not use up the header room. The checksum is recomputed.
std::string StampResources(std::string_view image, const std::vector<Resource>& entries);
// A new image without the resource type/name (all its languages, names matched as by
// FindResourceData); raises when there is none.
std::string RemoveResource(std::string_view image, const ResName& type, const ResName& name);

uint16_t GetSubsystem(std::string_view image);
// Changes the 16-bit Subsystem field and nothing else (the checksum stays as it was).
std::string SetSubsystem(std::string_view image, uint16_t subsystem);

// The standard PE checksum of the image, its own CheckSum field counted as zero.
uint32_t ComputeCheckSum(std::string_view image);
// The image with its CheckSum field set to ComputeCheckSum's value.
std::string WithCheckSum(std::string image);

// Whole-file helpers; raise EPEImageError naming the file.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::string_view bytes);

}  // namespace petools
