#include "Platform.h"

#include <cstring>
#include <ctime>

#include "DateUtils.h"

namespace platform {

namespace {
// Windows-1252 code points for bytes 0x80..0x9F; 0 marks the five unassigned bytes.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::u16string AnsiToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80] != 0)
      out.push_back(kCp1252High[c - 0x80]);
    else
      out.push_back(c);  // Latin-1 and the unassigned bytes map to themselves, as Windows does
  }
  return out;
}

std::string WideToAnsi(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i)
      if (kCp1252High[i] == c || (kCp1252High[i] == 0 && c == 0x80 + i)) { mapped = static_cast<char>(0x80 + i); break; }
    out.push_back(mapped);
  }
  return out;
}

std::string SystemErrorText(uint32_t code) {
  // Windows codes mean nothing to this system's strerror; the code itself follows in the message.
  return "System error " + std::to_string(code);
}

TDateTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime value = 0;
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), value);
  return value;
}

}  // namespace platform
