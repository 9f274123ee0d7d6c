#include "DateUtils.h"

#include <algorithm>
#include <cmath>

#include "Platform.h"
#include "SysUtils.h"

namespace {

// Days from 0001-01-01 (day 1) to 1899-12-30.
constexpr int64_t kDateDelta = 693594;
// Beyond this many days a value has lost its time of day and decodes as nothing.
constexpr double kMaxDays = 1e9;

constexpr std::string_view kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};

struct TTimeStamp {
  bool valid = false;
  int64_t date = 0;  // days, 0001-01-01 being 1
  int64_t time = 0;  // milliseconds of the day
};

TTimeStamp ToTimeStamp(TDateTime value) {
  TTimeStamp ts;
  if (!std::isfinite(value) || std::fabs(value) > kMaxDays) return ts;
  double whole = std::trunc(value);
  int64_t day = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMSecsPerDay));
  if (ms >= kMSecsPerDay) {
    // Rounded up to midnight: the next day, away from day 0 as the sign says.
    ms -= kMSecsPerDay;
    day += value < 0 ? -1 : 1;
  }
  ts.valid = true;
  ts.date = kDateDelta + day;
  ts.time = ms;
  return ts;
}

struct TDecoded {
  int year = 0, month = 0, day = 0, dow = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;
};

TDecoded Decode(TDateTime value) {
  TDecoded d;
  TTimeStamp ts = ToTimeStamp(value);
  if (!ts.valid) return d;
  d.hour = static_cast<int>(ts.time / 3600000);
  d.minute = static_cast<int>(ts.time / 60000 % 60);
  d.second = static_cast<int>(ts.time / 1000 % 60);
  d.msec = static_cast<int>(ts.time % 1000);
  if (ts.date <= 0) return d;
  constexpr int64_t D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  int64_t t = ts.date;
  d.dow = static_cast<int>(t % 7 + 1);
  --t;
  int64_t y = 1 + t / D400 * 400;
  t %= D400;
  int64_t i = t / D100;
  t %= D100;
  if (i == 4) { --i; t += D100; }
  y += i * 100;
  y += t / D4 * 4;
  t %= D4;
  i = t / D1;
  t %= D1;
  if (i == 4) { --i; t += D1; }
  y += i;
  int m = 1;
  while (t >= DaysInAMonth(static_cast<int>(y), m)) {
    t -= DaysInAMonth(static_cast<int>(y), m);
    ++m;
  }
  d.year = static_cast<int>(y);
  d.month = m;
  d.day = static_cast<int>(t + 1);
  return d;
}

std::string Padded(int value, int digits) { return Format("%.*d", {digits, value}); }

bool MatchesNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  return SameText(text.substr(at, word.size()), word);
}

class DateFormatter {
 public:
  explicit DateFormatter(TDateTime value) : d_(Decode(value)) {}

