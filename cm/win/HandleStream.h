// The class library's stream over a Windows file handle.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Classes.h"

// Reads, writes and seeks through the handle; it does not own the handle.
class THandleStream : public TStream {
 public:
  explicit THandleStream(HANDLE handle) : handle_(handle) {}

  // ReadFile/WriteFile; a failed call answers 0 bytes, a count <= 0 does nothing.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // SetFilePointerEx; -1 when the system refuses.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Moves the file pointer to newSize and cuts the file there; EWin32Error on failure.
  void SetSize(int64_t newSize) override;

  HANDLE Handle() const { return handle_; }

 protected:
  HANDLE handle_;
};
