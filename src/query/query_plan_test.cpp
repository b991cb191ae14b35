/*
 * Runs plan_range on hand-made tables and checks which table answers which seconds, and which
 * seconds stay without an answer. The expected bounds are inclusive, while the range passed in
 * ends before its last value, which explains the many "- 1" terms.
 */
#include "query/query_plan.h"

#include <gtest/gtest.h>

namespace {

// Columns stay empty, as the plan depends only on family and period.
FlowTableInfo table(const char* name, char family, int64_t st, int64_t et) {
  FlowTableInfo t;
  t.name = name;
  t.family = family;
  t.st = st;
  t.et = et;
  return t;
}

constexpr int64_t H = 3600;
constexpr int64_t D0 = 1765584000;  // a midnight (UTC)

TEST(Plan, FinestLevelWinsAndEverySecondIsAnsweredOnce) {
  // A day table for the whole day, hourly tables for hours 20 and 21, a gap before the day.
  std::vector<FlowTableInfo> tables = {table("d1_261213", 'd', D0, D0 + 24 * H - 1),
                                       table("h1_26121320", 'h', D0 + 20 * H, D0 + 21 * H - 1),
                                       table("h1_26121321", 'h', D0 + 21 * H, D0 + 22 * H - 1),
                                       table("w1_261213", 'w', D0 - 6 * 86400, D0 + 86400 - 1)};
  // Ends at 21:30 exclusive, so the last second answered is 21 * H + 1799.
  const TimeRange range{D0 - H, D0 + 21 * H + 1800};
  const RangePlan plan = plan_range(tables, range);
  // Stops the test on a wrong count, so that the indexes below stay inside the vector.
  ASSERT_EQ(plan.pieces.size(), 4u);
  // Hour before the day: weekly; then daily up to 20:00; hour 20 whole; half of hour 21.
  EXPECT_EQ(plan.pieces[0].table, 3u);
  // The weekly table starts days earlier but is cut to the start of the range.
  EXPECT_EQ(plan.pieces[0].from, D0 - H);
  EXPECT_EQ(plan.pieces[0].to, D0 - 1);
  EXPECT_EQ(plan.pieces[1].table, 0u);
  EXPECT_EQ(plan.pieces[1].from, D0);
  EXPECT_EQ(plan.pieces[1].to, D0 + 20 * H - 1);
  // The daily table loses 20:00 onwards to the hourly ones. It must not count as whole, or its
  // statement would drop the condition on st and those hours would be counted twice.
  EXPECT_FALSE(plan.pieces[1].whole);
  EXPECT_EQ(plan.pieces[2].table, 1u);
  EXPECT_TRUE(plan.pieces[2].whole);
  EXPECT_EQ(plan.pieces[3].table, 2u);
  EXPECT_EQ(plan.pieces[3].to, D0 + 21 * H + 1799);
  EXPECT_FALSE(plan.pieces[3].whole);
  EXPECT_TRUE(plan.gaps.empty());
}

TEST(Plan, HolesOfTheFinerLevelAreFilledByTheCoarserAndTheRestIsReported) {
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', D0 + 10 * H, D0 + 11 * H - 1),
                                       table("h1_26121312", 'h', D0 + 12 * H, D0 + 13 * H - 1),
                                       table("d1_261213", 'd', D0, D0 + 24 * H - 1)};
  // From 09:00 of the day to 03:00 of the next: the daily table answers 09-10, 11-12, 13-24.
  const RangePlan plan = plan_range(tables, {D0 + 9 * H, D0 + 27 * H});
  ASSERT_EQ(plan.pieces.size(), 5u);
  const int64_t expect[][3] = {{2, D0 + 9 * H, D0 + 10 * H - 1},
                               {0, D0 + 10 * H, D0 + 11 * H - 1},
                               {2, D0 + 11 * H, D0 + 12 * H - 1},
                               {1, D0 + 12 * H, D0 + 13 * H - 1},
                               {2, D0 + 13 * H, D0 + 24 * H - 1}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(plan.pieces[i].table, static_cast<size_t>(expect[i][0])) << i;
    EXPECT_EQ(plan.pieces[i].from, expect[i][1]) << i;
    EXPECT_EQ(plan.pieces[i].to, expect[i][2]) << i;
  }
  // No table reaches past midnight, so the last three hours form one gap.
  ASSERT_EQ(plan.gaps.size(), 1u);
  EXPECT_EQ(plan.gaps[0].from, D0 + 24 * H);
  EXPECT_EQ(plan.gaps[0].to, D0 + 27 * H - 1);
}

TEST(Plan, NoTablesIsOneGapAndOtherFamiliesAreIgnored) {
  std::vector<FlowTableInfo> tables = {table("o1_26121310", 'o', D0 + 10 * H, D0 + 11 * H - 1)};
  const RangePlan plan = plan_range(tables, {D0, D0 + H});
  EXPECT_TRUE(plan.pieces.empty());
  // With no piece taken out, the gap is the whole range with its end made inclusive.
  ASSERT_EQ(plan.gaps.size(), 1u);
  EXPECT_EQ(plan.gaps[0].from, D0);
  EXPECT_EQ(plan.gaps[0].to, D0 + H - 1);
}

}  // namespace
