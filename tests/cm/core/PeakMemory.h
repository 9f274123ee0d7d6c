// How far the process's resident memory rose at its peak while a meter ran: what the code under
// test allocated and touched, blocks that it freed again included. Linux only, where the peak can
// be reset; elsewhere Available() is false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VirtualStream.h"

class TPeakMemory {
 public:
  TPeakMemory() {
    // Kept blocks would serve the code under test with pages that are counted already.
    FreeKeptVirtualBlocks();
#ifdef __linux__
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      available_ = std::fputs("5", f) >= 0;  // the peak starts again from what is resident now
      available_ = std::fclose(f) == 0 && available_;
    }
    start_ = StatusBytes("VmRSS:");
#endif
  }

  bool Available() const { return available_ && start_ > 0; }
  int64_t Rise() const { return StatusBytes("VmHWM:") - start_; }

 private:
  static int64_t StatusBytes(const char* key) {
    int64_t kib = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0) kib = std::strtoll(line + std::strlen(key), nullptr, 10);
      std::fclose(f);
    }
    return kib * 1024;
  }

  bool available_ = false;
  int64_t start_ = 0;
};
