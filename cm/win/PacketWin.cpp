// The message framework's system seams on Windows.
#include <windows.h>

#include "Packet.h"
#include "PacketFields.h"
#include "StreamUtils.h"
#include "Sync.h"

std::unique_ptr<TStream> OpenPacketFile(const std::string& fileName, int retrySeconds) {
  return std::make_unique<TMappedFileStream>(fileName, fmOpenRead, retrySeconds, sfTemporary);
}

namespace packet_detail {

uint32_t DuplicateHandleValue(void* sourceProcess, void* targetProcess, uint32_t handle) {
  HANDLE source = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
  HANDLE duplicate = DuplicateHandleSameAccess(sourceProcess, source, targetProcess, false);
  // Handle values of a process fit 32 bits in either build; that is what the field holds.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(duplicate));
}

}  // namespace packet_detail
