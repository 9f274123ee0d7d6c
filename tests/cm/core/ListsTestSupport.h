// Helpers of the list and hash table tests.
#pragma once

#include <string>

#include "SysUtils.h"

// "<exception class>: <message>" of what f raises, or "no exception".
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}
