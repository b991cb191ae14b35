/*
 * Checks web_bucket_starts against a table of ranges whose point counts were worked out by hand,
 * two of them across a daylight saving change. Local hours and days depend on the process-wide TZ,
 * so building the table and running a case both switch it, and the test removes it at the end.
 */
#include "web/web_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

int64_t local(const char* tz, int y, int mo, int d, int h, int mi = 0) {
  setenv("TZ", tz, 1);
  tzset();
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // With -1, mktime works out itself whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// A graph has one point per minute, local hour or local day that meets the range, also across a
// change of daylight saving time and in a zone with a half-hour offset.
TEST(WebBucketStarts, OnePointPerStepOfTheRange) {
  struct Case {
    const char* what;
    const char* tz;
    int64_t from, to;
    TrafficStep step;
    size_t points;
    int64_t spacing;  // between neighbours, 0 when it varies
  } cases[] = {
      {"an hour of minutes, unaligned", "UTC", 1800000025, 1800003625, TrafficStep::kMinute, 61, 60},
      {"an hour of minutes, aligned", "UTC", 1800000000, 1800003600, TrafficStep::kMinute, 60, 60},
      {"two days of hours over the spring change", "Europe/Berlin", local("Europe/Berlin", 2026, 3, 28, 12),
       local("Europe/Berlin", 2026, 3, 30, 12), TrafficStep::kHour, 47, 3600},
      {"two days of hours over the autumn change", "Europe/Berlin", local("Europe/Berlin", 2026, 10, 24, 12),
       local("Europe/Berlin", 2026, 10, 26, 12), TrafficStep::kHour, 49, 3600},
      {"six local hours of a half-hour zone", "Asia/Kolkata", local("Asia/Kolkata", 2026, 12, 14, 8),
       local("Asia/Kolkata", 2026, 12, 14, 14), TrafficStep::kHour, 6, 3600},
      {"a week of days over the spring change", "Europe/Berlin", local("Europe/Berlin", 2026, 3, 26, 0),
       local("Europe/Berlin", 2026, 4, 2, 0), TrafficStep::kDay, 7, 0},
  };
  for (const Case& c : cases) {
    // Set again for each case, because the local() calls in the table left TZ at the last zone
    // they used.
    setenv("TZ", c.tz, 1);
    tzset();
    const std::vector<int64_t> s = web_bucket_starts({c.from, c.to}, c.step);
    EXPECT_EQ(s.size(), c.points) << c.what;
    for (size_t i = 0; i < s.size(); ++i) {
      // A start must be its own bucket start, which catches hours cut at UTC instead of local
      // boundaries.
      EXPECT_EQ(s[i], traffic_bucket_start(s[i], c.step)) << c.what << " point " << i;
      if (i == 0) continue;
      EXPECT_GT(s[i], s[i - 1]) << c.what;
      if (c.spacing != 0) {
        EXPECT_EQ(s[i] - s[i - 1], c.spacing) << c.what << " point " << i;
      }
    }
    if (!s.empty()) {
      EXPECT_LE(s.front(), c.from) << c.what;
      // The end is exclusive: a bucket that starts exactly at `to` is not part of the answer.
      EXPECT_LT(s.back(), c.to) << c.what;
    }
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
