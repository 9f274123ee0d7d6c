// The class library's date and time: TDateTime, encoding, decoding and texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Days since 1899-12-30; the fraction is the time of day. Before that day the value is negative
// and the fraction's absolute value is the time (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

constexpr int kHoursPerDay = 24;
constexpr int kMinsPerDay = 24 * 60;
constexpr int kSecsPerDay = kMinsPerDay * 60;
constexpr int64_t kMSecsPerDay = int64_t{kSecsPerDay} * 1000;

bool IsLeapYear(int year);
// 28..31; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month);

// Year 1..9999, month 1..12, day within the month; EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(int year, int month, int day);
// Hour 0..23, minute and second 0..59, millisecond 0..999;
// EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// The date, then the time added (subtracted for a negative date). A bad date raises the date
// error, a bad time the time error.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
bool TryEncodeDate(int year, int month, int day, TDateTime& value);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& value);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       TDateTime& value);

// The value rounded to the nearest millisecond; a time that rounds up to midnight moves to the next
// day. A date before 0001-01-01 decodes as 0/0/0 (its time still decodes); a value that is not
// finite or lies beyond 10^9 days decodes as 0/0/0 00:00:00.000.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond);
// 1 for Sunday .. 7 for Saturday; 0 when the date does not decode.
int DayOfWeek(TDateTime value);

// The local date and time now.
TDateTime Now();

// Fixed texts of this library (no user locale): "/" and ":" as separators, English names.
constexpr std::string_view kShortDateFormat = "dd/mm/yyyy";
constexpr std::string_view kLongDateFormat = "dd mmmm yyyy";
constexpr std::string_view kShortTimeFormat = "hh:nn";
constexpr std::string_view kLongTimeFormat = "hh:nn:ss";

// Patterns: y/yy (two-digit year), yyy/yyyy (four), m mm mmm mmmm (month; m and mm right after an h
// or hh are minutes), d dd ddd dddd (day, short and long day name), ddddd (short date), dddddd
// (long date), h hh, n nn, s ss, z zz zzz, t (short time), tt (long time), c (short date, then the
// long time when the time is not zero; also an empty format), am/pm a/p ampm (12-hour clock for
// the h before them), "/" and ":" the separators, text in '...' or "..." as it stands; anything
// else is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);
// FormatDateTime("c", value).
std::string DateTimeToStr(TDateTime value);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);