  void Append(std::string& out, std::string_view format) {
    char lastToken = ' ';
    size_t i = 0, n = format.size();
    while (i < n) {
      char starter = format[i];
      char token = starter >= 'a' && starter <= 'z' ? static_cast<char>(starter - 'a' + 'A') : starter;
      if (token >= 'A' && token <= 'Z') {
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      size_t runStart = i;
      auto count = [&]() {
        while (i < n && format[i] == starter) ++i;
        return static_cast<int>(i - runStart);
      };
      switch (token) {
        case 'Y': {
          int c = count();
          out += c <= 2 ? Padded(d_.year % 100, 2) : Padded(d_.year, 4);
          break;
        }
        case 'M': {
          int c = count();
          if (c <= 2) out += Padded(d_.month, c);
          else if (d_.month >= 1) out += (c == 3 ? kShortMonthNames : kLongMonthNames)[d_.month - 1];
          break;
        }
        case 'D': {
          int c = count();
          if (c <= 2) out += Padded(d_.day, c);
          else if (c <= 4) { if (d_.dow >= 1) out += (c == 3 ? kShortDayNames : kLongDayNames)[d_.dow - 1]; }
          else Append(out, c == 5 ? kShortDateFormat : kLongDateFormat);
          break;
        }
        case 'H': {
          int c = count();
          int h = d_.hour;
          if (TwelveHourClock(format, i)) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
          out += Padded(h, c > 2 ? 2 : c);
          break;
        }
        case 'N': out += Padded(d_.minute, std::min(count(), 2)); break;
        case 'S': out += Padded(d_.second, std::min(count(), 2)); break;
        case 'Z': out += Padded(d_.msec, std::min(count(), 3)); break;
        case 'T': {
          int c = count();
          Append(out, c == 1 ? kShortTimeFormat : kLongTimeFormat);
          break;
        }
        case 'C': {
          count();
          AppendC(out);
          break;
        }
        case 'A': {
          bool pm = d_.hour >= 12;
          if (MatchesNoCase(format, i, "am/pm")) {
            out.append(format.substr(i + (pm ? 3 : 0), 2));
            i += 5;
          } else if (MatchesNoCase(format, i, "a/p")) {
            out.push_back(format[i + (pm ? 2 : 0)]);
            i += 3;
          } else if (MatchesNoCase(format, i, "ampm")) {
            out += pm ? "PM" : "AM";
            i += 4;
          } else {
            out.push_back(starter);
            ++i;
          }
          break;
        }
        case '/':
          out.push_back('/');
          ++i;
          break;
        case ':':
          out.push_back(':');
          ++i;
          break;
        case '\'':
        case '"': {
          size_t close = format.find(starter, i + 1);
          if (close == std::string_view::npos) close = n;
          out.append(format.substr(i + 1, close - i - 1));
          i = close < n ? close + 1 : n;
          break;
        }
        default:
          out.push_back(starter);
          ++i;
          break;
      }
    }
  }

  void AppendC(std::string& out) {
    Append(out, kShortDateFormat);
    if (d_.hour != 0 || d_.minute != 0 || d_.second != 0) {
      out.push_back(' ');
      Append(out, kLongTimeFormat);
    }
  }

 private:
  // An am/pm marker after the hour (before the next hour, outside quotes) asks for 12 hours.
  static bool TwelveHourClock(std::string_view format, size_t from) {
    bool quoted = false;
    for (size_t p = from; p < format.size(); ++p) {
      char c = format[p];
      if (c == '\'' || c == '"') quoted = !quoted;
      else if (quoted) continue;
      else if (c == 'h' || c == 'H') return false;
      else if (c == 'a' || c == 'A')
        return MatchesNoCase(format, p, "am/pm") || MatchesNoCase(format, p, "a/p") || MatchesNoCase(format, p, "ampm");
    }
    return false;
  }

  TDecoded d_;
};

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  int64_t days = day;
  for (int m = 1; m < month; ++m) days += DaysInAMonth(year, m);
  int64_t y = year - 1;
  days += y * 365 + y / 4 - y / 100 + y / 400;
  value = static_cast<double>(days - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& value) {
  if (hour < 0 || hour >= kHoursPerDay || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      millisecond < 0 || millisecond >= 1000)
    return false;
  int64_t ms = ((int64_t{hour} * 60 + minute) * 60 + second) * 1000 + millisecond;
  value = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
  return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       TDateTime& value) {
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, millisecond, time)) return false;
  value = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime v;
  if (!TryEncodeDate(year, month, day, v)) throw EConvertError("Invalid argument to date encode");
  return v;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime v;
  if (!TryEncodeTime(hour, minute, second, millisecond, v)) throw EConvertError("Invalid argument to time encode");
  return v;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  TDateTime date = EncodeDate(year, month, day);
  TDateTime time = EncodeTime(hour, minute, second, millisecond);
  return date >= 0 ? date + time : date - time;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  TDecoded d = Decode(value);
  year = d.year;
  month = d.month;
  day = d.day;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond) {
  TDecoded d = Decode(value);
  hour = d.hour;
  minute = d.minute;
  second = d.second;
  millisecond = d.msec;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond) {
  TDecoded d = Decode(value);
  year = d.year;
  month = d.month;
  day = d.day;
  hour = d.hour;
  minute = d.minute;
  second = d.second;
  millisecond = d.msec;
}

int DayOfWeek(TDateTime value) { return Decode(value).dow; }

TDateTime Now() { return platform::LocalNow(); }

std::string FormatDateTime(std::string_view format, TDateTime value) {
  std::string out;
  DateFormatter f(value);
  if (format.empty()) f.AppendC(out);
  else f.Append(out, format);
  return out;
}

std::string DateTimeToStr(TDateTime value) { return FormatDateTime("c", value); }

std::string DateToStr(TDateTime value) { return FormatDateTime(kShortDateFormat, value); }

std::string TimeToStr(TDateTime value) { return FormatDateTime(kLongTimeFormat, value); }
