// Test helpers: the message (and code) of the failure a call raises.
#pragma once

#include <cstdint>
#include <string>

#include "SysUtils.h"

// The message of the failure f raises, "<no failure>" when it raises none.
// code receives the Windows error code, or 0xFFFFFFFF for a failure without one.
template <class F>
std::string FailureText(F&& f, uint32_t* code = nullptr) {
  try {
    f();
  } catch (const EWin32Error& e) {
    if (code) *code = e.ErrorCode;
    return e.Message();
  } catch (const Exception& e) {
    if (code) *code = 0xFFFFFFFF;
    return e.Message();
  }
  return "<no failure>";
}

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
