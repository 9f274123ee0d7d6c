// Format takes formats that callers build from outside text: it must raise, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string format(reinterpret_cast<const char*>(data), size);
  std::string text = "text";
  try {
    Format(format, {-42, text, 3.25, 7u, static_cast<long long>(1) << 40, 'c', static_cast<const void*>(data)});
  } catch (const EConvertError&) {
  }
  return 0;
}
