#include "core/calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Central European time as a POSIX rule, so no zone database is needed: summer time from the last
// Sunday of March 02:00 to the last Sunday of October 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// A zone whose clock changes at midnight: forward to 01:00 on the first Sunday of April, back
// from 00:00 to 23:00 of the Saturday before the first Sunday of October.
constexpr const char* kMidnightChange = "XST3XDT,M4.1.0/0,M10.1.0/0";

class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

int32_t utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int32_t>(timegm(&t));
}

std::string name_at(char family, unsigned cid, int32_t t) {
  char buf[64];
  EXPECT_GT(table_name_for_time(family, cid, t, buf, sizeof buf), 0);
  return buf;
}

TEST(Calendar, NamesOfEveryFamilyAtNewYear2011) {
  Zone zone(kCentralEurope);
  int32_t t = utc(2010, 12, 31, 23, 30);  // 2011-01-01 00:30 local, a Saturday
  EXPECT_EQ(name_at('h', 5, t), "h5_11010100");
  EXPECT_EQ(name_at('d', 5, t), "d5_110101");
  EXPECT_EQ(name_at('w', 5, t), "w5_101226");
  EXPECT_EQ(name_at('m', 5, t), "m5_1101");
  EXPECT_EQ(name_at('o', 5, t), "o5_11010100");
  EXPECT_EQ(name_at('p', 5, t), "p5_110101");
  EXPECT_EQ(name_at('q', 5, t), "q5_101226");
  EXPECT_EQ(name_at('r', 5, t), "r5_1101");
  char buf[64];
  EXPECT_EQ(table_name_for_time('x', 5, t, buf, sizeof buf), -1);
  EXPECT_EQ(table_name_for_time('h', 5, t, buf, 8), -1);
}

TEST(Calendar, PeriodsOfPlainTables) {
  Zone zone(kCentralEurope);
  struct Case {
    const char* name;
    int32_t st;
    int32_t et;
  } cases[] = {
      {"h7_11010112", utc(2011, 1, 1, 11), utc(2011, 1, 1, 11, 59, 59)},
      {"h7_11070112", utc(2011, 7, 1, 10), utc(2011, 7, 1, 10, 59, 59)},
      {"d5_110101", utc(2010, 12, 31, 23), utc(2011, 1, 1, 22, 59, 59)},
      {"w5_101226", utc(2010, 12, 25, 23), utc(2011, 1, 1, 22, 59, 59)},
      {"m5_1101", utc(2010, 12, 31, 23), utc(2011, 1, 31, 22, 59, 59)},
      {"m5_1112", utc(2011, 11, 30, 23), utc(2011, 12, 31, 22, 59, 59)},  // year rolls over
      {"m5_1102", utc(2011, 1, 31, 23), utc(2011, 2, 28, 22, 59, 59)},
      {"o5_11010100", utc(2010, 12, 31, 23), utc(2010, 12, 31, 23, 59, 59)},
      {"p5_110101", utc(2010, 12, 31, 23), utc(2011, 1, 1, 22, 59, 59)},
      {"q5_101226", utc(2010, 12, 25, 23), utc(2011, 1, 1, 22, 59, 59)},
      {"r5_1112", utc(2011, 11, 30, 23), utc(2011, 12, 31, 22, 59, 59)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_start_time(c.name), c.st) << c.name;
    EXPECT_EQ(table_end_time(c.name), c.et) << c.name;
  }
}

TEST(Calendar, PeriodsAcrossDaylightSavingChanges) {
  Zone zone(kCentralEurope);
  struct Case {
    const char* name;
    int32_t st;
    int32_t et;
  } cases[] = {
      // 2011-10-30: 02:00..02:59 happens twice (CEST, then CET); its table covers both.
      {"h1_11103002", utc(2011, 10, 30, 0), utc(2011, 10, 30, 1, 59, 59)},
      {"h1_11103001", utc(2011, 10, 29, 23), utc(2011, 10, 29, 23, 59, 59)},
      {"h1_11103003", utc(2011, 10, 30, 2), utc(2011, 10, 30, 2, 59, 59)},
      {"d1_111030", utc(2011, 10, 29, 22), utc(2011, 10, 30, 22, 59, 59)},  // 25 hours
      {"w1_111030", utc(2011, 10, 29, 22), utc(2011, 11, 5, 22, 59, 59)},   // 7 days and 1 hour
      {"m1_1110", utc(2011, 9, 30, 22), utc(2011, 10, 31, 22, 59, 59)},
      // 2011-03-27: 02:00 becomes 03:00; the day has 23 hours.
      {"h1_11032701", utc(2011, 3, 27, 0), utc(2011, 3, 27, 0, 59, 59)},
      {"h1_11032703", utc(2011, 3, 27, 1), utc(2011, 3, 27, 1, 59, 59)},
      {"d1_110327", utc(2011, 3, 26, 23), utc(2011, 3, 27, 21, 59, 59)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_start_time(c.name), c.st) << c.name;
    EXPECT_EQ(table_end_time(c.name), c.et) << c.name;
  }
  EXPECT_EQ(table_end_time("h1_11103002") - table_start_time("h1_11103002") + 1, 7200);
}

