#include "query/query_traffic.h"

#include <gtest/gtest.h>

namespace {

TEST(TrafficSplit, XUtilAnswersFromWhereItIsWhole) {
  const int64_t now = 1700000030;         // 30 s into a minute
  const int64_t minute = now - now % 60;  // 1700000000 is a minute start
  EXPECT_EQ(util_whole_seconds(22000), 6 * 3600);
  EXPECT_EQ(util_whole_seconds(691200), 8 * 86400);
  const int64_t six_hours = now - util_whole_seconds(22000);
  const int64_t eight_days = now - util_whole_seconds(691200);
  struct Case {
    int64_t from, to, whole_from, util_from;
  } cases[] = {
      // 24 h with the default: the first 18 hours from the flow tables, from the first whole
      // minute inside the six hours on from x_util.
      {minute - 86400, minute, six_hours, minute - 6 * 3600 + 60},
      // 24 h and 7 d with eight days kept: x_util alone.
      {minute - 86400, minute, eight_days, minute - 86400},
      {minute - 7 * 86400, minute, eight_days, minute - 7 * 86400},
      // A range wholly older than the history: the flow tables alone.
      {minute - 9 * 86400, minute - 8 * 86400 - 3600, eight_days, minute - 8 * 86400 - 3600},
      // A boundary on a minute start: that minute may have lost rows, the next one is whole.
      {minute - 3600, minute, minute - 1800, minute - 1800 + 60},
  };
  for (const Case& c : cases) {
    const TrafficSplit s = traffic_split(TimeRange{c.from, c.to}, c.whole_from);
    EXPECT_EQ(s.util_from, c.util_from) << c.from << " " << c.whole_from;
    EXPECT_EQ(s.tables.from, c.from);
    EXPECT_EQ(s.tables.to, c.util_from);
  }
}

TEST(TrafficSplit, HintOnlyWhereTheRangeReachesBeforeTheHistory) {
  const int64_t now = 1700000000;
  const TimeRange day{now - 86400, now};
  const struct {
    TimeRange range;
    int64_t whole_from;
    std::string starts;  // "" for no hint
  } cases[] = {
      {day, now - 691200, ""},
      {day, now - 22000, "per-minute history kept: 6 h; before "},
      {day, now - 2 * 3600 - 59, "per-minute history kept: 2 h; before "},
      {{now - 20 * 86400, now - 19 * 86400}, now - 691200, "per-minute history kept: 8 d; in this range "},
  };
  for (const auto& c : cases) {
    const std::string hint =
        util_history_hint(traffic_split(c.range, c.whole_from), c.range, c.whole_from, now);
    if (c.starts.empty()) {
      EXPECT_EQ(hint, "") << c.whole_from;
      continue;
    }
    EXPECT_EQ(hint.rfind(c.starts, 0), 0u) << hint;
    EXPECT_NE(hint.find("set util_history in velmd.conf"), std::string::npos) << hint;
  }
}

}  // namespace
