/*
 * Checks the memory kept between aggregation steps, namely the hourly fault reports and the held
 * sources, and the temporary table names. That state is global, so the tests clear or reset what
 * later ones could trip over.
 */
#include <gtest/gtest.h>

#include <string>

#include "aggregate/agg_state.h"
#include "core/settings.h"

namespace {

TEST(AggregationMemory, AFaultIsReportedOncePerKeyAndHour) {
  // Rounded down to a full hour, so that the offsets below count from an hour's start.
  constexpr int32_t kHour = 1800000000 / 3600 * 3600;
  struct Step {
    const char* key;
    int32_t now;
    bool reported;
  };
  // The steps build on each other: +3600 opens a new hour and reports again, while +7199 is that
  // hour's last second and stays silent.
  const Step steps[] = {
      {"repair h7_11010100", kHour + 10, true},    {"repair h7_11010100", kHour + 3000, false},
      {"repair h7_11010101", kHour + 3000, true},  {"repair h7_11010100", kHour + 3600, true},
      {"repair h7_11010100", kHour + 7199, false}, {"repair h7_11010100", kHour + 7200 * 5, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(agg_first_in_hour(s.key, s.now), s.reported) << s.key << " at " << s.now - kHour;
  }
}

TEST(AggregationMemory, HeldSourcesLastUntilCleared) {
  agg_hold_source("h7_11010100");
  EXPECT_TRUE(agg_source_held("h7_11010100"));
  EXPECT_FALSE(agg_source_held("h7_11010101"));
  EXPECT_FALSE(agg_source_held(nullptr));
  agg_holds_clear();
  EXPECT_FALSE(agg_source_held("h7_11010100"));
}

TEST(AggregationMemory, TemporaryTablesAreNamedByUnitAndDatabaseId) {
  struct Case {
    int unit;
    int id_db;
    const char* agg;
    const char* aggq;
  };
  const Case cases[] = {
      {1, 0, "t1_agg", "t1_aggq"}, {1, 2, "t1_2_agg", "t1_2_aggq"}, {12, 20, "t12_20_agg", "t12_20_aggq"}};
  for (const Case& c : cases) {
    g_settings.unit_id = c.unit;
    g_agg.id_db = c.id_db;
    EXPECT_EQ(agg_temp_table(false), c.agg);
    EXPECT_EQ(agg_temp_table(true), c.aggq);
  }
  // Puts the shared settings back to zero for other tests.
  g_settings.unit_id = 0;
  g_agg.id_db = 0;
}

}  // namespace
