// The score of a finding against the collector's thresholds, and the clamps of the retention
// options.
#include "anomaly/correlation.h"

#include <gtest/gtest.h>

namespace {

// A negative threshold counts as not set. 0 would not do as the marker, because it is a real
// threshold, which a finding seen once with probability 0 already reaches.
constexpr double kUnset = -1;

struct SeverityCase {
  const char* what;
  double thresholds[10];  // i_cri, i_urg, i_imp, i_war, i_inf, e_cri, e_urg, e_imp, e_war, e_inf
  // 1 picks the first five thresholds; the external cases pass 2.
  int internal;
  double prb;
  int64_t count;
  // 5 when the cri threshold is reached, down to 1 for inf; 0 when none is.
  int severity;
};

TEST(CorrelationSeverity, ScoreAgainstThresholds) {
  // Reaching a threshold is enough, and the highest one reached decides: with war 2 and cri 10 a
  // score of 9 stays at severity 2, while 10 gives 5. Thresholds of the other group are set in
  // some cases to show that they have no influence.
  const SeverityCase cases[] = {
      {"no threshold set",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset},
       2,
       1,
       1000,
       0},
      {"war 2, cri 10, prb 0.5, 3rd time: score 3",
       {kUnset, kUnset, kUnset, kUnset, kUnset, 10, kUnset, kUnset, 2, kUnset},
       2,
       0.5,
       3,
       2},
      {"war 2, cri 10, prb 0.5, 10th time: score 10",
       {kUnset, kUnset, kUnset, kUnset, kUnset, 10, kUnset, kUnset, 2, kUnset},
       2,
       0.5,
       10,
       5},
      {"war 2, cri 10, prb 0.5, 9th time: score 9",
       {kUnset, kUnset, kUnset, kUnset, kUnset, 10, kUnset, kUnset, 2, kUnset},
       2,
       0.5,
       9,
       2},
      {"prb 0, first time, threshold 1",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 1},
       2,
       0,
       1,
       1},
      {"prb 0, first time, threshold 1.5",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 1.5},
       2,
       0,
       1,
       0},
      {"small probability still scores 1",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 1, kUnset, kUnset},
       2,
       0.1,
       2,
       3},
      {"threshold 0 is set and matches everything",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 0, kUnset, kUnset, kUnset},
       2,
       0,
       1,
       4},
      {"internal finding uses the internal thresholds",
       {kUnset, kUnset, kUnset, kUnset, 1, 1, kUnset, kUnset, kUnset, kUnset},
       1,
       0,
       1,
       1},
      {"external finding uses the external thresholds",
       {1, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 1},
       2,
       0,
       5,
       1},
      {"a count that gave no row raises nothing, even under threshold 0",
       {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, 0, kUnset, kUnset, 0},
       2,
       0.9,
       0,
       0},
      {"internal thresholds never judge external findings",
       {1, 1, 1, 1, 1, kUnset, kUnset, kUnset, kUnset, kUnset},
       2,
       1,
       100,
       0},
  };
  for (const SeverityCase& c : cases) {
    EXPECT_EQ(correlation_severity(c.thresholds, c.internal, c.prb, c.count), c.severity) << c.what;
  }
}

TEST(CorrelationRetention, OptionsAreClamped) {
  struct Case {
    bool is_new;
    const char* value;
    int days;
  };
  // A value out of range gives the default and not the nearest bound: "0" and "-3" become 91, not
  // 1. Text without a number ends there too. At the upper end default and bound are the same
  // number, so "92" gives 91 and "201" gives 200.
  const Case cases[] = {
      {true, nullptr, 91}, {true, "0", 91},   {true, "500", 91},   {true, "-3", 91},    {true, "1", 1},
      {true, "91", 91},    {true, "92", 91},  {true, "", 91},      {true, "abc", 91},   {false, nullptr, 200},
      {false, "30", 30},   {false, "0", 200}, {false, "200", 200}, {false, "201", 200}, {false, "7", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_retention_days(c.is_new, c.value), c.days)
        << (c.is_new ? "clean_new=" : "clean_other=") << (c.value != nullptr ? c.value : "(missing)");
  }
}

}  // namespace
