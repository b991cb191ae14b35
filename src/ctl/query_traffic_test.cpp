#include "ctl/query_traffic.h"

#include <gtest/gtest.h>

namespace {

TEST(TrafficSplit, XUtilAnswersTheWholeHistoryTheSettingKeeps) {
  const int64_t now = 1700000030;         // 30 s into a minute
  const int64_t minute = now - now % 60;  // 1700000000 is a minute start
  const int64_t six_hours = util_whole_seconds(22000);
  const int64_t eight_days = util_whole_seconds(691200);
  EXPECT_EQ(six_hours, 6 * 3600);
  EXPECT_EQ(eight_days, 8 * 86400);
  struct Case {
    int64_t from, to, whole, util_from, tables_to;
  } cases[] = {
      // 24 h with the default: the first 18 hours from the flow tables, from the first whole
      // minute inside the six hours on from x_util.
      {minute - 86400, minute, six_hours, minute - six_hours + 60, minute - six_hours + 60},
      // 24 h and 7 d with eight days kept: x_util alone.
      {minute - 86400, minute, eight_days, minute - 86400, minute - 86400},
      {minute - 7 * 86400, minute, eight_days, minute - 7 * 86400, minute - 7 * 86400},
      // A range wholly older than the history: the flow tables alone.
      {minute - 9 * 86400, minute - 8 * 86400 - 3600, eight_days, minute - 8 * 86400 - 3600,
       minute - 8 * 86400 - 3600},
  };
  for (const Case& c : cases) {
    const TimeRange range{c.from, c.to};
    const TrafficSplit s = traffic_split(range, now, c.whole);
    EXPECT_EQ(s.util_from, c.util_from) << c.from << " " << c.whole;
    EXPECT_EQ(s.tables.from, c.from);
    EXPECT_EQ(s.tables.to, c.tables_to);
  }
}

TEST(TrafficSplit, HintOnlyWhereTheRangeReachesBeforeTheHistory) {
  const int64_t now = 1700000000;
  const TimeRange day{now - 86400, now};
  EXPECT_EQ(util_history_hint(traffic_split(day, now, util_whole_seconds(691200)), day, 691200), "");
  const std::string six = util_history_hint(traffic_split(day, now, util_whole_seconds(22000)), day, 22000);
  EXPECT_EQ(six.rfind("per-minute history kept: 6 h (util_history = 22000 s); before ", 0), 0u) << six;
  EXPECT_NE(six.find("set util_history in velmd.conf"), std::string::npos) << six;
  const TimeRange old{now - 20 * 86400, now - 19 * 86400};
  const std::string eight =
      util_history_hint(traffic_split(old, now, util_whole_seconds(691200)), old, 691200);
  EXPECT_EQ(eight.rfind("per-minute history kept: 8 d (util_history = 691200 s); in this range ", 0), 0u)
      << eight;
}

}  // namespace
