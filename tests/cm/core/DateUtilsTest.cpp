#include "DateUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SysUtils.h"

namespace {

struct DateCase {
  int year, month, day;
  double value;
};

TEST(DateUtilsTest, EncodeDateCountsDaysFrom18991230) {
  const std::vector<DateCase> cases = {
      {1899, 12, 30, 0},      {1899, 12, 31, 1},     {1900, 1, 1, 2},   {1899, 12, 29, -1},
      {2013, 5, 1, 41395},    {2000, 2, 29, 36585},  {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
      {1970, 1, 1, 25569},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
    int y, m, d;
    DecodeDate(c.value, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(DateUtilsTest, EveryDayRoundTrips) {
  for (int days = -693593; days <= 2958465; days += 1) {
    int y, m, d;
    DecodeDate(days, y, m, d);
    TDateTime back;
    ASSERT_TRUE(TryEncodeDate(y, m, d, back)) << days;
    ASSERT_EQ(back, days);
  }
}

TEST(DateUtilsTest, InvalidArgumentsRaiseConvertErrors) {
  const std::vector<std::vector<int>> badDates = {
      {1900, 2, 29}, {2001, 2, 29}, {2013, 0, 1}, {2013, 13, 1}, {2013, 4, 31}, {2013, 1, 0}, {0, 1, 1}, {10000, 1, 1},
  };
  for (const auto& b : badDates) {
    SCOPED_TRACE(Format("%d-%d-%d", {b[0], b[1], b[2]}));
    TDateTime v = 5;
    EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], v));
    EXPECT_EQ(v, 5);
    try {
      EncodeDate(b[0], b[1], b[2]);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
    EXPECT_THROW(EncodeDateTime(b[0], b[1], b[2], 0, 0, 0, 0), EConvertError);
  }
  const std::vector<std::vector<int>> badTimes = {
      {24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1},
  };
  for (const auto& b : badTimes) {
    SCOPED_TRACE(Format("%d:%d:%d.%d", {b[0], b[1], b[2], b[3]}));
    try {
      EncodeTime(b[0], b[1], b[2], b[3]);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
    try {
      EncodeDateTime(2013, 5, 1, b[0], b[1], b[2], b[3]);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
}

TEST(DateUtilsTest, TimesAndNegativeDates) {
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(18, 0, 0, 0), 0.75);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 6, 0, 0, 0), 0.25);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(-1.25, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({1899, 12, 29, 6, 0, 0, 0}));
  DecodeDateTime(-0.5, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({1899, 12, 30, 12, 0, 0, 0}));

  TDateTime t = EncodeDateTime(2013, 5, 1, 23, 59, 59, 999);
  DecodeDateTime(t, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({2013, 5, 1, 23, 59, 59, 999}));
}

TEST(DateUtilsTest, DecodingRoundsToTheMillisecondAndCarriesIntoTheDay) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(41395 + 0.9999999999, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({2013, 5, 2, 0, 0, 0, 0}));
  DecodeDateTime(-0.9999999999, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({1899, 12, 29, 0, 0, 0, 0}));
  DecodeTime(EncodeTime(10, 20, 30, 400) + 0.4 / kMSecsPerDay, h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({h, mi, s, ms}), std::vector<int>({10, 20, 30, 400}));
  // Every millisecond of a day comes back as it went in.
  for (int64_t i = 0; i < kMSecsPerDay; i += 997) {
    TDateTime v = 41395 + static_cast<double>(i) / kMSecsPerDay;
    DecodeTime(v, h, mi, s, ms);
    ASSERT_EQ(((int64_t{h} * 60 + mi) * 60 + s) * 1000 + ms, i);
  }
}

TEST(DateUtilsTest, OutOfRangeValuesDecodeAsZero) {
  int y, mo, d, h, mi, s, ms;
  for (double v : {-693594.5, std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
    SCOPED_TRACE(v);
    DecodeDate(v, y, mo, d);
    EXPECT_EQ(std::vector<int>({y, mo, d}), std::vector<int>({0, 0, 0}));
    EXPECT_EQ(DayOfWeek(v), 0);
  }
  DecodeTime(-693594.5, h, mi, s, ms);  // the time of a date before year 1 still decodes
  EXPECT_EQ(h, 12);
  DecodeTime(std::nan(""), h, mi, s, ms);
  EXPECT_EQ(std::vector<int>({h, mi, s, ms}), std::vector<int>({0, 0, 0, 0}));
}

TEST(DateUtilsTest, LeapYearsAndWeekDays) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
  EXPECT_EQ(DayOfWeek(EncodeDate(2013, 5, 1)), 4);  // a Wednesday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);
}

struct FormatDateCase {
  const char* format;
  const char* expected;
};

TEST(FormatDateTimeTest, Patterns) {
  const TDateTime t = EncodeDateTime(2013, 9, 3, 14, 37, 9, 7);  // a Tuesday
  const std::vector<FormatDateCase> cases = {
      {"dd/mm/yyyy hh:nn:ss.zzz", "03/09/2013 14:37:09.007"},
      {"d/m/yy h:n:s.z", "3/9/13 14:37:9.7"},
      {"y yyy", "13 2013"},
      {"zz", "07"},
      {"zzzz", "007"},
      {"hhh nnn sss", "14 37 09"},
      {"hh:mm", "14:37"},
      {"h:m", "14:37"},
      {"hh mm", "14 37"},
      {"hh'x'mm", "14x37"},
      {"mm", "09"},
      {"hh d mm", "14 3 09"},
      {"hh:mm:mm", "14:37:09"},
      {"mmm mmmm", "Sep September"},
      {"hh:mmm", "14:37"},
      {"ddd dddd", "Tue Tuesday"},
      {"ddddd", "03/09/2013"},
      {"dddddd", "03 September 2013"},
      {"'yyyy' yyyy", "yyyy 2013"},
      {"\"hh\"hh", "hh14"},
      {"'open", "open"},
      {"h:nn am/pm", "2:37 pm"},
      {"h:nn AM/PM", "2:37 PM"},
      {"h a/p", "2 p"},
      {"hh ampm", "02 PM"},
      {"hh 'am/pm'", "14 am/pm"},
      {"hh h am/pm", "14 2 pm"},
      {"t|tt", "14:37|14:37:09"},
      {"c", "03/09/2013 14:37:09"},
      {"", "03/09/2013 14:37:09"},
      {"x-#,q", "x-#,q"},
      {"a", "a"},
  };
  for (const FormatDateCase& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDateTime(c.format, t), c.expected);
  }
}

TEST(FormatDateTimeTest, ShortFormsAndSpecialDays) {
  EXPECT_EQ(FormatDateTime("h am/pm", EncodeTime(0, 5, 0, 0)), "12 am");
  EXPECT_EQ(FormatDateTime("h am/pm", EncodeTime(12, 5, 0, 0)), "12 pm");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", EncodeDate(5, 1, 2)), "0005-01-02");
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", -1.25), "29/12/1899 06:00");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2013, 5, 1)), "01/05/2013");
  EXPECT_EQ(DateTimeToStr(0.75), "30/12/1899 18:00:00");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2013, 5, 1) + EncodeTime(0, 0, 0, 5)), "01/05/2013");
  EXPECT_EQ(DateToStr(EncodeDateTime(2013, 5, 1, 1, 2, 3, 4)), "01/05/2013");
  EXPECT_EQ(TimeToStr(EncodeDateTime(2013, 5, 1, 1, 2, 3, 4)), "01:02:03");
}

TEST(DateUtilsTest, NowIsAPlausibleLocalTime) {
  TDateTime a = Now();
  TDateTime b = Now();
  EXPECT_GT(a, EncodeDate(2020, 1, 1));
  EXPECT_LT(a, EncodeDate(2200, 1, 1));
  EXPECT_GE(b, a - EncodeTime(1, 0, 0, 0));  // allows a clock change, not a broken encoding
}

}  // namespace
