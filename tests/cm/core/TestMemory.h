// Bytes of a test's own as shared memory, telling when they are let go.
#pragma once

#include <string>

#include "VirtualStream.h"

class TTestMemory : public TSharedMemory {
 public:
  TTestMemory(const std::string& bytes, bool& freed)
      : TSharedMemory(bytes.data(), static_cast<int64_t>(bytes.size())), freed_(freed) {}
  // For a test that does not ask when it is freed.
  explicit TTestMemory(const std::string& bytes) : TTestMemory(bytes, unasked_) {}

 private:
  ~TTestMemory() override { freed_ = true; }
  bool& freed_;
  bool unasked_ = false;
};
