#include "core/stats.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

TEST(StatsId, ProcessForms) {
  const struct {
    int unit;
    char letter;
    int id;
    const char* expected;
  } cases[] = {
      {1, 0, 0, "u1"},
      {1, 0, 7, "u1"},  // a master has no id of its own
      {1, 'w', 2055, "u1_w2055"},
      {3, 'd', 0, "u3_d0"},
      {0, 'a', 12, "u0_a12"},
      {2, 'n', 2, "u2_n2"},
      {INT_MAX, 'w', INT_MAX, "u2147483647_w2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(stats_id_process(c.unit, c.letter, c.id).text), c.expected) << c.expected;
  }
}

TEST(StatsId, CollectorForm) {
  EXPECT_STREQ(stats_id_collector(0).text, "c0");
  EXPECT_STREQ(stats_id_collector(42).text, "c42");
  EXPECT_STREQ(stats_id_collector(4294967295u).text, "c4294967295");
}
