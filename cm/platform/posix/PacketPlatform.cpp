// The message framework's system seams off Windows: files read whole or mapped, no handles.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Packet.h"
#include "PacketFields.h"

namespace {

class TMappedFileMemory : public TSharedMemory {
 public:
  TMappedFileMemory(void* view, int64_t size) : TSharedMemory(view, size), view_(view) {}

 private:
  ~TMappedFileMemory() override {
    if (view_) munmap(view_, static_cast<size_t>(Size()));
  }
  void* view_;
};

}  // namespace

std::unique_ptr<TStream> OpenPacketFile(const std::string& fileName, int /*retrySeconds*/) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw Exception(Format("Cannot open file: %s", {fileName}));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

TSharedMemoryRef MapPacketFile(const std::string& fileName, int /*retrySeconds*/) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    throw Exception(Format("Cannot open file: %s", {fileName}));
  }
  void* view = nullptr;
  if (info.st_size > 0) {
    view = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
      close(fd);
      throw Exception(Format("Cannot map file: %s", {fileName}));
    }
  }
  close(fd);
  return TSharedMemoryRef(new TMappedFileMemory(view, view ? static_cast<int64_t>(info.st_size) : 0));
}

namespace packet_detail {

uint32_t DuplicateHandleValue(void*, void*, uint32_t) {
  throw Exception("Handles of processes cannot be duplicated on this system");
}

void CloseDuplicatedHandle(void*, uint32_t) noexcept {}

}  // namespace packet_detail
