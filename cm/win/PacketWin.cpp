// The message framework's system seams on Windows.
#include <windows.h>

#include "Packet.h"
#include "PacketFields.h"
#include "StreamUtils.h"
#include "Sync.h"

std::unique_ptr<TStream> OpenPacketFile(const std::string& fileName, int retrySeconds) {
  return std::make_unique<TMappedFileStream>(fileName, fmOpenRead, retrySeconds, sfTemporary);
}

TSharedMemoryRef MapPacketFile(const std::string& fileName, int retrySeconds) {
  // Writers kept out: the bytes under the view cannot change while it lives.
  TFileStreamEx file(fileName, fmOpenRead | fmShareDenyWrite, retrySeconds, sfTemporary);
  TSharedMemoryRef memory = MapSharedFile(file.Handle());
  file.Close();
  return memory;
}

namespace packet_detail {

uint32_t DuplicateHandleValue(void* sourceProcess, void* targetProcess, uint32_t handle) {
  if (static_cast<int32_t>(handle) < 0)
    RaiseWin32Error("Failed to duplicate handle 0x0%x (with same access rights, from process 0x0%x to 0x0%x)",
                    {handle, reinterpret_cast<uintptr_t>(sourceProcess), reinterpret_cast<uintptr_t>(targetProcess)},
                    ERROR_INVALID_HANDLE);
  HANDLE source = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
  HANDLE duplicate = DuplicateHandleSameAccess(sourceProcess, source, targetProcess, false);
  // Handle values of a process fit 32 bits in either build; that is what the field holds.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(duplicate));
}

void CloseDuplicatedHandle(void* targetProcess, uint32_t handle) noexcept {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
  if (targetProcess == GetCurrentProcess()) {
    CloseHandle(h);
  } else {
    // Closes it in the target without making a copy here.
    DuplicateHandle(targetProcess, h, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
  }
}

}  // namespace packet_detail
