/*
 * Pins down how durations, times and option ranges are read, with inputs that must be refused
 * beside accepted ones. Calendar times without an offset depend on the zone of the process, so
 * they run under a fixture that sets TZ and puts the old value back. The range test uses durations
 * and @epoch times, so it needs no fixture.
 */
#include "query/query_range.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// A zone change takes two steps: setenv alters the environment and tzset makes the C library read
// it again. The change is process-wide, so TearDown undoes it for later tests.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    // Tells an unset TZ from one set to an empty string, which TearDown restores differently.
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Prague", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// 99999999w is about 6.05e13 seconds, which int64_t can hold, so its refusal pins an upper limit
// and not just overflow.
TEST(Duration, AcceptsOneNumberAndOneUnit) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  } cases[] = {{"90s", 90}, {"15m", 900}, {"2h", 7200},      {"1d", 86400}, {"1w", 604800},
               {"2", -1},   {"h", -1},    {"2hh", -1},       {"-2h", -1},   {"0h", -1},
               {"2 h", -1}, {"", -1},     {"99999999w", -1}, {"1.5h", -1}};
  for (const Case& c : cases) {
    int64_t s = 0;
    const int rc = parse_duration(c.text, &s);
    if (c.seconds < 0) {
      EXPECT_EQ(rc, -1) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

// An offset is taken off to get UTC: 08:00 at -0530 is 13:30 UTC, so 1797235200 + 19800 =
// 1797255000.
TEST_F(LocalZone, TimesInLocalTimeIsoAndEpoch) {
  struct Case {
    const char* text;
    int64_t t;  // -1: refused
  } cases[] = {
      {"2026-12-14 08:00", 1797231600},  // CET: 07:00 UTC
      {"2026-12-14T08:00:30", 1797231630},
      {"2026-12-14", 1797202800},        // local midnight
      {"2026-07-01 12:00", 1782900000},  // CEST: 10:00 UTC
      {"2026-12-14T08:00:00Z", 1797235200},
      {"2026-12-14T08:00+01:00", 1797231600},
      {"2026-12-14T08:00-0530", 1797255000},
      {"@1797235200", 1797235200},
      {"2026-02-30", -1},
      {"2026-12-14 24:00", -1},
      {"2026-12-14 8:00", -1},
      {"14.12.2026", -1},
      {"2026-12-14T08:00Zx", -1},
      {"@12ab", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    int64_t t = 0;
    std::string error;
    const int rc = parse_time(c.text, &t, &error);
    if (c.t < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    } else {
      EXPECT_EQ(rc, 0) << c.text << ": " << error;
      EXPECT_EQ(t, c.t) << c.text;
    }
  }
}

TEST(Range, LastFromToAndTheirConflicts) {
  const int64_t now = 1765699200;
  TimeRange r;
  std::string error;
  ASSERT_EQ(resolve_range("2h", nullptr, nullptr, now, &r, &error), 0);
  EXPECT_EQ(r.from, now - 7200);
  EXPECT_EQ(r.to, now);
  // With --to given, --last counts back from it and not from now: 1765692000 - 3600 = 1765688400.
  ASSERT_EQ(resolve_range("1h", nullptr, "@1765692000", now, &r, &error), 0);
  EXPECT_EQ(r.from, 1765688400);
  EXPECT_EQ(r.to, 1765692000);
  ASSERT_EQ(resolve_range(nullptr, "@1765692000", nullptr, now, &r, &error), 0);
  EXPECT_EQ(r.to, now);
  EXPECT_EQ(resolve_range("2h", "@1765692000", nullptr, now, &r, &error), -1);
  EXPECT_NE(error.find("not both"), std::string::npos);
  EXPECT_EQ(resolve_range(nullptr, nullptr, nullptr, now, &r, &error), -1);
  EXPECT_EQ(resolve_range(nullptr, "@1765699200", "@1765699200", now, &r, &error), -1);
  EXPECT_NE(error.find("empty"), std::string::npos);
  EXPECT_EQ(resolve_range("2x", nullptr, nullptr, now, &r, &error), -1);
  EXPECT_NE(error.find("--last"), std::string::npos);
}

}  // namespace
