// Where each source goes, which sources must wait, and how the collector settings are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "aggregate/agg_state.h"
#include "aggregate/table_maintenance.h"
#include "aggregate/time_aggregation.h"

namespace {

class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static int32_t local(int year, int mon, int day, int hour, int minute) {
    struct tm l {};
    l.tm_year = year - 1900;
    l.tm_mon = mon - 1;
    l.tm_mday = day;
    l.tm_hour = hour;
    l.tm_min = minute;
    l.tm_isdst = -1;
    return static_cast<int32_t>(mktime(&l));
  }

  bool had_ = false;
  std::string old_;
};

TEST_F(InZone, TargetsOfPastSources) {
  const int32_t now = local(2011, 3, 15, 14, 30);
  struct Case {
    int level;
    const char* source;
    const char* target;
  } cases[] = {
      {0, "h7_11010412", "d7_110104"},
      {0, "h7_11010400", "d7_110104"},
      {0, "h123_10123123", "d123_101231"},
      {1, "d7_110104", "w7_110102"},  // Tuesday: the week of Sunday 2 January
      {2, "d7_110104", "m7_1101"},
      {1, "d5_110101", "w5_101226"},  // Saturday: the week began in the year
                                      // before
      {2, "d5_110101", "m5_1101"},
      {1, "d7_110102", "w7_110102"},  // a Sunday begins its own week
      {1, "d7_110327", "w7_110327"},  // across the change to summer time
      {2, "d7_111231", "m7_1112"},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(target_name_at(c.level, c.source, &target, now), 0) << c.source;
    EXPECT_EQ(target, c.target) << c.source;
  }
}

TEST_F(InZone, SourcesThatMustWait) {
  const int32_t now = local(2011, 1, 4, 12, 10);
  std::string target;
  // The hours around now are still written.
  for (const char* hour : {"h7_11010411", "h7_11010412", "h7_11010413"}) {
    EXPECT_EQ(target_name_at(0, hour, &target, now), -100) << hour;
  }
  for (const char* hour : {"h7_11010410", "h7_11010414", "h7_11010312"}) {
    EXPECT_EQ(target_name_at(0, hour, &target, now), 0) << hour;
  }
  // Today's daily table is neither weekly nor monthly material yet; yesterday's is.
  EXPECT_EQ(target_name_at(1, "d7_110104", &target, now), -100);
  EXPECT_EQ(target_name_at(2, "d7_110104", &target, now), -100);
  EXPECT_EQ(target_name_at(1, "d7_110103", &target, now), 0);
  EXPECT_EQ(target_name_at(2, "d7_110103", &target, now), 0);
  // In the first hour of a day nothing goes into weekly and monthly tables.
  const int32_t midnight = local(2011, 1, 5, 0, 30);
  EXPECT_EQ(target_name_at(1, "d7_110103", &target, midnight), -100);
  EXPECT_EQ(target_name_at(2, "d7_110103", &target, midnight), -100);
  EXPECT_EQ(target_name_at(0, "h7_11010322", &target, midnight), 0);
  // Around midnight the hours of the day before and after count as around now.
  EXPECT_EQ(target_name_at(0, "h7_11010423", &target, midnight), -100);
  EXPECT_EQ(target_name_at(0, "h7_11010501", &target, midnight), -100);
}

TEST_F(InZone, NamesThatDoNotFit) {
  const int32_t now = local(2011, 3, 15, 14, 30);
  std::string target;
  struct Case {
    int level;
    std::string source;
    int result;
  } cases[] = {
      {0, std::string(251, 'h'), -1}, {0, "h7_1101%412", -2}, {0, "h7", -3},
      {0, "h7_1101041x", -5},         {0, "h7_110104", -4},   {0, "h7_1101041200", -4},
      {1, "d7_11010412", -4},         {2, "d7_1101", -4},     {3, "d7_110104", -7},
      {0, "d7_11010412", -6},  // not an hourly name
      {0, "hx_11010412", -6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_name_at(c.level, c.source.c_str(), &target, now), c.result) << c.source;
  }
}

TEST(LevelSettings, StepsOutsideTheirLevelTakeTheDefault) {
  struct Case {
    int level;
    int32_t configured;
    int32_t step;
  } cases[] = {
      {0, 600, 600},    {0, 1800, 1800},   {0, 3600, 3600},   {0, 900, 3600},
      {0, 0, 3600},     {0, -600, 3600},   {1, 21600, 21600}, {1, 43200, 43200},
      {1, 3600, 86400}, {2, 43200, 43200}, {2, 21600, 86400}, {2, 86400, 86400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(level_step(c.level, c.configured), c.step) << c.level << " " << c.configured;
}

TEST(LevelSettings, NullCountsStepsAndRatios) {
  EXPECT_EQ(agg_count(nullptr), 0);
  EXPECT_EQ(agg_count("24"), 24);
  EXPECT_EQ(agg_step(nullptr, 3600), 3600);
  EXPECT_EQ(agg_step(nullptr, 86400), 86400);
  EXPECT_EQ(agg_step("900", 3600), 900);  // kept; the level replaces it when it aggregates
  EXPECT_DOUBLE_EQ(agg_ratio(nullptr, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(agg_ratio("0", 3), 3);
  EXPECT_DOUBLE_EQ(agg_ratio("35", 3), 20);
  EXPECT_DOUBLE_EQ(agg_ratio("20", 3), 20);
  EXPECT_DOUBLE_EQ(agg_ratio("-1", 3), -1);
  EXPECT_DOUBLE_EQ(agg_ratio("2.5", 3), 2.5);
}

TEST(DirtyRange, OnlyTheFormTheProcessWrites) {
  int32_t a = 0;
  int32_t b = 0;
  EXPECT_TRUE(parse_dirty_range("st>=1293836400 AND st<=1293839999", &a, &b));
  EXPECT_EQ(a, 1293836400);
  EXPECT_EQ(b, 1293839999);
  for (const char* bad : {"", "1=1", "st>=1 AND st<=2 OR 1=1", "st>=1 AND st<=2; DROP TABLE x_coll",
                          "st>=1 AND st<=", "st>=x AND st<=2"}) {
    EXPECT_FALSE(parse_dirty_range(bad, &a, &b)) << bad;
  }
}

TEST(FlowTableForm, OwnNamesOnly) {
  for (const char* own : {"h99_11010100", "d7_110104", "w7_110102", "m7_1101", "o1_11010100", "p1_110101",
                          "q1_110102", "r1_1101", "h0_11010100"}) {
    EXPECT_TRUE(flow_table_form(own)) << own;
  }
  for (const char* other : {"hosts", "reports", "maps", "hx", "h99_", "h99_1101010", "h07_11010100",
                            "d7_notes", "h7_11010100x", "w12345678901_110102", "x_coll", "t1_agg"}) {
    EXPECT_FALSE(flow_table_form(other)) << other;
  }
}

}  // namespace
