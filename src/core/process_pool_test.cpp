#include "core/process_pool.h"

#include <gtest/gtest.h>

#include "core/clock_guard.h"

namespace {

TEST(ProcessPool, RespawnPauseGrowsAndIsBounded) {
  clock_guard_set_divisor(1);
  const struct {
    int deaths;
    int64_t ms;
  } cases[] = {{0, 0},    {1, 0},     {2, 1000},  {3, 2000},  {4, 4000},
               {5, 8000}, {6, 16000}, {7, 30000}, {50, 30000}};
  for (const auto& c : cases) EXPECT_EQ(pool_respawn_delay_ms(c.deaths), c.ms) << c.deaths;
  clock_guard_set_divisor(4);
  EXPECT_EQ(pool_respawn_delay_ms(2), 250);
  EXPECT_EQ(pool_respawn_delay_ms(7), 7500);
  clock_guard_set_divisor(1);
}

TEST(ProcessPool, NextStartWaitsForTheEarliestPause) {
  static ProcessPool pool;
  EXPECT_EQ(pool_next_start_ms(&pool), -1);
  ASSERT_EQ(pool_add(&pool, FAMILY_WORKER, 2055, nullptr, nullptr, 0, 2055), 0);
  EXPECT_EQ(pool_next_start_ms(&pool), 0);  // a new slot may start at once
  pool.slots[0].not_before_ms = INT64_MAX / 2;
  EXPECT_GT(pool_next_start_ms(&pool), 1000000);
  pool.slots[0].want = WANT_UNCONFIRMED;  // one that is not wanted does not count
  EXPECT_EQ(pool_next_start_ms(&pool), -1);
}

}  // namespace
