#include "RoadCaption.h"

std::string CaptionForCommandLine(std::string_view caption) {
  std::string out;
  out.reserve(caption.size());
  for (size_t i = 0; i < caption.size(); ++i) {
    char c = caption[i];
    if (c == '"') continue;
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
    bool wordStart = out.empty() || out.back() == ' ';
    bool switchLike = (c == '/' || c == '-') && i + 1 < caption.size() && caption[i + 1] != ' ';
    if (wordStart && switchLike) continue;
    out += c;
  }
  return out;
}

#include <windows.h>

#include "DateUtils.h"
#include "SetupPackets.h"

bool SetupDateTimeToFileTime(const TSetupPacket& packet, uint64_t& fileTime) {
  fileTime = 0;
  int year, month, day, hour, minute, second, millisecond;
  DecodeDateTime(packet.SetupDateTime, year, month, day, hour, minute, second, millisecond);
  if (year < 1601 || year > 30827) return false;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  st.wMilliseconds = static_cast<WORD>(millisecond);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  fileTime = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return true;
}
