// Bytes of a test's own as shared memory, telling when they are let go.
#pragma once

#include <string>

#include "VirtualStream.h"

class TTestMemory : public TSharedMemory {
 public:
  TTestMemory(const std::string& bytes, bool& freed)
      : TSharedMemory(bytes.data(), static_cast<int64_t>(bytes.size())), freed_(freed) {}

 private:
  ~TTestMemory() override { freed_ = true; }
  bool& freed_;
};
