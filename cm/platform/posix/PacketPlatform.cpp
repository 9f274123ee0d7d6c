// The message framework's system seams off Windows: files read whole, no handles.
#include <fstream>
#include <iterator>

#include "Packet.h"
#include "PacketFields.h"

std::unique_ptr<TStream> OpenPacketFile(const std::string& fileName, int /*retrySeconds*/) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw Exception(Format("Cannot open file: %s", {fileName}));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

namespace packet_detail {

uint32_t DuplicateHandleValue(void*, void*, uint32_t) {
  throw Exception("Handles of processes cannot be duplicated on this system");
}

void CloseDuplicatedHandle(void*, uint32_t) noexcept {}

}  // namespace packet_detail