TEST(Calendar, EpochHoursOfTheRepeatedHourShareOneTable) {
  Zone zone(kCentralEurope);
  int32_t first = utc(2011, 10, 30, 0);  // 02:00 CEST
  EXPECT_EQ(name_at('h', 1, first - 3600), "h1_11103001");
  EXPECT_EQ(name_at('h', 1, first), "h1_11103002");
  EXPECT_EQ(name_at('h', 1, first + 3600), "h1_11103002");  // 02:00 CET
  EXPECT_EQ(name_at('h', 1, first + 7200), "h1_11103003");
  // Spring forward: the epoch hour after 01:00 CET is 03:00 CEST.
  EXPECT_EQ(name_at('h', 1, utc(2011, 3, 27, 1)), "h1_11032703");
}

TEST(Calendar, HourBoundsAreFoundWhateverTheSeasonOfTheRequest) {
  Zone zone(kCentralEurope);
  // Summer and winter hours asked in one run: each must land on its own season's offset.
  EXPECT_EQ(hour_start(11, 1, 1, 10), utc(2011, 1, 1, 9));
  EXPECT_EQ(hour_start(11, 7, 1, 10), utc(2011, 7, 1, 8));
  EXPECT_EQ(hour_end(11, 1, 1, 10), utc(2011, 1, 1, 9, 59, 59));
  EXPECT_EQ(hour_end(11, 7, 1, 10), utc(2011, 7, 1, 8, 59, 59));
}

TEST(Calendar, RepeatedHourAtMidnightRollsIntoTheWeekEnd) {
  Zone zone(kMidnightChange);
  // 2011-10-02 00:00 XDT goes back to 2011-10-01 23:00 XST: 23:00 of the 1st happens twice.
  int32_t first = utc(2011, 10, 2, 1);  // 23:00 XDT (UTC-2)
  EXPECT_EQ(hour_start(11, 10, 1, 23), first);
  EXPECT_EQ(hour_end(11, 10, 1, 23), first + 7199);
  // The week of Sunday 2011-09-25 ends with that doubled hour, asked for as September 31.
  EXPECT_EQ(table_end_time("w3_110925"), first + 7199);
  EXPECT_EQ(table_end_time("d3_111001"), first + 7199);
  // Skipped hour: 2011-04-03 00:00 XST does not exist; the day starts when the clock shows 01:00.
  EXPECT_EQ(name_at('h', 3, utc(2011, 4, 3, 3)), "h3_11040301");
  EXPECT_EQ(table_start_time("d3_110403"), utc(2011, 4, 3, 3));
}

TEST(Calendar, WeekStartsOnSunday) {
  Zone zone(kCentralEurope);
  struct Case {
    int yy, mm, dd;
    int sunday_yy, sunday_mm, sunday_dd;
  } cases[] = {
      {11, 1, 1, 10, 12, 26},   // Saturday, the week begins in the old year
      {11, 1, 4, 11, 1, 2},     // Tuesday
      {11, 1, 2, 11, 1, 2},     // Sunday itself
      {11, 11, 1, 11, 10, 30},  // across the autumn change
      {11, 3, 29, 11, 3, 27},   // across the spring change
  };
  for (const Case& c : cases) {
    struct tm d {};
    int32_t t = week_start(c.yy, c.mm, c.dd, &d);
    EXPECT_EQ(d.tm_year % 100, c.sunday_yy);
    EXPECT_EQ(d.tm_mon + 1, c.sunday_mm);
    EXPECT_EQ(d.tm_mday, c.sunday_dd);
    EXPECT_EQ(d.tm_wday, 0);
    EXPECT_EQ(week_start(c.yy, c.mm, c.dd, nullptr), t);
  }
}

TEST(Calendar, NamesThatDoNotFitGiveZero) {
  Zone zone(kCentralEurope);
  for (const char* name : {"", "x5_110101", "h5_1101010", "h5_110101001", "h_11010100", "h5-11010100",
                           "h5_1101a100", "d5_11010", "m5_1101x", "h12345678901_11010100", "t1_agg", "hx"}) {
    EXPECT_EQ(table_start_time(name), 0) << name;
    EXPECT_EQ(table_end_time(name), 0) << name;
    EXPECT_EQ(table_name_parse(name, nullptr), -1) << name;
  }
  TableName n{};
  ASSERT_EQ(table_name_parse("w4294967295_101226", &n), 0);
  EXPECT_EQ(n.family, 'w');
  EXPECT_EQ(n.cid, 4294967295u);
  EXPECT_EQ(n.yy, 10);
  EXPECT_EQ(n.mm, 12);
  EXPECT_EQ(n.dd, 26);
  EXPECT_EQ(n.hh, 0);
}

}  // namespace
